// The access-log formats of "nginx.conf": the JSON format of the http block
// (one object a request, decoded by the log ingestion into
// nginxtools::LogEntry), the fixed JSON format of the stream block and the
// optional key=value format for an outside log forwarder. Called by the main
// configuration writer at every build.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace GlobalConfigs {

// What the http format depends on.
struct AccessLogInput {
  std::string real_ip_from;  // global per-site parameter "set_real_ip_from"
  std::int64_t srcache = 0;  // setting APP_NGINX_SRCACHE
  bool log_cookies = false;  // setting NginxLogCookies is 1
};

// The time map line (no line break): "$time_local:$msec" turned into the
// local time with milliseconds, 13/Dec/2026:17:00:00.123 +0000.
std::string TimeLocalMsMap();

// "0.0.0.0" unless the parameter holds an item (split at ",", not trimmed)
// of at least 5 characters: then "$realip_remote_addr".
// RealIPRemoteAddrValue("10.1.1.0/24") returns "$realip_remote_addr".
std::string RealIPRemoteAddrValue(std::string_view real_ip_from);

// The time map line, "\n", and the line
//   \tlog_format <name> escape=json '{"source":"nginx","type":"<type>",...}';
// Generates only.
std::string AccessLogPatternText(std::string_view name, std::string_view type,
                                 const AccessLogInput& in);

// AccessLogPatternText with the input read from the per-site parameter store
// (site 0) and the settings: an unreadable value counts as empty or 0.
// The main configuration calls buildAccessLogPattern("quorv_log", "standard").
std::string buildAccessLogPattern(std::string_view name, std::string_view type);

// The first line of the stream block: the fixed JSON format "quorv_log"
// (site tag "unknown-0"), no line break.
std::string StreamAccessLogFormat();

// The key=value format "kv" for the log forwarder: the time map line, then
// "\tlog_format  kv" and its nine continuation lines, joined with "\n", no
// final line break. The writer adds the empty line and the access_log line.
std::string KvAccessLogFormat();

}  // namespace GlobalConfigs
