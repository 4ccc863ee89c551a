/*
 * Checks the three dictionaries against a real PostgreSQL database, and the id cache and message
 * cutting on their own. The database tests share one fixture that prepares the schema and opens a
 * handle; they use texts made unique per call, because rows and cached ids outlive a single test.
 * Rows are often read or deleted behind the dictionary's back to prove whether an answer came from
 * the cache or the table. The tests on report files work below a temporary root, with files placed
 * outside the copy directory to show that they are left alone.
 */
#include "waf/modsecurity/modsecurity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/futils/timeutil.h"
#include "core/sockets/tempcache.h"
#include "storage/PrepareDatabase/PrepareDatabase.h"
#include "support/support.h"

namespace modsecurity {
namespace {

namespace fs = std::filesystem;

// Texts unique to this process: other tests share the database.
std::string Unique(const std::string& what) {
  // The process id separates parallel test processes, the counter separates calls within one
  // process, and the clock separates runs that reuse a process id.
  static std::atomic<int> n{0};
  return what + " " + std::to_string(::getpid()) + "-" + std::to_string(n++) + "-" +
         std::to_string(futils::Now().time_since_epoch().count());
}

// Serial: the schema tests drop these tables of the suite's one proxydb.
class DictionarySerial : public ::testing::Test {
 protected:
  // A failed assertion here ends the set-up, and GoogleTest then skips the test body, so the tests
  // can use `db_` without checking it.
  void SetUp() override {
    ASSERT_TRUE(testsupport::RequirePostgres());
    sockets::SetTemp("SET:PgBouncerEnabled", std::string("!nil"));
    sockets::SetTemp("SET:DisablePostGres", std::string("!nil"));
    sockets::SetTemp("SET:EnableNginx", std::string("1"));
    PrepareDatabase::Run();
    auto db = apostgres::SQLConnect();
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
  }
  // Answers -1 when the query fails, which no expected count can match.
  std::int64_t Count(const std::string& table, const std::string& key) {
    auto rows = db_->Query("SELECT count(*) FROM " + table + " WHERE zmd5=$1", key);
    EXPECT_TRUE(rows) << rows.error().text();
    return rows ? rows->Int64(0, 0) : -1;
  }
  HandlePtr db_;
};

TEST_F(DictionarySerial, MessageIsStoredOnceAndThenAnsweredFromTheCache) {
  const std::string text = Unique("SQL Injection Attack Detected");
  auto first = MessageToMessageID(db_, text);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_GT(*first, 0);
  const std::string key = futils::Md5String(text);
  EXPECT_EQ(Count("modsecurity_messages", key), 1);
  // With the row gone only the cache can still know the id.
  ASSERT_TRUE(db_->Exec("DELETE FROM modsecurity_messages WHERE zmd5=$1", key));
  // Expects the old id although the row is gone, and the count of 0 afterwards shows that the call
  // did not insert the text again.
  auto second = MessageToMessageID(db_, text);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(Count("modsecurity_messages", key), 0);
}

// The text must be new: a cached one would be answered without reaching the dropped table. The
// first call fails on the missing table and runs the schema setup, which lets the second one
// insert.
TEST_F(DictionarySerial, MissingMessageTableIsRecreatedAfterOneFailure) {
  ASSERT_TRUE(db_->Exec("DROP TABLE modsecurity_messages"));
  const std::string text = Unique("before the schema");
  EXPECT_FALSE(MessageToMessageID(db_, text));
  auto id = MessageToMessageID(db_, text);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_GT(*id, 0);
}

// Both dictionaries use the same MD5 for this text. Without separate cache prefixes the
// explanation would be answered with the message's id.
TEST_F(DictionarySerial, MessageAndExplanationWithOneTextKeepTheirOwnIds) {
  const std::string text = Unique("same text");
  const std::string key = futils::Md5String(text);
  auto msg = MessageToMessageID(db_, text);
  ASSERT_TRUE(msg);
  const std::int64_t exp = ExplainToExplainID(db_, text);
  ASSERT_GT(exp, 0);
  auto m = db_->Query("SELECT id FROM modsecurity_messages WHERE zmd5=$1", key);
  auto e = db_->Query("SELECT id FROM modsecurity_explains WHERE zmd5=$1", key);
  ASSERT_TRUE(m && e);
  EXPECT_EQ(m->Int64(0, 0), *msg);
  EXPECT_EQ(e->Int64(0, 0), exp);
}

TEST_F(DictionarySerial, LongMessageIsStoredCutAtACharacterKeyedByTheWholeText) {
  // Each `é` takes 2 bytes, so a text of 1500 bytes has at least 750 characters, well above the
  // 512 kept. The lookup by the MD5 of the full text shows that the cut does not affect the key.
  std::string text = Unique("x");
  while (text.size() < 1500) text += "é";
  auto id = MessageToMessageID(db_, text);
  ASSERT_TRUE(id) << id.error().text();
  auto rows =
      db_->Query("SELECT char_length(explain), explain FROM modsecurity_messages WHERE zmd5=$1",
                 futils::Md5String(text));
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ(rows->Int64(0, 0), 512);
  EXPECT_TRUE(text.starts_with(rows->Text(0, 1)));
}

// Whoever loses the race must get the winner's id through the conflict path or the cache, so all 8
// results have to be equal.
TEST_F(DictionarySerial, WorkersMeetingOneNewTextAllGetItsId) {
  const std::string text = Unique("concurrent");
  std::vector<std::int64_t> msg(8), exp(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Each thread writes only its own slot of the vectors, and they are read after the joins, so
      // no lock is needed.
      auto r = MessageToMessageID(db_, text);
      msg[i] = r ? *r : -1;
      exp[i] = ExplainToExplainID(db_, text + " explain");
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_GT(msg[i], 0);
    EXPECT_EQ(msg[i], msg[0]);
    EXPECT_GT(exp[i], 0);
    EXPECT_EQ(exp[i], exp[0]);
  }
}

TEST_F(DictionarySerial, LostConnectionIsReplacedAndUnreachableServerGivesNoExplanation) {
  // A handle of its own is closed here, so that the fixture's `db_` stays usable.
  auto own = pgpool::Handle::Open("closed", db_->conninfo());
  ASSERT_TRUE(own);
  ASSERT_TRUE((*own)->Close());
  auto id = MessageToMessageID(*own, Unique("after reconnect"));
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_GT(*id, 0);

  // Opening succeeds and the failure shows only on use. The ping error must be returned as it is:
  // a reconnect through SQLConnect would reach the suite's database and yield an id.
  auto nowhere = pgpool::Handle::Open("nowhere", "host=127.0.0.1 port=1 connect_timeout=5");
  ASSERT_TRUE(nowhere);
  EXPECT_EQ(ExplainToExplainID(*nowhere, Unique("unreachable")), 0);
  EXPECT_FALSE(MessageToMessageID(*nowhere, Unique("unreachable")));
}

TEST_F(DictionarySerial, ReportTextIsKeyedByItsMd5AndEmptyTimeIsNow) {
  const std::string text = Unique("---A--- report");
  // The stored time must lie between two readings taken around the call. Comparing them as strings
  // works because the format runs from year down to second.
  const std::string before = futils::CurrentTimeStr();
  auto id = ReportToID(db_, text, "");
  const std::string after = futils::CurrentTimeStr();
  ASSERT_TRUE(id) << id.error().text();
  auto rows = db_->Query(
      "SELECT id, report, to_char(created, 'YYYY-MM-DD HH24:MI:SS') FROM modsecurity_reports "
      "WHERE zmd5=$1",
      futils::Md5String(text));
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ(rows->Int64(0, 0), *id);
  EXPECT_EQ(rows->Text(0, 1), text);
  EXPECT_GE(rows->Text(0, 2), before);
  EXPECT_LE(rows->Text(0, 2), after);
  // An empty text matches no path prefix and no stored row, so it gets as far as the check for an
  // empty report.
  EXPECT_EQ(ReportToID(db_, "", "2026-01-01 00:00:00").error().text(), "O bytes len");
}

// Follows a copy through storing, repeated use and refusal, checking after each step whether the
// file is still there.
TEST_F(DictionarySerial, ReportCopyIsDeletedOnlyOnceItsRowExists) {
  testsupport::TempRoot root(testsupport::Network::kSuite);
  const std::string dir = root("/home/zelmar/modsecurity-ReportsBase64");
  fs::create_directories(dir);
  const std::string name = futils::Md5String(Unique("copy"));
  const std::string copy = dir + "/" + name;
  // The blanks and the line break must be trimmed away before storing, as the row's text below
  // shows.
  std::ofstream(copy) << "  QUJD\n";

  // Two events of one report carry the same copy.
  auto first = ReportToID(db_, copy, "2026-12-14 21:06:56");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(fs::exists(copy));
  auto rows = db_->Query("SELECT report FROM modsecurity_reports WHERE zmd5=$1", name);
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ(rows->Text(0, 0), "QUJD");
  // The file no longer exists, so this succeeds only because the name is looked up before the file
  // is read.
  auto second = ReportToID(db_, copy, "2026-12-14 21:06:56");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);

