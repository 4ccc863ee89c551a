// The site record NginxSingleMainConf and its sub-records: everything the
// generators of a site read, gathered by the site loader. The record is a
// value; every step takes its own copy. Its JSON form is the content of the
// site JSON caches, the head-site snapshot and the REST replies with sites.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/result.h"

namespace dbpool {
class Handle;
}

namespace futils {
class JsonWriter;
}

namespace NginxStructs {

// A list or map that may never have been set: null in JSON, while a set
// but empty one is [] or {}.
template <typename T>
using List = std::optional<std::vector<T>>;
using TextList = List<std::string>;
using IntList = List<std::int64_t>;
using IntTextMap = std::optional<std::map<std::int64_t, std::string>>;
using IntTextListMap = std::optional<std::map<std::int64_t, std::vector<std::string>>>;
using IntOptionsMap = std::optional<std::map<std::int64_t, std::map<std::string, std::int64_t>>>;
using TextTextMap = std::optional<std::map<std::string, std::string>>;
using TextIntMap = std::optional<std::map<std::string, std::int64_t>>;
// The open "nginx.db" of the run; never carried by the JSON form.
using DbHandle = std::shared_ptr<dbpool::Handle>;

// A column that may be NULL; JSON {"String":"...","Valid":true}.
struct NullString {
  std::string String;
  bool Valid = false;
  bool operator==(const NullString&) const = default;
};

// An int whose JSON reading also takes a quoted integer; written as a number.
using IntString = std::int64_t;

struct NginxPorts {
  std::int64_t Port = 0;
  std::string Options;  // base64 of a PHP-serialized map
  std::int64_t Ssl = 0;
  std::int64_t Udp = 0;
  std::int64_t Http2 = 0;
  std::string Interface;
  std::int64_t Spdy = 0;
  std::int64_t Proxy_protocol = 0;
  bool operator==(const NginxPorts&) const = default;
};

struct NginxBackends {
  std::int64_t ID = 0;
  std::string Hostname;
  std::string Port;
  NullString Weight;
  NullString Backup;
  NullString Down;
  NullString FailTimeout;
  NullString MaxFails;
  std::int64_t Proxyproto = 0;
  std::int64_t SSL = 0;
  std::int64_t Enabled = 0;
  std::string Function;  // caller tag of the loader that read the row
  bool operator==(const NginxBackends&) const = default;
};

struct NginxBackendsDirectories {
  std::string Hostname;
  std::string Port;
  std::int64_t Directory_id = 0;
  std::string Options;
  std::int64_t UseSSL = 0;
  std::string Root;
  bool operator==(const NginxBackendsDirectories&) const = default;
};

struct NginxDirectories {
  std::int64_t ID = 0;
  std::string Directory;
  std::int64_t Deny = 0;
  std::int64_t Wafwhite = 0;
  std::string Options;
  TextList SubItems;
  std::string Subfilters;
  std::int64_t Cachetime = 0;
  std::int64_t Cacheargs = 0;
  std::int64_t Bcacheimages = 0;
  std::int64_t Bcachehtml = 0;
  std::int64_t Bcachebinaries = 0;
  bool operator==(const NginxDirectories&) const = default;
};

struct ExcludeCacheRules {
  std::string Pattern;
  std::int64_t Regex = 0;  // 1: Pattern is a regular expression
  std::int64_t Enabled = 0;
  bool operator==(const ExcludeCacheRules&) const = default;
};

struct IncludeCachesRules {
  std::string Pattern;
  std::int64_t Regex = 0;
  std::int64_t Enabled = 0;
  std::int64_t MaxMins = 0;
  bool operator==(const IncludeCachesRules&) const = default;
};

struct AdvancedCacheParams {
  std::string Directory;
  std::string WorkDir;
  std::int64_t MaxSizeGigabytes = 0;
  std::int64_t InactiveHour = 0;  // JSON key "InactiveTime"
  std::int64_t TTLCache = 0;      // seconds
  bool operator==(const AdvancedCacheParams&) const = default;
};

struct JSBCWhite {
  std::string Item;
  std::string Description;
  IntString Enabled = 0;
  IntString ServiceID = 0;
  bool operator==(const JSBCWhite&) const = default;
};

// Global WAF white list, carried from the head-site snapshot to the WAF writer.
struct ModSecurityWhite {
  std::string UserAgentRules;
  std::string GlobalWhiteRules;
  bool operator==(const ModSecurityWhite&) const = default;
};

// Not part of the site record: an upstream found in the site files.
struct MapUpstreamZone {
  std::string Host;
  std::int64_t Serviceid = 0;
  bool operator==(const MapUpstreamZone&) const = default;
};

// Not part of the site record: a backend of the directory backend proxy.
struct DirectoriesBackendsRecords {
  std::int64_t ID = 0;
  std::int64_t Port = 0;
  std::string Hostname;
  std::string Root;
  bool operator==(const DirectoriesBackendsRecords&) const = default;
};

struct NginxSingleMainConf {
#define SITE_FIELD(type, name, key, json, load) type name{};
#include "sites/nginx/NginxStructs/site_fields.def"

  bool operator==(const NginxSingleMainConf&) const = default;
};

// The record's JSON form: compact, one line, members in declaration order.
std::string Marshal(const NginxSingleMainConf& record);
// Fills the members present in `json` and leaves the others as they are;
// unknown members are ignored. On an error the members decoded before it
// stay in `record`.
[[nodiscard]] futils::Result<> Unmarshal(std::string_view json, NginxSingleMainConf& record);

// JSON forms of the sub-records that travel on their own.
std::string MarshalBackends(const List<NginxBackends>& backends);
[[nodiscard]] futils::Result<> UnmarshalBackends(std::string_view json,
                                                 List<NginxBackends>& backends);
// indent 2 gives one member per line, as stored in the parameter store.
std::string MarshalAdvancedCacheParams(const AdvancedCacheParams& params, int indent = 0);
[[nodiscard]] futils::Result<> UnmarshalAdvancedCacheParams(std::string_view json,
                                                            AdvancedCacheParams& params);
[[nodiscard]] futils::Result<> UnmarshalJSBCWhite(std::string_view json, List<JSBCWhite>& entries);
std::string MarshalJSBCWhite(const List<JSBCWhite>& entries);
[[nodiscard]] futils::Result<> UnmarshalTextIntMap(std::string_view json, TextIntMap& map);

// Writers for records that embed these types in their own JSON.
void WriteJson(futils::JsonWriter& w, const NginxSingleMainConf& record);
void WriteJson(futils::JsonWriter& w, const NginxBackends& backend);
void WriteJson(futils::JsonWriter& w, const ModSecurityWhite& white);
void WriteJson(futils::JsonWriter& w, const MapUpstreamZone& zone);
void WriteJson(futils::JsonWriter& w, const DirectoriesBackendsRecords& record);

// One column of the nginx_services row that the site readers select; one of
// `integer` and `text` is set.
struct ServiceColumn {
  const char* name = "";
  std::int64_t NginxSingleMainConf::*integer = nullptr;
  std::string NginxSingleMainConf::*text = nullptr;
  bool null_is_empty = false;  // NULL reads as the empty text
};

// The columns in query order: every one for the one-site reader, those
// without the SLA state for the head-site snapshot.
const std::vector<ServiceColumn>& ServiceColumns(bool one_site);
// "SELECT <the columns> FROM nginx_services".
std::string ServiceSelect(bool one_site);

}  // namespace NginxStructs
