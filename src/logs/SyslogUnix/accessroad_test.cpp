/*
 * Drives the access road end to end: builds datagrams the way nginx would send them, passes them
 * to parseNginxAccess and compares what lands in the consumer queues and log files. The fixture
 * registers the queues the road fills, and the tests play the consumers by draining them, while
 * log files are read only after the writer's queue is flushed. A second, slow copy of the repair
 * chain serves as the reference for the road's own repairs. Queues, drop counters and tables
 * outlive a single record, so tests drain, reset or take a starting value before they compare
 * counts.
 */
#include "logs/SyslogUnix/accessroad.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <simdjson.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "control/nginxtools/logentry.h"
#include "core/futils/files.h"
#include "core/futils/text.h"
#include "logs/SyslogUnix/repairscan.h"
#include "logs/SyslogUnix/state.h"
#include "logs/nginx/NginxLogging/NginxLogging.h"
#include "logs/nginx/NginxLogging/internal.h"
#include "mainconf/GlobalConfigs/accesslog.h"
#include "stats/NginxHostsStats/NginxHostsStats.h"
#include "stats/NginxStatsMem/NginxStatsMem.h"
#include "support/support.h"
#include "threats/BotNets/BotNets.h"
#include "threats/ConnecsMonitor/ConnecsMonitor.h"
#include "threats/VerdictIP/VerdictIP.h"

