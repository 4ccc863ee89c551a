/*
 * Drives the key/value client against running Redis and memcached servers, and checks the checksum
 * prefix without any server. The client and its protocol switch are process-wide, so the fixture
 * resets both around its tests, and skips them when a server is missing. Within a test, a TempRoot
 * decides which endpoints exist: LinkServerSockets offers the unix sockets, while a root without
 * them forces the TCP fallback. Results are compared with what redis-cli sees on the server and
 * with the syslog lines caught under that root.
 */
#include "core/sockets/kvclient.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>

#include "core/sockets/settings.h"
#include "core/sockets/tempcache.h"
#include "support/support.h"

namespace sockets {
namespace {

// Matches a part of a line, since syslog lines carry a priority, a tag and the "cnx[...]" counter
// before the text.
bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

class KeyValueClientSerial : public testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp here, so the reset below is not reached; TearDown still runs
    // for a skipped test.
    if (!testsupport::RequireRedis() || !testsupport::RequireMemcached()) GTEST_SKIP();
    ResetClientsForTest();
    SetUseMemCacheClient(0);
  }
  void TearDown() override {
    ResetClientsForTest();
    SetUseMemCacheClient(0);
  }
  // Asks the server through the suite's own socket, not the one in the test's root, so it shows
  // the stored bytes independently of the client under test. Only the one newline that redis-cli
  // appends is removed; blanks in the value stay.
  static std::string Redis(const std::string& args) {
    std::string out = testsupport::Capture("redis-cli --raw -s " + testsupport::SuiteRoot() +
                                           "/run/redis/redis.sock " + args);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

TEST(IntegrityPrefix, AppliesFrom512Bytes) {
  const std::string short_value(511, 'a');
  EXPECT_EQ(addIntegrityCheck(short_value), short_value);
  const std::string long_value(512, 'a');
  const std::string stored = addIntegrityCheck(long_value);
  // The prefix takes 13 bytes: 4 for "CRC:", 8 hex digits and the colon, which therefore stands at
  // index 12.
  ASSERT_EQ(stored.size(), 512u + 13);
  EXPECT_EQ(stored.substr(0, 4), "CRC:");
  EXPECT_EQ(stored[12], ':');
  bool ok = false;
  EXPECT_EQ(verifyAndStripIntegrity(stored, ok), long_value);
  EXPECT_TRUE(ok);
}

TEST(IntegrityPrefix, DamagedPrefixesAreReportedButStillAnswered) {
  testsupport::TempRoot root;
  testsupport::SyslogCatcher syslog(root.path());
  struct Case {
    const char* name;
    std::string stored;
    std::string want;
    const char* logged;
  };
  const std::string body(600, 'b');
  std::string wrong_crc = addIntegrityCheck(body);
  // Changes the first checksum digit to another valid hex digit, so the case passes the hex
  // parsing and fails in the comparison.
  wrong_crc[4] = wrong_crc[4] == '0' ? '1' : '0';
  // Two kinds of damage are answered differently. Where the prefix has no valid shape (12 bytes,
  // one short of 13, or no colon at index 12), the stored text comes back whole. Where the shape
  // fits but the checksum is unreadable or differs, the 13 bytes are cut off and the rest is
  // returned. A null `logged` marks the case that must keep `ok` true.
  const Case cases[] = {
      {"plain", "hello", "hello", nullptr},
      {"too short", "CRC:12345678", "CRC:12345678",
       "Integrity check: malformed prefix in value (len=12)"},
      {"no separator", "CRC:12345678xrest", "CRC:12345678xrest",
       "Integrity check: missing separator after checksum"},
      {"bad hex", "CRC:1234567z:rest", "rest", "Integrity check: invalid checksum hex: 1234567z"},
      {"wrong checksum", wrong_crc, body, "Integrity check FAILED: stored="},
  };
  for (const Case& c : cases) {
    // Starts as true, so a damaged case passes only if the call itself clears the flag.
    bool ok = true;
    EXPECT_EQ(verifyAndStripIntegrity(c.stored, ok), c.want) << c.name;
    EXPECT_EQ(ok, c.logged == nullptr) << c.name;
    if (c.logged != nullptr) {
      EXPECT_TRUE(Contains(syslog.Lines(), c.logged)) << c.name;
    }
  }
  // The plain value logs nothing, so the first line belongs to the "too short" case.
  const auto lines = syslog.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("redis-client["), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("]: cnx["), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].substr(0, 3), "<5>");  // kern.notice
}

