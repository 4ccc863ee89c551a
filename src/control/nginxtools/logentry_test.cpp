/*
 * Checks the access record's decoder and writer against each other and against fixed JSON lines.
 * Most tests decode a line and compare single fields or, through LogEntry's ==, the whole record,
 * so that a value landing in the wrong field is noticed as well. One test shuffles the keys over
 * many rounds, because the decoder remembers key order between records on the same thread. The
 * last one writes a record out and reads it back.
 */
#include "control/nginxtools/logentry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace nginxtools {
namespace {

// One request as nginx writes it with the http access-log format (cookie
// logging on), "type" and "ClientCert" included.
const std::string kHttpLine =
    R"({"source":"nginx","type":"standard","timestamp":"1734109200.123",)"
    R"("remote_addr":"203.0.113.7","src_ip":"10.0.0.2","remote_user":"bob",)"
    R"("time_local":"13/Dec/2024:17:00:00 +0000","request":"GET /a?b=\"c\" HTTP/1.1",)"
    R"("status":"200","user_agent":"Mozilla/5.0","body_bytes_sent":"512",)"
    R"("http_referer":"https://example.com/","http_x_forwarded_for":"203.0.113.7",)"
    R"("cache_status":"HIT","realip_remote_addr":"10.0.0.2","protocol":"HTTP/1.1",)"
    R"("bytes_out":"800","bytes_in":"900","nginx_version":"1.22.1","http_x_header":"",)"
    R"("uri_path":"/a","http_method":"GET","response_time":"0.010","cookie":"s=1",)"
    R"("request_time":"0.012","category":"text/html","proxy_upstream_name":"shop-12",)"
    R"("server_name":"shop.example.com","upstream_response_length":"512",)"
    R"("upstream_response_time":"0.010","upstream_status":"200",)"
    R"("upstream_addr":"10.0.0.9:8080","ClientCert":"CN=x","upstream_bytes_sent":"300",)"
    R"("upstream_connect_time":"0.001","upstream_header_time":"0.009",)"
    R"("upstream_bytes_received":"900","block_country":"0","block_ip":"0",)"
    R"("block_url":"1","block_ext":"0"})";

TEST(LogEntry, DecodesEveryFieldOfTheHttpFormat) {
  auto e = DecodeLogEntry(kHttpLine);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->source, "nginx");
  EXPECT_EQ(e->timestamp, "1734109200.123");
  EXPECT_EQ(e->remote_addr, "203.0.113.7");
  EXPECT_EQ(e->src_ip, "10.0.0.2");
  EXPECT_EQ(e->request, "GET /a?b=\"c\" HTTP/1.1");  // unescaped
  EXPECT_EQ(e->status, "200");
  EXPECT_EQ(e->cookie, "s=1");
  EXPECT_EQ(e->proxy_upstream_name, "shop-12");
  EXPECT_EQ(e->upstream_bytes_received, "900");
  EXPECT_EQ(e->block_url, "1");
  EXPECT_EQ(e->block_ext, "0");
  // The line has neither waf_id nor error, so both keep the values of a reset record.
  EXPECT_EQ(e->waf_id, 0);
  EXPECT_EQ(e->error, "");
  // "type" and "ClientCert" have no field; every other key fills one.
  const std::string back = LogEntryJSON(*e);
  // Searched by value: "standard" and "CN=x" occur in the line only under the two dropped keys, so
  // finding either would mean it had landed in some field.
  EXPECT_EQ(back.find("standard"), std::string::npos);
  EXPECT_EQ(back.find("CN=x"), std::string::npos);
}

