/*
 * Feeds sample nginx error lines to the converters and to the parsers behind them, and checks what
 * comes out at each level. The fixture tests go the whole way: a line is converted, its record is
 * queued, the writer is flushed, and the access and realtime logs of site 17 are read back from
 * disk as JSON. That path needs the site row inserted and the host lookup reloaded before the
 * first conversion, and a flush before a log is read or its absence checked. The parser tests skip
 * the fixture, since they compare the returned NginxLog and touch neither the database nor the log
 * files.
 */
#include "logs/nginx/NginxLogging/errorconverters.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "core/futils/root.h"
#include "core/log/log.h"
#include "logs/nginx/NginxLogging/NginxLogging.h"
#include "sites/nginxsites/tables.h"
#include "stats/HostToID/HostToID.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace NginxLogging {

// Field by field in failure messages.
void PrintTo(const NginxLog& l, std::ostream* os) {
  *os << "{level=" << l.LogLevel << " pid=" << l.ProcessID << " conn=" << l.ConnectionID
      << " stream=" << l.StreamID << " message=" << l.Message << " client=" << l.ClientIP
      << " server=" << l.ServerName << " request=" << l.Request << " method=" << l.RequestMethod
      << " path=" << l.RequestPath << " version=" << l.HTTPVersion << " upstream=" << l.Upstream
      << " host=" << l.Host << " referrer=" << l.Referrer << "}";
}

namespace {

using Converter = std::function<futils::Result<>(std::string_view)>;

// Shared start of most sample lines, ending in a space so that a message can be appended directly.
// Both halves of 4242#4242 are equal, so a test that must tell the two numbers apart spells out
// its own head, such as 7#8.
constexpr const char* kHead = "2026/12/14 18:00:00 [info] 4242#4242: *7 ";

// Splits on newlines and drops them: "a\nb\n" gives "a" and "b", and empty text gives an empty
// list. Text after the last newline is not returned, which is why the end position is checked
// below.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  // After the loop, start is one past the last newline, so it equals the size only when the text
  // is empty or ends in a newline. A half-written last record would otherwise vanish from the
  // result unnoticed.
  EXPECT_EQ(start, text.size()) << "last line not ended";
  return out;
}

// A root whose site 17 serves web17.example, and the real log writer.
class ErrorConverters : public ::testing::Test {
 protected:
  // The order matters: directories first, then the log setup and the database that use them, then
  // the site row, and last the host lookup, which has to see that row. A failed ASSERT here makes
  // gtest skip the test body, though TearDown still runs.
  void SetUp() override {
    std::filesystem::create_directories(root_("/home/zelmar/SQLITE"));
    std::filesystem::create_directories(root_("/var/log/nginx/realtime"));
    ASSERT_TRUE(rplog::Setup(false));
    // The table has to be in place before the insert below can succeed.
    nginxsites::FixTables();
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    // Site 17 is what ties the tests together: the converters find it through the host
    // web17.example, and its ID gives the file names access.17.log and realtime/17.log that the
    // tests read.
    ASSERT_TRUE((*db)->Exec(
        "INSERT INTO nginx_services (ID,servicename,hosts,enabled,type,zorder,MaintenanceSite) "
        "VALUES (17,'web-17','web17.example',1,2,0,0)"));
    // The lookup state belongs to the process, not to the fixture, so it is reset for each test.
    // The reload comes after the insert, or web17.example would be unknown and conversions would
    // fail with "does not contain hostid".
    HostToID::internal::ResetForTest();
    (void)HostToID::Convert("");
    HostToID::internal::reloadCacheInternal();
    // Waits for background work of the lookup, so that the test body does not race with it.
    HostToID::internal::WaitBackground();
  }
  // Runs while root_ still exists, because gtest destroys the fixture object only after TearDown
  // returns. Pending records are flushed before the writers are closed, and the database
  // connections go last, after the lookup's background work has ended.
  void TearDown() override {
    // Nothing may reach a file once the root is gone.
    (void)NginxLogging::FlushLogWriter();
    NginxLogging::CloseAllWriters();
    HostToID::internal::WaitBackground();
    // Undoes the fixed clock that one of the tests sets. The override is global and would
    // otherwise carry over into later tests.
    futils::ResetNowForTest();
    dbpool::CloseAll();
  }
  // The records written to both logs of site 17; the two logs must agree.
  std::vector<nlohmann::json> Records() {
    // Converters only queue their records, so the files may lag behind until this flush. The
    // checks here are EXPECT and not ASSERT because a fatal assertion cannot be used in a function
    // that returns a value.
    EXPECT_TRUE(FlushLogWriter());
    const std::string access = testsupport::ReadFile(root_("/var/log/nginx/access.17.log"));
    const std::string realtime = testsupport::ReadFile(root_("/var/log/nginx/realtime/17.log"));
    // Compares raw text, so the two logs must match in record order and formatting, not just in
    // content. After that, parsing one of them is enough.
    EXPECT_EQ(access, realtime);
    std::vector<nlohmann::json> out;
    for (const std::string& l : Lines(access)) out.push_back(nlohmann::json::parse(l));
    return out;
  }