TEST_F(KeyValueClientSerial, LongValuesTravelWithTheirChecksum) {
  testsupport::TempRoot root;
  root.LinkServerSockets();
  const std::string value(512, 'z');
  ASSERT_TRUE(ValkeySetValue("kv:long", value, std::chrono::seconds(60)));
  // The prefix exists only on the server: the raw read shows it, and ValkeyGetValue on the next
  // line gives back the bare 512 bytes.
  EXPECT_EQ(Redis("GET kv:long").substr(0, 4), "CRC:");
  EXPECT_EQ(ValkeyGetValue("kv:long").value(), value);
  EXPECT_EQ(Redis("TTL kv:long").empty(), false);
  ASSERT_TRUE(ValkeySetValue("kv:short", std::string(511, 'z'), std::chrono::seconds(0)));
  EXPECT_EQ(Redis("GET kv:short"), std::string(511, 'z'));
  // Redis answers -1 for a key without expiry, which is what the lifetime of zero must produce.
  EXPECT_EQ(Redis("TTL kv:short"), "-1");
}

TEST_F(KeyValueClientSerial, MissingKeysAreEmptyInBothProtocols) {
  testsupport::TempRoot root;
  root.LinkServerSockets();
  for (int memcache : {0, 1}) {
    SetUseMemCacheClient(memcache);
    auto r = ValkeyGetValue("kv:never-set");
    ASSERT_TRUE(r) << memcache << " " << r.error().text();
    EXPECT_EQ(*r, "") << memcache;
  }
}

TEST_F(KeyValueClientSerial, MemcacheProtocolStoresAndDeletes) {
  testsupport::TempRoot root;
  root.LinkServerSockets();
  SetUseMemCacheClient(1);
  // Above the 512-byte limit, so a long value has to come back unchanged over this protocol too.
  const std::string big(1000, 'm');
  ASSERT_TRUE(ValkeySetValue("kv:mc", big, std::chrono::seconds(60)));
  EXPECT_EQ(ValkeyGetValue("kv:mc").value(), big);
  EXPECT_TRUE(ValkeyDelKey("kv:mc"));
  EXPECT_EQ(ValkeyGetValue("kv:mc").value(), "");
  EXPECT_FALSE(ValkeyDelKey("kv:mc"));  // a miss is the protocol's error
}

TEST_F(KeyValueClientSerial, FallsBackFromUnixSocketToTcpAndStays) {
  testsupport::TempRoot root(
      testsupport::Network::kSuite);  // TCP servers in reach  // no sockets in this root
  testsupport::SyslogCatcher syslog(root.path());
  // This first operation after the reset builds the client, so both the failed unix attempt and
  // the TCP connection are logged during it.
  ASSERT_TRUE(ValkeySetValue("kv:fallback", "1", std::chrono::seconds(60)));
  auto lines = syslog.Lines();
  EXPECT_TRUE(Contains(lines,
                       "Unix socket connection failed, attempting TCP fallback: "
                       "redis://127.0.0.1:6379?db=0&dial_timeout=2s"));
  EXPECT_TRUE(Contains(lines, "Successfully connected using: redis://127.0.0.1:6379"));
  // The TCP address is current now: no new fallback on later operations.
  const size_t before = lines.size();
  EXPECT_EQ(ValkeyGetValue("kv:fallback").value(), "1");
  EXPECT_EQ(syslog.Lines().size(), before);
}

