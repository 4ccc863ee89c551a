#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/futils/host.h"
#include "core/futils/root.h"
#include "core/futils/serialize.h"
#include "core/sockets/settings.h"
#include "storage/httpclient/fake_servers_test.h"
#include "storage/notifs/notifs.h"
#include "support/support.h"

namespace notifs_callers {
// Raises a notification without naming itself.
inline bool RaiseUnnamed(const char* subject) {
  // The empty function name makes the callee fall back on its defaulted source location, which is
  // evaluated at this call and so names RaiseUnnamed. The literal 3 is the line number that the
  // queue test expects back.
  return notifs::SquidAdminMysql(notifs::kWarning, subject, "body", "", 3);
}
}  // namespace notifs_callers

namespace notifs {
namespace {

namespace fs = std::filesystem;
using httpfakes::Reply;
using httpfakes::SeenRequest;
using httpfakes::Server;

constexpr const char* kRestSocket = "/usr/share/zelmar-core/bin/run/zelmarrest.sock";
// SetUp creates the table from this text, so it must have every column that the insert writes.
constexpr const char* kSchema =
    "CREATE TABLE squid_admin_mysql (ID INTEGER PRIMARY KEY AUTOINCREMENT, zDate TEXT,"
    " content TEXT, subject TEXT, function TEXT, filename TEXT, line INTEGER,"
    " severity INTEGER, removeafter TEXT)";

// A moment of 2024-03-10 (UTC, the zone the fixture sets) at hh:mm.
std::chrono::system_clock::time_point At(int hour, int minute) {
  // The constant is midnight, so At(10, 0) is 1710028800 + 36000 = 1710064800, the zDate that the
  // row test expects.
  return std::chrono::system_clock::time_point(std::chrono::seconds(1710028800)) +
         std::chrono::hours(hour) + std::chrono::minutes(minute);
}

// Rows() fills this by position, so the text members must stay ahead of the two integers and in
// this order. The severity default of -1 is none of the real severities, because 0 already means
// failure.
struct StoredRow {
  std::string zDate, content, subject, function, filename, removeafter;
  std::int64_t line = 0, severity = -1;
};

// Each test gets its own root, table and server. rest_ is declared after root_, so it is also
// destroyed first, while the directory with its socket still exists.
class NotifsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied before setenv runs, since that call may invalidate the pointer getenv
    // returned. had_tz_ keeps an unset TZ apart from an empty one, so that TearDown can restore
    // either.
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) old_tz_ = tz;
    had_tz_ = tz != nullptr;
    ::setenv("TZ", "UTC", 1);
    // SQLite creates a missing database file but not its directory, so this must come before the
    // first Exec. The socket directory likewise has to exist before the server binds.
    fs::create_directories(root_("/home/zelmar/SQLITE"));
    fs::create_directories(root_("/usr/share/zelmar-core/bin/run"));
    fs::create_directories(root_("/proc"));
    Exec(kSchema);
    // Ten minutes is past the three-minute boot rule and 10:00 lies inside the default production
    // hours, so by default a failure is stored as a failure. Tests change only the condition they
    // are about.
    SetUptime("600.25 1200.00\n");  // 10 minutes after boot
    for (const char* key : kKeys) sockets::SET_INFO_STR(key, "");
    futils::SetNowForTest(At(10, 0));
    rest_ = Server::Unix(root_(kRestSocket), [](const SeenRequest&) { return Reply{}; });
  }
  void TearDown() override {
    rest_.reset();
    for (const char* key : kKeys) sockets::SET_INFO_STR(key, "");
    futils::ResetNowForTest();
    SetUptimeFileForTest("");
    if (had_tz_) {
      ::setenv("TZ", old_tz_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }

  // Writes the file and then points the uptime reader at it; the text follows the layout of
  // /proc/uptime, where the first number is the seconds since boot.
  void SetUptime(const std::string& text) {
    testsupport::WriteFile(root_("/proc/uptime"), text);
    SetUptimeFileForTest(root_("/proc/uptime"));
  }

  // A failed ASSERT returns from this helper only, so the calling test carries on after the
  // failure is recorded.
  void Exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(root_(std::string(kDatabasePath)).c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
  }

  // Reads through a connection of its own, so it sees only what the code under test has committed.
  // ORDER BY ID gives insertion order, which lets tests take rows.back() as the newest row.
  std::vector<StoredRow> Rows() {
    std::vector<StoredRow> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open(root_(std::string(kDatabasePath)).c_str(), &db) != SQLITE_OK) return rows;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT zDate,content,subject,function,filename,line,severity,removeafter"
                       " FROM squid_admin_mysql ORDER BY ID",
                       -1, &st, nullptr);
    // A NULL column comes back as an empty string, so these tests cannot tell the two apart.
    auto text = [&](int c) {
      const auto* p = sqlite3_column_text(st, c);
      return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
    };
    // st stays null when the statement cannot be prepared, for instance after the table was
    // dropped; the loop is then skipped and finalizing null does nothing.
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
      // Column 7, removeafter, is read before columns 5 and 6 because StoredRow lists its strings
      // first.
      rows.push_back({text(0), text(1), text(2), text(3), text(4), text(7),
                      sqlite3_column_int64(st, 5), sqlite3_column_int64(st, 6)});
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
  }

  // Decoded queue files, by file name.
  std::map<std::string, futils::PhpValue::Map> QueueFiles() {
    // Besides decoding, this checks for every file that its name is the MD5 of its own bytes plus
    // ".log". A missing queue directory gives an empty map, the same as an empty directory.
    std::map<std::string, futils::PhpValue::Map> files;
    const std::string dir = root_(std::string(kQueueDir));
    if (!fs::is_directory(dir)) return files;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string text = testsupport::ReadFile(e.path());
      auto decoded = futils::Unserialize(text);
      EXPECT_TRUE(decoded) << text;
      EXPECT_EQ(e.path().filename().string(), Md5(text) + ".log");
      if (decoded) files[e.path().filename().string()] = *decoded;
    }
    return files;
  }

  // The marker separates a key that is absent or not a string from one holding an empty string,
  // which matters where a test expects an empty function name.
  static std::string Field(const futils::PhpValue::Map& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() || !it->second.AsString() ? "<missing>" : *it->second.AsString();
  }

  std::size_t Sends() const { return rest_->seen().size(); }

  // Settings outlive a single test, so these are blanked both before and after each one. A test
  // that writes another setting should add it here, or the value leaks into later tests.
  static constexpr const char* kKeys[] = {"HaClusterClient", "HaClusterClientInterface",
                                          "ProductionTimeStart", "ProductionTimeEnd",
                                          "ZelmarNotifsMaxTime"};
  testsupport::TempRoot root_;
  std::unique_ptr<Server> rest_;
  std::string old_tz_;
  bool had_tz_ = false;
};

