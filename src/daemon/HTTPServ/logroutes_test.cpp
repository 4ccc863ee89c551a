/*
 * Checks the log searches of the daemon from two sides. The functions that turn forms into
 * patterns are called directly with tables of input and expected text. The routes are called
 * through a Router: helpers encode a map into path segments, the fixture's Get finds and runs the
 * handler, and Access reads back the result file that the reply names. Each fixture test has its
 * own temporary root and router, and writes its log files there before it calls the route that
 * reads them. The run needs root rights, a www-data account and ripgrep on the PATH.
 */
#include "daemon/HTTPServ/logroutes.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/futils/base64.h"
#include "core/futils/formescape.h"
#include "core/futils/serialize.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "daemon/HTTPServ/routes.h"
#include "support/support.h"

namespace HTTPServ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// 15 Dec 2026, noon local time.
std::time_t Noon() {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 mean December 2026.
  tm.tm_year = 126;
  tm.tm_mon = 11;
  tm.tm_mday = 15;
  tm.tm_hour = 12;
  // -1 lets mktime work out whether summer time applies, so the hour stays 12 in whatever zone the
  // test runs.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// One comma-separated value may mix statuses and methods. Blanks around an entry and empty entries
// are dropped, a single entry stays bare, and several of one kind become an alternation group: "
// 404 ,, POST,PUT," gives "404" and "(POST|PUT)". Methods are recognized in capitals, so "get"
// ends up among the statuses.
TEST(AccessLogsCodes, SplitsStatusesFromMethods) {
  struct Case {
    const char* value;
    const char* status;
    const char* method;
  };
  const Case cases[] = {
      {"404,POST", "404", "POST"},
      {"GET", "", "GET"},
      {"get", "get", ""},
      {"404, 500", "(404|500)", ""},
      {"404", "404", ""},
      {" 404 ,, POST,PUT,", "404", "(POST|PUT)"},
      {"PROPPATCH,301,MKACTIVITY,302", "(301|302)", "(PROPPATCH|MKACTIVITY)"},
      {",", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const StatusAndMethod got = accessLogsCodes(c.value);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.method, c.method);
  }
}

// The expected texts hold a fixed date, which works because the test passes Noon() as the current
// time. A one-digit hour is padded ("7" becomes "07"), several hours form a group, and a value
// without a usable hour gives an empty text, which later means no time filter.
TEST(AccessLogsTime, HoursOfTodayAsNginxWritesThem) {
  struct Case {
    const char* value;
    const char* want;
  };
  const Case cases[] = {
      {"00", "15/Dec/2026:00:[0-5][0-9]:[0-5][0-9]"},
      {"7", "15/Dec/2026:07:[0-9][0-9]:[0-9][0-9]*"},
      {"23", "15/Dec/2026:23:[0-9][0-9]:[0-9][0-9]*"},
      {"7,13", "15/Dec/2026:(07|13):[0-9][0-9]:[0-9][0-9]*"},
      {"00,13", "15/Dec/2026:(13):[0-9][0-9]:[0-9][0-9]*"},
      {"0", ""},
      {"24", ""},
      {"-3", ""},
      {"abc", ""},
      {"00,0,24", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(accessLogsTime(c.value, Noon()), c.want);
  }
}

// The line form carries MAX and TERM, the options form carries the record fields. Field filters
// and the term are joined with "*" into one pattern, and the line count travels beside it.
TEST(GetProxyAccessPattern, FormsBecomeOnePatternAndACount) {
  // getProxyAccessPattern takes no time, so its date is that of the day the test runs. The
  // expected text for "Hour" is therefore computed here instead of being written out.
  const std::string today = accessLogsTime("7");
  struct Case {
    const char* name;
    FormMap line;
    FormMap opts;
    std::string pattern;
    std::int64_t count;
  };
  // The count is 300 by default and 1500 at most, and max_records overrides MAX: with MAX 20 and
  // max_records 9000 the 9000 is taken and then cut to 1500. In "StatusAndMethod" the POST inside
  // status wins over the separate http_method. "RankOrderAndTerm" passes its keys out of order on
  // purpose: the pattern must follow the order of the fields in a record line, with the term last.
  // "StarredTerm" shows that a term with its own star gets no second one.
  const Case cases[] = {
      {"EmptyForm", {}, {}, "", 300},
      {"MaxCapped", {{"MAX", "5000"}}, {}, "", 1500},
      {"MaxRecordsWins", {{"MAX", "20"}}, {{"max_records", "9000"}}, "", 1500},
      {"MaxRecordsZero", {{"MAX", "20"}}, {{"max_records", "0"}}, "", 300},
      {"NegativeMaxKept", {{"MAX", "-5"}}, {}, "", -5},
      {"StatusAndMethod",
       {},
       {{"status", "404,POST"}, {"http_method", "GET"}},
       R"("status":"404"*"http_method":"POST")",
       300},
      {"MethodAlone", {}, {{"status", "GET"}}, R"("http_method":"GET")", 300},
      {"Statuses", {}, {{"status", "404, 500"}}, R"~("status":"(404|500)")~", 300},
      {"Address",
       {},
       {{"remote_addr", " 10.1.2.3 "}},
       R"~("(src_ip|remote_addr)":"10\.1\.2\.3")~",
       300},
      {"DigitClass",
       {},
       {{"user_agent", R"(bot/\[0-9\].x)"}},
       R"("user_agent":"bot/[0-9]+\.x")",
       300},
      {"RequestIsUriPath", {}, {{"request", "/login"}}, R"("uri_path":"/login")", 300},
      {"Hour", {}, {{"time_local", "7"}}, "\"time_local\":\"" + today + "\"", 300},
      {"NoHour", {}, {{"time_local", "abc"}, {"status", " "}}, "", 300},
      {"Ignored", {}, {{"proxy_latency_name", "x"}}, "", 300},
      {"OtherKey", {}, {{"server_name", "a.b"}}, R"("server_name":"a\.b")", 300},
      {"RankOrderAndTerm",
       {{"TERM", "curl"}, {"MAX", "10"}},
       {{"proxy_upstream_name", "up1"},
        {"uri_path", "/x"},
        {"user_agent", "ua"},
        {"remote_addr", "1.2.3.4"},
        {"status", "200"}},
       R"~("(src_ip|remote_addr)":"1\.2\.3\.4"*"status":"200"*"user_agent":"ua"*"uri_path":"/x"*"proxy_upstream_name":"up1"*curl)~",
       10},
      {"StarredTerm", {{"TERM", "*bot"}}, {{"status", "200"}}, R"("status":"200"*bot)", 300},
      {"TermAlone", {{"TERM", "sqlmap"}}, {}, "sqlmap", 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AccessPattern got = getProxyAccessPattern(c.line, c.opts);
    EXPECT_EQ(got.pattern, c.pattern);
    EXPECT_EQ(got.count, c.count);
  }
  // Two keys of one rank: one of them, whole.
  const std::string both =
      getProxyAccessPattern({}, {{"request", "/a"}, {"uri_path", "/b"}}).pattern;
  // "request" is searched as "uri_path", so both keys claim the same place. Which one wins is left
  // open; the check only rules out a mixture or a repeated field.
  EXPECT_TRUE(both == R"("uri_path":"/a")" || both == R"("uri_path":"/b")") << both;
}

std::string LineForm(const futils::PhpValue::Map& m) { return futils::SerializeB64Encode(m); }
// The options form is URL-escaped between serializing and base64, a layer that DecodeOptsForm has
// to take off again.
std::string OptsForm(const futils::PhpValue::Map& m) {
  return futils::Base64Encode(futils::FormEscape(futils::Serialize(m)));
}
// A path segment of a base64 value.
std::string Seg(const std::string& b64) { return futils::FormEscape(b64); }

TEST(FilterForms, DecodeOrGiveEmptyMaps) {
  // Numbers come out as text: MAX goes in as the integer 12 and is read back as "12".
  EXPECT_EQ(DecodeLineForm(LineForm({{"TERM", "a b"}, {"MAX", 12}})),
            (FormMap{{"MAX", "12"}, {"TERM", "a b"}}));
  // The value holds a space, "+", "/" and "%", the characters that a missing or doubled URL
  // decoding would change.
  EXPECT_EQ(DecodeOptsForm(OptsForm({{"user_agent", "Mozilla 5+x/%"}})),
            (FormMap{{"user_agent", "Mozilla 5+x/%"}}));
  // A value that does not URL-decode stays as it is.
  EXPECT_EQ(DecodeOptsForm(futils::Base64Encode(R"(a:1:{s:1:"k";s:3:"%zz";})")),
            (FormMap{{"k", "%zz"}}));
  // Input that fails at the base64 step or at the unserialize step gives an empty map, so the
  // search that follows acts as if the form had been left blank.
  EXPECT_TRUE(DecodeLineForm("not base64!").empty());
  EXPECT_TRUE(DecodeOptsForm("@@@").empty());
  EXPECT_TRUE(DecodeLineForm(futils::Base64Encode("garbage")).empty());
}

// An access record as nginx writes it (the fields the searches use, in
// their order in a record line).
std::string Record(int n, int status, const std::string& method,
                   const std::string& ip = "10.0.0.1") {
  // The number n appears only in uri_path. It makes each record line distinct, so an expected
  // result shows exactly which records were found and in which order.
  return "{\"source\":\"nginx\",\"remote_addr\":\"" + ip + "\",\"src_ip\":\"" + ip +
         "\",\"time_local\":\"15/Dec/2026:10:00:00 +0000\",\"status\":\"" + std::to_string(status) +
         "\",\"user_agent\":\"curl\",\"uri_path\":\"/p" + std::to_string(n) +
         "\",\"http_method\":\"" + method + "\",\"proxy_upstream_name\":\"up\"}";
}

// Gives each test a temporary root with the log directories in place and a router with the routes
// registered. Tests write logs below root_, then call Get, GetJson or Access.
class LogRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rplog::Setup(false));
    // The directory for result files is left out of this list, so the access search has to create
    // it on first use.
    for (const char* dir :
         {"/var/log/nginx/realtime", "/var/log/nginx/response_times", "/home/zelmar/squidsearchs",
          "/home/nginx/slauris", "/etc", "/usr/share/zelmar-core/bin"}) {
      fs::create_directories(root_(dir));
    }
    RegisterRoutes(router_);
  }

  // Runs the handler that the router finds for the path and returns the context it filled. A
  // non-empty `via` is sent as the X-ViaConsole header, which the access check looks at.
  Context Get(const std::string& path, const std::string& via = "") {
    Context c;
    c.method = "GET";
    c.uri = path;
    if (!via.empty()) c.headers.emplace_back("X-ViaConsole", via);
    const Match m = router_.Find("GET", path);
    // A fatal assertion cannot be used in a function that returns a value. The failure is recorded
    // here, and the null test below then keeps the missing route from being called.
    EXPECT_EQ(m.kind, Match::Kind::kRoute) << path;
    if (m.route == nullptr) return c;
    c.params = m.params;
    m.route->handler(c);
    return c;
  }
  // A reply that is not JSON makes the parser throw, which fails the calling test.
  json GetJson(const std::string& path) { return json::parse(Get(path).reply); }

  // The access search of a form; the result file's text.
  std::string Access(const futils::PhpValue::Map& line, const futils::PhpValue::Map& opts,
                     const std::string& index, const std::string& fileid = "0") {
    // The segments are the line form, the options, the site and the number of a saved search. With
    // "0" or "-1" as the last one the site's realtime log is read; another number N reads
    // squidsearchs/N.log instead.
    const json j = GetJson("/reverse-proxy/access/" + Seg(LineForm(line)) + "/" +
                           Seg(OptsForm(opts)) + "/" + index + "/" + fileid);
    EXPECT_EQ(j["Status"], true);
    return testsupport::ReadFile(j["logpath"].get<std::string>());
  }

  // Links the machine's own rg to the place under the root where the search looks for it. Until a
  // test calls this, the search has to manage without it.
  void UseRipgrep() {
    ASSERT_FALSE(testsupport::Capture("which rg").empty()) << "ripgrep is not installed";
    // The line feed that `which` prints is stripped, since it would become part of the link
    // target.
    fs::create_symlink(testsupport::Capture("which rg | tr -d '\\n'"),
                       root_("/usr/share/zelmar-core/bin/rg"));
  }

  // Declared before router_, so the root exists before the router is built and is removed after
  // the router is gone.
  testsupport::TempRoot root_;
  Router router_;
};