  // Not stored and nothing to store: the empty copy stays for the clean-up.
  const std::string empty = dir + "/" + futils::Md5String(Unique("empty"));
  std::ofstream(empty).flush();
  EXPECT_EQ(ReportToID(db_, empty, "").error().text(), "O bytes len");
  // A missing copy answers exactly like an empty one.
  EXPECT_EQ(ReportToID(db_, dir + "/" + futils::Md5String(Unique("missing")), "").error().text(),
            "O bytes len");

  // Anything but a plain name of the copy directory is neither read nor deleted.
  fs::create_directories(dir + "/sub");
  fs::create_directories(root("/etc"));
  std::ofstream(root("/etc/victim")) << "secret";
  // Carries the name of a report that is already stored. If only the last path component were used
  // as the key, the lookup would succeed and this file would be deleted.
  std::ofstream(dir + "/sub/" + name) << "QUJD";
  // One path in a subdirectory, one climbing out with "..", and one that shares only the wider
  // audit prefix. All three begin like a path, so none may be stored as report text either.
  for (const std::string& path :
       {dir + "/sub/" + name, dir + "/../../../etc/victim", root("/home/zelmar/modsecurity/x")}) {
    SCOPED_TRACE(path);
    auto refused = ReportToID(db_, path, "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "O bytes len");
  }
  EXPECT_TRUE(fs::exists(dir + "/sub/" + name));
  EXPECT_TRUE(fs::exists(root("/etc/victim")));
}

TEST(DictionaryCache, ClearsOnlyAtItsLimitAndNeverReplacesAnEntry) {
  // A limit of 0 always clears. The cache belongs to the whole process, so entries of earlier
  // tests would otherwise spoil the counts.
  internal::cleanupCacheIfNeeded(0);
  internal::storeInCache("msg:a", 5);
  // The second store is ignored: the id stays 5 and the counter does not move, which is why 2
  // entries are counted after "msg:b".
  internal::storeInCache("msg:a", 9);
  EXPECT_EQ(internal::GetModSecurityReportMemMessageMap("msg:a"), 5);
  EXPECT_EQ(internal::GetModSecurityReportMemMessageMap("exp:a"), 0);
  internal::storeInCache("msg:b", 6);
  EXPECT_EQ(internal::CacheAdded(), 2u);
  // 2 entries are below the limit of 3, so nothing happens; the third entry reaches the limit and
  // the same call empties the cache.
  internal::cleanupCacheIfNeeded(3);
  EXPECT_EQ(internal::GetModSecurityReportMemMessageMap("msg:b"), 6);
  internal::storeInCache("msg:c", 7);
  internal::cleanupCacheIfNeeded(3);
  EXPECT_EQ(internal::CacheAdded(), 0u);
  EXPECT_EQ(internal::GetModSecurityReportMemMessageMap("msg:a"), 0);
}

// Covers a text shorter than the limit, a plain cut, characters of 2 and 3 bytes, and an empty
// text. One `€` has to come back as all of its 3 bytes.
TEST(DictionaryCache, CutMessageNeverSplitsACharacter) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 5, "abc"}, {"abcdef", 3, "abc"}, {"aéb", 2, "aé"}, {"€€€", 1, "€"}, {"", 3, ""}};
  for (const Case& c : cases) EXPECT_EQ(internal::CutMessage(c.text, c.limit), c.want) << c.text;
}

