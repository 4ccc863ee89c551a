// The location blocks of a site's published directories: allow/deny lists,
// redirects and aliases, client-certificate checks, WAF exemptions, browser
// and proxy caching, sub_filter rules and the directory's own backend pool.
// The site writers call Build and put its text inside the server block; the
// loader that fills the record's Directories is nginxsites::GetDirectories.
// Every function works on its own copy of the record; only
// DirectoriesBackends (and so NginxDirectoriesProxy and Build) reads nginx.db.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/result.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace Locations {

using NginxStructs::DirectoriesBackendsRecords;
using NginxStructs::NginxSingleMainConf;

// The location text of every directory of the site: for type 19 the
// Mattermost web-socket location, for type 15 nothing. Needs Proxy_d_intro.
// A directory value that fails the generated-text checks (path, allow item,
// redirect, alias, host header, sub_filter rule, backend root) is left out
// with a comment line and a warning.
std::string Build(const NginxSingleMainConf& record);

// The fixed web-socket location of a Mattermost site, proxied to backends<id>.
std::string mattermost(const NginxSingleMainConf& record);

// The opening line of a directory's location:
// locationBuildPath("api") == "\tlocation /api {",
// locationBuildPath("/login.php") == "\tlocation = /login.php {",
// locationBuildPath("/(a|b)") == "\tlocation ~ /(a|b) {".
// Fails when the directory text cannot stand in nginx text (NUL, line break,
// too long).
[[nodiscard]] futils::Result<std::string> locationBuildPath(std::string_view directory);

// The redirect line of a directory, or an empty text:
// parseRedirect("/a", "https://b.example/*") == "\t\treturn 302 https://b.example/$request_uri;".
// Fails when a piece of the value cannot stand in nginx text (a "$", a line
// break, ...).
[[nodiscard]] futils::Result<std::string> parseRedirect(std::string_view directory,
                                                        std::string_view value);

// The sub_filter lines of a directory's rule set (base64 of a PHP-serialized
// map of rules), or a comment when it holds none.
std::string directoriesSubfilters(std::string_view rules);

// The name of a directory's upstream pool; the upstream pools use the same:
// SubBackendsName(3, 41) == "SubBackends3_41".
std::string SubBackendsName(std::int64_t site, std::int64_t directory);

struct DirectoryProxy {
  bool found = false;  // the directory has backend rows of its own
  std::string text;    // the backend part of the location, or a comment
};

// The backend part of a directory's location: the site's proxy headers
// adapted to the directory's host-header, web-socket and HTTP-version
// options, and the proxy_pass to its pool.
DirectoryProxy NginxDirectoriesProxy(std::int64_t directory, const NginxSingleMainConf& record);

// The same from rows the caller read (NginxDirectoriesProxy reads them with
// DirectoriesBackends).
DirectoryProxy DirectoryProxyText(std::int64_t directory, const NginxSingleMainConf& record,
                                  const std::vector<DirectoriesBackendsRecords>& rows);

// The backend rows of a directory from nginx.db, in table order; rows that
// do not read are skipped with a warning; empty on any database failure.
std::vector<DirectoriesBackendsRecords> DirectoriesBackends(std::int64_t directory);

// constructProxyPath("SubBackends3_41", "app", 0) == "proxy_pass http://SubBackends3_41/app/;".
// Fails when the root cannot stand in nginx text.
[[nodiscard]] futils::Result<std::string> constructProxyPath(std::string_view upstream,
                                                             std::string_view root,
                                                             std::int64_t https);

}  // namespace Locations
