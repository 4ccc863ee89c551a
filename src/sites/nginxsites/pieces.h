// The small operations the one-site build runs on every site before its
// writer: side-table loaders (cache bypass rules, directory backends, site
// name), the proxy header intro and the response sub_filter block; and a
// few helpers for other callers (debug log line, upstream
// servers of the live site files, today's WAF report directory). Each record
// operation takes a copy and returns it updated; none keeps state or locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace nginxsites {

using NginxStructs::NginxSingleMainConf;

// Appends the site's enabled rows of bypass_cache to ExcludeCaches. Without
// a handle the reader handle of nginx.db is taken. Failures are logged and
// leave what was appended so far.
NginxSingleMainConf GetCacheExcludesRules(const NginxStructs::DbHandle& db,
                                          NginxSingleMainConf site);
// Appends the site's rows of directories_backends to BackendsDir, UseSSL
// taken from the "UseSSL" entry of each row's options.
NginxSingleMainConf GetDirBackends(const NginxStructs::DbHandle& db, NginxSingleMainConf site);
// Servicename from the site's row of nginx_services; unchanged without one.
NginxSingleMainConf GetServiceName(const NginxStructs::DbHandle& db, NginxSingleMainConf site);

// Proxy_d_intro: the header lines every proxied location of the site shares.
// It begins and ends with a line break.
NginxSingleMainConf ProxydIntro(NginxSingleMainConf site);

// StubModulesRules: host and protocol rewriting and the site's own sub_filter
// rules, or a comment when nginx lacks the sub-filter module.
NginxSingleMainConf HttpReverseSubFilter(NginxSingleMainConf site);

// The bare lower-cased host: ToolCleanUri("HTTPS://Web.Example:8443/a") ==
// "web.example"; ToolCleanUri("Web.Example:8080") == "web.example:8080" (no
// "/", so the port stays). Empty (and logged) when the text does not parse.
std::string ToolCleanUri(std::string_view text);

// "\terror_log <Root>/var/log/nginx/<id>.debug debug;" when Debug is on;
// otherwise deletes that file and answers "".
std::string ServerInDebug(const NginxSingleMainConf& site);

// Upstream server addresses of the live site files 0-<id>.conf (any
// sub-directory of /etc/nginx/reverse.d), in file then line order.
std::vector<NginxStructs::MapUpstreamZone> BackendsInConf();

// Creates /home/zelmar/modsecurity/<YYYYMMDD> of today (local time) and gives
// it and its parent to www-data.
void ModSecurityCreateCurDir();

// One rule of a sub-filter rule set (base64 of a PHP-serialized array keyed
// by rule number), as the site and each directory store them.
struct SubFilterRule {
  std::int64_t number = 0;
  bool enabled = false;
  std::string pattern;
  std::string replace;
  std::string description;
};

// The rules in ascending rule number. A text that is not base64 counts as
// empty and gives no rule; a PHP text that does not parse is an error (the
// decoder's); a list (keys 0, 1, 2, ...) gives no rule.
[[nodiscard]] futils::Result<std::vector<SubFilterRule>> DecodeSubFilterRules(
    std::string_view text);

// One operand of sub_filter inside single quotes: backslashes doubled first,
// then quotes escaped, CR and LF dropped. SubFilterOperand("it's") == "it\'s".
std::string SubFilterOperand(std::string_view value);

// A sub_filter operand that nginx refuses whatever its escaping: empty, or
// longer than one nginx token may be. Error texts "empty sub_filter pattern",
// "value is longer than 4000 bytes".
[[nodiscard]] futils::Result<> CheckSubFilterOperand(std::string_view value, bool is_pattern);

}  // namespace nginxsites
