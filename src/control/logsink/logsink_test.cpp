/*
 * Checks the rsyslog texts of the log sink builders, some by exact comparison and others by
 * searching for fragments, and hands many of them to rsyslogd's own configuration check. The tests
 * work below a temporary root. Those for remote targets fill a SQLite rules table and read what
 * BuildRemoteSyslogs makes of it, those for the log sink client set keys in Redis and are skipped
 * without it, and the restart tests use a stub on a unix socket or no service at all. Hostile
 * values must end in a comment line or a default, never in live configuration.
 */
#include "control/logsink/logsink.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/futils/root.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/csqlite/csqlite.h"
#include "support/support.h"

namespace logsink {
namespace {

using testsupport::TempRoot;

// rsyslogd's own check (-N1) of a fragment, included from a small main
// configuration that loads what the fragment needs. Answers rsyslogd's
// output followed by "rc=<status>".
std::string RsyslogCheck(const TempRoot& root, const std::string& fragment,
                         const std::string& modules = "") {
  // Gives each check its own fragment file, while the main configuration is overwritten each time
  // and includes only the newest fragment. The counter has no lock, so checks must run one after
  // another.
  static int n = 0;
  std::filesystem::create_directories(root("/etc/rsyslog.d"));
  const std::string file = root("/etc/rsyslog.d/test-" + std::to_string(++n) + ".conf");
  testsupport::WriteFile(file, fragment + "\n");
  const std::string main = root("/etc/rsyslog-test.conf");
  testsupport::WriteFile(main, modules + "include(file=\"" + file + "\")\n");
  // The shell merges stderr into the captured text, so a failed expectation can print rsyslogd's
  // own complaint next to the fragment.
  return testsupport::Capture("/usr/sbin/rsyslogd -N1 -f " + main + " 2>&1; echo rc=$?");
}

// A macro and not a function, so a failure is reported at the line of the test that used it.
// `text` is evaluated a second time on failure, so pass a finished string and not a call that
// builds one.
#define EXPECT_RSYSLOG_ACCEPTS(root, text, ...)                                                 \
  do {                                                                                          \
    const std::string out_ = RsyslogCheck(root, text, ##__VA_ARGS__);                           \
    EXPECT_NE(out_.find("rc=0\n"), std::string::npos) << out_ << "\n--- fragment:\n" << (text); \
  } while (0)

// Spelled out again because the builder's constant is private to its own source file; a change
// there then shows up as a failed comparison here.
constexpr const char* kQueueLimits =
    "queue.size=\"10000\" queue.discardMark=\"9000\" queue.highWaterMark=\"8000\" "
    "queue.lowWaterMark=\"2000\"";

// ---- local file action

TEST(BuildLocalFilelog, EmptyFieldsGiveTheDefaults) {
  // Declared first, because the path from futils::Root below is to lie under this root.
  TempRoot root;
  FileLogSpec spec;
  spec.File = futils::Root("/var/log/waf-update.log");
  const std::string text = BuildLocalFilelog(spec);
  // With only the file set, the whole line is compared: it shows each default, the missing
  // template parameter and the blank before the closing parenthesis.
  EXPECT_EQ(text,
            "\taction(type=\"omfile\" dirCreateMode=\"0700\" FileCreateMode=\"0700\" File=\"" +
                spec.File +
                "\" ioBufferSize=\"128k\" flushOnTXEnd=\"off\" asyncWriting=\"off\" "
                "queue.type=\"LinkedList\" " +
                kQueueLimits + " )");
  EXPECT_RSYSLOG_ACCEPTS(root, text);
}

TEST(BuildLocalFilelog, TemplateModesAndFlags) {
  TempRoot root;
  // Each string in `has` must occur in the action and none in `lacks` may.
  struct Case {
    const char* name;
    FileLogSpec spec;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  };
  const std::string file = futils::Root("/var/log/nginx-sla.log");
  // The first case searches template and both flags as one string, which also pins their order.
  // "abc" sits just below the limit, as a template needs more than 3 characters. The hostile cases
  // look for pieces of the refused value, such as "omprog", to show that nothing of it got
  // through.
  const Case cases[] = {
      {"all set",
       {"0750", "0640", file, "RSYSLOG_FileFormat", 64, true, true},
       {"dirCreateMode=\"0750\"", "FileCreateMode=\"0640\"", "ioBufferSize=\"64k\"",
        "template=\"RSYSLOG_FileFormat\" flushOnTXEnd=\"on\" asyncWriting=\"on\""},
       {}},
      {"template of 3 characters", {"", "", file, "abc", 0, false, false}, {}, {"template="}},
      {"template with a quote",
       {"", "", file, "T\" action(type=\"omprog", 0, false, false},
       {"File=\"" + file + "\""},
       {"template=", "omprog"}},
      {"mode that is no mode",
       {"0777\" x=\"", "u+rw", file, "", 0, false, false},
       {"dirCreateMode=\"0700\" FileCreateMode=\"0700\""},
       {"0777", "u+rw"}},
      {"negative buffer", {"", "", file, "", -5, false, false}, {"ioBufferSize=\"128k\""}, {}},
  };
  for (const Case& c : cases) {
    const std::string text = BuildLocalFilelog(c.spec);
    for (const std::string& s : c.has)
      EXPECT_NE(text.find(s), std::string::npos) << c.name << ": " << text;
    for (const std::string& s : c.lacks)
      EXPECT_EQ(text.find(s), std::string::npos) << c.name << ": " << text;
    // A dropped or replaced field must still leave a complete action, so the fallback cases go
    // through rsyslogd as well.
    EXPECT_RSYSLOG_ACCEPTS(root, text);
  }
}

TEST(BuildLocalFilelog, FileThatCannotStandInRsyslogTextLeavesTheActionOut) {
  TempRoot root;
  // An absolute directory to which most cases add one offending suffix, so that the suffix is what
  // gets the path refused.
  const std::string base = futils::Root("/var/log/");
  const struct {
    const char* name;
    std::string file;
  } cases[] = {
      {"empty", ""},
      {"quote", base + "a\" template=\"x"},
      {"newline", base + "a\"\n*.* /etc/passwd"},
      {"backslash", base + "a\\"},
      {"relative", "var/log/a.log"},
      {"blank", base + "a b.log"},
  };
  for (const auto& c : cases) {
    FileLogSpec spec;
    spec.File = c.file;
    const std::string text = BuildLocalFilelog(spec);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("#\tomfile action left out: file ", 0), 0u) << c.name << ": " << text;
    // A newline would end the comment and make the rest live: in the "newline" case "*.*
    // /etc/passwd" would become a rule of its own.
    EXPECT_EQ(text.find('\n'), std::string::npos) << c.name;
    EXPECT_EQ(text.find("action("), std::string::npos) << c.name;
  }
}

// ---- forwarding to a unix socket

TEST(ToUnixSyslog, LegacyBlock) {
  TempRoot root;
  const std::string socket = futils::Root("/run/nginx/syslog.sock");
  const std::string text =
      ToUnixSyslog("ModSecAudit", socket, "RSYSLOG_TraditionalForwardFormat", "modsec-audit");
  // Compared as a whole, because the position of each directive before the selector line is part
  // of the result, as are the padding blanks and the empty line.
  EXPECT_EQ(text, "$OMUxSockSocket " + socket +
                      "\n"
                      "$OMUxSockDefaultTemplate RSYSLOG_TraditionalForwardFormat\n"
                      "$ActionQueueType              LinkedList\n"
                      "$ActionQueueFileName          modsec-audit\n"
                      "$ActionQueueSize              10000\n"
                      "$ActionQueueDiscardMark       9000\n"
                      "$ActionQueueHighWaterMark     8000\n"
                      "$ActionQueueLowWaterMark      2000\n"
                      "$ActionQueueMaxDiskSpace      10M\n"
                      "$ActionQueueSaveOnShutdown    on\n"
                      "$ActionResumeRetryCount       -1\n"
                      "\n"
                      ":programname, isequal, \"ModSecAudit\" :omuxsock:\n"
                      "& stop");
  // omuxsock is a loadable output module, so the main configuration must load it before the
  // fragment is included.
  EXPECT_RSYSLOG_ACCEPTS(root, text, "module(load=\"omuxsock\")\n");
}

TEST(ToUnixSyslog, HostileValuesLeaveTheBlockOut) {
  TempRoot root;
  const std::string socket = futils::Root("/run/nginx/syslog.sock");
  // Each case spoils one of the four arguments and keeps the others plain, so each check in the
  // chain gets its turn.
  const struct {
    const char* name;
    std::string program, socket, tpl, queue;
  } cases[] = {
      {"program with quote", "a\" :omfile:/etc/passwd", socket, "T", "q"},
      {"program with newline", "a\n*.* /tmp/x", socket, "T", "q"},
      {"program with brace", "a{", socket, "T", "q"},
      {"socket with newline", "p", socket + "\n$ModLoad omprog", "T", "q"},
      {"socket with blank", "p", socket + " x", "T", "q"},
      {"relative socket", "p", "run/x.sock", "T", "q"},
      {"template with semicolon", "p", socket, "T;x", "q"},
      {"queue with slash", "p", socket, "T", "../q"},
      {"queue with backslash", "p", socket, "T", "q\\"},
  };
  for (const auto& c : cases) {
    const std::string text = ToUnixSyslog(c.program, c.socket, c.tpl, c.queue);
    EXPECT_EQ(text.rfind("#\tomuxsock forwarding left out: ", 0), 0u) << c.name << ": " << text;
    // In "socket with newline" a second line would be a $ModLoad directive of its own.
    EXPECT_EQ(text.find('\n'), std::string::npos) << c.name;
  }
}

// ---- remote targets

struct Row {
  // The defaults describe one enabled rule of log type "proxy" that passes the checks, so a test
  // names only the fields that differ, and Add({}) is a complete rule.
  std::int64_t id = 1;
  std::string server = "10.1.2.3";
  std::string port = "514";  // as text: the console may store anything
  std::string proto = "udp";
  std::string logtype = "proxy";
  std::string myhostname = "";
  std::int64_t enabled = 1;
  std::int64_t queue_size_mb = 0;
  std::int64_t ssl = 0;
};

// Fixture for the rules table. The database is opened only when Handle or Add is first used, so a
// test can first put an older table or an unusable path in place.
class RemoteRules : public testing::Test {
 protected:
  // Runs before the members are destroyed, so the temporary root still exists and Db() still names
  // the file the test used.
  void TearDown() override { dbpool::ClosePath(Db()); }