TEST_F(KeyValueClientSerial, MemcacheFallsBackToTcpToo) {
  testsupport::TempRoot root(testsupport::Network::kSuite);  // TCP servers in reach
  testsupport::SyslogCatcher syslog(root.path());
  SetUseMemCacheClient(1);
  ASSERT_TRUE(ValkeySetValue("kv:mcfallback", "1", std::chrono::seconds(60)));
  const auto lines = syslog.Lines();
  EXPECT_TRUE(
      Contains(lines, "Memcache Unix socket failed, attempting TCP fallback: 127.0.0.1:11155"));
  EXPECT_TRUE(
      Contains(lines, "Memcache successfully connected using: 127.0.0.1:11155 (single keepalive)"));
}

TEST_F(KeyValueClientSerial, AFileInPlaceOfTheSocketFallsBackToo) {
  testsupport::TempRoot root(testsupport::Network::kSuite);  // TCP servers in reach
  testsupport::SyslogCatcher syslog(root.path());
  // The path exists but cannot be connected to, so the fallback has to come from the failed
  // connection and not merely from a missing file.
  testsupport::WriteFile(root("/run/redis/redis.sock"), "not a socket");
  ASSERT_TRUE(ValkeySetValue("kv:x", "1", std::chrono::seconds(5)));  // TCP still works
  EXPECT_TRUE(Contains(syslog.Lines(), "Unix socket connection failed"));
}

TEST_F(KeyValueClientSerial, ResetDeletesSettingEntriesOnly) {
  testsupport::TempRoot root;
  root.LinkServerSockets();
  // Both keys are planted directly on the server; only their prefix differs, which is what the
  // reset must go by.
  Redis("SET SET:ResetMe 1");
  Redis("SET OTHER:Keep 1");
  testing::internal::CaptureStdout();
  // Redis refuses "SWEEP ASYNC": the reset still succeeds.
  EXPECT_TRUE(ValkeyResetallKeys());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Redis("EXISTS SET:ResetMe"), "0");
  EXPECT_EQ(Redis("EXISTS OTHER:Keep"), "1");
  auto sweep = ValkeySweepAsync();
  ASSERT_FALSE(sweep);
  // rfind with position 0 tests for a leading text: the error must begin with the command's name,
  // whatever the server says after it.
  EXPECT_EQ(sweep.error().text().rfind("SWEEP ASYNC: ", 0), 0u) << sweep.error().text();
}

TEST(KeyValueClient, NoServerAnswersNotAvailable) {
  testsupport::TempRoot root;
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0);  // loopback down: nothing answers
  // Comes after the change of network namespace, because a connection opened earlier would go on
  // working there and answer the reads below.
  ResetClientsForTest();
  for (int memcache : {0, 1}) {
    SetUseMemCacheClient(memcache);
    auto r = ValkeyGetValue("kv:any");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              memcache ? "memcache client not available" : "valkey client not available");
  }
  SetUseMemCacheClient(0);
  EXPECT_EQ(ValkeyResetallKeys().error().text(), "resetallKeys() Error: client is nil");
}

TEST_F(KeyValueClientSerial, ResetInMemcacheModeFlushesTheRespDatabase) {
  testsupport::TempRoot root;
  root.LinkServerSockets();
  SetUseMemCacheClient(1);
  // The key lacks the "SET:" prefix, so its disappearance shows that the whole database was
  // flushed and not just the setting entries. It is checked in Redis although memcache mode is on.
  Redis("SET OTHER:Flushed 1");
  EXPECT_TRUE(ValkeyResetallKeys());
  EXPECT_EQ(Redis("EXISTS OTHER:Flushed"), "0");
}

TEST_F(KeyValueClientSerial, GetCachePrefersTheTempCacheAndTrims) {
  testsupport::TempRoot root;
  root.LinkServerSockets();
  // This key is only put in the temp cache. Its blanks survive, because trimming applies to server
  // answers alone, as the padded key below shows.
  SetTemp("kv:temp", std::string(" as is "));
  EXPECT_EQ(GetCache("kv:temp").value(), " as is ");
  // The inner quotes are for the shell, which would otherwise drop the blanks around the word.
  Redis("SET kv:server ' padded '");
  EXPECT_EQ(GetCache("kv:server").value(), "padded");
  Redis("SET kv:nil '!nil'");
  EXPECT_EQ(GetCache("kv:nil").value(), "");
}

}  // namespace
}  // namespace sockets
