/*
 * Puts together the log_format directives as plain text, without writing a file. For the http
 * format, buildAccessLogPattern reads the stored values into an AccessLogInput, and
 * AccessLogPatternText turns that into an ordered list of JSON pairs. The stream and key=value
 * formats depend on no setting. The http and key=value texts both start with the map that defines
 * $time_local_ms. The order of the fields and the blanks is part of the result, and the tests
 * compare it exactly.
 */
#include "mainconf/GlobalConfigs/accesslog.h"

#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>

#include "core/sockets/settings.h"
#include "sites/Params/Params.h"

namespace GlobalConfigs {
namespace {

// Pairs are "key":"value" joined with "," and no blanks.
void AddPair(std::string& out, std::string_view key, std::string_view value) {
  // The comma goes in front of each pair but the first, which is recognised by an empty text. So
  // `out` may hold nothing but pairs, and the callers add the braces afterwards. Key and value are
  // inserted as they are: a quote in either would break the JSON or the nginx string.
  if (!out.empty()) out += ',';
  out += fmt::format("\"{}\":\"{}\"", key, value);
}

}  // namespace

// For "13/Dec/2026:17:00:00 +0000:1797181200.123", $1 is "13/Dec/2026:17:00:00", $2 is " +0000"
// with its blank, and $3 is "123". "$1.$3$2" then puts the milliseconds before the zone. The map
// has no default, so a source that doesn't match gives an empty value. The raw string keeps the
// backslashes for nginx.
std::string TimeLocalMsMap() {
  return "\t"
         R"(map "$time_local:$msec" $time_local_ms { ~(^\S+)(\s+\S+):\d+\.(\d+)$ $1.$3$2; })";
}

std::string RealIPRemoteAddrValue(std::string_view real_ip_from) {
  // A text this short can't hold an item of 5 characters, so the scan is skipped; the empty
  // parameter ends here too.
  if (real_ip_from.size() < 5) return "0.0.0.0";
  size_t start = 0;
  while (true) {
    const size_t comma = real_ip_from.find(',', start);
    // The last item has no comma after it and runs to the end of the text.
    const size_t end = comma == std::string_view::npos ? real_ip_from.size() : comma;
    if (end - start >= 5) return "$realip_remote_addr";
    // Stands after the length test so that the last item is still judged.
    if (comma == std::string_view::npos) return "0.0.0.0";
    // After a trailing comma `start` equals the size of the text. The next search finds nothing,
    // the item has length 0, and the loop ends.
    start = comma + 1;
  }
}

std::string AccessLogPatternText(std::string_view name, std::string_view type,
                                 const AccessLogInput& in) {
  // Only the exact value 1 selects the variable of the srcache module; nginx refuses a log_format
  // that names a variable it doesn't know. The arrays below hold views of `cache` and `realip`, so
  // both strings must live until the pairs are joined.
  const std::string cache = in.srcache == 1 ? "$srcache_fetch_status" : "$upstream_cache_status";
  const std::string realip = RealIPRemoteAddrValue(in.real_ip_from);
  // The array size has to follow the number of rows: too many rows don't compile, while too few
  // leave empty pairs that would be written as "":"".
  const std::array<std::pair<std::string_view, std::string_view>, 23> head{{
      {"source", "nginx"},
      {"type", type},
      {"timestamp", "$msec"},
      {"remote_addr", "$remote_addr"},
      {"src_ip", "$realip_remote_addr"},
      {"remote_user", "$remote_user"},
      {"time_local", "$time_local"},
      {"request", "$request"},
      {"status", "$status"},
      {"user_agent", "$http_user_agent"},
      {"body_bytes_sent", "$body_bytes_sent"},
      {"http_referer", "$http_referer"},
      {"http_x_forwarded_for", "$http_x_forwarded_for"},
      {"cache_status", cache},
      {"realip_remote_addr", realip},
      {"protocol", "$server_protocol"},
      {"bytes_out", "$bytes_sent"},
      {"bytes_in", "$upstream_bytes_received"},
      {"nginx_version", "$nginx_version"},
      {"http_x_header", "$http_x_header"},
      {"uri_path", "$uri"},
      {"http_method", "$request_method"},
      {"response_time", "$upstream_response_time"},
  }};
  // Kept apart from `head` so that the optional cookie can stand between response_time and
  // request_time. The block_* flags and $proxy_upstream_name are not built into nginx, so the
  // configuration must define them; the Elasticsearch front, for one, sets the latter in its
  // server block.
  const std::array<std::pair<std::string_view, std::string_view>, 17> tail{{
      {"request_time", "$request_time"},
      {"category", "$sent_http_content_type"},
      {"proxy_upstream_name", "$proxy_upstream_name"},
      {"server_name", "$server_name"},
      {"upstream_response_length", "$upstream_response_length"},
      {"upstream_response_time", "$upstream_response_time"},
      {"upstream_status", "$upstream_status"},
      {"upstream_addr", "$upstream_addr"},
      {"ClientCert", "$ssl_client_s_dn"},
      {"upstream_bytes_sent", "$upstream_bytes_sent"},
      {"upstream_connect_time", "$upstream_connect_time"},
      {"upstream_header_time", "$upstream_header_time"},
      {"upstream_bytes_received", "$upstream_bytes_received"},
      {"block_country", "$block_country_flag"},
      {"block_ip", "$block_ip_flag"},
      {"block_url", "$block_url_flag"},
      {"block_ext", "$block_ext_flag"},
  }};
  std::string pairs;
  pairs.reserve(1400);
  for (const auto& [k, v] : head) AddPair(pairs, k, v);
  if (in.log_cookies) AddPair(pairs, "cookie", "$http_cookie");
  for (const auto& [k, v] : tail) AddPair(pairs, k, v);
  // In the fmt pattern "{{" and "}}" are literal braces, so '{{{}}}' gives the pairs inside one
  // pair of JSON braces. escape=json makes nginx escape the variables' values when it logs.
  return TimeLocalMsMap() + "\n" +
         fmt::format("\tlog_format {} escape=json '{{{}}}';", name, pairs);
}

// Reads the values afresh at each call, so a changed setting shows in the next build. The srcache
// number is passed on unchanged because AccessLogPatternText decides what it means, while the
// cookie setting is reduced here to "is 1".
std::string buildAccessLogPattern(std::string_view name, std::string_view type) {
  AccessLogInput in;
  in.real_ip_from = Params::GETinfo("set_real_ip_from", 0);
  in.srcache = sockets::GET_INFO_INT("APP_NGINX_SRCACHE");
  in.log_cookies = sockets::GET_INFO_INT("NginxLogCookies") == 1;
  return AccessLogPatternText(name, type, in);
}

// Fields for which the stream format has no source carry fixed text such as "-", so their keys are
// still present in each object. src_ip repeats $remote_addr here, where the http format uses
// $realip_remote_addr.
std::string StreamAccessLogFormat() {
  std::string pairs;
  const std::array<std::pair<std::string_view, std::string_view>, 22> head{{
      {"source", "nginx"},
      {"timestamp", "$msec"},
      {"remote_addr", "$remote_addr"},
      {"proxy_upstream_name", "unknown-0"},
      {"src_ip", "$remote_addr"},
      {"remote_port", "$remote_port"},
      {"session_time", "$session_time"},
      {"server_addr", "$server_addr"},
      {"server_port", "$server_port"},
      {"bytes_out", "$bytes_sent"},
      {"bytes_in", "$bytes_received"},
      {"upstream_addr", "$upstream_addr"},
      {"upstream_connect_time", "$upstream_connect_time"},
      {"upstream_bytes_sent", "$upstream_bytes_sent"},
      {"upstream_bytes_received", "$upstream_bytes_received"},
      {"upstream_first_byte_time", "$upstream_first_byte_time"},
      {"upstream_status", "-"},
      {"sni", "$ssl_preread_server_name"},
      {"ssl_protocol", "$ssl_preread_protocol"},
      {"geo_cc", "-"},
      {"category", "-"},
      {"http_method", "-"},
  }};
  for (const auto& [k, v] : head) AddPair(pairs, k, v);
  // The two blanks (before the comma after "category" and before the
  // closing brace) are part of the format as the log tools know it.
  const size_t category =
      pairs.find(R"("category":"-")") + std::string_view(R"("category":"-")").size();
  // The position is just behind the pair's closing quote, which gives "category":"-"
  // ,"http_method". The search text must match the row in the table: if it were not found, npos
  // plus 14 would wrap round to 13, and the blank would land inside "nginx" at the start.
  pairs.insert(category, " ");
  AddPair(pairs, "user_agent", "-");
  AddPair(pairs, "block_country", "0");
  return "\tlog_format quorv_log escape=json '{" + pairs + " }';";
}

// nginx joins the quoted strings of a log_format without a separator, so the blank before each
// closing quote keeps one line's last field apart from the next line's first. No escape parameter
// is given, so nginx's default escaping applies, which writes a quote inside a value as \x22. The
// cookie is a fixed part of this format and doesn't depend on AccessLogInput.
std::string KvAccessLogFormat() {
  return TimeLocalMsMap() + "\n" +
         "\tlog_format  kv\n"
         "\t\t"
         R"('$time_local_ms  site="$server_name" server="$host" dest_port="$server_port" dest_ip="$server_addr" ')"
         "\n"
         "\t\t"
         R"('src="$remote_addr" src_ip="$realip_remote_addr" user="$remote_user" ')"
         "\n"
         "\t\t"
         R"('time_local="$time_local" protocol="$server_protocol" status="$status" ')"
         "\n"
         "\t\t"
         R"('bytes_out="$bytes_sent" bytes_in="$upstream_bytes_received" ')"
         "\n"
         "\t\t"
         R"('http_referer="$http_referer" http_user_agent="$http_user_agent" ')"
         "\n"
         "\t\t"
         R"('nginx_version="$nginx_version" http_x_forwarded_for="$http_x_forwarded_for" ')"
         "\n"
         "\t\t"
         R"('http_x_header="$http_x_header" uri_query="$query_string" uri_path="$uri" ')"
         "\n"
         "\t\t"
         R"('http_method="$request_method" response_time="$upstream_response_time" ')"
         "\n"
         "\t\t"
         R"('cookie="$http_cookie" request_time="$request_time" category="$sent_http_content_type" https="$https" block_country="$block_country_flag"';)";
}

}  // namespace GlobalConfigs
