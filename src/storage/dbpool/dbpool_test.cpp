/*
 * Runs the process-wide pool against real SQLite files in a temporary root, from first request
 * through sharing, removal, delayed closing and use by many threads, and then checks how owner and
 * mode are set. The pool is one static object that outlives each test, so the fixture empties it
 * in TearDown and puts the clock back. Tests that depend on the closing grace move a test clock
 * instead of waiting 30 seconds. The order in the file matters in a single process: the case that
 * waits for a delayed close comes before the one that stops the closer thread for good.
 */
#include "storage/dbpool/dbpool.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/futils/root.h"
#include "support/support.h"

namespace dbpool {
namespace {

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SQLite creates a missing database file but not its directory.
    std::filesystem::create_directories(root_("/home/zelmar/SQLITE"));
    path_ = futils::Root("/home/zelmar/SQLITE/nginx.db");
  }
  void TearDown() override {
    // Runs while root_ still exists, so handles are closed before the fixture's members are
    // destroyed.
    CloseAll();
    futils::ResetNowForTest();
  }

  // Waits (bounded) for the closer thread to act on a moved clock.
  static bool EventuallyClosed(const HandlePtr& h) {
    return testsupport::WaitUntil([&] { return h->closed(); });
  }

  testsupport::TempRoot root_;
  std::string path_;
};

TEST(ConnectionString, AddsWalAndTimeoutUnlessAJournalModeIsNamed) {
  struct Case {
    const char* name;
    const char* key;
    const char* want;
  };
  // Without a '?' the parameters start with one; a reader key already has it, so they are joined
  // with '&'. A key that names its own journal mode is returned unchanged, without the busy
  // timeout too.
  const Case cases[] = {
      {"writer", "/home/zelmar/SQLITE/nginx.db",
       "/home/zelmar/SQLITE/nginx.db?_journal_mode=WAL&_busy_timeout=5000"},
      {"reader", "/home/zelmar/SQLITE/nginx.db?mode=ro",
       "/home/zelmar/SQLITE/nginx.db?mode=ro&_journal_mode=WAL&_busy_timeout=5000"},
      {"own_mode", "/a.db?_journal_mode=DELETE", "/a.db?_journal_mode=DELETE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConnectionString(c.key), c.want);
  }
}

TEST_F(PoolTest, SameKeySameHandleAndReaderIsSeparateButWritable) {
  auto w1 = Get(path_);
  auto w2 = Get(path_);
  ASSERT_TRUE(w1 && w2) << w1.error().text();
  // Compares the pointers: both requests must share one handle, not two equal ones.
  EXPECT_EQ(*w1, *w2);
  const auto limits = (*w1)->limits();
  EXPECT_EQ(limits.max_open, 10);
  EXPECT_EQ(limits.max_idle, 5);
  EXPECT_EQ(limits.lifetime, std::chrono::seconds(300));
  EXPECT_EQ(limits.idle_time, std::chrono::seconds(120));

  auto r = GetReadOnly(path_);
  ASSERT_TRUE(r);
  EXPECT_NE(*r, *w1);
  // The reader opens the file read-write: the rescue copy relies on it.
  ASSERT_TRUE((*r)->Exec("CREATE TABLE made_by_reader (x)"));
  auto st = (*w1)->Prepare("SELECT count(*) FROM made_by_reader");
  ASSERT_TRUE(st) << st.error().text();
  // The statement in st still holds its connection, so this one runs on a second connection of the
  // same handle. Reading "wal" shows that the parameter in the connection string took effect
  // there.
  auto wal = (*w1)->Prepare("PRAGMA journal_mode");
  ASSERT_TRUE(wal && *wal->Step());
  EXPECT_EQ(wal->Text(0), "wal");
}

TEST_F(PoolTest, ReaderOfMissingFileCreatesIt) {
  const std::string missing = futils::Root("/home/zelmar/SQLITE/new.db");
  // Handle::Open ignores the "mode" parameter and connections are opened with the create flag, so
  // the reader key makes the file as the writer key would.
  ASSERT_TRUE(GetReadOnly(missing));
  EXPECT_TRUE(std::filesystem::exists(missing));
}

TEST_F(PoolTest, ConcurrentFirstRequestsMakeOneHandle) {
  std::vector<HandlePtr> got(8);
  std::vector<std::thread> threads;
  // Holds the threads back until all are started, so that their first requests overlap as much as
  // possible.
  std::atomic<bool> go{false};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      auto h = Get(path_);
      // Each thread writes only its own slot, so the vector needs no lock.
      if (h) got[i] = *h;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  for (const auto& h : got) {
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h, got[0]);
  }
}