// Of 400 records, numbers 399 down to 100 are expected: the default count of 300, newest first.
TEST_F(LogRoutesTest, EmptyFormGivesTheLast300LinesNewestFirstToTheConsoleOnly) {
  std::string log;
  std::string want;
  for (int i = 0; i < 400; ++i) log += Record(i, 200, "GET") + "\n";
  for (int i = 399; i >= 100; --i) want += Record(i, 200, "GET") + "\n";
  testsupport::WriteFile(root_("/var/log/nginx/realtime/12.log"), log);

  // "a:0:{}" is the PHP-serialized form of an empty array, so both forms decode to empty maps.
  const std::string empty = futils::Base64Encode("a:0:{}");
  const Context c = Get("/reverse-proxy/access/" + Seg(empty) + "/" + Seg(empty) + "/12/0");
  EXPECT_EQ(c.ReplyHeader("Content-Type"), "") << "the server's default goes out";
  const json j = json::parse(c.reply);
  // Compared as raw text because the order of the keys matters here, and parsing into a json
  // object would lose it.
  EXPECT_EQ(c.reply.rfind("{\n  \"Status\": true,\n  \"lines\": null,", 0), 0u) << c.reply;
  EXPECT_EQ(j["Error"], "");
  const std::string path = j["logpath"];
  // The name is predictable: with an empty pattern it is the MD5 of the count alone, here "300".
  // Other tests rely on this to place something at that name beforehand.
  EXPECT_EQ(path, root_("/usr/share/zelmar-core/ressources/logs/access." +
                        futils::Md5String("300") + ".log"));
  EXPECT_EQ(testsupport::ReadFile(path), want);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so none of those may be set
  // either.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The file must belong to the web server's account: with mode 0640 a file left to root could not
  // be read by it.
  const passwd* www = ::getpwnam("www-data");
  ASSERT_NE(www, nullptr);
  EXPECT_EQ(st.st_uid, www->pw_uid);
  EXPECT_EQ(st.st_gid, www->pw_gid);

  // "web-12" names the same site.
  EXPECT_EQ(Access({}, {}, "web-12"), want);
}