  // Built anew with the fixture for each test, so log files from an earlier test do not show up in
  // the record counts or in the checks that no file exists.
  testsupport::TempRoot root_;
};

// Covers the path from error line to both logs, one case per message form. Three cases (duplicate
// header, broken pipe, short canceled form) have an upstream in the line but expect an empty
// upstream_addr, because the form that matches them does not keep it.
TEST_F(ErrorConverters, ConvertedLinesBecomeSiteRecords) {
  struct Case {
    const char* name;
    Converter convert;
    std::string line;
    // Kept as text because the record stores the status as a JSON string: "403", not 403. The
    // status does not occur in the error line; the converter supplies it.
    const char* status;
    const char* error;
    const char* request;
    const char* server_name;
    const char* referer;
    const char* upstream_addr;
  } cases[] = {
      {"forbidden by rule", ParseAccessForbiddenByRule,
       std::string(kHead) + "access forbidden by rule, client: 10.0.0.9, server: web17.example, "
                            "request: \"GET /secret HTTP/1.1\", host: \"web17.example\"",
       "403", "access forbidden by rule", "GET /secret HTTP/1.1", "web17.example", "", ""},
      {"duplicate header", ParseUpstreamSentDuplicateHeader,
       std::string(kHead) +
           "upstream sent duplicate header line: \"Content-Length: 5\", previous value: "
           "\"Content-Length: 5\" while reading response header from upstream, client: "
           "10.0.0.9, server: web17.example, request: \"GET /dup HTTP/1.1\", upstream: "
           "\"http://127.0.0.1:9000/dup\", host: \"web17.example\"",
       "431", "upstream sent duplicate header", "GET /dup HTTP/1.1", "web17.example", "", ""},
      {"broken pipe", ParseSSLWriteFailedBrokenPipe,
       std::string(kHead) +
           "SSL_write() failed (32: Broken pipe) while sending to client, client: 10.0.0.9, "
           "server: web17.example, request: \"GET /big HTTP/1.1\", upstream: "
           "\"http://127.0.0.1:9000/big\", host: \"web17.example\"",
       "499", "Broken pipe while reading upstream", "GET /big HTTP/1.1", "web17.example", "", ""},
      {"invalid header with referrer", ParseClientSentInvalidHeader,
       std::string(kHead) +
           "client sent invalid header line: \"X Y: z\" while reading client request headers, "
           "client: 10.0.0.9, server: web17.example, request: \"GET /h HTTP/1.1\", host: "
           "\"web17.example\", referrer: \"https://ref.example/\"",
       "431", "client sent invalid header", "GET /h HTTP/1.1", "web17.example",
       "https://ref.example/", ""},
      {"invalid header without referrer", ParseClientSentInvalidHeader,
       std::string(kHead) +
           "client sent invalid header line: \"X Y: z\" while reading client request headers, "
           "client: 10.0.0.9, server: web17.example, request: \"GET /h HTTP/1.1\", host: "
           "\"web17.example\"",
       "431", "client sent invalid header", "GET /h HTTP/1.1", "web17.example", "", ""},
      {"terminated stream", ParseClientTerminatedStream,
       std::string(kHead) +
           "client terminated stream 1 with status 8 while sending request to upstream, client: "
           "10.0.0.9, server: web17.example, request: \"POST /up HTTP/2.0\", upstream: "
           "\"http://10.1.1.1:8080/up\", host: \"web17.example\", referrer: "
           "\"https://web17.example/\"",
       "499", "client terminated stream", "POST /up HTTP/2.0", "web17.example",
       "https://web17.example/", "10.1.1.1"},
      // The full form takes the host from "host:" and nginx's while-clause.
      {"canceled stream, full form", ParseClientCanceled,
       std::string(kHead) +
           "client canceled stream 3 while sending request to upstream, client: 10.0.0.9, "
           "server: default.example, request: \"GET /c HTTP/2.0\", upstream: "
           "\"http://10.1.1.2:8080/c\", host: \"web17.example\", referrer: \"https://r.example/\"",
       "499", "while sending request to upstream", "GET /c HTTP/2.0", "web17.example",
       "https://r.example/", "10.1.1.2"},
      // Without a referrer only the short form matches: host from "server:".
      {"canceled stream, short form", ParseClientCanceled,
       std::string(kHead) +
           "client canceled stream 3 while connecting to upstream, client: 10.0.0.9, server: "
           "web17.example, request: \"GET /c HTTP/2.0\", upstream: \"http://10.1.1.2:8080/c\", "
           "host: \"other.example\"",
       "499", "client canceled stream", "GET /c HTTP/2.0", "web17.example", "", ""},
      {"reputation", ParseClientReputation,
       "2026/12/14 18:00:00 [error] 4242#4242: *13 [lua] reputation.lua:120: check(): denied, "
       "client: 10.0.0.9, server: web17.example, request: \"GET /r HTTP/1.1\", host: "
       "\"web17.example\", referrer: \"https://x.example/\"",
       "403", "Denied by reputation", "GET /r HTTP/1.1", "web17.example", "https://x.example/", ""},
      {"reputation without referrer", ParseClientReputation,
       "2026/12/14 18:00:00 [error] 4242#4242: *13 [lua] reputation.lua:120: check(): denied, "
       "client: 10.0.0.9, server: web17.example, request: \"GET /r HTTP/1.1\", host: "
       "\"web17.example\"",
       "403", "Denied by reputation", "GET /r HTTP/1.1", "web17.example", "", ""},
      {"prematurely closed", ParseClientClientPrematurelyClosed,
       std::string(kHead) +
           "client prematurely closed connection while sending to client, client: 10.0.0.9, "
           "server: web17.example, request: \"GET /p HTTP/1.1\", upstream: "
           "\"http://10.1.1.3:80/p\", host: \"web17.example\"",
       "499", "client prematurely closed connection", "GET /p HTTP/1.1", "web17.example", "",
       "10.1.1.3"},
  };
  // All lines are converted one after another on this thread before anything is read, so record i
  // in the log belongs to case i. The check does not stop the loop, so one run reports every
  // converter that fails.
  for (const auto& c : cases) {
    auto r = c.convert(c.line);
    EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().text());
  }
  const std::vector<nlohmann::json> records = Records();
  // Must be fatal: one refused line would shift the later records against their cases, and an
  // extra record would make the loop below index past the end of the table.
  ASSERT_EQ(records.size(), std::size(cases));
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Case& c = cases[i];
    const nlohmann::json& j = records[i];
    EXPECT_EQ(j["source"], "nginx") << c.name;
    EXPECT_EQ(j["status"], c.status) << c.name;
    // The error text can be a fixed phrase, not a copy of the line. The broken pipe sample says
    // "while sending to client", yet its record reads "Broken pipe while reading upstream".
    EXPECT_EQ(j["error"], c.error) << c.name;
    EXPECT_EQ(j["request"], c.request) << c.name;
    // Holds the host used for the site lookup, which need not be the line's server field. The full
    // canceled form has server default.example and host web17.example, and the record carries
    // web17.example.
    EXPECT_EQ(j["server_name"], c.server_name) << c.name;
    EXPECT_EQ(j["http_referer"], c.referer) << c.name;
    EXPECT_EQ(j["upstream_addr"], c.upstream_addr) << c.name;
    EXPECT_EQ(j["remote_addr"], "10.0.0.9") << c.name;
    EXPECT_EQ(j["src_ip"], "10.0.0.9") << c.name;
    EXPECT_EQ(j["cache_status"], "ERROR") << c.name;
    EXPECT_EQ(j["realip_remote_addr"], "0.0.0.0") << c.name;
    EXPECT_EQ(j["waf_id"], 0) << c.name;
    EXPECT_FALSE(j.contains("block_ip")) << c.name;
  }
}

