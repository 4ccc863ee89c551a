/*
 * Checks the alert path of the syslog parser from the outside in: finding the engine's message in
 * an error line, reading it into an entry through three pattern forms, encoding the entry as JSON,
 * then the whole call with its outputs. The parsing tests compare plain values. The end-to-end
 * tests swap the parser's global hooks for recorders held by a fixture, so a call shows up as log
 * writes and reputation offers. The parser remembers recent rule and transaction pairs between
 * calls and the fixture does not clear them, so a test that expects a record needs a unique id of
 * its own, or none.
 */
#include "waf/modsecurity/ModSecSyslogParser/ModSecSyslogParser.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "control/nginxtools/logentry.h"
#include "core/futils/root.h"

namespace ModSecSyslogParser {
namespace {

// What the error-line dispatch passes: the line after " ModSecurity: ", as
// libmodsecurity 3 writes it through nginx.
constexpr const char* kBlocked =
    "Access denied with code 403 (phase 2). Matched \"Operator `Ge' with parameter `5' against "
    "variable `TX:ANOMALY_SCORE' (Value: `5' ) [file "
    "\"/usr/share/modsecurity-crs/rules/REQUEST-949-BLOCKING-EVALUATION.conf\"] [line \"81\"] "
    "[id \"949110\"] [rev \"\"] [msg \"Inbound Anomaly Score Exceeded (Total Score: 5)\"] "
    "[data \"\"] [severity \"2\"] [ver \"OWASP_CRS/3.3.4\"] [maturity \"0\"] [accuracy \"0\"] "
    "[tag \"application-multi\"] [tag \"language-multi\"] [hostname \"127.0.0.1\"] "
    "[uri \"/index.html\"] [unique_id \"170000000012.345678\"] [ref \"\"], client: 10.1.2.3, "
    "server: web17.example, request: \"GET /index.html?q=<script> HTTP/1.1\", host: "
    "\"web17.example\"";

// Error lines as nginx writes them: the engine's alerts, and request data
// that nginx itself or a Lua script logged with the marker inside.
TEST(AlertText, OnlyTheEnginesOwnMessageIsAnAlert) {
  // Shared by the accepted and the refused lines, so only what stands before the marker decides.
  // Its request holds "ModSecurity: " once more: a search for the last marker would return just "x
  // HTTP/1.1..." and fail the comparison with the whole tail.
  const std::string tail =
      "Access denied with code 403 (phase 2). Matched \"Operator `Rx' with parameter `x' against "
      "variable `ARGS:q' (Value: `x' ) [id \"100001\"] [uri \"/\"], client: 10.1.2.3, server: "
      "web17.example, request: \"GET /?q=ModSecurity: x HTTP/1.1\", host: \"web17.example\"";
  const std::string error = "2026/12/14 18:00:00 [error] 812#812: *44 ";
  const std::string info = "2026/12/14 18:00:00 [info] 812#812: *44 ";
  // alert tells whether AlertText must return a value. For such lines the value must equal tail
  // byte for byte.
  struct Case {
    const char* name;
    std::string line;
    bool alert;
  } cases[] = {
      {"engine alert with its client", error + "[client 10.1.2.3] ModSecurity: " + tail, true},
      {"engine warning without a client", info + "ModSecurity: " + tail, true},
      {"Lua script logging a body", error + "[lua] verify.lua:40: body: ModSecurity: " + tail,
       false},
      {"Lua script logging a forged client",
       error + "[lua] verify.lua:40: [client 10.1.2.3] ModSecurity: " + tail, false},
      {"header line nginx refused",
       info + "client sent invalid header line: \"X: ModSecurity: " + tail, false},
      {"path of a missing file", error + "open() \"/srv/ ModSecurity: " + tail, false},
      {"text between the client and the marker", error + "[client 10.1.2.3] x ModSecurity: " + tail,
       false},
      {"no nginx prefix", "ModSecurity: " + tail, false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    // The result is a view, so the line it was cut from has to outlive it; c.line does, being an
    // element of cases.
    const auto got = AlertText(c.line);
    ASSERT_EQ(got.has_value(), c.alert) << c.name;
    // The whole rest of the line, a later marker inside the request too.
    if (got) {
      EXPECT_EQ(*got, tail) << c.name;
    }
  }
}

// Without the leading word the level is the short form: "Access denied with code 403 (phase 2)" is
// cut to "Access denied". The next test feeds the same alert with the word in front and gets the
// longer level.
TEST(ParseModSec, BareAlertTextFillsLevelTagsAndTail) {
  const ModSecEntry e = parseModSec(kBlocked);
  EXPECT_EQ(e.Level, "Access denied");
  EXPECT_EQ(e.ID, "949110");
  EXPECT_EQ(e.Msg, "Inbound Anomaly Score Exceeded (Total Score: 5)");
  EXPECT_EQ(e.URI, "/index.html");
  EXPECT_EQ(e.File, "/usr/share/modsecurity-crs/rules/REQUEST-949-BLOCKING-EVALUATION.conf");
  EXPECT_EQ(e.Line, "81");
  EXPECT_EQ(e.Severity, "2");
  EXPECT_EQ(e.Ver, "OWASP_CRS/3.3.4");
  EXPECT_EQ(e.UniqueID, "170000000012.345678");
  // Tags keep the order of the text, and the vector comparison depends on it.
  EXPECT_EQ(e.Tags, (std::vector<std::string>{"application-multi", "language-multi"}));
  EXPECT_EQ(e.Client, "10.1.2.3");
  EXPECT_EQ(e.Server, "web17.example");
  EXPECT_EQ(e.Request, "GET /index.html?q=<script> HTTP/1.1");
  EXPECT_EQ(e.Host, "\"web17.example\"");  // nginx's quotes stay
  EXPECT_EQ(e.Referrer, "");
}

TEST(ParseModSec, TextWithTheWordTakesTheFirstSentenceAsItStands) {
  ModSecEntry e =
      parseModSec(std::string("ModSecurity: ") + kBlocked + ", referrer: \"http://a.example/<x>\"");
  EXPECT_EQ(e.Level, "Access denied with code 403 (phase 2)");
  // libmodsecurity leaves the quote open: the sentence runs to the next quote.
  EXPECT_EQ(e.Matched,
            "Operator `Ge' with parameter `5' against variable `TX:ANOMALY_SCORE' (Value: `5' ) "
            "[file ");
  EXPECT_EQ(e.Operator, "");
  EXPECT_EQ(e.ID, "949110");
  EXPECT_EQ(e.Client, "10.1.2.3");
  EXPECT_EQ(e.Host, "web17.example");  // the tail pattern reads inside the quotes
  EXPECT_EQ(e.Referrer, "http://a.example/<x>");

  // Here each part closes with a backquote and the quoted sentence ends after the value, so
  // operator, parameter, variable and value can be split out. In the alert above the parts close
  // with an apostrophe and Operator stays empty.
  e = parseModSec(
      "ModSecurity: Warning. Matched \"Operator `Rx` with parameter `a` against variable "
      "`ARGS:x` (Value: `abc`)\" [id \"7\"]");
  EXPECT_EQ(e.Level, "Warning");
  EXPECT_EQ(e.Operator, "Rx");
  EXPECT_EQ(e.Parameter, "a");
  EXPECT_EQ(e.Variable, "ARGS:x");
  EXPECT_EQ(e.Value, "abc");
  EXPECT_EQ(e.ID, "7");
}

TEST(ParseModSec, FullErrorLineTakesTheTailClientOverTheBracketedOne) {
  const std::string line =
      "2026/12/13 20:18:19 [error] 812#812: *44 [client 192.0.2.9] ModSecurity: Rule matched. "
      "Details follow [id \"1001\"] [msg \"m\"], client: 198.51.100.7, server: a.example, "
      "request: \"POST /x HTTP/2.0\", host: \"a.example\"";
  ModSecEntry e = parseModSec(line);
  EXPECT_EQ(e.Matched, "Rule matched. Details follow");
  EXPECT_EQ(e.Level, "Rule matched");
  EXPECT_EQ(e.ID, "1001");
  EXPECT_EQ(e.Client, "198.51.100.7");
  EXPECT_EQ(e.Request, "POST /x HTTP/2.0");

  // Without the tail the bracketed client stays.
  e = parseModSec(line.substr(0, line.find(", client:")));
  EXPECT_EQ(e.Client, "192.0.2.9");
  EXPECT_EQ(e.Host, "");
}

// Calls the last pattern of the cascade directly. A single-valued field takes the latest tag, so
// id "1" then "2" gives "2", while each tag entry is appended.
TEST(ParseModSec, LaterEqualTagsOverwriteAndTagsAccumulate) {
  const ModSecEntry e =
      parseModSec3("Warning. x [id \"1\"] [tag \"a\"] [id \"2\"] [tag \"b\"] [referrer \"r\"]");
  EXPECT_EQ(e.Level, "Warning");
  EXPECT_EQ(e.ID, "2");
  EXPECT_EQ(e.Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(e.Referrer, "");  // only the pattern of the "ModSecurity:" forms reads it
}

TEST(ParseModSec, NothingMatchedGivesEmptyFields) {
  // The defaulted equality compares every field, so a stray value in any of them, the level
  // included, fails here.
  EXPECT_EQ(parseModSec(""), ModSecEntry{});
  EXPECT_EQ(parseModSec("no fields here"), ModSecEntry{});
}

// The space before the comma after s.example is deliberate: the server must come back without it.
// The text has no id tag, so ID must stay empty rather than pick up something else.
TEST(ParseModSec2, BracketedClientFormReadsMsgUriAndTail) {
  const ModSecEntry e = parseModSec2(
      "[client 192.0.2.1] x ModSecurity: Access denied with code 403 [msg \"SQLi\"] "
      "[uri \"/q\"], client: 192.0.2.1, server: s.example , request: \"GET /q HTTP/1.1\", "
      "host: \"s.example\", referrer: \"http://r.example/\"");
  EXPECT_EQ(e.Client, "192.0.2.1");
  EXPECT_EQ(e.Msg, "SQLi");
  EXPECT_EQ(e.URI, "/q");
  EXPECT_EQ(e.Server, "s.example");
  EXPECT_EQ(e.Request, "GET /q HTTP/1.1");
  EXPECT_EQ(e.Host, "s.example");
  EXPECT_EQ(e.Referrer, "http://r.example/");
  EXPECT_EQ(e.ID, "");
}

// The phase is dropped from the level, and Matched keeps its leading word and inner quotes. That
// differs from the "ModSecurity:" form, where Matched holds only what stands between the quotes.
TEST(ParseModSec3, RebuildsAMatchedSentenceWithQuotedOperator) {
  const ModSecEntry e = parseModSec3(
      "Warning (phase 1). Matched \"Operator `Rx` with parameter `^a`\" against variable "
      "`ARGS:x` (Value: `abc`) [id \"5\"]");
  EXPECT_EQ(e.Level, "Warning");
  EXPECT_EQ(
      e.Matched,
      "Matched \"Operator `Rx` with parameter `^a`\" against variable `ARGS:x` (Value: `abc`)");
  EXPECT_EQ(e.Variable, "ARGS:x");
  EXPECT_EQ(e.Value, "abc");
  EXPECT_EQ(e.Operator, "Rx");
  EXPECT_EQ(e.Parameter, "^a");
}

// The tag scanner must find what \[(\w+)\s+"(.*?)"\] finds, leftmost first.
TEST(ParseModSec3, TagsAreWhatTheTagPatternMatches) {
  // Latin1 makes the pattern work on single bytes; as UTF-8 the dot would not match the lone \xfe
  // in the last text. The dot does not match a line feed either, so in the "line\nfeed" text only
  // "after" is expected.
  const RE2 tag(R"re(\[(\w+)\s+"(.*?)"\])re", RE2::Latin1);
  // The value ends at the first quote followed by a bracket, not at the first quote: [tag "a"b"]
  // gives a"b. For the nested text the match starts at the outer bracket and yields [tag "nested
  // as its one value, since the "] left over matches nothing.
  const std::string texts[] = {
      "[tag \"a\"] [tag \"b\"]",
      "[tag \"a\"b\"] [tag \"c\"]",
      "[tag\"no space\"] [ tag \"lead\"] [tag \"ok\"]",
      "[x [tag \"inner\"]",
      "[tag \"line\nfeed\"] [tag \"after\"]",
      "[tag \t\n \"spaces\"]",
      "[tag \"[tag \"nested\"]\"]",
      "[tag \"\"] [tag \"open",
      "[ta-g \"x\"] [tag \"y\"]]",
      "\xff[tag \"\xfe\"]",
  };
  for (const std::string& t : texts) {
    std::vector<std::string> want;
    re2::StringPiece in(t);
    std::string key, value;
    // Each match moves the view past itself, so matches never overlap and the search goes on
    // behind the last one. Texts with an unclosed tag end the loop without a further value.
    while (RE2::FindAndConsume(&in, tag, &key, &value)) {
      if (key == "tag") want.push_back(value);
    }
    EXPECT_EQ(parseModSec3(t).Tags, want) << t;
  }
}

// The record's text is the record's own JSON form, whatever the fields hold.
TEST(RecordJSON, IsTheRecordsOwnEncoding) {
  ModSecEntry e = parseModSec(kBlocked);
  // One invalid UTF-8 byte, a line separator, quotes and a backslash: each needs its own treatment
  // to keep the record valid JSON on one line.
  e.Referrer = "http://r.example/\xff\u2028\"q\"\\";
  // An id that is not a number must not fail the encoding; it becomes rule 0, as checked on the
  // decoded record.
  e.ID = "x";
  const std::string text = RecordJSON(e);
  const auto back = nginxtools::DecodeLogEntry(text);
  ASSERT_TRUE(back) << text;
  // Decoding the text and encoding it again must give the same object. The ordered type matters,
  // since plain nlohmann::json sorts its members and would hide a changed order.
  nlohmann::ordered_json j;
  nginxtools::to_json(j, *back);
  EXPECT_EQ(nlohmann::ordered_json::parse(text), j);  // same members in the same order
  EXPECT_EQ(back->waf_id, 0);
  // Looks for the six characters of the escape, not for the separator itself, so a raw U+2028 in
  // the output fails. The invalid byte must likewise appear as the escaped replacement character.
  EXPECT_NE(text.find("\\u2028"), std::string::npos) << text;
  EXPECT_NE(text.find("\\ufffd"), std::string::npos) << text;
}

// The three known words win wherever the sentence would end, so "Notice: x" gives "Notice" without
// a dot. A dot at the very start would leave an empty sentence, so the whole text is returned, and
// surrounding spaces are trimmed.
TEST(DeriveLevel, Cases) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"access", "  Access denied with code 403", "Access denied"},
      {"warning", "Warning. Matched", "Warning"},
      {"notice", "Notice: x", "Notice"},
      {"first sentence", "Rule matched. Details", "Rule matched"},
      {"leading dot", ". starts with a dot", ". starts with a dot"},
      {"no dot", " plain text ", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(deriveLevel(c.in), c.want) << c.name;
}

// Records what the parser sends up, instead of the site lookup, the log
// writer and the reputation buffer.
class ParseSyslogMessageTest : public ::testing::Test {
 protected:
  // The hooks are process-wide, so they are set anew for each test. The site lookup knows one
  // host, with nginx's quotes around it as the bare alert form leaves them; any other host gives
  // 0, which the parser reports as having no hostid.
  void SetUp() override {
    HostToSiteID.Set(
        [](std::string_view host) -> std::int64_t { return host == "\"web17.example\"" ? 17 : 0; });
    AddBuffer.Set([this](std::string_view ip, std::string_view cat, std::string_view ua, int r) {
      std::lock_guard lock(mu);
      offers.push_back(std::string(ip) + "|" + std::string(cat) + "|" + std::string(ua) + "|" +
                       std::to_string(r));
    });
    LogToLegacy.Set([this](std::string_view t, std::int64_t id) { Put("legacy", t, id); });
    LogToTemp.Set([this](std::string_view t, std::int64_t id) { Put("temp", t, id); });
  }
  // The recorders capture this fixture, so they must be gone before it is destroyed; a later
  // parser call would otherwise write into freed vectors.
  void TearDown() override {
    HostToSiteID.Reset();
    AddBuffer.Reset();
    LogToLegacy.Reset();
    LogToTemp.Reset();
  }
  void Put(const char* kind, std::string_view t, std::int64_t id) {
    // The recorders take the lock but the tests read the vectors without it, so the hooks must
    // have run by the time ParseSyslogMessage returns.
    std::lock_guard lock(mu);
    writes.push_back({kind, std::string(t), id});
  }
  struct Write {
    std::string kind;
    std::string text;
    std::int64_t id;
  };
  std::mutex mu;
  std::vector<Write> writes;
  std::vector<std::string> offers;
};

TEST_F(ParseSyslogMessageTest, KnownHostWritesTheWafRecordTwiceAndOffersTheClient) {
  // The record carries the time twice, as epoch seconds with milliseconds and as local time. Both
  // the clock and the zone are pinned: 1797189499 is 19:18:19 UTC, written as 20:18:19 +0100 in
  // Paris winter time.
  futils::SetNowForTest(std::chrono::system_clock::from_time_t(1797189499));
  setenv("TZ", "Europe/Paris", 1);
  // The added spaces and line feed must leave no trace in the record.
  ASSERT_TRUE(ParseSyslogMessage(std::string("  ") + kBlocked + "\n"));
  unsetenv("TZ");
  futils::ResetNowForTest();
  // Stops the test on a wrong count, since the lines below index both elements.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].kind, "legacy");
  EXPECT_EQ(writes[1].kind, "temp");
  EXPECT_EQ(writes[0].id, 17);
  EXPECT_EQ(writes[0].text, writes[1].text);
  EXPECT_EQ(writes[0].text,
            R"j({"http_x_forwarded_for":"","realip_remote_addr":"0.0.0.0","nginx_version":"",)j"
            R"j("cookie":"","request_time":"","category":"","source":"WAF","remote_user":"",)j"
            R"j("cache_status":"BLOCKWAF","protocol":"","timestamp":"1797189499.000",)j"
            R"j("time_local":"13/Dec/2026:20:18:19 +0100",)j"
            R"j("request":"GET /index.html?q=\u003cscript\u003e HTTP/1.1","http_referer":"",)j"
            R"j("bytes_in":"","body_bytes_sent":"","uri_path":"/index.html",)j"
            R"j("remote_addr":"10.1.2.3","response_time":"","src_ip":"10.1.2.3","status":"1024",)j"
            R"j("http_method":"","user_agent":"","bytes_out":"","http_x_header":"",)j"
            R"j("proxy_upstream_name":"","server_name":"\"web17.example\"","upstream_addr":"",)j"
            R"j("upstream_response_length":"","upstream_response_time":"","upstream_status":"",)j"
            R"j("upstream_bytes_sent":"","upstream_connect_time":"","upstream_header_time":"",)j"
            R"j("upstream_bytes_received":"","waf_id":949110,)j"
            R"j("error":"Inbound Anomaly Score Exceeded (Total Score: 5)"})j");
  // The fields are address, category, user agent and report; the empty third one shows that no
  // user agent is passed on.
  EXPECT_EQ(offers, std::vector<std::string>{"10.1.2.3|WAF-949110||0"});
}

// Neither text has a unique id, so the second is not taken for a repeat although host, client and
// rule 0 are the same.
TEST_F(ParseSyslogMessageTest, AlertWithoutIdIsRuleZero) {
  ASSERT_TRUE(
      ParseSyslogMessage("Warning. x [msg \"m\"], client: 10.0.0.1, server: s, "
                         "request: \"GET / HTTP/1.1\", host: \"web17.example\""));
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(writes[0].text)["waf_id"], 0);
  EXPECT_EQ(offers, std::vector<std::string>{"10.0.0.1|WAF-0||0"});
  // A second call for the same alert is a second record and a second offer.
  ASSERT_TRUE(
      ParseSyslogMessage("Warning. x, client: 10.0.0.1, server: s, request: \"GET / "
                         "HTTP/1.1\", host: \"web17.example\""));
  EXPECT_EQ(writes.size(), 4u);
  EXPECT_EQ(offers.size(), 2u);
}

// A multi-match rule that refuses logs its match as a warning first, then
// the refusal repeats it: one rule's match of one transaction is one record.
TEST_F(ParseSyslogMessageTest, OneRuleOfOneTransactionIsOneRecord) {
  // Builds alerts that differ only in level, rule and unique id, so nothing else can explain why
  // one is recorded and another is not.
  const auto alert = [](std::string_view level, std::string_view rule, std::string_view unique) {
    return fmt::format(
        "{} detected SQLi using libinjection. [id \"{}\"] [msg \"SQL Injection\"] "
        "[uri \"/q\"] [unique_id \"{}\"], client: 10.0.0.1, server: s, request: \"GET "
        "/q?id=1 HTTP/1.1\", host: \"web17.example\"",
        level, rule, unique);
  };
  const struct {
    const char* name;
    std::string text;
    std::size_t records;  // written so far, in each log
  } steps[] = {
      {"warning", alert("Warning.", "942100", "179753885915.383565"), 1},
      {"its refusal",
       alert("Access denied with code 405 (phase 2).", "942100", "179753885915.383565"), 1},
      {"another rule of the transaction", alert("Warning.", "942190", "179753885915.383565"), 2},
      {"the rule in another transaction", alert("Warning.", "942100", "179753885916.112233"), 3},
      {"no unique id", alert("Warning.", "942100", ""), 4},
      {"no unique id, again", alert("Warning.", "942100", ""), 5},
  };
  // The steps build on each other: the counts are running totals and the refusal is a repeat only
  // because the warning ran first. An empty unique id never counts as a repeat, so the last two
  // steps both add a record.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(ParseSyslogMessage(step.text));
    // Each record goes to the legacy and the temp log, so three records mean six writes but three
    // offers.
    EXPECT_EQ(writes.size(), 2 * step.records);
    EXPECT_EQ(offers.size(), step.records);
  }
}