TEST_F(LogRoutesTest, StatusAndMethodFilterWithRipgrepAndWithGrep) {
  std::string log;
  for (int i = 0; i < 12; ++i) {
    // Multiples of 3 have status 404 and even numbers use POST, so a search for both must find 0
    // and 6.
    log += Record(i, i % 3 == 0 ? 404 : 200, i % 2 == 0 ? "POST" : "GET") + "\n";
  }
  testsupport::WriteFile(root_("/var/log/nginx/realtime/3.log"), log);

  // Without the appliance's ripgrep: one field at a time.
  EXPECT_EQ(Access({}, {{"status", "404"}}, "3"),
            Record(9, 404, "GET") + "\n" + Record(6, 404, "POST") + "\n" + Record(3, 404, "GET") +
                "\n" + Record(0, 404, "POST") + "\n");
  // Two records are asked for and all twelve match the address, so the newest two, 11 and 10, come
  // back. The saved search number "-1" still selects the site's realtime log.
  EXPECT_EQ(Access({{"MAX", 2}}, {{"remote_addr", "10.0.0.1"}}, "3", "-1"),
            Record(11, 200, "GET") + "\n" + Record(10, 200, "POST") + "\n");

  UseRipgrep();
  EXPECT_EQ(Access({}, {{"status", "404,POST"}}, "3"),
            Record(6, 404, "POST") + "\n" + Record(0, 404, "POST") + "\n");
  // The limit applies to the newest matches: of 6 and 0 only 6 is left.
  EXPECT_EQ(Access({{"MAX", 1}}, {{"status", "404,POST"}}, "3"), Record(6, 404, "POST") + "\n");
  // "UP" has to match the lower-case upstream field, which comes after the method in the record.
  // Records with status 200 and GET are the odd numbers not divisible by 3: 1, 5, 7 and 11.
  EXPECT_EQ(Access({{"TERM", "UP"}}, {{"status", "200,GET"}}, "3"),
            Record(11, 200, "GET") + "\n" + Record(7, 200, "GET") + "\n" + Record(5, 200, "GET") +
                "\n" + Record(1, 200, "GET") + "\n")
      << "letters match without regard to case";
}