// Pins two properties of the written record: its time is the moment of conversion, not the date in
// the line, and markup characters in the path are written as JSON escapes.
TEST_F(ErrorConverters, RecordCarriesTheConversionTimeAndEscapesMarkup) {
  // 1797189499 is 13 December 2026, 19:18:19 UTC. Paris is one hour ahead in winter, hence
  // 20:18:19 +0100 below. The sample line is dated 2020, so a time taken from the line would be
  // noticed.
  futils::SetNowForTest(std::chrono::system_clock::from_time_t(1797189499));
  ::setenv("TZ", "Europe/Paris", 1);
  ASSERT_TRUE(ParseAccessForbiddenByRule(
      "2020/01/01 00:00:00 [error] 1#1: *1 access forbidden by rule, client: 10.0.0.9, server: "
      "web17.example, request: \"GET /a<b>&c HTTP/1.1\", host: \"web17.example\""));
  ::unsetenv("TZ");
  ASSERT_TRUE(FlushLogWriter());
  const std::string text = testsupport::ReadFile(root_("/var/log/nginx/access.17.log"));
  EXPECT_NE(text.find(R"("uri_path":"/a\u003cb\u003e\u0026c")"), std::string::npos) << text;
  // Parses the whole file as one JSON value, which works because exactly one record was written; a
  // second line would make the parse throw.
  const auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["timestamp"], "1797189499.000");
  EXPECT_EQ(j["time_local"], "13/Dec/2026:20:18:19 +0100");
}

