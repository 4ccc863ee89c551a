// The per-site parameter store: the key/value rows of `service_parameters`
// in nginx.db (site 0 holds the global keys). The one way the daemon reads
// and writes them: the site loader, the main configuration, the listen
// lines, the WAF and cache generators and the certificate rebuilds call it
// from any thread.
//
// Reads go through a process-wide cache that never expires: a value stays
// until SetInfo replaces it or CleanInfos drops its site. Two JSON files in
// "/home/zelmar/configs/nginx" mirror the table for other readers; each is
// replaced whole, and neither ever holds a "WebDavPassword" row.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/result.h"

namespace Params {

// site id -> key -> value
using SiteMap = std::map<std::int64_t, std::map<std::string, std::string>>;

// One cached answer; Found with an empty Value caches "no such row".
struct Keycache {
  bool Found = false;
  std::string Value;
};

inline constexpr std::string_view kMirrorFile =
    "/home/zelmar/configs/nginx/nginx_service_parameters.json";
inline constexpr std::string_view kIndexFile =
    "/home/zelmar/configs/nginx/NginxGetAllServices.json";

// The value of `key` for `site`, white space trimmed; "" when there is no
// row or the database cannot be read (a failure is not cached, so the next
// call asks again). Holds the cache lock across its query on a miss.
std::string GETinfo(std::string_view key, std::int64_t site);

// Stores `value` exactly as given (update of the first row found, or a new
// row); a cached site sees the trimmed value at once, and the mirror file
// gets it too (except "WebDavPassword"). The error is the database's.
[[nodiscard]] futils::Result<> SetInfo(std::string_view key, std::string_view value,
                                       std::int64_t site);

// Forgets what is cached for `site`, so rows changed by other programs
// (the web console) are read again.
void CleanInfos(std::int64_t site);

// Rewrites both JSON files from the whole table and answers the site map
// it built; an empty map on failure.
SiteMap DumpInfos();

// DumpInfos for one site: its members of both files follow its rows, the
// others stay. Files that the last DumpInfos of this process did not write
// (or that changed since) are rebuilt whole.
void DumpSiteInfos(std::int64_t site);

// Ids (decimal texts, in row order) of the sites whose `key` is `value`,
// from the index file, which is rebuilt first when missing:
// GetAllServices("ssl_certificate", "www") == {"3", "12"}.
std::vector<std::string> GetAllServices(std::string_view key, std::string_view value);

}  // namespace Params
