/*
 * Runs ModSecurityRsyslog() inside a temporary root and checks its three effects: the rsyslog file
 * it writes, the rows it adds to the notice table, and the restart requests it sends to the REST
 * socket. The fixture lays out the directories, the uptime file and the notice table first. Each
 * test then puts its own answering server on the socket, so restarts are counted per server. Two
 * tests also hand the written file to the real rsyslogd, once as a syntax check and once as a
 * running daemon.
 */
#include "waf/Rsyslogs/Rsyslogs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "control/logsink/logsink.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "storage/dbpool/dbpool.h"
#include "storage/notifs/notifs.h"
#include "support/support.h"

namespace Rsyslogs {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRestSocket = "/usr/share/zelmar-core/bin/run/zelmarrest.sock";

// Notices() selects subject and severity by name, so those two columns have to stay here.
constexpr const char* kNoticeTable =
    "CREATE TABLE squid_admin_mysql (ID INTEGER PRIMARY KEY AUTOINCREMENT, zDate TEXT, content "
    "TEXT, subject TEXT, function TEXT, filename TEXT, line INTEGER, severity INTEGER, "
    "removeafter TEXT)";

struct Notice {
  std::string subject;
  std::int64_t severity = -1;
};

class RsyslogsTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so no test runs on a half-built root;
  // TearDown still runs.
  void SetUp() override {
    ASSERT_TRUE(rplog::Setup(false));
    fs::create_directories(root_("/etc/rsyslog.d"));
    fs::create_directories(root_("/home/zelmar/SQLITE"));
    fs::create_directories(root_("/proc"));
    fs::create_directories(root_("/usr/share/zelmar-core/bin/run"));
    testsupport::WriteFile(root_("/proc/uptime"), "600.25 1200.00\n");
    // The path lies inside this test's temporary root, so TearDown has to replace it before the
    // root is destroyed.
    notifs::SetUptimeFileForTest(root_("/proc/uptime"));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(root_(std::string(notifs::kDatabasePath)).c_str(), &db), SQLITE_OK);
    // The result is kept and checked after the close, because a failing ASSERT returns at once and
    // would leak the handle.
    const int rc = sqlite3_exec(db, kNoticeTable, nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK);
  }
  void TearDown() override {
    notifs::SetUptimeFileForTest("");
    // Members are destroyed after TearDown, so the pool lets go of its database files while root_
    // still exists.
    dbpool::CloseAll();
  }

  // Reads through a connection of its own, outside the pool, and thus sees what is committed to
  // the file. The query has no ORDER BY, so tests should rely on the row count or on a single row,
  // not on positions.
  std::vector<Notice> Notices() {
    std::vector<Notice> out;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(root_(std::string(notifs::kDatabasePath)).c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(
        sqlite3_prepare_v2(db, "SELECT subject, severity FROM squid_admin_mysql", -1, &st, nullptr),
        SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) {
      out.push_back(
          {reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), sqlite3_column_int64(st, 1)});
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  // Compares whole strings, so a request with another method, path or protocol version is not
  // counted. The count is cumulative over the life of the server.
  static long Restarts(testsupport::AnswerServer& rest) {
    const auto seen = rest.Requests();
    return std::count(seen.begin(), seen.end(), "GET /syslog/restart HTTP/1.1");
  }

  std::string Conf() const { return root_(std::string(kConfPath)); }

  testsupport::TempRoot root_;
};

// rsyslogd's own check of the file, loaded the way the appliance's main
// configuration loads it (the modules come from there).
std::string RsyslogCheck(const testsupport::TempRoot& root, const std::string& file) {
  // The main file is left on disk after the check; the forwarding test starts its daemon from the
  // same path.
  const std::string main = root("/etc/rsyslog-test.conf");
  testsupport::WriteFile(main,
                         "module(load=\"imfile\")\nmodule(load=\"omuxsock\")\n"
                         "$WorkDirectory " +
                             root("/var/spool/rsyslog") +
                             "\n"
                             "include(file=\"" +
                             file + "\")\n");
  // rsyslogd keeps imfile's read positions in the work directory, so it gets one inside the root
  // instead of the system's.
  fs::create_directories(root("/var/spool/rsyslog"));
  // -N1 parses the configuration without running it. The exit status is appended to the output as
  // text, so callers can search for "rc=0" and print the rest as the diagnosis.
  return testsupport::Capture("/usr/sbin/rsyslogd -N1 -f " + main + " 2>&1; echo rc=$?");
}

TEST_F(RsyslogsTest, FirstRunWritesTheFeedNotifiesAndRestartsOnce) {
  testsupport::AnswerServer rest(root_(kRestSocket), 200);
  ASSERT_TRUE(rest.ok());

  ModSecurityRsyslog();

  const std::string text = testsupport::ReadFile(Conf());
  const std::string expected =
      "# ModSecurity parse file\n"
      "input(type=\"imfile\" file=\"" +
      root_("/var/log/nginx/modsec_audit.log") +
      "\" Tag=\"ModSecAudit\" reopenOnTruncate=\"on\")\n"
      "\n"
      "template(name=\"ModSecSyslogQueueAuditTPL\" type=\"string\" string=\"<%PRI%>%TIMESTAMP% "
      "ModSecAuditSys %syslogtag:1:32%%msg:::sp-if-no-1st-sp%%msg%\")\n"
      // the forwarding block, checked line by line with logsink's tests
      + logsink::ToUnixSyslog("ModSecAudit", root_("/run/nginx/syslog.sock"),
                              "ModSecSyslogQueueAuditTPL", "ModSecSyslogQueueAudit") +
      "\n";
  EXPECT_EQ(text, expected);
  // The literals above hold four line feeds and one closes the text, so the forwarding block must
  // bring the other 13.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 18);  // 19 lines, the last empty
  const std::string check = RsyslogCheck(root_, Conf());
  EXPECT_NE(check.find("rc=0\n"), std::string::npos) << check;

  const auto notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].subject.find("Modified syslog target to Zelmar reverse-proxy service"),
            std::string::npos)
      << notices[0].subject;
  EXPECT_EQ(notices[0].severity, 1);
  EXPECT_EQ(Restarts(rest), 1);

  // The second run finds its own text in place: the same server still shows one restart and the
  // table still one row.
  ModSecurityRsyslog();
  EXPECT_EQ(testsupport::ReadFile(Conf()), expected);
  EXPECT_EQ(Restarts(rest), 1);
  EXPECT_EQ(Notices().size(), 1u);
}

