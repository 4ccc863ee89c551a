// The console's log search routes: per-site access and latency records, nginx's error log, the
// daemon's log and the SLA URI lists.
//
// The console's filter form becomes one search pattern over whole access
// records (one JSON object a line):
//   getProxyAccessPattern({{"MAX", "20"}}, {{"status", "404,POST"}}) ==
//     {R"("status":"404"*"http_method":"POST")", 20}
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/HTTPServ/router.h"

namespace HTTPServ {

// The routes in the route table's order.
void RegisterLogSearchRoutes(Router& router);

using FormMap = std::map<std::string, std::string>;

struct AccessPattern {
  std::string pattern;
  std::int64_t count = 0;
};

// The search pattern and line count of a filter form: `line` holds "TERM"
// and "MAX", `opts` the record fields to match.
AccessPattern getProxyAccessPattern(const FormMap& line, FormMap opts);

struct StatusAndMethod {
  std::string status;
  std::string method;
};

// "404,POST" -> {"404", "POST"}; "GET" -> {"", "GET"}; "404, 500" -> {"(404|500)", ""}.
StatusAndMethod accessLogsCodes(std::string_view value);

// The time_local pattern of an hour filter for the local date of `now`:
// "7" -> "15/Dec/2026:07:[0-9][0-9]:[0-9][0-9]*"; empty when no hour is given.
std::string accessLogsTime(std::string_view value, std::time_t now = std::time(nullptr));

// The path values of the filter form: base64 of a serialized map; "opts"
// is URL-encoded before its base64 step. Empty maps when they do not decode.
FormMap DecodeLineForm(std::string_view text);
FormMap DecodeOptsForm(std::string_view text);

// The last `count` lines of a log matching `pattern`, newest first, read
// from the file `name` directly inside `dir` only when it is a regular file
// reached without a link. Any other file is searched as an empty one.
std::vector<std::string> SearchConfinedLog(const std::string& dir, const std::string& name,
                                           const std::string& pattern, std::int64_t count);

}  // namespace HTTPServ