// Checks both the error text and that no log file appears. The catch-all case fails because the
// host comes from the server field, and "_" is shorter than the 3 bytes required, although the
// line also has a valid host field.
TEST_F(ErrorConverters, RefusedLinesWriteNothing) {
  const std::string forbidden = std::string(kHead) + "access forbidden by rule, client: 10.0.0.9";
  struct Case {
    const char* name;
    Converter convert;
    std::string line;
    std::string want_suffix;  // after the caller tag
    // True when the error starts with the caller's tag; only the suffix is then compared, so the
    // part of the tag after the bracket may vary. When false, want_suffix is the complete error
    // text.
    bool tagged = true;
  } cases[] = {
      {"catch-all server", ParseAccessForbiddenByRule,
       forbidden + ", server: _, request: \"GET / HTTP/1.1\", host: \"web17.example\"",
       " does not contain host"},
      {"host of no site", ParseAccessForbiddenByRule,
       forbidden + ", server: nosite.example, request: \"GET / HTTP/1.1\", host: \"x\"",
       " nosite.example does not contain hostid"},
      {"two-word request", ParseAccessForbiddenByRule,
       forbidden + ", server: web17.example, request: \"GET /x\", host: \"web17.example\"",
       "failed to parse request field: GET /x", false},
      {"forbidden without tail", ParseAccessForbiddenByRule, forbidden, " not matched"},
      {"canceled without upstream", ParseClientCanceled,
       std::string(kHead) + "client canceled stream 1, client: 10.0.0.9, server: web17.example, "
                            "request: \"GET / HTTP/2.0\", host: \"web17.example\"",
       " not matched"},
      {"reputation with error", ParseClientReputation,
       "2026/12/14 18:00:00 [error] 1#1: *1 [lua] reputation.lua:9: error: no redis, client: "
       "10.0.0.9, server: web17.example, request: \"GET / HTTP/1.1\", host: \"web17.example\"",
       " contains error [error:]"},
      {"reputation unparsed", ParseClientReputation, "[lua] reputation.lua:9: odd",
       "failed to parse log line", false},
      {"terminated unparsed", ParseClientTerminatedStream, "client terminated stream 1",
       "failed to parse log line [client terminated stream 1]", false},
      {"invalid header unparsed", ParseClientSentInvalidHeader, "client sent invalid header",
       " failed to parse log line: unexpected format (0)"},
  };
  for (const auto& c : cases) {
    auto r = c.convert(c.line);
    ASSERT_FALSE(r) << c.name;
    const std::string t = r.error().text();
    EXPECT_TRUE(t.ends_with(c.want_suffix)) << c.name << ": " << t;
    if (c.tagged) {
      EXPECT_TRUE(t.starts_with("errorconverters.cpp[")) << c.name << ": " << t;
    } else {
      EXPECT_EQ(t, c.want_suffix) << c.name;
    }
  }
  // Without the flush, a record queued by mistake could still be in memory and the checks below
  // would pass. The files must not exist at all, not merely be empty.
  ASSERT_TRUE(FlushLogWriter());
  EXPECT_FALSE(std::filesystem::exists(root_("/var/log/nginx/access.17.log")));
  EXPECT_FALSE(std::filesystem::exists(root_("/var/log/nginx/realtime/17.log")));
}