TEST_F(RsyslogsTest, OnlyAChangedFileLeadsToARestart) {
  const std::string good = ModSecurityRsyslogText();
  ASSERT_FALSE(good.empty());
  struct Case {
    const char* name;
    std::string before;
    long restarts;
  };
  std::string moved = good;
  const std::string sock = root_("/run/nginx/syslog.sock");
  // If the socket path were missing from the text, find would give npos and replace would throw,
  // so this case cannot silently turn into "same text".
  moved.replace(moved.find(sock), sock.size(), root_("/run/other.sock"));
  const Case cases[] = {
      {"same text", good, 0},
      {"added comment", good + "# mine\n", 1},
      {"changed socket", moved, 1},
      {"empty file", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts the restart count at zero. The notice table is shared by
    // the cases, hence the row count taken before the run and compared as a difference below.
    testsupport::AnswerServer rest(root_(kRestSocket), 200);
    ASSERT_TRUE(rest.ok());
    testsupport::WriteFile(Conf(), c.before);
    const std::size_t notices = Notices().size();
    ModSecurityRsyslog();
    EXPECT_EQ(testsupport::ReadFile(Conf()), good);
    EXPECT_EQ(Restarts(rest), c.restarts);
    EXPECT_EQ(Notices().size(), notices + static_cast<std::size_t>(c.restarts));
  }
}

// A private rsyslogd loading the written file follows the audit log and
// hands each new line to the daemon's socket in the marked form.
TEST_F(RsyslogsTest, PrivateRsyslogdForwardsIndexLinesToTheDaemonSocket) {
  testsupport::AnswerServer rest(root_(kRestSocket), 200);
  ModSecurityRsyslog();
  fs::create_directories(root_("/var/log/nginx"));
  const std::string audit_log = root_("/var/log/nginx/modsec_audit.log");
  testsupport::WriteFile(audit_log, "");
  // The receiving socket exists before rsyslogd starts, so the first forwarded datagram already
  // has a listener.
  testsupport::SyslogCatcher daemon(root_.path(), "/run/nginx/syslog.sock");

  const std::string main = root_("/etc/rsyslog-test.conf");
  RsyslogCheck(root_, Conf());  // writes the main file
  const std::string pid_file = root_("/run/rsyslogd-test.pid");
  // Without -n rsyslogd puts itself in the background and the command returns. The pid file is
  // then the sign that it started and the way to find it.
  testsupport::Capture("/usr/sbin/rsyslogd -f " + main + " -i " + pid_file + " >/dev/null 2>&1");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(pid_file); }))
      << "rsyslogd did not start";
  const pid_t pid = std::stoi(testsupport::ReadFile(pid_file));
  // A guard rather than a call at the end: a failing ASSERT below returns early, and the daemon
  // must still be stopped. The destructor waits until signal 0 finds no process, so the daemon is
  // given time to exit before the root is removed.
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      testsupport::WaitUntil([&] { return ::kill(pid, 0) != 0; });
    }
  } stop{pid};

  const std::string line =
      "waf.test:18777 127.0.0.1 - [14/Dec/2026:21:06:56 +0000] \"GET /?q=attack HTTP/1.1\" 403 "
      "153 - \"curl/7.88.1\" 179728241636.825081 - /home/zelmar/modsecurity/20261214/"
      "20261214-2106/20261214-210656-179728241636.825081 0 1057.000000 "
      "md5:2c3b1cc009e2f150c68f48b43a4e5931";
  {
    // Append mode keeps the file and its contents, and the closing brace flushes the line before
    // the wait begins.
    std::ofstream out(audit_log, std::ios::app);
    out << line << "\n";
  }
  std::string got;
  // The daemon may send messages of its own to the socket, so the datagrams are searched for the
  // line instead of taking the first.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    for (const std::string& d : daemon.Lines()) {
      if (d.find(line) != std::string::npos) got = d;
    }
    return !got.empty();
  })) << "no datagram reached the daemon socket";
  EXPECT_TRUE(got.starts_with("<")) << got;
  // The timestamp in the middle varies, so the two ends are checked. The space between the tag and
  // the line comes from sp-if-no-1st-sp, which adds one because the message starts with "w" and
  // not with a space.
  EXPECT_TRUE(got.ends_with(" ModSecAuditSys ModSecAudit " + line)) << got;
}

TEST_F(RsyslogsTest, FailedWriteWithoutOldFileDoesNothing) {
  testsupport::AnswerServer rest(root_(kRestSocket), 200);
  // With its directory gone the file cannot be created, and a run that wrote nothing must neither
  // notify nor restart.
  fs::remove_all(root_("/etc/rsyslog.d"));
  ModSecurityRsyslog();
  EXPECT_FALSE(fs::exists(Conf()));
  EXPECT_EQ(Restarts(rest), 0);
  EXPECT_TRUE(Notices().empty());
}

}  // namespace
}  // namespace Rsyslogs