// The cases share one table and one server, so row and request counts grow from case to case and
// their order matters. Uptime counts in whole minutes: "179.9" is 2 and still falls under the boot
// rule, while "600" is 10 and does not. Outside production time only failures are downgraded;
// right after boot a warning becomes information too.
TEST_F(NotifsTest, StoredSeverityFollowsBootTimeAndProductionHours) {
  struct Case {
    const char* name;
    const char* uptime;  // nullptr: unreadable
    int hour;
    const char* start;
    const char* end;
    int asked;
    int stored;
    bool sends;
  };
  const Case cases[] = {
      {"FailureTwoMinutesAfterBoot", "150.00 10.0", 10, "", "", 0, 2, false},
      {"UnreadableUptimeCountsAsBoot", nullptr, 10, "", "", 0, 2, false},
      {"FailureAtNightIsInformation", "600 1", 23, "", "", 0, 2, false},
      {"FailureInProductionTime", "600 1", 10, "", "", 0, 0, true},
      {"FailureAtExactStart", "600 1", 6, "", "", 0, 0, true},
      {"InvertedWindowHasNoProductionTime", "600 1", 23, "22:00", "06:00", 0, 2, false},
      {"InvertedWindowEarlyMorning", "600 1", 3, "22:00", "06:00", 0, 2, false},
      {"WarningAtNightStaysWarning", "600 1", 23, "", "", 1, 1, true},
      {"WarningRightAfterBoot", "179.9 1", 10, "", "", 1, 2, false},
      {"InformationSendsNothing", "600 1", 10, "", "", 2, 2, false},
  };
  std::size_t sends = 0;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.uptime) {
      SetUptime(c.uptime);
    } else {
      // With no file to read, the minutes since boot count as 0, which is below the three-minute
      // limit.
      SetUptimeFileForTest(root_("/proc/missing"));
    }
    sockets::SET_INFO_STR("ProductionTimeStart", c.start);
    sockets::SET_INFO_STR("ProductionTimeEnd", c.end);
    futils::SetNowForTest(At(c.hour, 0));
    EXPECT_TRUE(SquidAdminMysql(c.asked, c.name, "text", "caller", 7));
    const auto rows = Rows();
    // Exactly one more row per call; a mismatch stops the test, since rows.back() would then
    // belong to another case.
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(++n));
    EXPECT_EQ(rows.back().subject, std::string("Zelmar Reverse-Proxy: ") + c.name);
    EXPECT_EQ(rows.back().severity, c.stored);
    if (c.sends) ++sends;
    // The count is compared as soon as the call returns, so the request must have reached the
    // server by then. It depends on the stored severity: a failure turned into information sends
    // nothing.
    ASSERT_EQ(Sends(), sends);
  }
  for (const auto& seen : rest_->seen()) {
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/system/notifications/send");
  }
}

