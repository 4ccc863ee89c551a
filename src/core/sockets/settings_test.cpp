/*
 * Runs the settings store against the suite's key/value server and settings files under a
 * temporary root, and checks what ends up in the file, the server and the temp cache. The fixture
 * links the root to the server's sockets and clears the process-wide client and cache state before
 * each test. Server contents are read through redis-cli, so those checks do not depend on the
 * client under test. To make a slower place answer, a test first removes the faster copies: the
 * temp cache, then the server entry. The last two tests use a root without sockets to see reads
 * and writes when no server answers.
 */
#include "core/sockets/settings.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "core/futils/root.h"
#include "core/sockets/kvclient.h"
#include "core/sockets/tempcache.h"
#include "support/support.h"

namespace sockets {
namespace {

// Every test gets its own root (settings files) whose Redis and memcached
// sockets lead to the suite's servers.
class SettingsStoreSerial : public testing::Test {
 protected:
  // The temp cache and the client choice belong to the process, so leftovers from an earlier test
  // would answer reads here. When the server is absent the skip returns at once and the test body
  // does not run.
  void SetUp() override {
    if (!testsupport::RequireRedis()) GTEST_SKIP();
    root_.LinkServerSockets();
    ResetClientsForTest();
    SetUseMemCacheClient(0);
    ResetMemoryCache();
  }
  void TearDown() override {
    ResetClientsForTest();
    SetUseMemCacheClient(0);
  }