namespace SyslogUnix {
namespace {

using Vars = std::map<std::string, std::string>;

// nginx's escape=json: quote and backslash escaped, control characters as
// escapes, bytes above 0x7F passed through unchanged.
std::string NginxJsonEscape(std::string_view v) {
  std::string out;
  for (char ch : v) {
    // Without the cast, a platform with signed char would see bytes above 0x7F as negative, so
    // 0xC3 would pass the test for control characters below and be escaped instead of passed
    // through.
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

// One datagram as nginx sends it with the http access-log format of the main
// configuration (cookies logged, a trusted proxy range): the variables of
// the format filled from `vars` over a plain request to site "web-17".
std::string Datagram(const Vars& overrides = {}) {
  Vars vars = {
      {"msec", "1734109200.123"},
      {"remote_addr", "203.0.113.7"},
      {"realip_remote_addr", "0.0.0.0"},
      {"remote_user", ""},
      {"time_local", "13/Dec/2024:17:00:00 +0000"},
      {"request", "GET /shop/item?id=5 HTTP/1.1"},
      {"status", "200"},
      {"http_user_agent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0"},
      {"body_bytes_sent", "512"},
      {"http_referer", "https://web17.example.com/"},
      {"http_x_forwarded_for", ""},
      {"upstream_cache_status", "MISS"},
      {"server_protocol", "HTTP/1.1"},
      {"bytes_sent", "800"},
      {"upstream_bytes_received", "900"},
      {"nginx_version", "1.22.1"},
      {"http_x_header", ""},
      {"uri", "/shop/item"},
      {"request_method", "GET"},
      {"upstream_response_time", "0.010"},
      {"request_time", "0.012"},
      {"sent_http_content_type", "text/html; charset=utf-8"},
      {"proxy_upstream_name", "web-17"},
      {"server_name", "web17.example.com"},
      {"upstream_response_length", "512"},
      {"upstream_status", "200"},
      {"upstream_addr", "10.0.0.9:8080"},
      {"ssl_client_s_dn", ""},
      {"upstream_bytes_sent", "300"},
      {"upstream_connect_time", "0.001"},
      {"upstream_header_time", "0.009"},
      {"http_cookie", "session=abc"},
      {"block_country_flag", "0"},
      {"block_ip_flag", "0"},
      {"block_url_flag", "0"},
      {"block_ext_flag", "0"},
  };
  for (const auto& [k, v] : overrides) vars[k] = v;
  // The JSON template comes from the real configuration text, so a change of the log format
  // reaches these tests by itself.
  const std::string format = GlobalConfigs::AccessLogPatternText(
      "quorv_log", "standard", {"10.0.0.0/8", 0, /*log_cookies=*/true});
  // Adding 1 skips the configuration's opening quote but keeps the brace; the matching step on the
  // next line keeps the closing brace and drops the quote after it.
  std::string json = format.substr(format.find("'{") + 1);
  json = json.substr(0, json.rfind("}'") + 1);
  std::string out;
  re2::StringPiece in(json), name;
  const re2::RE2 var(R"(\$([a-z_]+))");
  const char* last = json.data();
  // FindAndConsume moves `in` past each match, which ends the loop. `name` points into `json`, so
  // `json` must stay unchanged while the pointer arithmetic runs.
  while (re2::RE2::FindAndConsume(&in, var, &name)) {
    // One byte before the name is the "$", so the literal text copied from `last` stops just short
    // of it.
    const char* at = name.data() - 1;
    out.append(last, static_cast<std::size_t>(at - last));
    auto it = vars.find(std::string(name));
    EXPECT_NE(it, vars.end()) << "no value for $" << name;
    // Only values are escaped, never the template, whose own quotes form the JSON structure.
    if (it != vars.end()) out += NginxJsonEscape(it->second);
    last = name.data() + name.size();
  }
  // The text after the last variable, at least the closing quote and brace, has no match to
  // trigger its copy.
  out.append(last, static_cast<std::size_t>(json.data() + json.size() - last));
  return "<190>Dec 13 17:00:00 nginxaccess: " + out;
}

// GoogleTest builds a new fixture object for each test, so root_ is not shared between tests,
// whereas the queues and tables belong to the process and need the resets below.
class AccessRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // What the listener creates before it starts the writer.
    std::filesystem::create_directories(root_("/var/log/nginx/realtime"));
    std::filesystem::create_directories(root_("/var/log/nginx/response_times"));
    ConnecsMonitor::CreateQueues();
    // The consumers to come, which the tests stand for by draining.
    NginxStatsMem::RegisterConsumer();
    NginxHostsStats::RegisterConsumer();
    BotNets::RegisterConsumer();
    // Tests set switches, thresholds and sites in tables the road reads live; resetting here and
    // in TearDown keeps one test's settings from steering the next.
    ResetTablesForTests();
  }
  void TearDown() override { ResetTablesForTests(); }
  // What the writer has put into a log file once the queue is written.
  std::string Log(const std::string& path) {
    // The road only queues its lines, so reading the file without this flush would race with the
    // writer. A failed flush is reported, but the file is still read, which shows how far it got.
    EXPECT_TRUE(NginxLogging::FlushLogWriter());
    return testsupport::ReadFile(root_(path));
  }
  // Takes items until a pop fails, so the queue is empty afterwards and the next round of a loop
  // sees only its own records. A null queue gives an empty result.
  template <typename T>
  static std::vector<T> Drain(futils::GrowingQueue<T>* q) {
    std::vector<T> items;
    T item;
    while (q != nullptr && q->TryPop(item)) items.push_back(item);
    return items;
  }
  testsupport::TempRoot root_;
};

TEST_F(AccessRoad, PlainRecordReachesEveryConsumerAndTheSiteLogs) {
  const std::string d = Datagram();
  parseNginxAccess(d);
  // The marker with its colon and space is 13 characters long, so `sent` starts at the opening
  // brace.
  const std::string sent = d.substr(d.find("nginxaccess: ") + 13);
  // A record that needs no repair must reach both site logs byte for byte, with one line feed
  // added.
  EXPECT_EQ(Log("/var/log/nginx/realtime/17.log"), sent + "\n");
  EXPECT_EQ(Log("/var/log/nginx/access.17.log"), sent + "\n");

  auto window = Drain(ConnecsMonitor::WindowQueue());
  ASSERT_EQ(window.size(), 1u);
  EXPECT_EQ(window[0].IP, "203.0.113.7");
  EXPECT_EQ(window[0].ServiceID, 17);
  EXPECT_EQ(window[0].Status, 200);
  // A 200 answer goes to the window queue but not to the ASN queue; the cases for 403, 404 and 444
  // further down cover the opposite.
  EXPECT_TRUE(Drain(ConnecsMonitor::ASNQueue()).empty());
  auto bots = Drain(BotNets::BotCheckQueue());
  ASSERT_EQ(bots.size(), 1u);
  EXPECT_EQ(bots[0].UserAgent, "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0");
  auto stats = Drain(NginxStatsMem::StatsQueue());
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].IpStr, "203.0.113.7");
  EXPECT_EQ(stats[0].ServiceID, 17);
  auto hosts = Drain(NginxHostsStats::HostStatsQueue());
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].ServiceID, 17);
  EXPECT_EQ(VerdictIP::BufferQueue().Size(), 0u);
  EXPECT_FALSE(futils::FileExists(root_("/var/log/nginx/access-error.log")));
}