TEST_F(NotifsTest, RowCarriesFooterAndRemovalDate) {
  // 93780 seconds are 86400 + 2 * 3600 + 3 * 60, and 93780 / 60 gives the 1563 minutes in the
  // footer.
  SetUptime("93780.50 1.00\n");  // 1 day, 2 hours, 3 minutes
  ASSERT_TRUE(SquidAdminMysql(kInformation, "nginx reload failed", "line one\nline two",
                              "nginxctl::Reload", 42));
  // The first row was stored with this setting empty and gets the default of 7 days, 10 March to
  // 17 March. The second gets 2 days and ends on 12 March.
  sockets::SET_INFO_STR("ZelmarNotifsMaxTime", "2");
  ASSERT_TRUE(SquidAdminMysql(kInformation, "second", "c", "f", 1));

  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  const StoredRow& r = rows[0];
  EXPECT_EQ(r.zDate, "1710064800");
  EXPECT_EQ(r.subject, "Zelmar Reverse-Proxy: nginx reload failed");
  EXPECT_EQ(r.function, "nginxctl::Reload");
  EXPECT_EQ(r.filename, "nginxctl::Reload");
  EXPECT_EQ(r.line, 42);
  EXPECT_EQ(r.removeafter, "2024-03-17 10:00:00");
  EXPECT_EQ(rows[1].removeafter, "2024-03-12 10:00:00");

  // Load, memory, kernel and interfaces differ between hosts, so only the fixed text around them
  // is compared. Host name and CPU count come from the same helpers at run time.
  const std::string head =
      "line one\nline two\n-------------------------------------\nfunction: nginxctl::Reload\n"
      "Server Load: ";
  ASSERT_EQ(r.content.substr(0, head.size()), head) << r.content;
  const std::string mid = fmt::format(
      " (5min)\nUptime: 1 days, 2 hours, 3 minutes since (1563 minutes)\nTime: 2024-03-10 "
      "10:00:00\nServer: {}\nHardware: {} CPU(s) ",
      futils::CurrentHostname(), UsableCpus());
  EXPECT_NE(r.content.find(mid), std::string::npos) << r.content;
  EXPECT_NE(r.content.find("MB of memory\nKernel: "), std::string::npos);
  EXPECT_NE(r.content.find("\nInterfaces: "), std::string::npos);
  // The footer must not end in a line break.
  EXPECT_NE(r.content.back(), '\n');
}