  std::string File(const std::string& key) {
    return root_("/etc/zelmar-core/settings/Daemons/" + key);
  }
  // The --no-raw switch keeps the reply type in the output, which is why tests compare with
  // "(integer) 0" and not "0". The arguments are pasted into the command line as they are, so a
  // caller brings its own quotes.
  static std::string Redis(const std::string& args) {
    std::string out = testsupport::Capture("redis-cli --no-raw -s " + testsupport::SuiteRoot() +
                                           "/run/redis/redis.sock " + args);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Raw output has no quotes or escapes, and redis-cli ends it with one newline. Just that one is
  // removed, so a newline stored as part of the value would still show up in a comparison. A
  // missing key reads as empty text.
  static std::string RedisRaw(const std::string& key) {
    std::string out = testsupport::Capture("redis-cli --raw -s " + testsupport::SuiteRoot() +
                                           "/run/redis/redis.sock GET '" + key + "'");
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  testsupport::TempRoot root_;
};

TEST_F(SettingsStoreSerial, WriteReachesAllThreePlaces) {
  // The blanks and the newline around "v" must be gone in all three places, not just on reading.
  ASSERT_TRUE(SET_INFO_STR("AcceptKey", "  v \n"));
  EXPECT_EQ(testsupport::ReadFile(File("AcceptKey")), "v");
  EXPECT_EQ(RedisRaw("SET:AcceptKey"), "v");
  auto temp = TempGet("SET:AcceptKey");
  ASSERT_TRUE(temp.has_value());
  EXPECT_EQ(std::any_cast<std::string>(*temp), "v");

  // Secrets live here: readable by the web console's user only.
  struct stat st;
  ASSERT_EQ(::stat(File("AcceptKey").c_str(), &st), 0);
  // The mask 07777 drops the file type bits from st_mode and keeps the permission, set-id and
  // sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The owner can be compared only on a system that has this account; elsewhere the mode check
  // stands alone.
  if (const passwd* pw = ::getpwnam("www-data")) {
    EXPECT_EQ(st.st_uid, pw->pw_uid);
  }
}

TEST_F(SettingsStoreSerial, ReadsFromTheFastestPlaceFirst) {
  ASSERT_TRUE(SET_INFO_STR("OrderKey", "first"));
  // Another program changes the file: the temp cache still answers.
  testsupport::WriteFile(File("OrderKey"), "second");
  EXPECT_EQ(GET_INFO_STR("OrderKey"), "first");
  // Without the temp cache the server copy answers.
  ResetMemoryCache();
  // This read may fill the temp cache again, hence the second flush before the file gets its turn.
  EXPECT_EQ(GET_INFO_STR("OrderKey"), "first");
  // Without both, the file answers and is pushed to the server.
  ResetMemoryCache();
  Redis("DEL SET:OrderKey");
  EXPECT_EQ(GET_INFO_STR("OrderKey"), "second");
  EXPECT_EQ(RedisRaw("SET:OrderKey"), "second");
}

TEST_F(SettingsStoreSerial, CleanedKeysNameTheSameSetting) {
  ASSERT_TRUE(SET_INFO_STR("CleanKey", "x"));
  ResetMemoryCache();
  // "%4B" is "K", so the last spelling unescapes to "CleanKey"; the two prefixed ones lose "SET:"
  // and "SET:SET:".
  for (const char* key : {"CleanKey", "SET:CleanKey", "SET:SET:CleanKey", "Clean%4Bey"}) {
    EXPECT_EQ(GET_INFO_STR(key), "x") << key;
  }
  ASSERT_TRUE(SET_INFO_STR("With Blank", "b"));
  ResetMemoryCache();
  EXPECT_EQ(GET_INFO_STR("With%20Blank"), "b");
}

TEST_F(SettingsStoreSerial, EmptyMarkersReadAsEmptyAndStayOffTheServer) {
  testsupport::WriteFile(File("NilFile"), "!nil\n");
  testsupport::WriteFile(File("BlankFile"), " \n\t");
  for (const char* key : {"NilFile", "BlankFile"}) {
    // A server copy would answer before the file, so it is removed first to make the marker in the
    // file be read.
    Redis(std::string("DEL SET:") + key);
    EXPECT_EQ(GET_INFO_STR(key), "") << key;
    EXPECT_EQ(Redis(std::string("EXISTS SET:") + key), "(integer) 0") << key;
    auto temp = TempGet(std::string("SET:") + key);
    // The empty result is cached as an empty text, which differs from having no entry: has_value()
    // is true and the text is "".
    ASSERT_TRUE(temp.has_value()) << key;
    EXPECT_EQ(std::any_cast<std::string>(*temp), "") << key;
  }
  Redis("SET SET:NilServer '!nil'");
  EXPECT_EQ(GET_INFO_STR("NilServer"), "");
}

TEST_F(SettingsStoreSerial, ShortKeysAreNeverLookedUp) {
  testsupport::WriteFile(File("A"), "7");
  // The file holds "7", yet a one-character key reads as empty and leaves no temp entry behind.
  EXPECT_EQ(GET_INFO_STR("A"), "");
  EXPECT_FALSE(TempGet("SET:A").has_value());
  EXPECT_EQ(GET_INFO_INT(" A "), 0);
  EXPECT_TRUE(SET_INFO_STR("B", "1"));
  // The write above returned true without making a file, so true for such a short key does not
  // mean the value was stored.
  EXPECT_FALSE(std::filesystem::exists(File("B")));
}

TEST_F(SettingsStoreSerial, TypedReads) {
  struct Case {
    const char* value;
    bool as_bool;
    std::int64_t as_int;
  };
  // The two readings are independent: "2" is the integer 2 but not true, and "t" is true but 0 as
  // an integer. An integer must use up the whole trimmed text, so "12abc" gives 0 and not 12.
  const Case cases[] = {
      {"True", true, 0}, {" 1 ", true, 1}, {"t", true, 0},      {"yes", false, 0},
      {"on", false, 0},  {"2", false, 2},  {"-17", false, -17}, {"12abc", false, 0},
  };
  // All rounds share one key, so the server and temp copies are dropped each time; otherwise the
  // value of the round before would answer instead of the file.
  for (const Case& c : cases) {
    testsupport::WriteFile(File("Typed"), c.value);
    Redis("DEL SET:Typed");
    ResetMemoryCache();
    EXPECT_EQ(GET_INFO_BOOL("Typed"), c.as_bool) << c.value;
    EXPECT_EQ(GET_INFO_INT("Typed"), c.as_int) << c.value;
  }
}

TEST_F(SettingsStoreSerial, TempEntryOfAnotherTypeDoesNotHideTheSetting) {
  ASSERT_TRUE(SET_INFO_STR("Shadowed", "real"));
  // Replaces the cached text with an int under the same key. A lookup for text finds no text
  // there, so the read has to go on to a slower place.
  SetTemp("SET:Shadowed", 42);
  EXPECT_EQ(GET_INFO_STR("Shadowed"), "real");
}

TEST_F(SettingsStoreSerial, EmptyValueDeletesTheSetting) {
  ASSERT_TRUE(SET_INFO_STR("Gone", "v"));
  // Blanks trim down to nothing, and an empty value means delete.
  ASSERT_TRUE(SET_INFO_STR("Gone", "  "));
  EXPECT_FALSE(std::filesystem::exists(File("Gone")));
  EXPECT_EQ(Redis("EXISTS SET:Gone"), "(integer) 0");
  EXPECT_EQ(GET_INFO_STR("Gone"), "");
}

TEST_F(SettingsStoreSerial, IntegerWritesMakeTheDirectoryAndKeepAnExistingFilesMode) {
  // A fresh root: the directory is made as string writes make it.
  ASSERT_TRUE(SET_INFO_INT("Count", 5));
  EXPECT_EQ(testsupport::ReadFile(File("Count")), "5");
  struct stat st;
  ASSERT_EQ(::stat(root_("/etc/zelmar-core/settings/Daemons").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(File("Count").c_str(), &st), 0);
  // A new file from an integer write gets 0644, while a string write gives 0640.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // 0600 differs from both modes the store gives to files, so finding it after the next write
  // shows that the mode was kept.
  ASSERT_EQ(::chmod(File("Count").c_str(), 0600), 0);
  ASSERT_TRUE(SET_INFO_INT("Count", -12));
  ASSERT_EQ(::stat(File("Count").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The prefixed key is cleaned to "Count" and must give the new number, so no copy of the earlier
  // 5 may still answer.
  EXPECT_EQ(GET_INFO_INT("SET:Count"), -12);
}

TEST_F(SettingsStoreSerial, RefusesKeysThatLeaveTheSettingsDirectory) {
  std::filesystem::create_directories(root_("/etc/zelmar-core/settings/Daemons"));
  testsupport::WriteFile(root_("/etc/zelmar-core/settings/x"), "outside");
  testsupport::WriteFile(root_("/etc/zelmar-core/settings/Daemons/sub/k"), "inside");
  // Cleaned keys name the file of reads and string writes; integer writes
  // and deletes use the key as given.
  const std::vector<std::string> bad_as_given = {"../x", "sub/k", "..", std::string("a\0z", 3)};
  // Cleaning turns these into "..", "..", "/" and the empty key. As given they hold no slash and
  // are not dot names, so they are tried on string calls only.
  const std::vector<std::string> bad_when_cleaned = {"SET:..", "%2E%2E", "%2F", "SET:"};
  for (const auto* keys : {&bad_as_given, &bad_when_cleaned}) {
    for (const std::string& k : *keys) {
      EXPECT_FALSE(SET_INFO_STR(k, "v")) << k;
      EXPECT_EQ(GET_INFO_STR(k), "") << k;
    }
  }
  for (const std::string& k : bad_as_given) {
    EXPECT_FALSE(SET_INFO_INT(k, 1)) << k;
    EXPECT_FALSE(DELETE_KEY(k)) << k;
  }
  // Joined to the directory unchecked, "../x" would reach the first of these files and "sub/k" the
  // second.
  EXPECT_EQ(testsupport::ReadFile(root_("/etc/zelmar-core/settings/x")), "outside");
  EXPECT_EQ(testsupport::ReadFile(root_("/etc/zelmar-core/settings/Daemons/sub/k")), "inside");
  // A directory in place of a setting is never removed recursively.
  EXPECT_TRUE(SET_INFO_STR("sub", ""));
  // "sub" is a valid key, so deleting it reports success even though the directory of that name
  // and its content stay.
  EXPECT_TRUE(std::filesystem::exists(root_("/etc/zelmar-core/settings/Daemons/sub/k")));
}

TEST_F(SettingsStoreSerial, DeleteTempRemovesEveryCopy) {
  ASSERT_TRUE(SET_INFO_STR("Doomed", "v"));
  DeleteTemp("Doomed");
  // The call passed the bare key while the entry sits under "SET:Doomed", so the prefixed form
  // must be removed as well.
  EXPECT_FALSE(TempGet("SET:Doomed").has_value());
  EXPECT_EQ(Redis("EXISTS SET:Doomed"), "(integer) 0");
  EXPECT_FALSE(std::filesystem::exists(File("Doomed")));
}

TEST_F(SettingsStoreSerial, TempEntriesExpireAfterAnHour) {
  ASSERT_TRUE(SET_INFO_STR("Aging", "old"));
  testsupport::WriteFile(File("Aging"), "new");
  Redis("DEL SET:Aging");
  // The file says "new" and the server entry is gone, so "old" can come only from the temp cache.
  EXPECT_EQ(GET_INFO_STR("Aging"), "old");
  futils::AdvanceNowForTest(std::chrono::minutes(61));
  EXPECT_EQ(GET_INFO_STR("Aging"), "new");
  // The shifted clock applies to the whole process; left in place, later tests would run 61
  // minutes ahead.
  futils::ResetNowForTest();
}

TEST_F(SettingsStoreSerial, ResetTempCacheForgetsEveryCopy) {
  ASSERT_TRUE(SET_INFO_STR("Resettable", "old"));
  // A key outside the "SET:" prefix, to show that the reset does not empty the whole server.
  Redis("SET OTHER:keep 1");
  testsupport::WriteFile(File("Resettable"), "new");
  ResetTempCache();
  EXPECT_EQ(Redis("EXISTS SET:Resettable"), "(integer) 0");
  EXPECT_EQ(Redis("EXISTS OTHER:keep"), "(integer) 1");
  EXPECT_EQ(GET_INFO_STR("Resettable"), "new");
}

TEST(SettingsStore, WithoutAServerTheFilesStillServe) {
  testsupport::TempRoot root;  // no unix sockets here
  testsupport::SyslogCatcher syslog(root.path());
  // A network namespace of our own, loopback down: no TCP server either.
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
  // The clients are reset after the switch because a socket that is already open keeps working in
  // its old network namespace. The calling thread stays in the new namespace when the test ends.
  ResetClientsForTest();
  SetUseMemCacheClient(0);
  testsupport::WriteFile(root("/etc/zelmar-core/settings/Daemons/FileOnly"), "f");
  EXPECT_EQ(GET_INFO_STR("FileOnly"), "f");
  // The write lands in the file and the temp cache but reports the server.
  EXPECT_FALSE(SET_INFO_STR("Written", "w"));
  EXPECT_EQ(testsupport::ReadFile(root("/etc/zelmar-core/settings/Daemons/Written")), "w");
  // The write returned false, yet the value is readable: false tells that the server missed it,
  // not that it was lost.
  EXPECT_EQ(GET_INFO_STR("Written"), "w");
  const auto lines = syslog.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Both Unix socket and TCP connection failed") != std::string::npos;
  }));
}

TEST(SettingsStore, AMissingServerIsLoggedOnceAMinute) {
  testsupport::TempRoot root;  // no unix sockets, and a network where nothing listens
  testsupport::SyslogCatcher syslog(root.path());
  const auto count = [](const std::vector<std::string>& lines, const std::string& text) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  const auto lines_of = [](const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    // Only text ended by a newline becomes a line; a last piece without one is dropped.
    for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
      lines.push_back(text.substr(from, nl - from));
    }
    return lines;
  };
  struct Case {
    int memcache;
    const char* attempt_failed;  // the last syslog line of a failed connection attempt
  } cases[] = {{0, "Both Unix socket and TCP connection failed"},
               {1, "Both Memcache Unix socket and TCP connection failed"}};
  for (const Case& c : cases) {
    ResetClientsForTest();
    SetUseMemCacheClient(c.memcache);
    ResetMemoryCache();
    // One catcher serves both cases, so the lines left by the earlier case are counted here and
    // cut off below.
    const std::size_t syslog_before = syslog.Lines().size();
    testing::internal::CaptureStderr();
    // Each key is new, so each read asks the server.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(GET_INFO_STR("Unset" + std::to_string(i)), "");
    EXPECT_FALSE(SET_INFO_STR("Written", "w"));
    // Steps just past the one-minute limit, so the next failure is reported again.
    futils::AdvanceNowForTest(std::chrono::seconds(61));
    EXPECT_EQ(GET_INFO_STR("UnsetLater"), "");
    const auto log = lines_of(testing::internal::GetCapturedStderr());
    futils::ResetNowForTest();
    auto sys = syslog.Lines();
    sys.erase(sys.begin(), sys.begin() + static_cast<std::ptrdiff_t>(syslog_before));
    // One report on the first failure and one a minute later, not 52.
    EXPECT_EQ(count(log, "Error getting key"), 2) << c.memcache;
    // The failed write falls in the same minute as the 50 reads, so its message is held back too:
    // reads and writes share one limit.
    EXPECT_EQ(count(log, "Error setting key"), 0) << c.memcache;
    EXPECT_EQ(count(sys, c.attempt_failed), 2) << c.memcache;
  }
  SetUseMemCacheClient(0);
  ResetClientsForTest();
}

}  // namespace
}  // namespace sockets