// A root as scripts/run.sh prepares it: no appliance programs, stubs for
// the programs that change the host. The filters of the console still
// combine.
TEST_F(LogRoutesTest, CombinedFilterOnAFreshInstall) {
  testsupport::StubHostPrograms(root_);
  // Makes sure that the stubs did not bring an rg along; otherwise the test would repeat the
  // ripgrep case above.
  ASSERT_FALSE(fs::exists(root_("/usr/share/zelmar-core/bin/rg")));
  std::string log;
  for (int i = 0; i < 8; ++i) {
    // Even numbers have status 404, and 0, 1, 4 and 5 use POST. Only 0 and 4 satisfy both parts of
    // the filter.
    log += Record(i, i % 2 == 0 ? 404 : 200, i % 4 < 2 ? "POST" : "GET") + "\n";
  }
  testsupport::WriteFile(root_("/var/log/nginx/realtime/3.log"), log);
  EXPECT_EQ(Access({}, {{"status", "404,POST"}}, "3"),
            Record(4, 404, "POST") + "\n" + Record(0, 404, "POST") + "\n");
}

// Covers a saved search file that is a link or a fifo from the start, and one that turns into a
// link while the search runs. Access also checks "Status", so the reply stays true while the
// result is empty.
TEST_F(LogRoutesTest, LinkedOrSwappedSearchFileIsNeverRead) {
  // The secret would match every search below.
  testsupport::WriteFile(root_("/etc/secret"), "root-only-line \"status\":\"200\"\n");
  const std::string search = root_("/home/zelmar/squidsearchs/4.log");
  fs::create_symlink(root_("/etc/secret"), search);
  EXPECT_EQ(Access({}, {}, "1", "4"), "");
  EXPECT_EQ(Access({{"TERM", "root-only"}}, {}, "1", "4"), "");
  // A directory or a fifo is not a log either.
  fs::remove(search);
  // Opening a fifo for reading normally blocks until a writer appears. A route that did so would
  // hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(search.c_str(), 0600), 0);
  EXPECT_EQ(Access({}, {}, "1", "4"), "");

  // The search program starts after the check: the name swapped for a link
  // at that moment changes nothing.
  fs::remove(search);
  testsupport::WriteFile(search, Record(1, 200, "GET") + "\n");
  const std::string rg = testsupport::Capture("which rg | tr -d '\\n'");
  ASSERT_FALSE(rg.empty());
  const std::string program = root_("/usr/share/zelmar-core/bin/rg");
  // Stands in for rg at the path that the search runs. It makes a link to the secret, renames it
  // over the log's name in one step (-T keeps mv from treating the target as a directory), and
  // then becomes the real rg with the same arguments.
  testsupport::WriteFile(program, "#!/bin/sh\nln -s " + root_("/etc/secret") + " " + search +
                                      ".new && mv -T " + search + ".new " + search + "\nexec " +
                                      rg + " \"$@\"\n");
  ::chmod(program.c_str(), 0755);
  const std::string found = Access({}, {{"status", "200"}}, "1", "4");
  // Without this check the test would also pass if the script had never run.
  EXPECT_TRUE(fs::is_symlink(search)) << "the swap ran";
  // The record comes from the file that had the name before the swap. The secret contains
  // "status":"200" as well, so reading through the name again would show up here.
  EXPECT_EQ(found, Record(1, 200, "GET") + "\n");
}

