/*
 * Runs the notification writer against a real SQLite file, queue folder and syslog catcher under a
 * temporary root. The fixture fixes everything the stored text depends on that can be fixed,
 * namely time zone, clock, uptime file and settings, and puts it back afterwards, since these are
 * shared by the whole process. The tests then read the rows or queue files back and compare them.
 * Host facts such as the memory size are taken from the same functions the writer uses.
 */
#include "control/zelmarunix/notifications.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/futils/host.h"
#include "core/futils/root.h"
#include "core/futils/serialize.h"
#include "core/sockets/settings.h"
#include "core/zelmarsys/zelmarsys.h"
#include "storage/notifs/notifs.h"
#include "support/support.h"

namespace zelmarunix_callers {
// Lives in a namespace of its own so that the expected name can't be confused with the writer's or
// the test's. The empty function argument makes the writer use the source location, which is
// captured at this call.
inline int WatchdogCheck() { return zelmarunix::squidAdminMysql(1, "s", "c", "", 7); }
}  // namespace zelmarunix_callers

namespace zelmarunix {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDb = "/home/zelmar/SQLITE/system_events.db";
constexpr const char* kQueue = "/var/log/zelmar-core/squid_admin_mysql";
constexpr const char* kRestSocket = "/usr/share/zelmar-core/bin/run/zelmarrest.sock";

struct Stored {
  std::string content, subject, function, filename, removeafter;
  // Severity starts at -1 so that an unset value can't pass for the valid severity 0.
  std::int64_t line = 0, severity = -1;
};

// Notices whether anything connects to the appliance's REST socket.
class RestListener {
 public:
  // The socket is never accepted from; binding and listening are enough for a client to connect.
  // The path must be shorter than sun_path, and the zeroed address supplies its terminator.
  explicit RestListener(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~RestListener() { ::close(fd_); }
  bool Connected() const {
    pollfd p{fd_, POLLIN, 0};
    // A waiting connection makes a listening socket readable. As nothing accepts it, the check can
    // be made after the calls under test, and the timeout of 0 returns at once.
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
};

class ServiceNotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    had_tz_ = std::getenv("TZ") != nullptr;
    // Copied into a string, because the setenv that follows may invalidate the pointer from
    // getenv.
    if (had_tz_) old_tz_ = std::getenv("TZ");
    ::setenv("TZ", "UTC", 1);
    fs::create_directories(root_("/home/zelmar/SQLITE"));
    fs::create_directories(root_("/dev"));
    // The writer is given an existing table here; UnusableDatabaseQueues drops it to make the
    // insert fail.
    Exec(
        "CREATE TABLE squid_admin_mysql (ID INTEGER PRIMARY KEY AUTOINCREMENT, zDate TEXT,"
        " content TEXT, subject TEXT, function TEXT, filename TEXT, line INTEGER,"
        " severity INTEGER, removeafter TEXT)");
    testsupport::WriteFile(root_("/uptime"), "60.0 1.0\n");  // one minute after boot
    notifs::SetUptimeFileForTest(root_("/uptime"));
    // 2024-03-10 03:00:00 UTC: outside production hours.
    futils::SetNowForTest(std::chrono::system_clock::time_point(std::chrono::seconds(1710039600)));
    // Settings left by another test would change the expiry date or send a syslog line.
    for (const char* key : kKeys) sockets::SET_INFO_STR(key, "");
  }
  void TearDown() override {
    for (const char* key : kKeys) sockets::SET_INFO_STR(key, "");
    futils::ResetNowForTest();
    notifs::SetUptimeFileForTest("");
    // A variable that was not set before is removed again, not left as an empty one.
    if (had_tz_) {
      ::setenv("TZ", old_tz_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }

  void Exec(const std::string& sql) {
    sqlite3* db = nullptr;
    // A failed ASSERT leaves only this helper, not the test that called it; the test goes on with
    // the failure recorded.
    ASSERT_EQ(sqlite3_open(root_(kDb).c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
  }

  std::vector<Stored> Rows() {
    std::vector<Stored> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open(root_(kDb).c_str(), &db) != SQLITE_OK) return rows;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT content,subject,function,filename,removeafter,line,severity"
                       " FROM squid_admin_mysql ORDER BY ID",
                       -1, &st, nullptr);
    auto text = [&](int c) {
      // SQLite returns a null pointer for a NULL column, which a std::string can't be built from.
      const auto* p = sqlite3_column_text(st, c);
      return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
    };
    // `st` stays null when the statement can't be prepared, for instance without the table; the
    // result is then an empty list, and the tests' row counts catch it.
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
      rows.push_back({text(0), text(1), text(2), text(3), text(4), sqlite3_column_int64(st, 5),
                      sqlite3_column_int64(st, 6)});
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
  }

  // Folder order is not defined, so the tests that look into a file first assert that there is
  // exactly one.
  std::vector<futils::PhpValue::Map> QueueFiles() {
    std::vector<futils::PhpValue::Map> out;
    if (!fs::is_directory(root_(kQueue))) return out;
    for (const auto& e : fs::directory_iterator(root_(kQueue))) {
      auto m = futils::Unserialize(testsupport::ReadFile(e.path()));
      EXPECT_TRUE(m);
      if (m) out.push_back(*m);
    }
    return out;
  }
  static std::string Field(const futils::PhpValue::Map& m, const char* key) {
    auto it = m.find(key);
    // "<missing>" keeps an absent key or a value that is no string apart from an empty string,
    // which one test expects for the function.
    return it == m.end() || !it->second.AsString() ? "<missing>" : *it->second.AsString();
  }

  static constexpr const char* kKeys[] = {"HaClusterClient", "HaClusterClientInterface",
                                          "ZelmarNotifsMaxTime"};
  testsupport::TempRoot root_;
  std::string old_tz_;
  bool had_tz_ = false;
};

TEST_F(ServiceNotificationsTest, StoresAsGivenWithItsOwnFooter) {
  RestListener rest(root_(kRestSocket));
  // 93780 s is 86400 + 7200 + 180, the "1 days, 2 hours, 3 minutes" expected below.
  testsupport::WriteFile(root_("/uptime"), "93780.5 1.0\n");
  EXPECT_EQ(squidAdminMysql(0, "nginx stopped", "not running", "status.cpp[zelmarunix.X:9]", 201),
            1);
  // Changes only the second row: it expires 2 days after 2024-03-10, on the 12th, while the first,
  // written earlier, expires after 7, on the 17th.
  sockets::SET_INFO_STR("ZelmarNotifsMaxTime", "2");
  testsupport::WriteFile(root_("/uptime"), "60 1\n");
  EXPECT_EQ(squidAdminMysql(0, "again", "c", "f", 1), 1);
  EXPECT_FALSE(rest.Connected());  // nothing asks the appliance to send

  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].subject, "nginx stopped");
  EXPECT_EQ(rows[0].severity, 0);  // at 03:00, and right after boot below
  EXPECT_EQ(rows[1].severity, 0);
  EXPECT_EQ(rows[0].function, "status.cpp[zelmarunix.X:9]");
  EXPECT_EQ(rows[0].filename, "status.cpp[zelmarunix.X:9]");
  EXPECT_EQ(rows[0].line, 201);
  EXPECT_EQ(rows[0].removeafter, "2024-03-17 03:00:00");
  EXPECT_EQ(rows[1].removeafter, "2024-03-12 03:00:00");

