// The exchange with the maker's cloud monitoring service: the push of the
// watch list and the showcase list, the pull of the monitoring report and
// of the showcase packages, and the local views of both. The scheduler runs
// PushToCloud and then GetCloud every 10 minutes; the console and the
// command line run them too. Nothing is kept in memory.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/result.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"
#include "storage/dbpool/dbpool.h"

namespace CloudMonitor {

inline constexpr const char* kReportDir = "/usr/share/zelmar-core/ressources/logs/reverse-proxy";
inline constexpr const char* kShowcaseDir = "/home/nginx/vitrification";

struct PortConfig {
  std::int64_t count_of_ssl_port = 0;
  bool is_frontend_ssl = false;
  std::vector<NginxStructs::NginxPorts> ports;  // none: null
};

// One site of the watch list or of the showcase list.
struct Monitored {
  std::int64_t serviceid = 0;
  std::vector<std::string> hosts;
  PortConfig ports;
};

struct PushCloud {
  std::int64_t monitored = 0;
  std::int64_t time = 0;
  std::string uuid;
  std::vector<Monitored> rules;
  std::string key;
  std::string main_host;
  std::vector<Monitored> vitrification;  // none: null
};

struct VitrificationHosts {
  std::string PublicIP, Url, errstr;
  bool status = false;
  std::string workdir, package;
  std::int64_t packageSize = 0;
};

struct VitrificationStatus {
  std::string errstr;
  bool status = false;
  std::map<std::string, VitrificationHosts> Hosts;
};

// The documents as they travel, members in the peer's order.
std::string EncodePushCloud(const PushCloud& doc);
std::string EncodeVitrificationStatus(const VitrificationStatus& status);

void PushToCloud();
void GetCloud();
void GetVitrification();
VitrificationStatus VitrificationsStatus(std::int64_t service_id);
void RemoveReportByServiceid(std::int64_t service_id);

[[nodiscard]] futils::Result<PushCloud> dumpMonitored();
PushCloud dumpVitrification(dbpool::Handle& db, PushCloud doc);
// parseHosts("a.test||b.test>c.test||~D.test") gives a.test, c.test and
// d.test, in no particular order.
std::vector<std::string> parseHosts(std::string_view text);
PortConfig parsePorts(dbpool::Handle& db, std::int64_t service_id);
// The hexadecimal digits of the system id as bytes: keyFromUUIDHex("0a-1b")
// == "\x0a\x1b"; decoding stops at the first other character, and a last
// lone digit is dropped.
std::string keyFromUUIDHex(std::string_view uuid);

// Whether a report member's name ends in a suffix that a web server may run
// (".php", ".cgi", ...), also before a further suffix ("x.php.png"); letter
// case does not count.
bool IsExecutableName(std::string_view name);

// Whether a report member may be written into the report folder that the
// console serves: a name that does not begin with "." and ends in one of
// the suffixes of what a report shows (pages, styles, scripts, images,
// fonts, data), none of its suffixes executable. ".htaccess", ".user.ini"
// and "x.shtml" are refused.
bool IsServedReportName(std::string_view name);

}  // namespace CloudMonitor
