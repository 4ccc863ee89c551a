// The stream forwarder's own JSON log format: the site name sits in a JSON
// string inside nginx's single-quoted string.
#include "mainconf/nginxsites/stream.h"

#include <gtest/gtest.h>

#include <string>

namespace nginxsites {
namespace {

// Compares the whole line, so a field that is renamed, moved or respaced fails here, down to the
// blank before ",\"http_method\"". The ID must show up twice, in the format's name and after the
// site name.
TEST(StreamLogFormat, OrdinaryNameGivesTheKnownFormat) {
  auto line = StreamLogFormat(12, "db");
  ASSERT_TRUE(line) << line.error().text();
  EXPECT_EQ(*line,
            "\tlog_format quorv_12 escape=json "
            "'{\"source\":\"nginx\",\"timestamp\":\"$msec\",\"remote_addr\":\"$remote_addr\","
            "\"proxy_upstream_name\":\"db-12\",\"src_ip\":\"$remote_addr\",\"remote_port\":\"$"
            "remote_port\",\"session_time\":\"$session_time\",\"server_addr\":\"$server_addr\","
            "\"server_port\":\"$server_port\",\"bytes_out\":\"$bytes_sent\",\"bytes_in\":\"$bytes_"
            "received\",\"request_time\":\"$session_time\",\"upstream_addr\":\"$upstream_addr\","
            "\"upstream_connect_time\":\"$upstream_connect_time\",\"upstream_bytes_sent\":\"$"
            "upstream_bytes_sent\",\"upstream_bytes_received\":\"$upstream_bytes_received\","
            "\"upstream_first_byte_time\":\"$upstream_first_byte_time\",\"upstream_status\":\"-\","
            "\"sni\":\"$ssl_preread_server_name\",\"ssl_protocol\":\"$ssl_preread_protocol\","
            "\"geo_cc\":\"-\",\"category\":\"-\" ,\"http_method\":\"-\",\"user_agent\":\"-\","
            "\"block_country\":\"0\" }';");
}

TEST(StreamLogFormat, NameIsJsonEscapedForNginxQuotedString) {
  struct Case {
    const char* name;
    std::string value;
    std::string in_format;  // the proxy_upstream_name member as nginx text
  } cases[] = {
      {"double quote", "d\"b", "\"proxy_upstream_name\":\"d\\\\\"b-5\""},
      {"backslash", "a\\b", "\"proxy_upstream_name\":\"a\\\\\\\\b-5\""},
      {"angle bracket", "a<b", "\"proxy_upstream_name\":\"a\\\\u003cb-5\""},
      {"blank and braces", "my db {x}", "\"proxy_upstream_name\":\"my db {x}-5\""},
  };
  for (const auto& c : cases) {
    auto line = StreamLogFormat(5, c.value);
    ASSERT_TRUE(line) << c.name << ": " << line.error().text();
    // Only the one member is searched for; the rest of the line is pinned by the test above.
    EXPECT_NE(line->find(c.in_format), std::string::npos) << c.name << "\n" << *line;
  }
}

// The single quote is caught by StreamLogFormat itself, the "$" and the line break by
// futils::CheckNginxValue. All three must come back behind the same opening words, with the reason
// at the end.
TEST(StreamLogFormat, RefusesNamesThatCannotStandInTheFormat) {
  struct Case {
    const char* name;
    std::string value;
    std::string error;
  } cases[] = {
      {"single quote", "it's",
       "site name cannot stand in the stream log format: value holds \"'\""},
      {"variable", "a$remote_addr",
       "site name cannot stand in the stream log format: value holds \"$\""},
      {"line break", "a\nb",
       "site name cannot stand in the stream log format: value holds a line break"},
  };
  for (const auto& c : cases) {
    auto line = StreamLogFormat(5, c.value);
    // ASSERT, because reading the error of a result that succeeded would make no sense.
    ASSERT_FALSE(line) << c.name;
    EXPECT_EQ(line.error().text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace nginxsites