TEST_F(PoolTest, UnopenablePathReportsPingErrorAndStoresNothing) {
  const std::string key = futils::Root("/home/zelmar/NODIR/x.db");
  auto h = Get(key);
  ASSERT_FALSE(h);
  // Handle::Open only parses the string; the missing directory shows when the ping opens the first
  // connection, hence "ping" and not "open" in the message.
  EXPECT_EQ(h.error().text(), "dbpool: failed to ping " + key + ": unable to open database file");
  std::filesystem::create_directories(root_("/home/zelmar/NODIR"));
  // The same key works once the directory is there, so the failed handle was not kept.
  EXPECT_TRUE(Get(key));
}

TEST_F(PoolTest, CloseKeepsHandleUsableForTheGraceThenCloses) {
  futils::SetNowForTest(std::chrono::system_clock::time_point(std::chrono::hours(500000)));
  auto old = Get(path_);
  ASSERT_TRUE(old);
  ASSERT_TRUE(Close(path_));
  // A key that was never pooled is no error.
  ASSERT_TRUE(Close("/not/pooled.db"));
  auto fresh = Get(path_);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *old);
  // Still inside the grace: the old handle answers.
  futils::AdvanceNowForTest(std::chrono::seconds(20));
  // Gives the closer thread real time in which it would wrongly close the handle, 20 of the 30
  // seconds into its grace.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE((*old)->Exec("CREATE TABLE IF NOT EXISTS t (x)"));
  // 20 + 11 = 31 seconds, just past kCloseDelay.
  futils::AdvanceNowForTest(std::chrono::seconds(11));
  ASSERT_TRUE(EventuallyClosed(*old));
  auto late = (*old)->Exec("SELECT 1");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), kClosedError);
  EXPECT_FALSE((*fresh)->closed());
}

// The orderly stop ends the thread that closes removed handles; none
// starts again afterwards.
TEST_F(PoolTest, StopCloserEndsItsThreadForGood) {
  ASSERT_TRUE(Get(path_));
  ASSERT_TRUE(Close(path_));  // the removed handle waits out its grace
  EXPECT_TRUE(testsupport::WaitUntil([] { return testsupport::ThreadsNamed("pool-closer") == 1; }));
  StopCloser();
  // Read without polling: the thread must be gone by the time StopCloser returns.
  EXPECT_EQ(testsupport::ThreadsNamed("pool-closer"), 0);
  ASSERT_TRUE(Get(path_));
  ASSERT_TRUE(Close(path_));
  EXPECT_EQ(testsupport::ThreadsNamed("pool-closer"), 0);
}

TEST_F(PoolTest, HandleFailingItsPingIsReplaced) {
  auto old = Get(path_);
  ASSERT_TRUE(old);
  (void)(*old)->Close();
  auto fresh = Get(path_);
  ASSERT_TRUE(fresh);
  // Holding the old pointer keeps its address from being reused, so different pointers do mean
  // different handles.
  EXPECT_NE(*fresh, *old);
  EXPECT_TRUE((*fresh)->Exec("SELECT 1"));
}

TEST_F(PoolTest, CloseAllReadOnlyDropsOnlyReaders) {
  EXPECT_EQ(CloseAllReadOnly(), 0);
  auto w = Get(path_);
  auto r1 = GetReadOnly(path_);
  auto r2 = GetReadOnly(futils::Root("/home/zelmar/SQLITE/other.db"));
  ASSERT_TRUE(w && r1 && r2);
  // The two readers of different files count; the writer stays pooled, as the next check shows.
  EXPECT_EQ(CloseAllReadOnly(), 2);
  EXPECT_EQ(*Get(path_), *w);
  EXPECT_NE(*GetReadOnly(path_), *r1);
}

TEST_F(PoolTest, CloseAllAndClosePathCloseAtOnce) {
  auto w = Get(path_);
  auto r = GetReadOnly(path_);
  auto other = Get(futils::Root("/home/zelmar/SQLITE/other.db"));
  ASSERT_TRUE(w && r && other);
  // Writer and reader of this one file; the handle of other.db is left alone.
  EXPECT_EQ(ClosePath(path_), 2);
  EXPECT_TRUE((*w)->closed());
  EXPECT_TRUE((*r)->closed());
  EXPECT_FALSE((*other)->closed());
  CloseAll();
  EXPECT_TRUE((*other)->closed());
  EXPECT_NE(*Get(futils::Root("/home/zelmar/SQLITE/other.db")), *other);
}