// The full form differs from the others in what it reads: the process field keeps both numbers
// ("4242#4243"), the stream ID comes from the message ("stream 3"), the message is the
// while-clause, and the host comes from the host field, not the server.
TEST(ErrorLineParsers, CanceledStreamFullFormReadsTheHeadOfTheLine) {
  auto log = parseMessageClientCanceled(
      "2026/12/14 18:00:00 [info] 4242#4243: *12 client canceled stream 3 while sending request "
      "to upstream, client: 10.0.0.9, server: a.example, request: \"GET /c?x=1 HTTP/2.0\", "
      "upstream: \"http://10.1.1.2:8080/c\", host: \"b.example\", referrer: \"https://r/\"",
      "tag");
  ASSERT_TRUE(log);
  NginxLog want;
  want.LogLevel = "info";
  want.ProcessID = "4242#4243";
  want.ConnectionID = "12";
  want.StreamID = "3";
  want.Message = "while sending request to upstream";
  want.ClientIP = "10.0.0.9";
  want.ServerName = "a.example";
  want.Request = "GET /c?x=1 HTTP/2.0";
  want.RequestMethod = "GET";
  want.RequestPath = "/c?x=1";
  want.HTTPVersion = "HTTP/2.0";
  want.Upstream = "http://10.1.1.2:8080/c";
  want.Host = "b.example";
  want.Referrer = "https://r/";
  // Compares whole structs, so a difference in a single field fails the test, and PrintTo then
  // shows both sides field by field.
  EXPECT_EQ(*log, want);
}

