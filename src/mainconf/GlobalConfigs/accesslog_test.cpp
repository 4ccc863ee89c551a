/*
 * Compares the generated formats with complete expected texts, so a moved field or a lost blank
 * fails as surely as a wrong variable. The golden tests fix the whole text once per format; a
 * table then varies one input at a time and looks only at the part it should change. Just one test
 * goes through the settings store, and it checks the reading of the values rather than the text.
 */
#include "mainconf/GlobalConfigs/accesslog.h"

#include <gtest/gtest.h>

#include <string>

#include "core/sockets/settings.h"
#include "support/support.h"

namespace GlobalConfigs {
namespace {

// Written out by hand with ordinary escapes instead of calling TimeLocalMsMap, so that a change in
// that function shows up. Both the http and the key=value format must begin with it.
const std::string kMap =
    "\tmap \"$time_local:$msec\" $time_local_ms { ~(^\\S+)(\\s+\\S+):\\d+\\.(\\d+)$ $1.$3$2; }";

TEST(AccessLogFormat, GoldenHttpFormat) {
  const std::string want =
      kMap +
      "\n\tlog_format quorv_log escape=json "
      R"('{"source":"nginx","type":"standard","timestamp":"$msec","remote_addr":"$remote_addr",)"
      R"("src_ip":"$realip_remote_addr","remote_user":"$remote_user","time_local":"$time_local",)"
      R"("request":"$request","status":"$status","user_agent":"$http_user_agent",)"
      R"("body_bytes_sent":"$body_bytes_sent","http_referer":"$http_referer",)"
      R"("http_x_forwarded_for":"$http_x_forwarded_for","cache_status":"$upstream_cache_status",)"
      R"("realip_remote_addr":"0.0.0.0","protocol":"$server_protocol","bytes_out":"$bytes_sent",)"
      R"("bytes_in":"$upstream_bytes_received","nginx_version":"$nginx_version",)"
      R"("http_x_header":"$http_x_header","uri_path":"$uri","http_method":"$request_method",)"
      R"("response_time":"$upstream_response_time","request_time":"$request_time",)"
      R"("category":"$sent_http_content_type","proxy_upstream_name":"$proxy_upstream_name",)"
      R"("server_name":"$server_name","upstream_response_length":"$upstream_response_length",)"
      R"("upstream_response_time":"$upstream_response_time","upstream_status":"$upstream_status",)"
      R"("upstream_addr":"$upstream_addr","ClientCert":"$ssl_client_s_dn",)"
      R"("upstream_bytes_sent":"$upstream_bytes_sent","upstream_connect_time":"$upstream_connect_time",)"
      R"("upstream_header_time":"$upstream_header_time",)"
      R"("upstream_bytes_received":"$upstream_bytes_received","block_country":"$block_country_flag",)"
      R"("block_ip":"$block_ip_flag","block_url":"$block_url_flag","block_ext":"$block_ext_flag"}';)";
  // The empty braces build an AccessLogInput from its member defaults.
  EXPECT_EQ(AccessLogPatternText("quorv_log", "standard", {}), want);
}

// Each case names a piece the text must contain and, where the choice excludes another, a piece it
// must not contain.
TEST(AccessLogFormat, SettingsSelectTheVariableParts) {
  struct Case {
    const char* name;
    AccessLogInput in;
    std::string present;
    std::string absent;
  };
  // "1.2,abcd,x" is 10 characters long, so it passes the first length test and is turned down only
  // by the scan of its items, of 3, 4 and 1 characters. In "abcd,1.2.3" the scan must go on past
  // the first item to reach one of 5. The value 2 for srcache shows that the setting is compared
  // with 1 and not just tested for being non-zero. The cookie case includes both neighbours of the
  // pair, which fixes its place as well as its presence.
  const Case cases[] = {
      {"NoTrustedProxy", {}, R"("realip_remote_addr":"0.0.0.0")", R"("cookie")"},
      {"Network", {"10.1.1.0/24", 0, false}, R"("realip_remote_addr":"$realip_remote_addr")", ""},
      {"OnlyShortItems", {"1.2,abcd,x", 0, false}, R"("realip_remote_addr":"0.0.0.0")", ""},
      // Items are not trimmed and counted by their length alone.
      {"LongItemAfterShort",
       {"abcd,1.2.3", 0, false},
       R"("realip_remote_addr":"$realip_remote_addr")",
       ""},
      {"Srcache",
       {"", 1, false},
       R"("cache_status":"$srcache_fetch_status")",
       "$upstream_cache_status"},
      {"SrcacheOtherValue",
       {"", 2, false},
       R"("cache_status":"$upstream_cache_status")",
       "srcache"},
      {"Cookies",
       {"", 0, true},
       R"("response_time":"$upstream_response_time","cookie":"$http_cookie","request_time":"$request_time")",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = AccessLogPatternText("quorv_log", "standard", c.in);
    EXPECT_NE(text.find(c.present), std::string::npos) << text;
    // An empty `absent` means there is nothing to rule out. It has to be skipped, because find
    // reports an empty text at position 0 and the check would then fail.
    if (!c.absent.empty()) {
      EXPECT_EQ(text.find(c.absent), std::string::npos) << text;
    }
  }
}

// Covers only the way from the store to AccessLogInput: the settings are written as text and must
// arrive as the number 1 and as true.
TEST(AccessLogFormat, BuildReadsTheSettings) {
  testsupport::TempRoot root;  // no nginx.db: the parameter reads as empty
  (void)sockets::SET_INFO_STR("NginxLogCookies", "1");
  (void)sockets::SET_INFO_STR("APP_NGINX_SRCACHE", "1");
  // The expected side calls the pure function with the same values, so this test need not change
  // when a field of the format does.
  EXPECT_EQ(buildAccessLogPattern("quorv_log", "standard"),
            AccessLogPatternText("quorv_log", "standard", {"", 1, true}));
}

// Guards the two odd blanks, after the category value and before the closing brace. It also fixes
// user_agent and block_country as the last two pairs, since the function appends them after the
// table.
TEST(AccessLogFormat, GoldenStreamFormat) {
  EXPECT_EQ(
      StreamAccessLogFormat(),
      "\tlog_format quorv_log escape=json "
      R"('{"source":"nginx","timestamp":"$msec","remote_addr":"$remote_addr",)"
      R"("proxy_upstream_name":"unknown-0","src_ip":"$remote_addr","remote_port":"$remote_port",)"
      R"("session_time":"$session_time","server_addr":"$server_addr","server_port":"$server_port",)"
      R"("bytes_out":"$bytes_sent","bytes_in":"$bytes_received","upstream_addr":"$upstream_addr",)"
      R"("upstream_connect_time":"$upstream_connect_time","upstream_bytes_sent":"$upstream_bytes_sent",)"
      R"("upstream_bytes_received":"$upstream_bytes_received",)"
      R"("upstream_first_byte_time":"$upstream_first_byte_time","upstream_status":"-",)"
      R"("sni":"$ssl_preread_server_name","ssl_protocol":"$ssl_preread_protocol","geo_cc":"-",)"
      R"("category":"-" ,"http_method":"-","user_agent":"-","block_country":"0" }';)");
}

// Here the blanks matter as much as the names: two follow "log_format", two follow $time_local_ms,
// and each continuation line but the last ends with one inside its quotes. The last line closes
// the directive with ";" and no line break.
TEST(AccessLogFormat, GoldenKeyValueFormat) {
  EXPECT_EQ(
      KvAccessLogFormat(),
      kMap +
          "\n\tlog_format  kv\n"
          "\t\t'$time_local_ms  site=\"$server_name\" server=\"$host\" "
          "dest_port=\"$server_port\" dest_ip=\"$server_addr\" '\n"
          "\t\t'src=\"$remote_addr\" src_ip=\"$realip_remote_addr\" user=\"$remote_user\" '\n"
          "\t\t'time_local=\"$time_local\" protocol=\"$server_protocol\" status=\"$status\" '\n"
          "\t\t'bytes_out=\"$bytes_sent\" bytes_in=\"$upstream_bytes_received\" '\n"
          "\t\t'http_referer=\"$http_referer\" http_user_agent=\"$http_user_agent\" '\n"
          "\t\t'nginx_version=\"$nginx_version\" "
          "http_x_forwarded_for=\"$http_x_forwarded_for\" '\n"
          "\t\t'http_x_header=\"$http_x_header\" uri_query=\"$query_string\" "
          "uri_path=\"$uri\" '\n"
          "\t\t'http_method=\"$request_method\" response_time=\"$upstream_response_time\" '\n"
          "\t\t'cookie=\"$http_cookie\" request_time=\"$request_time\" "
          "category=\"$sent_http_content_type\" https=\"$https\" "
          "block_country=\"$block_country_flag\"';");
}

}  // namespace
}  // namespace GlobalConfigs