// Each case upsets one field and checks it twice: in the decoded record, through the user agent
// the statistics get, and in the text written to the site log. Cases that damage another field
// expect the default user agent, which shows that the repair did not spill over.
TEST_F(AccessRoad, RepairsKeepTheRecord) {
  struct Case {
    const char* name;
    Vars vars;
    std::string want_ua;       // as the statistics get it
    std::string log_contains;  // in the site's access log
  };
  const Case cases[] = {
      {"QuotedUserAgent",
       {{"http_user_agent", R"(Mozilla "quoted" agent)"}},
       "Mozilla 'quoted' agent",
       R"("user_agent":"Mozilla 'quoted' agent")"},
      {"ApostropheRemoved",
       {{"http_user_agent", "O'Reilly bot"}},
       "OReilly bot",
       R"("user_agent":"OReilly bot")"},
      // nginx passes a raw 0xFF through its JSON escaping.
      {"NotUtf8UserAgent",
       {{"http_user_agent",
         "bad\xFF"
         "agent"}},
       "bad\xEF\xBF\xBD"
       "agent",
       "\"user_agent\":\"bad\xEF\xBF\xBD"
       "agent\""},
      {"DollarEscaped", {{"http_user_agent", "a$b"}}, "a%24b", R"("user_agent":"a%24b")"},
      {"QuotedTarget",
       {{"request", R"(GET /q?x="1" HTTP/1.1)"}},
       "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0",
       R"("request":"GET /q?x='1' HTTP/1.1")"},
      {"BadBytesInRequest",
       {{"request",
         "GET /a\x01\xFF"
         "b HTTP/1.1"}},
       "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0",
       R"("request":"GET /a\u0001b HTTP/1.1")"},
      {"EscapedPath",
       {{"uri", "/caf\xC3\xA9"}},
       "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0",
       R"("uri_path":"/caf")"},
      // A quote in a value no repair mends: nginx's own text is decoded.
      {"QuotedCookie",
       {{"http_cookie", R"(pref="dark")"}},
       "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0",
       R"("cookie":"pref=\"dark\"")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)futils::DeleteFile(root_("/var/log/nginx/access.17.log"));
    parseNginxAccess(Datagram(c.vars));
    auto stats = Drain(NginxStatsMem::StatsQueue());
    // One item per case proves that the text decoded at all; a record that fails decoding reaches
    // no consumer.
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].UserAgent, c.want_ua);
    const std::string log = Log("/var/log/nginx/access.17.log");
    EXPECT_NE(log.find(c.log_contains), std::string::npos) << log;
    // Invalid bytes must be gone from the log as well as from the record, since the log line is to
    // remain readable as JSON.
    EXPECT_TRUE(simdjson::validate_utf8(log.data(), log.size()));
  }
  EXPECT_FALSE(futils::FileExists(root_("/var/log/nginx/access-error.log")));
}

// The repair chain written out plainly, one full pass and one regular
// expression per step, as the reference for the road's scans and its
// copy-on-change text.
std::string ReplaceEvery(std::string text, std::string_view from, std::string_view to) {
  // An empty `from` is found at every position without moving `start`, so the loop would never
  // end.
  if (from.empty()) return text;
  std::string out;
  std::size_t start = 0;
  // The search resumes behind each match in the source text, so replacements are not scanned
  // again: three backslashes with the pair removed leave one.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start);
    out.append(to);
    start = at + from.size();
  }
  out.append(text, start, std::string::npos);
  return out;
}

// The order does not matter here, as the two steps touch different characters: `"a\\b"` with two
// backslashes becomes `'ab'`.
std::string QuotesToSingleRef(std::string value) {
  for (char& c : value) {
    if (c == '"') c = '\'';
  }
  return ReplaceEvery(value, "\\\\", "");
}

std::string ReferenceRepairs(std::string text) {
  re2::RE2::Options bytes;
  // In RE2's default UTF-8 mode "." does not match an invalid byte, so a field holding 0xFF would
  // not be found; Latin-1 makes each byte one character.
  bytes.set_encoding(re2::RE2::Options::EncodingLatin1);
  static const re2::RE2 request(R"re("request":"(.+?)","status)re", bytes);
  // Greedy, unlike the other patterns: for `"user_agent":"a","x":"b","body_bytes_sent"` it
  // captures `a","x":"b`, so quotes inside the value that look like field ends are still treated
  // as part of it. A lazy match would stop at the first `","body_bytes_sent` instead of the last.
  static const re2::RE2 user_agent(R"re("user_agent":"(.+)","body_bytes_sent)re", bytes);
  static const re2::RE2 method_target(R"re("request":"(GET|POST) (.+?) HTTP/1\.1")re", bytes);
  static const re2::RE2 uri_path(R"re("uri_path":"(.+?)",)re", bytes);

  // The order of these four steps counts. Dropping bare apostrophes before `\'` would leave a lone
  // backslash behind, and the `uri_path` step looks for a plain quote that exists only once `\"`
  // has been unescaped.
  text = ReplaceEvery(text, "\\'", "");
  text = ReplaceEvery(text, "\\\"", "\"");
  text = ReplaceEvery(text, "'", "");
  text = ReplaceEvery(text, "\"uri_path\":\"/\"ht", "\"uri_path\":\"ht");
  re2::StringPiece g, m;
  // `g` is a view into `text`, so it is copied into a string before `text` is assigned; the steps
  // below follow the same rule.
  if (re2::RE2::PartialMatch(text, request, &g) && !g.empty()) {
    const std::string a = ReplaceEvery(std::string(g), "\"", "");
    // removeBadCharacters and cleanLogs are the road's own functions, so this chain checks when
    // and where they are applied; what they return is checked in the TextHelpers test.
    const std::string b = removeBadCharacters(a);
    // The replacement covers the whole text, not just the request field, so the same value
    // elsewhere in the record changes too.
    if (b != a) text = ReplaceEvery(text, a, b);
  }
  if (re2::RE2::PartialMatch(text, user_agent, &g) && g.find('"') != re2::StringPiece::npos) {
    const std::string ua(g);
    text = ReplaceEvery(text, ua, QuotesToSingleRef(ua));
  }
  // Only GET and POST over HTTP/1.1 qualify. `POST /f?"a\\b"`, as it stands after unescaping,
  // becomes `POST /f?'ab'`, while a quoted PUT target keeps its quotes and leaves the decoding to
  // nginx's own text.
  if (re2::RE2::PartialMatch(text, method_target, &m, &g)) {
    const std::string full = std::string(m) + " " + std::string(g);
    if (full.find('"') != std::string::npos)
      text = ReplaceEvery(text, full, QuotesToSingleRef(full));
  }
  // Unlike the two steps before, this one runs without a check for quotes, because cleanLogs also
  // removes non-ASCII bytes and escapes: `/a"b\\c` becomes `/a'bc`.
  if (re2::RE2::PartialMatch(text, uri_path, &g)) {
    const std::string path(g);
    text = ReplaceEvery(text, path, cleanLogs(path));
  }
  return text;
}