// Places rows one day on either side of the expected cutoff. With 30 days, 29 stays and 31 goes;
// "!nil", -3 and 0 all have to end up at 7 days, so 6 stays and 8 goes.
TEST_F(DictionarySerial, CleanDatabaseKeepsTheRetentionDays) {
  struct Case {
    std::string setting;
    int kept_days;
    int deleted_days;
  };
  const Case cases[] = {{"!nil", 6, 8}, {"30", 29, 31}, {"-3", 6, 8}, {"0", 6, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    sockets::SetTemp("SET:ModSecurityRetentionDays", std::string(c.setting));
    const std::string url = Unique("http://retention/");
    const std::string kept = futils::Md5String(url + "kept");
    const std::string gone = futils::Md5String(url + "gone");
    // The same key marks a row in both tables, as `mainurl` in one and `zmd5` in the other, so one
    // loop can check both deletions.
    for (auto [key, days] : {std::pair{kept, c.kept_days}, std::pair{gone, c.deleted_days}}) {
      const std::string interval = std::to_string(days) + " days";
      ASSERT_TRUE(db_->Exec(
          "INSERT INTO modsecurity_audit (mainurl, created) VALUES ($1, NOW() - $2::interval)", key,
          interval));
      ASSERT_TRUE(
          db_->Exec("INSERT INTO modsecurity_reports (zmd5, created, report) VALUES "
                    "($1, NOW() - $2::interval, 'r')",
                    key, interval));
    }
    ASSERT_TRUE(CleanDatabase());
    for (auto [key, want] : {std::pair{kept, 1}, std::pair{gone, 0}}) {
      auto a = db_->Query("SELECT count(*) FROM modsecurity_audit WHERE mainurl=$1", key);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->Int64(0, 0), want);
      EXPECT_EQ(Count("modsecurity_reports", key), want);
    }
  }
}