// Places links to a root-only file where the access and latency searches will write their results.
// Each link must give way to a new regular file, and the file behind it must stay as it was.
TEST_F(LogRoutesTest, LinkAtTheResultNameIsReplacedNotFollowed) {
  testsupport::WriteFile(root_("/etc/victim"), "keep\n");
  ::chmod(root_("/etc/victim").c_str(), 0600);
  testsupport::WriteFile(root_("/var/log/nginx/realtime/5.log"), Record(1, 200, "GET") + "\n");
  const std::string dir = root_("/usr/share/zelmar-core/ressources/logs");
  // Created by hand because the links have to be in place before the first search makes the
  // directory.
  fs::create_directories(dir);
  // Both searches use the default count and no pattern, so their result names share one hash and
  // differ only in the prefix.
  const std::string name = futils::Md5String("300") + ".log";
  fs::create_symlink(root_("/etc/victim"), dir + "/access." + name);
  fs::create_symlink(root_("/etc/victim"), dir + "/latency." + name);

  EXPECT_EQ(Access({}, {}, "5"), Record(1, 200, "GET") + "\n");
  testsupport::WriteFile(root_("/var/log/nginx/response_times/5.log"),
                         Record(2, 200, "GET") + "\n");
  const std::string empty = Seg(futils::Base64Encode("a:0:{}"));
  // Here the last segment names the site: "5" reads response_times/5.log, whatever the "x" before
  // it says.
  const json j = GetJson("/reverse-proxy/latencyaccess/" + empty + "/" + empty + "/x/5");
  EXPECT_EQ(j["logpath"], dir + "/latency." + name);
  EXPECT_EQ(testsupport::ReadFile(dir + "/latency." + name), Record(2, 200, "GET") + "\n");

  EXPECT_EQ(testsupport::ReadFile(root_("/etc/victim")), "keep\n");
  struct stat st {};
  ASSERT_EQ(::stat(root_("/etc/victim").c_str(), &st), 0);
  // Owner and mode are checked as well as the content, because a result file is given to www-data
  // with mode 0640. Doing that through the link would change the victim even if no byte were
  // written.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::is_symlink(dir + "/access." + name));
}