// Readers, writers and the pool's removals at the same time: the refcount
// keeps every statement's connection alive until it is done.
TEST_F(PoolTest, ConcurrentUseWhileHandlesAreDropped) {
  {
    auto w = Get(path_);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Exec("CREATE TABLE t (n INTEGER)"));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> inserted{0};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 100; ++k) {
        // Even threads insert through the writer, odd ones count through the reader.
        auto h = i % 2 == 0 ? Get(path_) : GetReadOnly(path_);
        if (!h) {
          ++unexpected;
          continue;
        }
        if (i % 2 == 0) {
          // The handle may be closed between Get and Exec, so kClosedError is an accepted outcome;
          // any other error counts as unexpected.
          auto r = (*h)->Exec("INSERT INTO t (n) VALUES (?)", k);
          if (r) {
            ++inserted;
          } else if (r.error().text() != kClosedError) {
            ++unexpected;
          }
        } else {
          auto st = (*h)->Prepare("SELECT count(*) FROM t");
          if (st) {
            (void)st->Step();
          } else if (st.error().text() != kClosedError) {
            ++unexpected;
          }
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      CloseAllReadOnly();
      ClosePath(path_);
      std::this_thread::yield();
    }
  });
  // Joins the six workers but not the last thread, which goes on dropping handles until stop is
  // set.
  for (std::size_t i = 0; i + 1 < threads.size(); ++i) threads[i].join();
  stop = true;
  threads.back().join();
  EXPECT_EQ(unexpected, 0);
  auto w = Get(path_);
  ASSERT_TRUE(w);
  auto st = (*w)->Prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(st && *st->Step());
  // Every insert that reported success is in the file, and none that reported failure is.
  EXPECT_EQ(st->Int64(0), inserted.load());
}

// Owner and mode are fixed by path while connections are open: opening and
// closing the file instead would drop every lock they hold.
TEST_F(PoolTest, OwnerAndModeAreFixedWithoutDroppingTheConnectionsLocks) {
  auto h = Get(path_);
  ASSERT_TRUE(h);
  ASSERT_TRUE((*h)->Exec("CREATE TABLE t (x)"));
  ASSERT_TRUE((*h)->Exec("INSERT INTO t VALUES (1)"));
  const std::vector<std::string> files = {path_, path_ + "-wal", path_ + "-shm"};
  for (const auto& f : files) ASSERT_EQ(::chmod(f.c_str(), 0644), 0) << f;
  ASSERT_GT(testsupport::PosixLocksHeld(path_), 0);
  ASSERT_GT(testsupport::PosixLocksHeld(path_ + "-shm"), 0);

  const auto fixed = SetDatabaseFileOwner(path_);
  const passwd* www = ::getpwnam("www-data");
  // Changing the owner needs root. Without it the call may fail, yet the mode checks below still
  // hold, because the mode is set before the owner.
  const bool can_chown = ::geteuid() == 0 && www != nullptr;
  if (can_chown) {
    ASSERT_TRUE(fixed) << fixed.error().text();
  }

  EXPECT_GT(testsupport::PosixLocksHeld(path_), 0);
  EXPECT_GT(testsupport::PosixLocksHeld(path_ + "-shm"), 0);
  for (const auto& f : files) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 07777, 0660u) << f;
    if (can_chown) {
      EXPECT_EQ(st.st_uid, www->pw_uid) << f;
    }
  }
  EXPECT_TRUE((*h)->Exec("INSERT INTO t VALUES (2)"));
}

// A link in the database's place may point anywhere (a key file, a
// system file): neither it nor what it points to is changed.
TEST_F(PoolTest, OwnerAndModeFixRefusesSymlinks) {
  struct Case {
    const char* name;
    std::string link;       // made a link to `target`
    bool database_is_link;  // SetDatabaseFileOwner then fails
  };
  const std::string target = futils::Root("/target");
  const Case cases[] = {
      {"database", path_, true},
      {"wal", path_ + "-wal", false},
      {"shm", path_ + "-shm", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left; remove takes away a link itself, not its target.
    for (const auto& f : {path_, path_ + "-wal", path_ + "-shm", target}) {
      std::filesystem::remove(f);
    }
    testsupport::WriteFile(target, "keep");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    if (!c.database_is_link) testsupport::WriteFile(path_, "");
    ASSERT_EQ(::symlink(target.c_str(), c.link.c_str()), 0);
    struct stat before {};
    ASSERT_EQ(::lstat(c.link.c_str(), &before), 0);

    const auto fixed = SetDatabaseFileOwner(path_);
    // Only the database's own result is returned; a refused -wal or -shm link is passed over, so
    // those cases check just the effects.
    if (c.database_is_link) {
      ASSERT_FALSE(fixed);
      EXPECT_NE(fixed.error().text().find("symbolic link"), std::string::npos)
          << fixed.error().text();
    }
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    struct stat link {};
    // lstat looks at the link itself, while the stat above followed it to the target.
    ASSERT_EQ(::lstat(c.link.c_str(), &link), 0);
    EXPECT_EQ(link.st_uid, before.st_uid);
    EXPECT_EQ(testsupport::ReadFile(target), "keep");
  }
}

}  // namespace
}  // namespace dbpool