// What the site logs get from a text: trimmed, "$" escaped, the only
// invalid byte these cases use (0xFF) replaced.
std::string LoggedForm(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  // The dollar sign becomes "%24" and the invalid byte the three bytes of U+FFFD; both changes
  // also show in the decoded fields, because this text is what gets decoded.
  return ReplaceEvery(ReplaceEvery(std::string(text), "$", "%24"), "\xFF", "\xEF\xBF\xBD");
}

// A line of the access error file: control bytes written as nginx writes
// them, so that a record cannot start lines of its own.
std::string ErrorLine(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    // The cast keeps bytes above 0x7F out of the control range. A line feed inside a record comes
    // out as the four characters `\x0A`, so one record stays one line.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02X}", c);
    } else {
      out.push_back(ch);
    }
  }
  return out + "\n";
}

// Records that take every branch of the repairs, run in one sequence so that
// the reused buffers and record of the worker carry values from one to the
// next: the road must give the reference chain's text and fields.
TEST_F(AccessRoad, RepairsMatchThePlainReferenceChain) {
  const std::string plain = Datagram();
  const std::string datagrams[] = {
      plain,
      Datagram({{"http_user_agent", R"(Mozilla "quoted" agent)"}}),
      Datagram({{"http_user_agent", R"(back\'slash and \"both\")"}}),
      Datagram({{"http_user_agent", "it's"}, {"http_cookie", "a='b'"}}),
      Datagram({{"request", R"(GET /q?x="1" HTTP/1.1)"}}),
      Datagram({{"request", R"(POST /f?"a\b" HTTP/1.1)"}, {"request_method", "POST"}}),
      Datagram({{"request", R"(PUT /"x" HTTP/1.1)"}}),
      Datagram({{"uri", R"(/a"b\c)"}}),
      Datagram({{"uri", R"(/"http://x)"}}),
      Datagram({{"http_cookie", R"(pref="dark"; x=\y)"}}),
      Datagram({{"http_user_agent", "a$b"}, {"request", "GET /$x HTTP/1.1"}}),
      Datagram({{"http_user_agent",
                 "bad\xFF"
                 "agent"}}),
      Datagram({{"request",
                 "GET /a\x01\xFF"
                 "b\tc HTTP/1.1"},
                {"uri", "/caf\xC3\xA9\x01"}}),
      Datagram({{"request", "GET /caf\xC3\xA9 HTTP/1.1"}, {"http_user_agent", "\xE2\x82\xAC\x7F"}}),
      plain + " nginxaccess: {\"status\":\"500\"}",
      Datagram({{"http_user_agent", ""}, {"request", ""}, {"uri", ""}, {"http_referer", ""}}),
      Datagram({{"http_user_agent", "a\",\"body_bytes_sent\":\"1"}}),
      "<190>x nginxaccess: {\"user_agent\":\"a\",\"x\":\"b\",\"body_bytes_sent\":\"1\","
      "\"proxy_upstream_name\":\"web-17\",\"remote_addr\":\"198.51.100.1\"}",
      "<190>x nginxaccess:  {\"request\":\"GET /a\nb HTTP/1.1\",\"status\":\"200\","
      "\"proxy_upstream_name\":\"web-17\",\"remote_addr\":\"198.51.100.2\"} ",
      plain,
  };
  for (const std::string& d : datagrams) {
    SCOPED_TRACE(d);
    // The marker without its space is 12 characters long, so `cut` keeps the leading space. A
    // second marker ends it: in the record followed by a status 500 text, only the first part
    // counts.
    std::string_view cut = std::string_view(d).substr(d.find("nginxaccess:") + 12);
    cut = cut.substr(0, cut.find("nginxaccess:"));
    const std::string want_text = ReferenceRepairs(std::string(cut));
    std::string buffers[2];
    // The repaired text is compared before any trimming or decoding, so a mismatch here points to
    // the repairs and not to the later steps.
    ASSERT_EQ(internal::RepairAccessText(cut, buffers), want_text);

    // The road decodes the repaired text, else nginx's own.
    std::string want_log = LoggedForm(want_text);
    auto want = nginxtools::DecodeLogEntry(want_log);
    // `want` and `want_log` must change together: when nginx's own text is the one that decodes,
    // the site log has to hold that text and not the repaired one.
    if (!want) {
      want_log = LoggedForm(cut);
      want = nginxtools::DecodeLogEntry(want_log);
    }

    (void)futils::DeleteFile(root_("/var/log/nginx/realtime/17.log"));
    (void)futils::DeleteFile(root_("/var/log/nginx/access-error.log"));
    NginxLogging::CloseAllWriters();
    parseNginxAccess(d);
    if (!want) {  // neither decodes: the repaired text goes to the error log only
      // The error log gets the repaired form even though the original was tried last, hence
      // `want_text` here rather than `want_log`.
      EXPECT_EQ(Log("/var/log/nginx/access-error.log"), ErrorLine(LoggedForm(want_text)));
      EXPECT_TRUE(Drain(NginxStatsMem::StatsQueue()).empty());
      continue;
    }
    EXPECT_FALSE(futils::FileExists(root_("/var/log/nginx/access-error.log")));
    EXPECT_EQ(Log("/var/log/nginx/realtime/17.log"), want_log + "\n");
    auto stats = Drain(NginxStatsMem::StatsQueue());
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].UserAgent, want->user_agent);
    auto window = Drain(ConnecsMonitor::WindowQueue());
    ASSERT_EQ(window.size(), 1u);
    const std::string client =
        want->realip_remote_addr.size() >= 5 && want->realip_remote_addr != "0.0.0.0"
            ? want->realip_remote_addr
            : want->remote_addr;
    EXPECT_EQ(window[0].IP, client);
    EXPECT_EQ(window[0].Status, futils::StrToInt(want->status));
  }
}

TEST_F(AccessRoad, UndecodableTextGoesToTheAccessErrorLogOnly) {
  // The text breaks off after a colon, so neither the repaired nor the original form is complete
  // JSON. No site log may appear either, not even one for site 0.
  parseNginxAccess("<190>Dec 13 17:00:00 nginxaccess: {\"status\":\"200\",\"request\":");
  EXPECT_EQ(Log("/var/log/nginx/access-error.log"), "{\"status\":\"200\",\"request\":\n");
  EXPECT_TRUE(Drain(NginxStatsMem::StatsQueue()).empty());
  EXPECT_TRUE(Drain(ConnecsMonitor::WindowQueue()).empty());
  EXPECT_FALSE(futils::FileExists(root_("/var/log/nginx/realtime/0.log")));
}

TEST_F(AccessRoad, StatusAndBlockFlagsSelectTheThreatQueues) {
  struct Case {
    const char* name;
    Vars vars;
    std::size_t flood, asn;
    std::string verdict;  // empty: none
  };
  // The flood queue takes 444 only, the ASN queue 403, 404 and 444. A block flag of "1" suppresses
  // just the verdict, so the blocked cases keep their flood and ASN counts.
  const Case cases[] = {
      {"Ok", {}, 0, 0, ""},
      {"Unauthorized", {{"status", "401"}}, 0, 0, ""},
      {"NotFound", {{"status", "404"}}, 0, 1, ""},
      {"Forbidden", {{"status", "403"}}, 0, 1, "NGINX-403"},
      {"Closed", {{"status", "444"}}, 1, 1, "NGINX-444"},
      {"ClosedByCountryBlock", {{"status", "444"}, {"block_country_flag", "1"}}, 1, 1, ""},
      {"ForbiddenByUrlBlock", {{"status", "403"}, {"block_url_flag", "1"}}, 0, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parseNginxAccess(Datagram(c.vars));
    EXPECT_EQ(Drain(ConnecsMonitor::WindowQueue()).size(), 1u);
    EXPECT_EQ(Drain(ConnecsMonitor::FloodQueue()).size(), c.flood);
    EXPECT_EQ(Drain(ConnecsMonitor::ASNQueue()).size(), c.asn);
    auto verdicts = Drain(&VerdictIP::BufferQueue());
    if (c.verdict.empty()) {
      EXPECT_TRUE(verdicts.empty());
    } else {
      ASSERT_EQ(verdicts.size(), 1u);
      EXPECT_EQ(verdicts[0].IP, "203.0.113.7");
      EXPECT_EQ(verdicts[0].Category, c.verdict);
      EXPECT_EQ(verdicts[0].UserAgent, "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0");
      EXPECT_EQ(verdicts[0].Report, 0);
    }
  }
}

TEST_F(AccessRoad, FullQueuesCountDropsAndTheLogsStillGetTheRecord) {
  // Filling exactly to capacity matters, since one item more would itself be counted as dropped
  // and spoil the absolute count of 2 below.
  for (std::size_t i = 0; i < NginxStatsMem::kStatsQueueSize; ++i) {
    NginxStatsMem::UserAgentStatsThis("x", "10.0.0.1", 1);
  }
  for (std::size_t i = 0; i < BotNets::kBotCheckQueueSize; ++i) BotNets::CheckBots("x", "ip", 1);
  for (std::size_t i = 0; i < VerdictIP::kBufferQueueSize; ++i) {
    VerdictIP::AddBuffer("ip", "NGINX-403", "", 0);
  }
  parseNginxAccess(Datagram({{"status", "403"}}));
  parseNginxAccess(Datagram({{"status", "403"}}));
  EXPECT_EQ(NginxStatsMem::GetDroppedStats(), 2u);
  EXPECT_EQ(BotNets::GetDroppedBotChecks(), 2u);
  EXPECT_EQ(VerdictIP::GetDroppedBuffer(), 2u);
  // This queue was not filled, so its zero shows that an overflow in one consumer does not cost
  // another its items.
  EXPECT_EQ(NginxHostsStats::GetDroppedHostStats(), 0u);
  const std::string log = Log("/var/log/nginx/realtime/17.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

// A worker's batch hands its records over at its end (or every 64
// records), each consumer's items in one go; what a full queue cannot take
// counts as dropped, item by item.
TEST_F(AccessRoad, BatchedRecordsReachTheConsumersTogether) {
  const std::string d = Datagram();
  Drain(NginxStatsMem::StatsQueue());
  Drain(NginxHostsStats::HostStatsQueue());
  Drain(BotNets::BotCheckQueue());
  Drain(ConnecsMonitor::WindowQueue());
  // Leaves exactly ten free places. Writing the bound as `i + 10` avoids the unsigned wrap that a
  // subtraction would risk with a small queue.
  for (std::size_t i = 0; i + 10 < NginxStatsMem::kStatsQueueSize; ++i) {
    NginxStatsMem::UserAgentStatsThis("x", "10.0.0.1", 1);
  }
  const auto stats0 = NginxStatsMem::GetDroppedStats();
  {
    const ConsumerBatch batch;
    for (int i = 0; i < 10; ++i) parseNginxAccess(d);
    {
      const ConsumerBatch inner;  // only the outermost one hands over
      for (int i = 0; i < 20; ++i) parseNginxAccess(d);
    }
    // 30 records have been parsed and the inner batch has ended; had it handed over, these queues
    // would hold items already.
    EXPECT_EQ(ConnecsMonitor::WindowQueue()->Size(), 0u);
    EXPECT_EQ(BotNets::BotCheckQueue()->Size(), 0u);
    EXPECT_EQ(NginxHostsStats::HostStatsQueue()->Size(), 0u);
    for (int i = 0; i < 40; ++i) parseNginxAccess(d);
    // Now 70 records have been parsed: the first 64 went out together, and the last 6 wait for the
    // outer batch to end.
    EXPECT_EQ(ConnecsMonitor::WindowQueue()->Size(), 64u);
  }
  EXPECT_EQ(Drain(ConnecsMonitor::WindowQueue()).size(), 70u);
  EXPECT_EQ(Drain(BotNets::BotCheckQueue()).size(), 70u);
  EXPECT_EQ(Drain(NginxHostsStats::HostStatsQueue()).size(), 70u);
  EXPECT_EQ(Drain(NginxStatsMem::StatsQueue()).size(), NginxStatsMem::kStatsQueueSize);
  // Of 70 records the ten free places take 10, leaving 60 to be counted as dropped.
  EXPECT_EQ(NginxStatsMem::GetDroppedStats() - stats0, 60u);
  const std::string log = Log("/var/log/nginx/access.17.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 70);
}

// Consumers keep up or say so, and the logs never wait for them. Consumers
// that take nothing (registered, never drained) overflow and count what
// they shed while every access line is written; a writer held back takes
// nothing from the consumers, who still get every record.
TEST_F(AccessRoad, ConsumersGiveWayToTheLogWriter) {
  struct Case {
    const char* name;
    bool writer_held;
    int records;
  } const cases[] = {{"stalled consumers", false, 55000}, {"writer held", true, 30000}};
  const std::string datagram = Datagram();
  std::int64_t site = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A site per case, so that each counts its own lines.
    const std::string d = futils::ReplaceAll(datagram, "web-17", "web-" + std::to_string(++site));
    Drain(NginxStatsMem::StatsQueue());
    Drain(NginxHostsStats::HostStatsQueue());
    Drain(BotNets::BotCheckQueue());
    Drain(ConnecsMonitor::WindowQueue());
    const auto stats0 = NginxStatsMem::GetDroppedStats();
    const auto hosts0 = NginxHostsStats::GetDroppedHostStats();
    const auto bots0 = BotNets::GetDroppedBotChecks();
    const auto window0 = ConnecsMonitor::GetDroppedWindow();
    const auto logs0 = NginxLogging::GetDroppedLogs();
    if (c.writer_held) NginxLogging::PauseWriterForTest(true);
    for (int i = 0; i < c.records; ++i) parseNginxAccess(d);
    const std::size_t stats = Drain(NginxStatsMem::StatsQueue()).size();
    const std::size_t hosts = Drain(NginxHostsStats::HostStatsQueue()).size();
    const std::size_t bots = Drain(BotNets::BotCheckQueue()).size();
    const std::size_t window = Drain(ConnecsMonitor::WindowQueue()).size();
    if (c.writer_held) {
      // Expectations that carry on after a failure are needed here: an ASSERT would leave the test
      // with the writer still paused.
      EXPECT_EQ(stats, static_cast<std::size_t>(c.records));
      EXPECT_EQ(bots, static_cast<std::size_t>(c.records));
      NginxLogging::PauseWriterForTest(false);
    } else {
      // A queue never drained keeps at most its capacity, so the rest must be dropped. The
      // subtraction is unsigned, so the number of records must exceed the queue size.
      EXPECT_GE(NginxStatsMem::GetDroppedStats() - stats0,
                static_cast<std::uint64_t>(c.records) - NginxStatsMem::kStatsQueueSize);
    }
    const auto n = static_cast<std::uint64_t>(c.records);
    // Each record is either taken or counted as dropped, so the two must add up to `n`; a silent
    // loss or a double count would break the sum.
    EXPECT_EQ(stats + NginxStatsMem::GetDroppedStats() - stats0, n);
    EXPECT_EQ(hosts + NginxHostsStats::GetDroppedHostStats() - hosts0, n);
    EXPECT_EQ(bots + BotNets::GetDroppedBotChecks() - bots0, n);
    EXPECT_EQ(window + ConnecsMonitor::GetDroppedWindow() - window0, n);
    const std::string log = Log("/var/log/nginx/access." + std::to_string(site) + ".log");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), c.records);
    EXPECT_EQ(NginxLogging::GetDroppedLogs(), logs0);
  }
}

TEST_F(AccessRoad, CrowdSecAndFilebeatLines) {
  SetSwitches(/*enable_crowdsec=*/1, /*enable_filebeat=*/true);
  SetCrowdSecSites({{17, true}});
  // The lists name two upstream tries, so Filebeat gets two lines, each built from the entries at
  // the same position: 502 with 0.004, then 200 with 0.006.
  parseNginxAccess(Datagram({{"http_referer", ""},
                             {"body_bytes_sent", "0"},
                             {"http_x_forwarded_for", "0.0.0.0"},
                             {"upstream_addr", "10.0.0.9:8080, 10.0.0.10:8080"},
                             {"upstream_bytes_received", "100, 200"},
                             {"upstream_response_time", "0.004, 0.006"},
                             {"upstream_status", "502, 200"},
                             {"upstream_response_length", "0, 512"},
                             {"upstream_bytes_sent", "300, 301"},
                             {"upstream_connect_time", "0.001, 0.002"},
                             {"upstream_header_time", "-, 0.005"}}));
  // An empty referer is filled from the server name, and a body size of 0 is written as 1. The
  // status after the upstream times is the first of the list, 502.
  EXPECT_EQ(
      Log("/var/log/nginx/crowdsec.log"),
      "203.0.113.7 -  [13/Dec/2024:17:00:00 +0000] \"GET /shop/item?id=5 HTTP/1.1\" 200 1 "
      "\"http://web17.example.com\" \"Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0\" 28 "
      "0.012 [web-17] [web17.example.com] 10.0.0.9:8080, 10.0.0.10:8080 0 0.004, 0.006 502\n");
  // Unlike the CrowdSec line, this one keeps the body size of 0. The content type further on loses
  // its inner space.
  const std::string common =
      "nginx 1734109200.123 203.0.113.7 0.0.0.0  13/Dec/2024:17:00:00 +0000 "
      "GET /shop/item?id=5 HTTP/1.1 200 Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0 0 "
      "http://web17.example.com  MISS  HTTP/1.1 800 ";
  EXPECT_EQ(Log("/var/log/nginx/realtime/filebeat.log"),
            common +
                "100 1.22.1  /shop/item GET 0.004 0.012 text/html;charset=utf-8 web-17 "
                "web17.example.com 0 0.004 502 10.0.0.9:8080 300 0.001 - 100\n" +
                common +
                "200 1.22.1  /shop/item GET 0.006 0.012 text/html;charset=utf-8 web-17 "
                "web17.example.com 512 0.006 200 10.0.0.10:8080 301 0.002 0.005 200\n");
  // The site logs keep the record as sent: empty referer.
  EXPECT_NE(Log("/var/log/nginx/access.17.log").find(R"("http_referer":"")"), std::string::npos);
}

TEST_F(AccessRoad, LatencyEventsAboveTheSiteThreshold) {
  struct Case {
    const char* name;
    std::map<std::int64_t, std::int64_t> thresholds;
    std::string upstream_time;
    bool event;
  };
  // The time must exceed the threshold: 501 passes 500, but 500 does not. "1.001" is cut to 1000
  // and so only equals its threshold, a list counts as 0, and a threshold of 0 turns events off.
  const Case cases[] = {
      {"Above", {{17, 500}}, "0.501", true},
      {"Equal", {{17, 500}}, "0.500", false},
      {"ZeroThreshold", {{17, 0}}, "9.000", false},
      {"OtherSite", {{18, 1}}, "9.000", false},
      {"CutTowardZero", {{17, 1000}}, "1.001", false},
      {"ListCountsAsZero", {{17, 1}}, "0.5, 0.6", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)futils::DeleteFile(root_("/var/log/nginx/response_times/17.log"));
    NginxLogging::CloseAllWriters();
    SetLatencyEvents(c.thresholds);
    parseNginxAccess(Datagram({{"upstream_response_time", c.upstream_time}}));
    EXPECT_TRUE(NginxLogging::FlushLogWriter());
    EXPECT_EQ(futils::FileExists(root_("/var/log/nginx/response_times/17.log")), c.event);
  }
}

TEST(AccessRoadValues, SiteIdAndClientAddress) {
  // The name before the last hyphen needs three characters, which "a-b" just reaches. Trailing
  // letters, missing digits and a number too large for 64 bits all give 0 rather than a partial
  // id.
  const std::pair<const char*, std::int64_t> sites[] = {
      {"web-17", 17}, {"ab-17", 0},    {"my-site-3", 3}, {"server-0", 0},
      {"abc-", 0},    {"abc-1x", 0},   {"-17", 0},       {"abc-99999999999999999999", 0},
      {"a-b-7", 7},   {"default-0", 0}};
  for (const auto& [name, id] : sites) EXPECT_EQ(SiteIDFromUpstream(name), id) << name;

  nginxtools::LogEntry r;
  r.remote_addr = "203.0.113.7";
  // "::1" has three characters, under the minimum of 5, so it is passed over; each later
  // assignment then fills a field of higher priority and must win.
  r.realip_remote_addr = "::1";
  EXPECT_EQ(ClientAddress(r), "203.0.113.7");
  r.http_x_forwarded_for = "10.1.2.3";
  EXPECT_EQ(ClientAddress(r), "10.1.2.3");
  r.realip_remote_addr = "10.9.9.9";
  EXPECT_EQ(ClientAddress(r), "10.9.9.9");
}

TEST(AccessRoadValues, TextHelpers) {
  // The whole text must be one number: a leading space, a list, "inf" or a doubled sign gives 0,
  // while a single plus sign is accepted.
  const std::pair<const char*, std::int64_t> times[] = {
      {"0.501", 501},  {"1.001", 1000}, {"-0.5", -500}, {"+2", 2000}, {"", 0},
      {"0.1, 0.2", 0}, {" 1", 0},       {"abc", 0},     {"inf", 0},   {"+-1", 0}};
  for (const auto& [text, ms] : times) EXPECT_EQ(TimeSecStringFloatToInt(text), ms) << text;

  EXPECT_EQ(removeBadCharacters("GET /a\x01\xFF b"), "GET /a b");
  // Printable non-ASCII characters stay, but U+FFFD and the no-break space are removed although
  // they are valid UTF-8.
  EXPECT_EQ(removeBadCharacters("caf\xC3\xA9 \xE2\x82\xAC \xEF\xBF\xBD\xC2\xA0!"),
            "caf\xC3\xA9 \xE2\x82\xAC !");
  EXPECT_EQ(cleanLogs("/a\\u00e9b\xC3\xA9"), "/ab");
  EXPECT_EQ(cleanLogs(R"(/x"y\\z)"), "/x'yz");
  EXPECT_EQ(cleanLogs("/plain"), "/plain");
}

}  // namespace
}  // namespace SyslogUnix