TEST(LogEntry, StreamRecordLeavesHttpFieldsEmpty) {
  const std::string line =
      R"({"source":"nginx","timestamp":"1734109200.5","remote_addr":"198.51.100.4",)"
      R"("proxy_upstream_name":"unknown-0","src_ip":"198.51.100.4","remote_port":"5353",)"
      R"("session_time":"1.000","server_addr":"10.0.0.1","server_port":"53",)"
      R"("bytes_out":"80","bytes_in":"40","upstream_addr":"10.0.0.53:53",)"
      R"("upstream_connect_time":"0.000","upstream_bytes_sent":"40",)"
      R"("upstream_bytes_received":"80","upstream_first_byte_time":"0.002",)"
      R"("upstream_status":"-","sni":"","ssl_protocol":"","geo_cc":"-","category":"-" ,)"
      R"("http_method":"-","user_agent":"-","block_country":"0" })";
  auto e = DecodeLogEntry(line);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->proxy_upstream_name, "unknown-0");
  EXPECT_EQ(e->bytes_in, "40");
  // nginx writes "-" for a value it does not have. The decoder stores it as text and does not take
  // it for empty.
  EXPECT_EQ(e->category, "-");
  EXPECT_EQ(e->block_country, "0");
  EXPECT_EQ(e->request, "");
  EXPECT_EQ(e->status, "");
  EXPECT_EQ(e->server_name, "");
  EXPECT_EQ(e->waf_id, 0);
}