// Every field each parser fills, with the host taken from the server name
// and the level "info" where the line's own level is not read.
TEST(ErrorLineParsers, EachFormFillsItsFields) {
  // The server is a.example while the host text below says b.example, so the expected Host shows
  // which of the two a parser reads.
  const std::string tail =
      ", client: 10.0.0.9, server: a.example, request: \"GET /p?q=1 HTTP/1.1\"";
  const std::string upstream = ", upstream: \"http://10.1.1.3:80/p\"";
  const std::string host = ", host: \"b.example\"";
  const std::string referrer = ", referrer: \"https://r/\"";
  // Fields of the positional forms: message, referrer, upstream.
  auto positional = [](std::string message, std::string referrer, std::string upstream) {
    // Process, connection and stream IDs stay empty on purpose: these forms do not fill them, even
    // though the sample lines contain them. The short canceled form, for example, drops the 3 of
    // "stream 3".
    NginxLog l;
    l.LogLevel = "info";
    l.Message = std::move(message);
    l.ClientIP = "10.0.0.9";
    l.ServerName = l.Host = "a.example";
    l.Request = "GET /p?q=1 HTTP/1.1";
    l.RequestMethod = "GET";
    l.RequestPath = "/p?q=1";
    l.HTTPVersion = "HTTP/1.1";
    l.Referrer = std::move(referrer);
    l.Upstream = std::move(upstream);
    return l;
  };
  // Starts from the positional result and changes what this form reads in addition: the level, the
  // three numbers of "7#8: *9" as process, stream and connection, and the host from the host field
  // instead of the server.
  NginxLog reputation = positional("[lua] reputation.lua:9: check(): denied", "https://r/", "");
  reputation.LogLevel = "error";
  reputation.ProcessID = "7";
  reputation.StreamID = "8";
  reputation.ConnectionID = "9";
  reputation.Host = "b.example";
  const struct Case {
    const char* name;
    // A common signature for all parsers. Those that need a message or a tag are wrapped in
    // lambdas that supply it; the others are used directly.
    std::function<futils::Result<NginxLog>(std::string_view)> parse;
    std::string line;
    NginxLog want;
  } cases[] = {
      {"without upstream",
       [](std::string_view l) { return parseGenericWithoutUpstream(l, "forbidden", "t"); },
       std::string(kHead) + "access forbidden by rule" + tail + host,
       positional("forbidden", "", "")},
      {"with upstream",
       [](std::string_view l) { return parseGenericUpstream(l, "duplicate", "t"); },
       std::string(kHead) + "upstream sent duplicate header" + tail + upstream + host,
       positional("duplicate", "", "")},
      {"broken pipe",
       [](std::string_view l) { return parseMessageSSLWriteFailedBrokenPipe(l, "t"); },
       std::string(kHead) + "writev() failed (32: Broken pipe) while reading upstream" + tail +
           upstream + host,
       positional("Broken pipe while reading upstream", "", "")},
      {"terminated stream", parseMessageClientTerminatedStream,
       std::string(kHead) + "client terminated stream 1" + tail + upstream + host + referrer,
       positional("client terminated stream", "https://r/", "http://10.1.1.3:80/p")},
      {"invalid header with referrer",
       [](std::string_view l) { return parseMessageClientSentInvalidHeader(l, "t"); },
       std::string(kHead) + "client sent invalid header line" + tail + host + referrer,
       positional("client sent invalid header", "https://r/", "")},
      {"invalid header without referrer",
       [](std::string_view l) { return parseMessageClientSentInvalidHeader(l, "t"); },
       std::string(kHead) + "client sent invalid header line" + tail + host,
       positional("client sent invalid header", "", "")},
      {"canceled, short form",
       [](std::string_view l) { return parseMessageClientCanceled(l, "t"); },
       std::string(kHead) + "client canceled stream 3" + tail + upstream + host,
       positional("client canceled stream", "", "")},
      {"reputation", parseMessageClientReputation,
       "2026/12/14 18:00:00 [error] 7#8: *9 [lua] reputation.lua:9: check(): denied" + tail + host +
           referrer,
       reputation},
  };
  for (const Case& c : cases) {
    auto log = c.parse(c.line);
    // Fatal, since the next line dereferences the result, which holds no value after a failed
    // parse.
    ASSERT_TRUE(log) << c.name << ": " << log.error().text();
    EXPECT_EQ(*log, c.want) << c.name;
  }
}

// This form reads the head of the line too, and splits 7#8 into process 7 and stream 8. Its
// message keeps the while-clause, whereas the record written by its converter has just "client
// prematurely closed connection".
TEST(ErrorLineParsers, NamedGroupFormsFillEveryField) {
  auto log = parseMessageClientPrematurelyClosed(
      "2026/12/14 18:00:00 [warn] 7#8: *9 client prematurely closed connection while sending to "
      "client, client: 10.0.0.9, server: a.example, request: \"GET /p HTTP/1.1\", upstream: "
      "\"http://10.1.1.3:80/p\", host: \"a.example\"");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->LogLevel, "warn");
  EXPECT_EQ(log->ProcessID, "7");
  EXPECT_EQ(log->StreamID, "8");
  EXPECT_EQ(log->ConnectionID, "9");
  EXPECT_EQ(log->Message, "client prematurely closed connection while sending to client");
  EXPECT_EQ(log->Request, "GET /p HTTP/1.1");
  EXPECT_EQ(log->Upstream, "http://10.1.1.3:80/p");
  // The line has no referrer, and the parse must still succeed with the field left empty.
  EXPECT_EQ(log->Referrer, "");
  // Not at the start of the line: the anchored form refuses it.
  EXPECT_FALSE(
      parseMessageClientPrematurelyClosed(" 2026/12/14 18:00:00 [warn] 7#8: *9 x, "
                                          "client: a, server: b, request: \"GET / "
                                          "HTTP/1.1\", upstream: \"u\", host: \"h\""));
}

}  // namespace
}  // namespace NginxLogging