  const std::string head = fmt::format(
      "not running\n-------------------------------------\n\nfunction:status.cpp[zelmarunix.X:9]\n"
      "Uptime:1 days, 2 hours, 3 minutes\nTime: 2024-03-10 03:00:00\nServer: {} {} cpus {}MB of "
      "ram on Kernel:{}\n",
      futils::CurrentHostname(), notifs::UsableCpus(), zelmarsys::TotalMemorymb(),
      zelmarsys::KernelVersion());
  // Only the start is compared, since the content ends with the interfaces report, which differs
  // between hosts.
  EXPECT_EQ(rows[0].content.substr(0, head.size()), head) << rows[0].content;
  // At 60 s of uptime the days and hours are left out altogether.
  EXPECT_TRUE(rows[1].content.find("\nUptime:1 minutes\n") != std::string::npos);
}

TEST_F(ServiceNotificationsTest, EmptyFunctionNamesTheCaller) {
  EXPECT_EQ(zelmarunix_callers::WatchdogCheck(), 1);
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].function, "zelmarunix_callers::WatchdogCheck");
  // The file name column gets the same text as the function.
  EXPECT_EQ(rows[0].filename, "zelmarunix_callers::WatchdogCheck");
}

TEST_F(ServiceNotificationsTest, ClusterClientLineOnlyForFailures) {
  sockets::SET_INFO_STR("HaClusterClient", "1");
  // An interface with an address: this writer still sends no address.
  sockets::SET_INFO_STR("HaClusterClientInterface", "lo");
  // Has to exist before the notifications are written, or their lines would have no receiver.
  testsupport::SyslogCatcher syslog(root_.path());
  for (int severity : {0, 1, 2}) {
    EXPECT_EQ(squidAdminMysql(severity, fmt::format("sev{}", severity), "c", "f", 1), 1);
  }
  std::vector<std::string> lines;
  for (const auto& l : syslog.Lines()) {
    // Filters by tag, so other messages reaching the catcher don't affect the count.
    if (l.find(" hacluster-client[") != std::string::npos) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 1u);
  // The priority is facility times 8 plus severity: kern is 0 and notice is 5, which gives 5.
  EXPECT_TRUE(lines[0].starts_with("<5>")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("]: [ERROR]: sev0\n")) << lines[0];
}

TEST_F(ServiceNotificationsTest, UnusableDatabaseQueues) {
  fs::create_directories(root_(kQueue));
  // The database still opens but the insert fails, so the queue file holds the finished content
  // with its footer.
  Exec("DROP TABLE squid_admin_mysql");
  EXPECT_EQ(squidAdminMysql(1, "no table", "body", "fn", 5), 0);
  auto files = QueueFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Field(files[0], "subject"), "no table");
  EXPECT_EQ(Field(files[0], "severity"), "1");
  EXPECT_EQ(Field(files[0], "function"), "fn");
  EXPECT_TRUE(Field(files[0], "text")
                  .starts_with("body\n-------------------------------------\n\nfunction:fn\n"));

  // Emptied so that the next count covers only the second failure.
  fs::remove_all(root_(kQueue));
  fs::create_directories(root_(kQueue));
  // Without the folder the database can't even be opened. This path queues the arguments
  // untouched: "raw" without a footer and an empty function.
  fs::remove_all(root_("/home/zelmar/SQLITE"));
  EXPECT_EQ(squidAdminMysql(2, "no db", "raw", "", 6), 0);
  files = QueueFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Field(files[0], "text"), "raw");
  EXPECT_EQ(Field(files[0], "function"), "");

  fs::remove_all(root_(kQueue));
  // The queue writer doesn't create its folder, and its 0 is the only sign that the notification
  // is gone.
  EXPECT_EQ(squidAdminMysqlQueue(0, "s", "t", "f", 1), 0);  // no folder: lost
  EXPECT_FALSE(fs::exists(root_(kQueue)));
}

}  // namespace
}  // namespace zelmarunix