// The host is checked before the client: the empty text lacks both and reports the host. A
// two-character host counts as none, and an unknown host is named in the error with its quotes.
TEST_F(ParseSyslogMessageTest, RefusedAlertsWriteNothing) {
  struct Case {
    const char* name;
    std::string text;
    std::string suffix;
  } cases[] = {
      {"unknown host",
       "Access denied. [id \"1\"], client: 10.0.0.1, server: x, request: \"GET / HTTP/1.1\", "
       "host: \"other.example\"",
       " \"other.example\" does not contain hostid"},
      {"no host", "Access denied. [id \"1\"], client: 10.0.0.1", " does not contain host"},
      {"short host", "Access denied, client: 10.0.0.1, host: ab", " does not contain host"},
      {"no client", "Access denied, server: x, host: \"web17.example\"",
       " does not contain client"},
      {"nothing at all", "", " does not contain host"},
  };
  for (const auto& c : cases) {
    auto r = ParseSyslogMessage(c.text);
    ASSERT_FALSE(r) << c.name;
    const std::string t = r.error().text();
    // Only the start and the end of the error text are compared; what stands between the colon and
    // the suffix is left open.
    EXPECT_TRUE(
        t.starts_with("ModSecSyslogParser.cpp[modsecurity/ModSecSyslogParser.ParseSyslogMessage:"))
        << c.name << ": " << t;
    EXPECT_TRUE(t.ends_with(c.suffix)) << c.name << ": " << t;
  }
  // Checked once after the loop, so it covers all the cases together: a refusal must come before
  // the first write and the first offer.
  EXPECT_TRUE(writes.empty());
  EXPECT_TRUE(offers.empty());
}

}  // namespace
}  // namespace ModSecSyslogParser