  static std::string Db() { return futils::Root("/home/zelmar/SQLITE/syslogrules.db"); }

  // The build has to precede the inserts of Add, which need its table. No rule has the log type
  // "none", so the empty answer also shows that a fresh table gives no action.
  dbpool::Handle& Handle() {
    if (!db_) {
      // A first build makes the table.
      EXPECT_EQ(BuildRemoteSyslogs("none"), "");
      auto db = SqliteConns::SyslogRulesRW();
      EXPECT_TRUE(db);
      db_ = *db;
    }
    return *db_;
  }

  // Values are bound and not pasted into the SQL, so quotes and newlines arrive in the table
  // unchanged. The port is bound as text: with integer affinity SQLite converts "514" to a number
  // but keeps non-numeric text as it is.
  void Add(const Row& r) {
    auto ok = Handle().Exec(
        "INSERT INTO rules (ID,server,port,proto,logtype,myhostname,enabled,queue_size_mb,ssl) "
        "VALUES (?,?,?,?,?,?,?,?,?)",
        r.id, r.server, r.port, r.proto, r.logtype, r.myhostname, r.enabled, r.queue_size_mb,
        r.ssl);
    // A failed assertion leaves only this helper; the calling test goes on.
    ASSERT_TRUE(ok) << ok.error().text();
  }