// The name found for the caller has to reach three places: the function column, the filename
// column and the footer inside the content.
TEST_F(NotifsTest, EmptyFunctionNamesTheCaller) {
  ASSERT_TRUE(notifs_callers::RaiseUnnamed("who"));
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].function, "notifs_callers::RaiseUnnamed");
  EXPECT_EQ(rows[0].filename, "notifs_callers::RaiseUnnamed");
  EXPECT_NE(rows[0].content.find("\nfunction: notifs_callers::RaiseUnnamed\n"), std::string::npos);
}

// The database still opens here and only the insert fails, so the queued text already has the
// footer and the resolved caller name.
TEST_F(NotifsTest, FailedInsertLeavesQueueFileWithFooter) {
  Exec("DROP TABLE squid_admin_mysql");
  fs::create_directories(root_(std::string(kQueueDir)));
  ::umask(0);
  // With the umask at 0, the 0644 checked below must come from the code itself; under 022 a file
  // created as 0666 would pass as well. The mask is set again before any ASSERT can leave the
  // test.
  const bool stored = notifs_callers::RaiseUnnamed("queued");
  ::umask(022);
  EXPECT_FALSE(stored);
  EXPECT_EQ(Sends(), 0u);
  const auto files = QueueFiles();
  ASSERT_EQ(files.size(), 1u);
  const auto& [name, m] = *files.begin();
  EXPECT_EQ(m.size(), 9u);
  EXPECT_EQ(Field(m, "subject"), "Zelmar Reverse-Proxy: queued");
  EXPECT_EQ(Field(m, "function"), "notifs_callers::RaiseUnnamed");
  EXPECT_EQ(Field(m, "severity"), "1");
  EXPECT_EQ(Field(m, "line"), "3");
  // The queue file's "file" entry is this fixed word, unlike the filename column of a row, which
  // repeats the function name.
  EXPECT_EQ(Field(m, "file"), "zelmarrest");
  EXPECT_EQ(Field(m, "pid"), "0");
  EXPECT_EQ(Field(m, "TASKID"), "0");
  EXPECT_EQ(Field(m, "zdate"), "2024-03-10 10:00:00");
  EXPECT_TRUE(Field(m, "text").starts_with(
      "body\n-------------------------------------\nfunction: notifs_callers::RaiseUnnamed\n"));
  struct stat st {};
  ASSERT_EQ(::stat((root_(std::string(kQueueDir)) + "/" + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// The queue directory is a precondition and is not created on demand: the notification is dropped,
// false is returned, and not even the parent directory appears.
TEST_F(NotifsTest, FailedInsertWithoutQueueDirWritesNothing) {
  Exec("DROP TABLE squid_admin_mysql");
  EXPECT_FALSE(SquidAdminMysql(kFailure, "lost", "c", "f", 1));
  EXPECT_FALSE(fs::exists(root_("/var/log/zelmar-core")));
  EXPECT_EQ(Sends(), 0u);
}

TEST_F(NotifsTest, UnopenableDatabaseQueuesContentWithoutFooter) {
  // Without its parent directory the database cannot be opened at all. On this path the arguments
  // are queued as given: no footer, and the empty function name stays empty, although the subject
  // still gets its prefix.
  fs::remove_all(root_("/home/zelmar/SQLITE"));
  fs::create_directories(root_(std::string(kQueueDir)));
  EXPECT_FALSE(SquidAdminMysql(kWarning, "no db", "raw content", "", 9));
  const auto files = QueueFiles();
  ASSERT_EQ(files.size(), 1u);
  const auto& m = files.begin()->second;
  EXPECT_EQ(Field(m, "text"), "raw content");
  EXPECT_EQ(Field(m, "function"), "");
  EXPECT_EQ(Field(m, "subject"), "Zelmar Reverse-Proxy: no db");
  EXPECT_EQ(Field(m, "severity"), "1");
}

TEST_F(NotifsTest, QueueFileTextIsTheSerializedMap) {
  fs::create_directories(root_(std::string(kQueueDir)));
  ASSERT_TRUE(squidAdminMysqlQueue(0, "s", "t", "fn", 12));
  const std::string want =
      "a:9:{s:6:\"TASKID\";s:1:\"0\";s:4:\"file\";s:10:\"zelmarrest\";s:8:\"function\";s:2:\"fn\";"
      "s:4:\"line\";s:2:\"12\";s:3:\"pid\";s:1:\"0\";s:8:\"severity\";s:1:\"0\";s:7:\"subject\";"
      "s:1:\"s\";s:4:\"text\";s:1:\"t\";s:5:\"zdate\";s:19:\"2024-03-10 10:00:00\";}";
  EXPECT_EQ(testsupport::ReadFile(root_(std::string(kQueueDir)) + "/" + Md5(want) + ".log"), want);
  // The same notification again rewrites the same file.
  ASSERT_TRUE(squidAdminMysqlQueue(0, "s", "t", "fn", 12));
  // The clock is frozen, so zdate and with it the whole text and its MD5 are the same both times.
  // A later time would give a second file.
  EXPECT_EQ(QueueFiles().size(), 1u);
}

// A failure at 23:30 is stored as information yet still logged as an error, so the cluster line
// ignores production time. The boot rule does suppress it, and a warning gives no line.
TEST_F(NotifsTest, ClusterClientLogsFailuresWhateverTheHour) {
  // Settings are written after the clock moved, so that every read comes
  // from the temp cache and no key/value client line floods the catcher.
  futils::SetNowForTest(At(23, 30));
  for (const char* key : kKeys) sockets::SET_INFO_STR(key, "");
  sockets::SET_INFO_STR("HaClusterClient", "1");
  sockets::SET_INFO_STR("HaClusterClientInterface", "x");  // no usable address
  testsupport::SyslogCatcher syslog(root_.path());
  ASSERT_TRUE(SquidAdminMysql(kFailure, "down", "c", "f", 1));
  ASSERT_TRUE(SquidAdminMysql(kWarning, "warn", "c", "f", 1));
  SetUptime("60 1");  // right after boot: no line either
  ASSERT_TRUE(SquidAdminMysql(kFailure, "boot", "c", "f", 1));
  std::vector<std::string> lines;  // the key/value client writes its own lines
  // Other lines can arrive in the catcher too, so only those with the cluster tag are counted.
  for (const auto& l : syslog.Lines()) {
    if (l.find(" hacluster-client[") != std::string::npos) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 1u);
  // The priority is facility * 8 + severity: kern is 0 and notice is 5, giving 5.
  EXPECT_TRUE(lines[0].starts_with("<5>")) << lines[0];
  EXPECT_NE(lines[0].find(" hacluster-client["), std::string::npos) << lines[0];
  // As the interface has no usable address, no "(address) " prefix stands between the tag and the
  // text.
  EXPECT_TRUE(lines[0].ends_with("]: [ERROR]: Zelmar Reverse-Proxy: down\n")) << lines[0];
  EXPECT_EQ(Rows().at(0).severity, 2);
}

TEST_F(NotifsTest, ProductionTimeWindow) {
  struct Case {
    const char* name;
    const char* start;
    const char* end;
    int hour, minute;
    bool want;
  };
  // The window includes its start and excludes its end: with the defaults 21:59 is inside and
  // 22:00 is not. "7" and "23" give way to the defaults, while "6:5" counts as unreadable and
  // opens the window all day. Equal times give an empty window, except "00:00" twice, which means
  // always.
  const Case cases[] = {
      {"DefaultStartIncluded", "", "", 6, 0, true},
      {"DefaultBeforeStart", "", "", 5, 59, false},
      {"DefaultLastMinute", "", "", 21, 59, true},
      {"DefaultEndExcluded", "", "", 22, 0, false},
      {"ShortValuesMeanDefaults", "7", "23", 23, 0, false},
      {"MidnightBothIsAlways", "00:00", "00:00", 3, 0, true},
      {"OneDigitHour", "7:30", "08:00", 7, 45, true},
      {"OneDigitHourBefore", "7:30", "08:00", 7, 15, false},
      {"UnreadableHourIsAlways", "25:00", "08:00", 23, 0, true},
      {"TrailingTextIsAlways", "06:00x", "08:00", 23, 0, true},
      {"OneDigitMinutesIsAlways", "6:5", "08:00", 23, 0, true},
      {"EndBeforeStartIsNever", "22:00", "06:00", 23, 0, false},
      {"EqualStartEndIsNever", "10:00", "10:00", 10, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sockets::SET_INFO_STR("ProductionTimeStart", c.start);
    sockets::SET_INFO_STR("ProductionTimeEnd", c.end);
    futils::SetNowForTest(At(c.hour, c.minute));
    EXPECT_EQ(IsProductionTime(), c.want);
  }
}

TEST(UptimeTextTest, DaysHoursMinutes) {
  testsupport::TempRoot root;
  struct Case {
    const char* uptime;
    std::string readable;
    std::int64_t minutes;
  };
  // Units are cut, not rounded: 200000 seconds are 2 days (172800), 7 hours (25200) and 33 minutes
  // with 20 seconds dropped. Once a larger unit appears the smaller ones stay, even at 0, as 86400
  // shows.
  const Case cases[] = {
      {"59.99 1", "0 minutes", 0},
      {"3660 1", "1 hours, 1 minutes", 61},
      {"86400 1", "1 days, 0 hours, 0 minutes", 1440},
      {"200000.7 1", "2 days, 7 hours, 33 minutes", 3333},
      {"garbage", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uptime);
    testsupport::WriteFile(root("/uptime"), c.uptime);
    SetUptimeFileForTest(root("/uptime"));
    EXPECT_EQ(UptimeReadable(), c.readable);
    EXPECT_EQ(MinutesSinceBoot(), c.minutes);
  }
  // The override is process-wide, so it is cleared before this test's temporary root goes away.
  SetUptimeFileForTest("");
  EXPECT_TRUE(UptimeSeconds().has_value());  // the host's own
}

TEST(DateTextTest, AddsCalendarDays) {
  // 2024 is a leap year: three days from 27 February pass the 28th and 29th and reach 1 March. The
  // time of day is carried over, and a negative count goes back.
  EXPECT_EQ(AddDaysToDateTime("2024-02-27 10:05:09", 3), "2024-03-01 10:05:09");
  EXPECT_EQ(AddDaysToDateTime("2023-12-31 23:59:59", 1), "2024-01-01 23:59:59");
  EXPECT_EQ(AddDaysToDateTime("2024-03-10 00:00:00", -10), "2024-02-29 00:00:00");
  EXPECT_EQ(AddDaysToDateTime("not a date", 3), "not a date");
}

// Names as the callers see them.
struct Widget {
  std::string Member() const { return GetFunctionName(); }
  // Template arguments must not show up in the name, so the instantiation for int is still plain
  // "Tmpl".
  template <typename T>
  static std::string Tmpl(T) {
    return GetFunctionName();
  }
};
// The return type has angle brackets, a comma and a space of its own, all of which must be
// stripped to leave just the name.
std::map<int, std::string> FreeFunction(int) { return {{0, GetFunctionName()}}; }

// "{anonymous}" is how GCC spells an unnamed namespace in function signatures.
TEST(GetFunctionNameTest, QualifiedNameWithoutTypes) {
  EXPECT_EQ(Widget().Member(), "notifs::{anonymous}::Widget::Member");
  EXPECT_EQ(Widget::Tmpl(1), "notifs::{anonymous}::Widget::Tmpl");
  EXPECT_EQ(FreeFunction(0)[0], "notifs::{anonymous}::FreeFunction");
}

}  // namespace
}  // namespace notifs