TEST_F(LogRoutesTest, LatencyListNamesTheSitesWithEvents) {
  // 12.log and 12.log.1 each count for site 12, which is why 12 appears twice. "abc" is no number,
  // 0 is no site and 9.log is a directory, so they are left out. The order is that of the file
  // names, where "12" sorts before "7".
  for (const char* f : {"12.log", "abc.log", "7.log", "12.log.1", "0.log"}) {
    testsupport::WriteFile(root_("/var/log/nginx/response_times/") + f, "x\n");
  }
  fs::create_directories(root_("/var/log/nginx/response_times/9.log"));
  const Context c = Get("/events/latency/scan");
  EXPECT_EQ(c.ReplyHeader("Content-Type"), "application/json;charset=UTF-8");
  EXPECT_EQ(json::parse(c.reply), json::parse(R"({"Status":true,"tenants":[12,12,7],"Error":""})"));

  fs::remove_all(root_("/var/log/nginx/response_times"));
  // A missing directory gives null for the list, not an empty array, and the call still answers
  // with JSON.
  EXPECT_EQ(GetJson("/events/latency/scan")["tenants"], nullptr);
}

TEST_F(LogRoutesTest, EventsSearchNginxsErrorLogAndTheDaemonLog) {
  testsupport::WriteFile(root_("/var/log/nginx/error.log"),
                         "2026/12/15 [error] upstream timed out\n2026/12/15 [warn] a\n"
                         "2026/12/15 [error] upstream reset\n");
  const auto query = [](const std::string& text) { return Seg(futils::Base64Encode(text)); };

  // The match ignores case and the newest line comes first. The empty last element is what remains
  // after the final line feed when the text is split.
  Context c = Get("/reverse-proxy/events/" + query("UPSTREAM") + "/10");
  EXPECT_EQ(c.ReplyHeader("Content-Type"), "application/json;charset=UTF-8");
  EXPECT_EQ(json::parse(c.reply), json::parse(R"({"Status":true,"Error":"","Info":"","Traces":"",
      "Logs":["2026/12/15 [error] upstream reset","2026/12/15 [error] upstream timed out",""]})"));
  // "." and an undecodable text are no filter.
  EXPECT_EQ(GetJson("/reverse-proxy/events/" + query(".") + "/1")["Logs"],
            json::parse(R"(["2026/12/15 [error] upstream reset",""])"));
  EXPECT_EQ(GetJson("/reverse-proxy/events/!!/1")["Logs"],
            json::parse(R"(["2026/12/15 [error] upstream reset",""])"));

  rplog::Info("first daemon line");
  rplog::Info("second daemon line");
  // The lines must have reached the log file before the route searches it.
  rplog::Flush();
  // "NONE" is no filter either: the two lines looked for do not contain it and must still be
  // found.
  const json logs = GetJson("/events/" + query("NONE") + "/50")["Logs"];
  std::vector<int> at;
  for (const char* line : {"second daemon line", "first daemon line"}) {
    for (std::size_t i = 0; i < logs.size(); ++i) {
      // Other daemon lines may stand between the two, so their positions are collected, that of
      // the second line first. Newest first then means at[0] < at[1].
      if (logs[i].get<std::string>().find(line) != std::string::npos) at.push_back(int(i));
    }
  }
  ASSERT_EQ(at.size(), 2u) << logs;
  EXPECT_LT(at[0], at[1]) << "newest first";

  // However many lines are asked for, a search returns at most 1500, as
  // the access search does.
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "2026/12/15 [error] line " + std::to_string(i) + "\n";
  testsupport::WriteFile(root_("/var/log/nginx/error.log"), many);
  // The first two numbers do not fit into 32 bits, and one is negative. Both must end at the same
  // limit as a plain 1500.
  for (const char* max : {"99999999999", "-99999999999", "1500"}) {
    const json capped = GetJson("/reverse-proxy/events/" + query(".") + "/" + max)["Logs"];
    EXPECT_EQ(capped.size(), 1501u) << max;  // the lines and the empty element after them
    EXPECT_EQ(capped[0], "2026/12/15 [error] line 2999") << max;
  }

  // nginx's error log swapped for a link is not read.
  fs::remove(root_("/var/log/nginx/error.log"));
  testsupport::WriteFile(root_("/etc/secret"), "root-only-line\n");
  fs::create_symlink(root_("/etc/secret"), root_("/var/log/nginx/error.log"));
  // Only the empty last element is left: the linked file adds no line, and the call does not fail.
  EXPECT_EQ(GetJson("/reverse-proxy/events/" + query(".") + "/5")["Logs"], json::parse(R"([""])"));
}