  std::string Spool(int id) { return root_("/home/zelmar/syslog/spool/" + std::to_string(id)); }

  TempRoot root_;
  // Declared after root_ and therefore released before it.
  dbpool::HandlePtr db_;
};

TEST_F(RemoteRules, OneRule) {
  Add({});
  const std::string text = BuildRemoteSyslogs("proxy");
  // Traced from buildRemote: the id twice, then server, proto, port and log type. The final dot
  // stands before the empty myhostname.
  const std::string queue = "1-" + zmd5("1.1.10.1.2.3.udp.514.proxy.");
  // The first newline is the empty template line; the empty line after the type is the place of
  // the unused template parameter.
  EXPECT_EQ(text, std::string("\n") +
                      "\taction(name=\"rule-1\"\n"
                      "\ttype=\"omfwd\"\n"
                      "\n"
                      "\tqueue.type=\"linkedlist\"\n"
                      "\tqueue.filename=\"" +
                      queue +
                      "\"\n"
                      "\t" +
                      kQueueLimits +
                      "\n"
                      "\tqueue.maxDiskSpace=\"500M\"\n"
                      "\taction.resumeRetryCount=\"-1\"\n"
                      "\taction.reportSuspension=\"on\"\n"
                      "\tqueue.saveOnShutdown=\"on\"\n"
                      "\tqueue.spoolDirectory=\"" +
                      Spool(1) +
                      "\"\n"
                      "\ttarget=\"10.1.2.3\"\n"
                      "\tport=\"514\"\n"
                      "\tprotocol=\"udp\"\n"
                      "\t)");
  EXPECT_TRUE(std::filesystem::is_directory(Spool(1)));
  EXPECT_RSYSLOG_ACCEPTS(root_, text);
}

TEST_F(RemoteRules, EveryRuleShapeIsAcceptedByRsyslog) {
  // Three shapes in one text: a host name with a template, an IPv6 literal with TLS and its own
  // disk limit, and a plain TCP target without a dot in its name. Building them together also
  // shows that their names do not clash.
  Add({.id = 3, .server = "edge-01.example.org", .myhostname = "proxy-a.example.org"});
  Add({.id = 4,
       .server = "2001:db8::5",
       .port = "6514",
       .proto = "udp",
       .myhostname = "abc",
       .queue_size_mb = 20,
       .ssl = 1});
  Add({.id = 5, .server = "collector", .proto = "tcp"});
  const std::string text = BuildRemoteSyslogs("proxy");

  // Own host name: the template is defined and the action uses it.
  EXPECT_EQ(text.rfind("template(name=\"omfwd-tpl-3\" type=\"string\" string=\"<%PRI%>%TIMESTAMP% "
                       "proxy-a.example.org %syslogtag:1:32%%msg:::sp-if-no-1st-sp%%msg%\")\n"
                       "\taction(name=\"rule-3\"\n\ttype=\"omfwd\"\n\ttemplate=\"omfwd-tpl-3\"\n",
                       0),
            0u)
      << text;
  // A name of 3 characters is not used: no template, the empty line stays.
  EXPECT_EQ(text.find("omfwd-tpl-4"), std::string::npos);
  // The two leading newlines are the end of rule 3 and the empty template line of rule 4.
  EXPECT_NE(text.find("\n\n\taction(name=\"rule-4\"\n\ttype=\"omfwd\"\n\n"), std::string::npos);
  // TLS over a "udp" rule forwards over TCP, anonymously.
  EXPECT_NE(
      text.find("\ttarget=\"2001:db8::5\"\n\tport=\"6514\"\n\tprotocol=\"tcp\"\n"
                "\tStreamDriver=\"ossl\" StreamDriverMode=\"1\" StreamDriverAuthMode=\"anon\" "
                "StreamDriver.PermitExpiredCerts=\"on\"\n\t)"),
      std::string::npos)
      << text;
  // Only rule 4 sets a limit; 0 in the other two gives 500M.
  EXPECT_NE(text.find("queue.maxDiskSpace=\"20M\""), std::string::npos);
  // The parenthesis follows the protocol directly, so a rule without TLS carries no StreamDriver
  // parameters.
  EXPECT_NE(text.find("\ttarget=\"collector\"\n\tport=\"514\"\n\tprotocol=\"tcp\"\n\t)"),
            std::string::npos);
  EXPECT_RSYSLOG_ACCEPTS(root_, text);
}

TEST_F(RemoteRules, SelectionAndDuplicates) {
  Add({.id = 1});
  Add({.id = 2});                 // same target: left out
  Add({.id = 3, .port = "515"});  // another port: kept
  Add({.id = 4, .server = "10.9.9.9", .enabled = 0});
  Add({.id = 5, .server = "10.8.8.8", .logtype = "fw-nginx"});
  Add({.id = 6, .server = ""});  // no server: skipped quietly
  const std::string text = BuildRemoteSyslogs("proxy");
  // The closing quote is part of the search, so "rule-1" cannot match a longer id such as rule-10.
  EXPECT_NE(text.find("rule-1\""), std::string::npos);
  EXPECT_EQ(text.find("rule-2\""), std::string::npos);
  EXPECT_NE(text.find("rule-3\""), std::string::npos);
  EXPECT_EQ(text.find("rule-4\""), std::string::npos);
  EXPECT_EQ(text.find("rule-5\""), std::string::npos);
  // Searched without the quote, so a comment line about rule 6 would be noticed too: a row without
  // a server leaves no trace at all.
  EXPECT_EQ(text.find("rule-6"), std::string::npos);
  // The catch-all selector belongs to log type "all" only.
  EXPECT_EQ(text.find("*.*"), std::string::npos);
  EXPECT_NE(BuildRemoteSyslogs("fw-nginx").find("rule-5\""), std::string::npos);
  EXPECT_EQ(BuildRemoteSyslogs("other"), "");
  // The empty log type is "squid".
  Add({.id = 7, .server = "10.7.7.7", .logtype = "squid"});
  EXPECT_NE(BuildRemoteSyslogs("").find("rule-7\""), std::string::npos);
}

TEST_F(RemoteRules, LogTypeAllSelectsEveryMessage) {
  Add({.id = 8, .logtype = "all"});
  const std::string text = BuildRemoteSyslogs("all");
  // The expected start is the empty template line, then the selector, then the action it governs.
  EXPECT_EQ(text.rfind("\n*.*\n\taction(name=\"rule-8\"", 0), 0u) << text;
  EXPECT_RSYSLOG_ACCEPTS(root_, text);
}

TEST_F(RemoteRules, SameRulesGiveTheSameTextLater) {
  Add({.id = 1, .myhostname = "proxy-a.example.org"});
  Add({.id = 2, .server = "10.5.5.5", .ssl = 1});
  const std::string first = BuildRemoteSyslogs("proxy");
  // The program's clock moves by an hour and the sleep below lets more than a second of real time
  // pass, so a queue name derived from either clock in seconds would differ in the second build.
  futils::AdvanceNowForTest(std::chrono::hours(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(BuildRemoteSyslogs("proxy"), first);
  // Reached even when the texts differ, since EXPECT_EQ does not end the test; the shifted clock
  // therefore does not stay behind for later tests.
  futils::ResetNowForTest();
}

TEST_F(RemoteRules, HostileRowsAreLeftOut) {
  // Five labels of 60 characters and four dots make 304 characters. Each label is within the DNS
  // limit of 63, so it is the total length, above 253, that rules the name out.
  const std::string long_host = std::string(60, 'a') + "." + std::string(60, 'b') + "." +
                                std::string(60, 'c') + "." + std::string(60, 'd') + "." +
                                std::string(60, 'e');
  // `reason` is the text expected after "left out: ". `value` is a piece specific enough not to
  // occur otherwise: the port zero case searches for port="0", because a bare 0 also appears in
  // the queue sizes.
  struct Case {
    const char* name;
    Row row;
    const char* reason;
    std::string value;  // must not reach the text
  };
  const char* kServer = "server is not a host name or an address";
  const Case cases[] = {
      {"quote in server", {.server = "a\" type=\"omprog\" binary=\"/bin/sh"}, kServer, "omprog"},
      {"newline in server", {.server = "a\n*.* /etc/shadow"}, kServer, "shadow"},
      {"semicolon in server", {.server = "a;b"}, kServer, "a;b"},
      {"brace in server", {.server = "a{b"}, kServer, "a{b"},
      {"backslash in server", {.server = "a\\b"}, kServer, "a\\b"},
      {"very long server", {.server = long_host}, kServer, long_host},
      {"quote in proto", {.proto = "udp\" x=\""}, "proto is not udp or tcp", "x=\""},
      {"other proto", {.proto = "relp"}, "proto is not udp or tcp", "relp"},
      {"port not numeric", {.port = "51\" x=\"y"}, "port is not a number from 1 to 65535", "x=\"y"},
      {"port out of range", {.port = "70000"}, "port is not a number from 1 to 65535", "70000"},
      {"port zero", {.port = "0"}, "port is not a number from 1 to 65535", "port=\"0\""},
      {"quote in myhostname",
       {.myhostname = "x\" string=\"%msg%"},
       "myhostname is not a host name",
       "string=\"%msg%"},
      {"percent in myhostname",
       {.myhostname = "a%hostname%"},
       "myhostname is not a host name",
       "%hostname%"},
      {"negative disk queue", {.queue_size_mb = -1}, "queue_size_mb is negative", "\"-1M\""},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty table, so the ids 1 and 2 can be used again.
    ASSERT_TRUE(Handle().Exec("DELETE FROM rules"));
    Row bad = c.row;
    bad.id = 1;
    Add(bad);
    // A valid rule behind the bad one shows that a refusal costs only its own row.
    Add({.id = 2, .server = "10.2.2.2"});
    const std::string text = BuildRemoteSyslogs("proxy");
    // The newline after the reason pins the end of the comment line, so nothing of the value can
    // trail behind it.
    EXPECT_EQ(text.rfind(std::string("#\trule-1 left out: ") + c.reason + "\n", 0), 0u)
        << c.name << ":\n"
        << text;
    EXPECT_EQ(text.find(c.value), std::string::npos) << c.name;
    EXPECT_EQ(text.find("rule-1\""), std::string::npos) << c.name;
    EXPECT_NE(text.find("\taction(name=\"rule-2\""), std::string::npos) << c.name;
    // buildRemote checks the target before it makes the directory, so a refused rule must not have
    // one.
    EXPECT_FALSE(std::filesystem::exists(Spool(1))) << c.name;
    EXPECT_RSYSLOG_ACCEPTS(root_, text);
  }
}

TEST_F(RemoteRules, BadRowDoesNotHideAGoodOneWithTheSameTarget) {
  // Both rows have the same server, port and protocol. If a refused row counted as already seen,
  // the valid rule 2 could be dropped as its duplicate.
  Add({.id = 1, .myhostname = "bad\"name"});
  Add({.id = 2});
  const std::string text = BuildRemoteSyslogs("proxy");
  EXPECT_NE(text.find("#\trule-1 left out: myhostname is not a host name"), std::string::npos);
  EXPECT_NE(text.find("\taction(name=\"rule-2\""), std::string::npos) << text;
}

TEST_F(RemoteRules, OlderTableGetsTheMissingColumns) {
  // No build has run yet in this test, so the directory for the database has to be made by hand.
  std::filesystem::create_directories(root_("/home/zelmar/SQLITE"));
  {
    // Opened directly and not through Handle, which would run a build first and so create the
    // current table. The block releases this handle before the build below.
    auto db = SqliteConns::SyslogRulesRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(
        "CREATE TABLE rules (ID INTEGER PRIMARY KEY AUTOINCREMENT, server TEXT NOT NULL, "
        "port INTEGER NOT NULL DEFAULT 514, proto TEXT NOT NULL DEFAULT 'udp', "
        "logtype TEXT NOT NULL DEFAULT 'proxy', enabled INTEGER NOT NULL DEFAULT 1, "
        "ssl INTEGER NOT NULL DEFAULT 0)"));
    // Everything but the server comes from the column defaults: port 514, udp, "proxy" and
    // enabled, which is what the build for "proxy" selects.
    ASSERT_TRUE((*db)->Exec("INSERT INTO rules (server) VALUES ('10.3.3.3')"));
  }
  EXPECT_NE(BuildRemoteSyslogs("proxy").find("\ttarget=\"10.3.3.3\""), std::string::npos);
  auto db = SqliteConns::SyslogRulesRW();
  ASSERT_TRUE(db);
  // These are the columns the old table lacked; the build itself must have added them.
  for (const char* column : {"myhostname", "queue_size", "queue_size_mb"}) {
    EXPECT_TRUE(csqlite::FieldExist(**db, "rules", column)) << column;
  }
}

TEST_F(RemoteRules, UnreadableDatabaseGivesNoActions) {
  // A directory where the database file should be.
  std::filesystem::create_directories(Db());
  // The problem must end in an empty text and not in a failure for the caller.
  EXPECT_EQ(BuildRemoteSyslogs("proxy"), "");
}

// ---- the log sink client (settings in the suite's key/value server)

class LogSinkClientSerial : public testing::Test {
 protected:
  // The spelling must match the keys the builder reads, "LogSinClientServer" included.
  static constexpr const char* kKeys[] = {"LogSinkClient",      "LogSinClientServer",
                                          "LogSinkClientPort",  "LogSinkClientTCP",
                                          "LogSinkClientQueue", "LogSinkClientQueueSize"};
  // Keys are cleared here and again in TearDown, because they live in the server and not under the
  // temporary root: a value left behind could switch the client on in another test.
  void SetUp() override {
    if (!testsupport::RequireRedis()) GTEST_SKIP();
    root_.LinkServerSockets();
    for (const char* k : kKeys) sockets::DELETE_KEY(k);
  }
  void TearDown() override {
    for (const char* k : kKeys) sockets::DELETE_KEY(k);
    dbpool::ClosePath(futils::Root("/home/zelmar/SQLITE/syslogrules.db"));
  }
  TempRoot root_;
};

TEST_F(LogSinkClientSerial, LeadsTheTextOfLogTypeAll) {
  ASSERT_TRUE(sockets::SET_INFO_INT("LogSinkClient", 1));
  ASSERT_TRUE(sockets::SET_INFO_STR("LogSinClientServer", "logs.example.org"));
  ASSERT_TRUE(sockets::SET_INFO_STR("LogSinkClientPort", "5514"));
  ASSERT_TRUE(sockets::SET_INFO_INT("LogSinkClientTCP", 1));
  ASSERT_TRUE(sockets::SET_INFO_INT("LogSinkClientQueueSize", 200));
  const std::string text = BuildRemoteSyslogs("all");
  EXPECT_EQ(text.rfind("#\tLogSinkClient ACTIVE ", 0), 0u) << text;
  // The client's own target appears as rule 0, an id that SQLite's automatic numbering, which
  // starts at 1, does not hand out. No "*.*" line stands between the empty template line and the
  // action.
  EXPECT_NE(text.find("\n\n\taction(name=\"rule-0\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\ttarget=\"logs.example.org\"\n\tport=\"5514\"\n\tprotocol=\"tcp\""),
            std::string::npos);
  EXPECT_NE(text.find("queue.maxDiskSpace=\"200M\""), std::string::npos);
  EXPECT_RSYSLOG_ACCEPTS(root_, text);
  // With the table empty, only log type "all" gives any text: the client's target does not join
  // the others.
  EXPECT_EQ(BuildRemoteSyslogs("proxy"), "");
}

TEST_F(LogSinkClientSerial, HostileCollectorIsLeftOut) {
  ASSERT_TRUE(sockets::SET_INFO_INT("LogSinkClient", 1));
  ASSERT_TRUE(sockets::SET_INFO_STR("LogSinClientServer", "a\";b"));
  ASSERT_TRUE(sockets::SET_INFO_STR("LogSinkClientPort", "514"));
  const std::string text = BuildRemoteSyslogs("all");
  // Searched after a newline and not as a prefix, so another line may come before this comment.
  EXPECT_NE(text.find("\n#\tLogSinkClient left out: server is not a host name or an address"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("a\";b"), std::string::npos);
}

// ---- restart

// The appliance's REST service: answers every request with 200 and keeps
// the request lines.
class RestStub {
 public:
  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns, even if Serve has not reached accept yet.
  explicit RestStub(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte less than the field is copied; as addr starts zeroed, the path stays terminated.
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RestStub() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The shutdown makes the blocked accept return an error, which ends Serve. Without it this
    // join could wait forever.
    thread_.join();
  }
  // Answers a copy made under the lock, since Serve may append from its own thread meanwhile.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  void Serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[1024];
      // A request may arrive in several reads, so reading goes on to the empty line that ends the
      // headers. A body is not awaited.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof(buf));
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Stored before the reply is written, so a client that has its answer finds the line
        // already recorded and the test needs no waiting.
        lines_.push_back(request.substr(0, request.find("\r\n")));
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

TEST(Restart, AsksTheApplianceService) {
  TempRoot root;
  // Destroyed before the root, so the socket is closed while its directory still exists.
  RestStub stub(root("/usr/share/zelmar-core/bin/run/zelmarrest.sock"));
  Restart();
  // Comparing the whole list also shows that Restart sends exactly one request.
  EXPECT_EQ(stub.lines(), std::vector<std::string>{"GET /syslog/restart HTTP/1.1"});
}

TEST(Restart, MissingServiceIsOnlyLogged) {
  TempRoot root;
  // The log file read below lies in this directory, so it is made before logging is set up.
  std::filesystem::create_directories(root("/var/log"));
  ASSERT_TRUE(rplog::Setup(false));
  Restart();  // no socket
  // Pushes out pending log lines before the file is read.
  rplog::Flush();
  const std::string log = testsupport::ReadFile(root("/var/log/reverse-proxy.log"));
  EXPECT_NE(log.find("Restart failed: "), std::string::npos) << log;
}

}  // namespace
}  // namespace logsink