// The retention works out at 7 days here, so of the regular files the one aged 8 days goes and the
// one aged 6 days stays.
TEST_F(DictionarySerial, CleanDatabasePrunesOnlyOldCopiesAndNeverALink) {
  testsupport::TempRoot root(testsupport::Network::kSuite);
  sockets::SetTemp("SET:ModSecurityRetentionDays", std::string("!nil"));
  const std::string dir = root("/home/zelmar/modsecurity-ReportsBase64");
  fs::create_directories(dir + "/old-dir");
  fs::create_directories(root("/etc"));
  const auto aged = [](const std::string& path, int days) {
    const auto when =
        std::chrono::system_clock::to_time_t(futils::Now() - std::chrono::hours(24 * days));
    // Access and modification time are both set. AT_SYMLINK_NOFOLLOW dates the link itself;
    // without it the call would change the target and leave the link looking new.
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  std::ofstream(dir + "/old") << "QUJD";
  std::ofstream(dir + "/fresh") << "QUJD";
  std::ofstream(root("/etc/victim")) << "secret";
  fs::create_symlink(root("/etc/victim"), dir + "/link");
  aged(dir + "/old", 8);
  aged(dir + "/fresh", 6);
  // The target is old enough to be pruned as well, so it would not survive by its age if the link
  // were followed.
  aged(root("/etc/victim"), 8);
  aged(dir + "/link", 8);
  aged(dir + "/old-dir", 8);

  ASSERT_TRUE(CleanDatabase());
  EXPECT_FALSE(fs::exists(dir + "/old"));
  for (const char* kept : {"/fresh", "/link", "/old-dir"}) {
    // symlink_status() looks at the entry itself, so the link is checked and not the file it
    // points to.
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir + kept))) << kept;
  }
  EXPECT_TRUE(fs::exists(root("/etc/victim")));
}

}  // namespace
}  // namespace modsecurity