TEST_F(LogRoutesTest, LatencyUrlsOfASite) {
  testsupport::WriteFile(root_("/home/nginx/slauris/5"), "\n/a\n# note\n/b\n\n");
  // "Urls" drops blank lines and "#" lines, while "Content" keeps the note and loses only the
  // blank lines at both ends.
  EXPECT_EQ(
      GetJson("/reverse-proxy/latency/urls/5"),
      json::parse(R"({"Status":true,"Urls":["/a","/b"],"Content":"/a\n# note\n/b","Error":""})"));
  // A site without a file gets "/" as its one URL, with empty "Content".
  EXPECT_EQ(GetJson("/reverse-proxy/latency/urls/6"),
            json::parse(R"({"Status":true,"Urls":["/"],"Content":"","Error":""})"));
}

TEST_F(LogRoutesTest, OnlyTheSearchesSkipTheAccessCheck) {
  testsupport::WriteFile(root_("/var/log/nginx/realtime/1.log"), Record(1, 200, "GET") + "\n");
  const std::string e = Seg(futils::Base64Encode("a:0:{}"));
  const std::string q = Seg(futils::Base64Encode("x"));
  struct Case {
    std::string path;
    bool checked;
  };
  const Case cases[] = {
      {"/events/latency/scan", true},
      {"/reverse-proxy/access/" + e + "/" + e + "/1/0", false},
      {"/reverse-proxy/latencyaccess/" + e + "/" + e + "/0/1", false},
      {"/reverse-proxy/events/" + q + "/5", true},
      {"/reverse-proxy/latency/urls/1", true},
      {"/events/" + q + "/5", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Context got = Get(c.path, "203.0.113.7");
    if (c.checked) {
      EXPECT_EQ(got.status, 403);
    } else {
      EXPECT_EQ(json::parse(got.reply)["Status"], true) << got.reply;
    }
    // Shows that the 403 above came from the header value and not from the path, which works for
    // another address.
    EXPECT_EQ(json::parse(Get(c.path, "10.0.0.9").reply)["Status"], true);
  }
}

}  // namespace
}  // namespace HTTPServ