TEST(LogEntry, OddButValidShapes) {
  // `want` is the whole expected record, so each case also says that no other field was touched.
  struct Case {
    const char* name;
    std::string json;
    LogEntry want;
  };
  LogEntry waf;
  waf.source = "WAF";
  waf.waf_id = 942100;
  waf.error = "SQL injection";
  LogEntry last;
  last.status = "404";
  LogEntry escaped;
  escaped.user_agent = "a\tb\x01\xC3\xA9";
  LogEntry broken;
  // Each bad byte becomes one U+FFFD, EF BF BD in UTF-8. FF can never occur in UTF-8, and C3 would
  // need a continuation byte but is followed by a space, hence two replacements.
  broken.request = "GET /\xEF\xBF\xBD\xEF\xBF\xBD HTTP/1.1";
  broken.status = "400";
  const Case cases[] = {
      {"WafRecord", R"({"source":"WAF","waf_id":942100,"error":"SQL injection"})", waf},
      {"NullIsEmpty", R"({"status":null,"waf_id":null})", LogEntry{}},
      {"LastKeyWins", R"({"status":"200","status":"404"})", last},
      {"EscapesDecoded", R"({"user_agent":"a\tb\u0001\u00e9"})", escaped},
      {"UnknownNestedSkipped", R"({"extra":{"a":[1,2,{"b":null}]}})", LogEntry{}},
      // nginx passes raw request bytes; the record must survive them.
      {"NotUtf8Repaired", "{\"request\":\"GET /\xFF\xC3 HTTP/1.1\",\"status\":\"400\"}", broken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = DecodeLogEntry(c.json);
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_EQ(*e, c.want);
  }
}

TEST(LogEntry, RefusesBadRecords) {
  struct Case {
    const char* name;
    std::string json;
    // Only a prefix for errors of the JSON itself, since the reason after it is simdjson's
    // wording. The field errors are given in full.
    std::string error_prefix;
  };
  const Case cases[] = {
      {"Empty", "", "invalid access record: "},
      {"NotJson", "GET / HTTP/1.1", "invalid access record: "},
      {"Array", R"(["status","200"])", "invalid access record: "},
      {"Truncated", R"({"status":"200","request":"GET)", "invalid access record: "},
      {"Trailing", R"({"status":"200"} x)", "invalid access record: "},
      {"TextAsNumber", R"({"status":200})", "status: not a text"},
      {"WafIdAsText", R"({"waf_id":"942100"})", "waf_id: not an integer"},
      {"WafIdFraction", R"({"waf_id":1.5})", "waf_id: not an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = DecodeLogEntry(c.json);
    // Has to be fatal: the next line reads error(), which a successful result does not have.
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().text().starts_with(c.error_prefix)) << e.error().text();
  }
}

TEST(LogEntry, DecodeIntoForgetsThePreviousRecord) {
  LogEntry e;
  // The full record goes in first, so any field the second call failed to reset would still hold
  // its text and break the comparison.
  ASSERT_TRUE(DecodeLogEntryInto(kHttpLine, e));
  ASSERT_TRUE(DecodeLogEntryInto(R"({"source":"WAF","waf_id":7})", e));
  LogEntry want;
  want.source = "WAF";
  want.waf_id = 7;
  EXPECT_EQ(e, want);
}

// The decoder remembers the key order of the last records; records whose
// keys come in another order, with unknown, near-miss or repeated keys in
// between, must still fill exactly their own fields.
TEST(LogEntry, KeysInAnyOrderFillTheirFields) {
  LogEntry want;
  want.waf_id = 42;
  nlohmann::ordered_json j;
  // Used to get the key names. The four block keys are empty here and so are not written, which
  // leaves 37 of the 41 keys for this test.
  to_json(j, want);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // A different text per key, "v0" for http_x_forwarded_for, "v1" for realip_remote_addr and so
    // on, so that two swapped fields cannot look equal.
    if (keys[i] != "waf_id") j[keys[i]] = "v" + std::to_string(i);
  }
  const std::string base = j.dump();
  // The expected record comes from decoding the keys in declared order; the rounds below must all
  // arrive at the same one.
  ASSERT_TRUE(DecodeLogEntryInto(base, want)) << base;

  // A fixed seed, so a failing round comes up again on the next run.
  std::mt19937 rng(5);
  // One record for all rounds, so a value left from the round before would show.
  LogEntry got;
  for (int round = 0; round < 200; ++round) {
    std::vector<std::pair<std::string, nlohmann::ordered_json>> items;
    for (auto& [k, v] : j.items()) items.emplace_back(k, v);
    // Rounds 0, 3, 6 and so on keep the declared order, the others are shuffled. The decoder thus
    // meets orders it remembers as well as ones it does not.
    if (round % 3 != 0) std::shuffle(items.begin(), items.end(), rng);
    std::string text = "{";
    for (std::size_t i = 0; i < items.size(); ++i) {
      // "statuz" has the length of "status" and differs in the last letter; "request_time_" is one
      // letter longer than a real key. Both also push the keys after them to other positions.
      if (rng() % 4 == 0) text += R"("statuz":"x","request_time_":"y",)";
      // waf_id is left out because a text there would fail the whole record with "not an integer".
      if (rng() % 8 == 0 && items[i].first != "waf_id") {
        text += "\"" + items[i].first + R"(":"overwritten",)";  // the last one wins
      }
      text += nlohmann::json(items[i].first).dump() + ":" + items[i].second.dump() + ",";
    }
    // Turns the comma after the last item into the closing brace.
    text.back() = '}';
    SCOPED_TRACE(text);
    ASSERT_TRUE(DecodeLogEntryInto(text, got));
    ASSERT_EQ(got, want);
  }
}

TEST(LogEntry, JsonFormKeepsDeclaredOrderAndSkipsEmptyBlockKeys) {
  LogEntry e;
  e.source = "nginx";
  e.status = "403";
  // The only block key set, so it must appear in the output while the other three are left out.
  e.block_ip = "1";
  const std::string json = LogEntryJSON(e);
  EXPECT_TRUE(json.starts_with(R"({"http_x_forwarded_for":"","realip_remote_addr":"",)")) << json;
  EXPECT_TRUE(
      json.ends_with(R"("upstream_bytes_received":"","waf_id":0,"error":"","block_ip":"1"})"))
      << json;
  EXPECT_EQ(json.find("block_country"), std::string::npos);

  auto full = DecodeLogEntry(kHttpLine);
  ASSERT_TRUE(full);
  // The line itself sets neither of these two, so they are filled here to take part in the round
  // trip.
  full->waf_id = 12;
  full->error = "<tag> & more";
  auto again = DecodeLogEntry(LogEntryJSON(*full));
  ASSERT_TRUE(again) << again.error().text();
  // Every block key of this line has a value, "0" or "1", so all four are written and read back.
  EXPECT_EQ(*again, *full);
}

}  // namespace
}  // namespace nginxtools
