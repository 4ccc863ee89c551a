/*
 * Exercises crawler verification, its caches and its tables. Tests on the fixture run against a
 * private dnsmasq, so reverse-name checks make real DNS exchanges with known answers, and the
 * number of logged queries shows whether a verdict came from a range or a cache or had to ask DNS.
 * The clock is moved forward through futils instead of waiting, which lets expiry be tested to the
 * minute. The tests without the fixture cover payload decoding, the user-agent rules and the
 * built-in crawler table.
 */
#include "threats/BotNets/BotNets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/CacheMem/CacheMem.h"
#include "core/DNSMem/DNSMem.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "support/dnsfakes.h"
#include "support/support.h"
#include "threats/BotNets/internal.h"

namespace BotNets {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// dnsmasq as the resolver, logging every query it gets. Names of the hosts
// file answer PTR and A; the PTR-only names do not resolve back.
class CrawlerCheck : public ::testing::Test {
 protected:
  // The server has to be running before its address can be exported, and the variable is set
  // before DNSMem::Init so that an initialisation reading the environment finds the fake server. A
  // failed ASSERT here skips the test body, but TearDown still runs.
  void SetUp() override {
    ASSERT_TRUE(rplog::Setup(false));
    dns_ = std::make_unique<dnsfakes::Dnsmasq>(
        root_.path(), kHosts,
        std::vector<std::string>{"--log-queries",
                                 "--ptr-record=26.2.0.192.in-addr.arpa,fake.googlebot.com"});
    ASSERT_TRUE(dns_->ok()) << "dnsmasq did not start";
    ::setenv("REVERSE_PROXY_DNS_SERVER", dns_->server().c_str(), 1);
    DNSMem::Init();
    // The caches are shared by the whole process, so an answer left by an earlier test would hide
    // a lookup that this one counts.
    CacheMem::LookupCache().Clear();
    CacheMem::PersistentCache().Clear();
    // Remembered checks live apart from the two caches above and need a reset of their own.
    ForgetChecksForTest();
  }
  void TearDown() override {
    ::unsetenv("REVERSE_PROXY_DNS_SERVER");
    // Without this the next test would start with the clock this one moved forward.
    futils::ResetNowForTest();
  }
  // Queries dnsmasq has answered so far.
  int Queries() const {
    // The log is read from the start on each call and the count only grows, so tests take a value
    // before a step and compare it with the value after. A line adds one at most, because the
    // comparison yields 0 or 1.
    std::istringstream in(testsupport::ReadFile(root_("/dnsmasq.log")));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("query[") != std::string::npos;
    return n;
  }
  std::string Log() {
    // Log lines may still be buffered; reading the file without the flush could miss the ones just
    // written.
    rplog::Flush();
    return testsupport::ReadFile(root_("/var/log/reverse-proxy.log"));
  }

  static constexpr const char* kHosts =
      "192.0.2.20 crawler-20.crawl.amazonbot.amazon\n"
      "192.0.2.21 petalbot-192-0-2-21.petalsearch.com\n"
      "192.0.2.22 petalbot-22.petalsearch.com.evil.test\n"
      "192.0.2.23 crawl-192-0-2-23.googlebot.com\n"
      "192.0.2.24 rate-limited-proxy-192-0-2-24.google.com\n"
      "192.0.2.25 crawl.googlebot.com.evil.test\n"
      "192.0.2.27 petalbot-27.other.test\n"
      "192.0.2.28 crawl-28.search.qwant.com\n"
      "192.0.2.29 crawl-29.googlebot.com\n";
  // Declared before dns_, so it is destroyed after it: the directory outlives the server that logs
  // into it.
  testsupport::TempRoot root_;
  std::unique_ptr<dnsfakes::Dnsmasq> dns_;
};

// The first row whose token the agent holds decides, whatever comes later;
// rows tested by ranges alone never ask DNS.
TEST_F(CrawlerCheck, FirstMatchingRowDecidesAndRangeRowsAskNothing) {
  const struct {
    const char* name;
    const char* ua;
    const char* ip;
    const char* family;
    bool verified;
  } cases[] = {
      {"google range before bing", "Mozilla/5.0 (compatible; bingbot/2.0; Googlebot/2.1)",
       "66.249.64.5", "googlebot", true},
      {"ccbot before twitterbot", "CCBot/2.0 Twitterbot/1.0", "18.97.9.170", "ccbot", true},
      {"ccbot IPv6 range", "CCBot/2.0", "2600:1f28:365:80bf::1", "ccbot", true},
      {"ccbot /32 neighbour", "CCBot/2.0", "98.85.178.217", "ccbot", false},
      {"chatgpt in range", "Mozilla/5.0 GPTBot/1.1", "51.8.102.7", "chatgpt", true},
      {"chatgpt outside, no lookup", "OAI-SearchBot/1.0", "192.0.2.23", "chatgpt", false},
      {"bingbot in range", "bingbot/2.0", "157.55.39.1", "bingbot", true},
      {"duckduckbot single address", "DuckDuckBot/1.1", "104.43.54.127", "duckduckbot", true},
      {"duckduckbot next address", "DuckDuckBot/1.1", "104.43.54.128", "duckduckbot", false},
      {"IPv4-mapped client", "Googlebot/2.1", "::ffff:66.249.64.5", "googlebot", true},
      {"unparsable address", "bingbot/2.0", "garbage", "bingbot", false},
      {"yandex in range", "YandexBot/3.0", "5.45.200.1", "yandexbot", true},
      {"applebot in range", "Applebot/0.1", "17.241.75.9", "applebot", true},
      {"word Qwantbot at the start", "Qwantbot/1.0", "203.0.113.1", "", false},
      {"browser", "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0", "203.0.113.1", "", false},
  };
  const int before = Queries();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [family, verified] = isVerifiableFamily(c.ua, c.ip);
    EXPECT_EQ(family, c.family);
    EXPECT_EQ(verified, c.verified);
  }
  // One comparison after the loop covers the refused addresses too, including the unparsable one:
  // none of them may fall back to DNS.
  EXPECT_EQ(Queries(), before);
}

TEST_F(CrawlerCheck, ReverseNamesMustEndWithTheOperatorsText) {
  const struct {
    const char* name;
    const char* ua;
    const char* ip;
    const char* family;
    bool verified;
  } cases[] = {
      {"suffix", "Mozilla/5.0 (compatible; Amazonbot/0.1)", "192.0.2.20", "amazonbot", true},
      {"host-name prefix", "PetalBot", "192.0.2.21", "petalbot", true},
      {"domain followed by another", "PetalBot", "192.0.2.22", "petalbot", false},
      {"prefix in another domain", "PetalBot", "192.0.2.27", "petalbot", false},
      {"google outside ranges", "Googlebot/2.1", "192.0.2.23", "googlebot", true},
      {"google proxy prefix", "GoogleImageProxy", "192.0.2.24", "googlebot", true},
      {"google domain then another", "Googlebot/2.1", "192.0.2.25", "googlebot", false},
      {"PTR not confirmed", "Googlebot/2.1", "192.0.2.26", "googlebot", false},
      {"no PTR", "Googlebot/2.1", "198.51.100.7", "googlebot", false},
      {"qwantbot with its blank", "Mozilla/5.0 (compatible; Qwantbot/2.1)", "192.0.2.28",
       "qwantbot", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [family, verified] = isVerifiableFamily(c.ua, c.ip);
    // The family is reported even when verification fails, so callers can tell a spoofed crawler
    // from an agent that names none.
    EXPECT_EQ(family, c.family);
    EXPECT_EQ(verified, c.verified);
  }
}

// Addresses from the operators' published lists (first, middle and last
// entries) verify by range alone; entries the operators have withdrawn no
// longer do.
TEST_F(CrawlerCheck, OperatorsPublishedRangesVerifyByRange) {
  const struct {
    const char* name;
    const char* ua;
    const char* ip;
    bool verified;
  } cases[] = {
      {"chatgpt first range", "Mozilla/5.0 GPTBot/1.2", "4.151.71.180", true},
      {"chatgpt last range", "ChatGPT-User/1.0", "191.239.245.30", true},
      {"chatgpt withdrawn range", "OAI-SearchBot/1.0", "52.233.106.5", false},
      {"googlebot IPv4 /28", "Googlebot/2.1", "35.247.243.241", true},
      {"googlebot IPv4 /27", "Googlebot/2.1", "192.178.4.40", true},
      {"googlebot last IPv6 range", "Googlebot/2.1", "2001:4860:4801:b6::1", true},
      {"duckduckbot first address", "DuckDuckBot/1.1", "130.107.228.224", true},
      {"duckduckbot last address", "DuckDuckBot/1.1", "20.118.11.251", true},
      {"duckduckbot withdrawn address", "DuckDuckBot/1.1", "23.21.227.69", false},
  };
  // Taken once for the whole loop, so a lookup made by any earlier row also fails the next
  // verified one.
  const int before = Queries();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [family, verified] = isVerifiableFamily(c.ua, c.ip);
    EXPECT_FALSE(family.empty());
    EXPECT_EQ(verified, c.verified);
    if (c.verified) {
      EXPECT_EQ(Queries(), before) << "a range match needs no lookup";
    }
  }
}

TEST_F(CrawlerCheck, VerdictsOfNginxChecks) {
  // The header name is written in capitals here and in small letters or mixed case further down:
  // the agent must be found whatever the case of the name.
  const HeaderList google{{"Accept", "*/*"},
                          {"USER-AGENT", "Mozilla/5.0 (compatible; Googlebot/2.1)"}};
  int before = Queries();
  // The verdict is 0 for a verified crawler and 1 otherwise, the reverse of what a boolean reading
  // would suggest.
  EXPECT_EQ(FromNginx("66.249.64.5", "GET", "/", google, 3), 0);
  EXPECT_EQ(Queries(), before) << "a range match needs no lookup";
  // Outside the ranges and without a reverse name, so both ways of verifying fail.
  EXPECT_EQ(FromNginx("198.51.100.7", "GET", "/", google, 3), 1);

  // Verified by its reverse name; the verdict then answers for an hour.
  const HeaderList amazon{{"user-agent", "Mozilla/5.0 (compatible; Amazonbot/0.1)"}};
  EXPECT_EQ(FromNginx("192.0.2.20", "GET", "/", amazon, 3), 0);
  // Read again because the first Amazonbot check had to ask DNS; from here on the count must stand
  // still until the verdict expires.
  before = Queries();
  futils::AdvanceNowForTest(std::chrono::minutes(59));
  EXPECT_EQ(FromNginx("192.0.2.20", "GET", "/", amazon, 3), 0);
  EXPECT_EQ(Queries(), before);
  EXPECT_THAT(Log(), HasSubstr("CACHED: 0 Mozilla/5.0 (compatible; Amazonbot/0.1)==0"));
  // After the hour the crawler is verified afresh.
  futils::AdvanceNowForTest(std::chrono::minutes(2));
  EXPECT_EQ(FromNginx("192.0.2.20", "GET", "/", amazon, 3), 0);
  // The cached answer at 59 minutes did not renew the entry: 59 + 2 = 61 minutes after the first
  // verdict it is gone, and new queries appear.
  EXPECT_GT(Queries(), before);

  // No agent, or one character: 1, and nothing is cached.
  const std::size_t cached = CacheMem::LookupCache().ItemCount();
  // The address is inside Googlebot's ranges, so the 1 can only come from the agent being too
  // short or absent.
  EXPECT_EQ(FromNginx("66.249.64.5", "GET", "/", {{"User-Agent", "G"}}, 3), 1);
  EXPECT_EQ(FromNginx("66.249.64.5", "GET", "/", {{"Accept", "*/*"}}, 3), 1);
  EXPECT_EQ(CacheMem::LookupCache().ItemCount(), cached);
}

TEST_F(CrawlerCheck, DecodedPayloadGivesTheDirectVerdict) {
  const auto p = DecodePostPayload(R"json({"ip":"66.249.64.5","method":"GET","uri":"/a?b=1",
      "headers":{"Host":"www.example.com","User-Agent":"Mozilla/5.0 (compatible; Googlebot/2.1)",
                 "Accept":["text/html","*/*"]},"serviceid":7})json");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->IP, "66.249.64.5");
  EXPECT_EQ(p->Method, "GET");
  EXPECT_EQ(p->URI, "/a?b=1");
  EXPECT_EQ(p->Serviceid, 7);
  // A header given as a list is joined into one text, its values in square brackets with a blank
  // between them.
  EXPECT_THAT(p->Headers, ::testing::Contains(
                              std::pair<std::string, std::string>("Accept", "[text/html */*]")));
  EXPECT_EQ(FromNginx(*p), 0);
  // Method, URI and site id are passed empty or zero here, while the payload fills them. The equal
  // result shows that they do not sway this verdict.
  EXPECT_EQ(FromNginx(*p), FromNginx("66.249.64.5", "", "", p->Headers, 0));

  // Method, URI and site id are left out altogether; the payload still decodes, so they are
  // optional.
  auto spoofed =
      DecodePostPayload(R"({"ip":"198.51.100.7","headers":{"user-agent":"Googlebot/2.1"}})");
  ASSERT_TRUE(spoofed);
  EXPECT_EQ(FromNginx(*spoofed), 1);

  // A site id that no integer holds is refused, not converted.
  for (const char* bad :
       {"", "[1]", R"({"ip":5})", R"({"headers":"x"})", R"({"serviceid":1844674407370955161512})",
        R"({"serviceid":9223372036854775808})", R"({"serviceid":1.5})", R"({"serviceid":"7"})"}) {
    // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, and the longer
    // number does not fit 64 bits at all. The other texts are empty, not an object, or have a
    // member of the wrong type; each must be an error and not a payload with defaults.
    EXPECT_FALSE(DecodePostPayload(bad)) << bad;
  }
}

TEST_F(CrawlerCheck, BooleanCheckWarnsOnEmptyAndShortAgents) {
  EXPECT_TRUE(IsAnOfficialBot("Googlebot/2.1", "66.249.64.5"));
  // Each call has its own address or agent, so the log lines below can be traced to one call. An
  // address of "-" gets the same false answer but no warning.
  EXPECT_FALSE(IsAnOfficialBot("", "10.0.0.1"));
  EXPECT_FALSE(IsAnOfficialBot("", "-"));
  EXPECT_FALSE(IsAnOfficialBot("abc", "10.0.0.2"));
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("UserAgent is empty: [10.0.0.1]"));
  EXPECT_THAT(log, Not(HasSubstr("UserAgent is empty: [-]")));
  EXPECT_THAT(log, HasSubstr("UserAgent too short: [abc]"));
}

// The aggregator and the REST checks share the user-agent cache: what one
// stored answers the other.
TEST_F(CrawlerCheck, ClassificationIsCachedPerAgentAndAddress) {
  // A remembered browser has an empty agent, so an empty record could mean either a browser or no
  // entry. The marker text keeps the two apart.
  auto entry = [](std::string_view ua, std::string_view ip) {
    BotStats absent;
    absent.UserAgent = "absent";
    return RecallCheck(ua, ip).value_or(absent);
  };
  // The agent is sent with blanks around it and looked up without them, which shows that it is
  // trimmed before the cache key is made.
  processBotCheck("  Googlebot/2.1 ", "66.249.64.5", 3);
  auto e = entry("Googlebot/2.1", "66.249.64.5");
  EXPECT_EQ(e.Family, "googlebot");
  EXPECT_EQ(e.UserAgent, "Googlebot/2.1");
  EXPECT_EQ(e.IpAddress, "66.249.64.5");
  EXPECT_TRUE(e.Trusted);
  EXPECT_TRUE(e.IsBot);
  // Another address is another entry.
  EXPECT_EQ(entry("Googlebot/2.1", "66.249.64.6").UserAgent, "absent");

  // A spoofed crawler is stored untrusted; the REST check then answers at
  // once, without a lookup.
  processBotCheck("Googlebot/2.1", "198.51.100.7", 3);
  EXPECT_FALSE(entry("Googlebot/2.1", "198.51.100.7").Trusted);
  const int before = Queries();
  EXPECT_FALSE(IsBotOfficial("Googlebot/2.1", "198.51.100.7"));
  EXPECT_EQ(Queries(), before);

  // A bot of the uap-core rules, and a browser.
  processBotCheck("Mozilla/5.0 (compatible; SemanticScholarBot/1.0)", "203.0.113.4", 3);
  e = entry("Mozilla/5.0 (compatible; SemanticScholarBot/1.0)", "203.0.113.4");
  EXPECT_TRUE(e.IsBot);
  EXPECT_FALSE(e.Trusted);
  EXPECT_FALSE(e.Family.empty());
  processBotCheck("Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0", "203.0.113.4", 3);
  e = entry("Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0", "203.0.113.4");
  EXPECT_FALSE(e.IsBot);
  // Empty rather than "absent": the browser is remembered, so it need not be classified again, but
  // its record does not carry the agent.
  EXPECT_EQ(e.UserAgent, "");

  // Entries live two hours.
  futils::AdvanceNowForTest(std::chrono::minutes(121));
  EXPECT_EQ(entry("Googlebot/2.1", "66.249.64.5").UserAgent, "absent");
  // Every bot hit reached the statistics, a browser's did not.
  int rows = 0;
  // Rows are grouped by time slot, and a run that crosses a slot boundary spreads them over two,
  // so they are counted across all slots.
  for (const auto& [slot, list] : BotStatsSnapshot()) {
    for (const BotStats& r : list) {
      ++rows;
      EXPECT_EQ(r.Trusted, r.IpAddress == "66.249.64.5") << r.UserAgent << " " << r.IpAddress;
    }
  }
  // The genuine Googlebot, the spoofed one and SemanticScholarBot; Firefox adds none.
  EXPECT_EQ(rows, 3);
  EXPECT_THAT(Log(), Not(HasSubstr("is not available")));
}

// The checks are kept compact in memory, but the persistent cache's file
// holds each as the BotStats object under "UAStat" + MD5 of agent and
// address, and a start reads them back from it; an entry whose members are
// not what a check stores never answers.
TEST_F(CrawlerCheck, RememberedChecksGoThroughTheCacheFileAsBotStatsObjects) {
  processBotCheck("Googlebot/2.1", "66.249.64.5", 3);
  processBotCheck("curl/8.0", "203.0.113.9", 3);
  const std::string file = root_("/var/db/zelmar-core/reverproxy6.cache");
  // The two literals are joined by the compiler into one text, so the digest covers agent and
  // address with no separator: Googlebot/2.166.249.64.5.
  const std::string key = "UAStat" + futils::Md5String(
                                         "Googlebot/2.1"
                                         "66.249.64.5");
  {
    CacheMem::SaveCache();
    // A second cache object reads the file back, so the raw entries can be examined and changed
    // without touching the live cache.
    CacheMem::ExpiringCache saved(std::chrono::hours(1), std::chrono::hours(1));
    ASSERT_TRUE(saved.LoadFile(file).has_value());
    ASSERT_NE(saved.Get(key), nullptr);
    const nlohmann::json& j = *saved.Get(key);
    EXPECT_EQ(j["useragent"], "Googlebot/2.1");
    EXPECT_EQ(j["ipaddress"], "66.249.64.5");
    EXPECT_EQ(j["family"], "googlebot");
    EXPECT_EQ(j["is_bot"], true);
    EXPECT_EQ(j["trusted"], true);
    // Written back with what is left of its two hours.
    const auto item = saved.GetItem(key);
    EXPECT_GT(item->expires, futils::Now() + std::chrono::minutes(119));
    // One for Googlebot and one for curl: checks of agents that are not bots are saved as well.
    EXPECT_EQ(saved.ItemCount(), 2u);

    // Returns the complete key with its prefix, not the bare digest.
    const auto md5 = [](std::string_view text) { return "UAStat" + futils::Md5String(text); };
    // The first two entries have a member of the wrong type, a number as address and 1 in place of
    // true, and must not be recalled. The third lacks hits and trusted but has sound types, so it
    // must still answer: missing members are tolerated, mistyped ones are not.
    saved.Set(md5("Bot/1192.0.2.1"), nlohmann::json{{"useragent", "Bot/1"}, {"ipaddress", 5}});
    saved.Set(md5("Bot/2192.0.2.2"),
              nlohmann::json{{"useragent", "Bot/2"}, {"ipaddress", "192.0.2.2"}, {"is_bot", 1}});
    saved.Set(md5("Bot/3192.0.2.3"), nlohmann::json{{"useragent", "Bot/3"},
                                                    {"ipaddress", "192.0.2.3"},
                                                    {"is_bot", true},
                                                    {"family", "bot"}});
    ASSERT_TRUE(saved.SaveFile(file).has_value());
  }
  ForgetChecksForTest();
  // Proves that memory is empty before the restart, so whatever is recalled after Init must have
  // come from the file.
  ASSERT_FALSE(RecallCheck("Googlebot/2.1", "66.249.64.5"));
  CacheMem::Init();
  const auto back = RecallCheck("Googlebot/2.1", "66.249.64.5");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Family, "googlebot");
  EXPECT_TRUE(back->Trusted);
  ASSERT_TRUE(RecallCheck("curl/8.0", "203.0.113.9"));
  EXPECT_FALSE(RecallCheck("curl/8.0", "203.0.113.9")->IsBot);
  EXPECT_FALSE(RecallCheck("Bot/1", "192.0.2.1"));
  EXPECT_FALSE(RecallCheck("Bot/2", "192.0.2.2"));
  ASSERT_TRUE(RecallCheck("Bot/3", "192.0.2.3"));
  EXPECT_EQ(RecallCheck("Bot/3", "192.0.2.3")->Family, "bot");
  // They left the persistent cache's own entries.
  EXPECT_EQ(CacheMem::PersistentCache().Get(key), nullptr);
}

TEST_F(CrawlerCheck, AggregatorClassifiesQueuedChecks) {
  // Started twice to show that a repeated start is tolerated.
  InitBotCheckAggregator();
  InitBotCheckAggregator();
  // The aggregator takes checks once its rules are compiled.
  ASSERT_TRUE(testsupport::WaitUntil([] { return HasConsumer(); }));
  // An agent of blanks alone is ignored before it reaches the queue; the drop counter stays at
  // zero because this is not a loss for want of room.
  CheckBots("   ", "66.249.64.5", 3);
  EXPECT_EQ(BotCheckQueue()->Size(), 0u);
  EXPECT_EQ(GetDroppedBotChecks(), 0u);
  CheckBots("Googlebot/2.1", "66.249.64.5", 3);
  // The queue is worked off in the background, so the result is polled for; an immediate look
  // could come too early.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return RecallCheck("Googlebot/2.1", "66.249.64.5").has_value(); }));
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Bot check aggregator started (buffer: 50000, batch: 500)"));
  EXPECT_THAT(log, HasSubstr("Background bot stats cleaner started (interval: 10m0s)"));
}

// The bot-header script sends the agent and referer as members of their own;
// a header sent twice comes as a list.
TEST(BotPayload, AgentAndRefererMembers) {
  auto p = DecodePostPayload(
      R"({"ip":"192.0.2.1","ua":"Googlebot/2.1","referer":["https://a.test/","https://b.test/"]})");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->UA, "Googlebot/2.1");
  // Lists take the same bracketed form as repeated headers do.
  EXPECT_EQ(p->Referer, "[https://a.test/ https://b.test/]");
  EXPECT_TRUE(p->Headers.empty());
  // A null member is read like a missing one and leaves the text empty; it does not fail the
  // decoding.
  p = DecodePostPayload(R"({"ua":null})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->UA, "");
}

// An agent that is not a bot yields an empty family along with false, so browsers and tools such
// as curl cannot be mistaken for a crawler family.
TEST(BotFamilies, UapCoreNamesBotsOnly) {
  const struct {
    const char* ua;
    const char* family;
    bool bot;
  } cases[] = {
      {"Googlebot-Image/1.0", "googlebot", true},
      {"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", "googlebot",
       true},
      {"Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0", "", false},
      {"curl/8.0", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ua);
    const auto [family, bot] = BotFamily(c.ua);
    EXPECT_EQ(family, c.family);
    EXPECT_EQ(bot, c.bot);
  }
}

TEST(UapRulesTest, ReplacementsCaseFlagsAndRefusedPatterns) {
  testsupport::TempRoot root;
  const std::string path = root("/regexes.yaml");
  // The first pattern uses a lookahead, which the rules' regex engine refuses. Only that rule is
  // skipped and the rest still load, hence 1 skipped and 3 kept.
  testsupport::WriteFile(path, R"(device_parsers:
  - regex: '(?!lookahead)x'
    device_replacement: 'Never'
  - regex: 'crawlbot/(\d+)'
    regex_flag: 'i'
    device_replacement: 'Spider $1'
  - regex: '(Phone) (\w+)'
  - regex: 'fixed'
    device_replacement: 'Fixed'
)");
  auto rules = UapRules::Load(path, "device_parsers", "device_replacement");
  ASSERT_TRUE(rules->loaded()) << rules->error();
  EXPECT_EQ(rules->skipped(), 1u);
  EXPECT_EQ(rules->size(), 3u);
  // The flag i lets the small-letter pattern match CrawlBot, and $1 is replaced by the captured 7.
  EXPECT_EQ(rules->Match("a CrawlBot/7 b"), "Spider 7");
  // This rule has no replacement, so its first group is the result and the second, Nine, is
  // ignored.
  EXPECT_EQ(rules->Match("Phone Nine"), "Phone");
  EXPECT_EQ(rules->Match("some fixed text"), "Fixed");
  EXPECT_EQ(rules->Match("nothing"), std::nullopt);

  // A missing file still gives a usable object: loaded() is false and Match finds nothing, so
  // callers need no null check.
  auto missing = UapRules::Load(root("/absent.yaml"), "device_parsers", "device_replacement");
  EXPECT_FALSE(missing->loaded());
  EXPECT_EQ(missing->Match("crawlbot/1"), std::nullopt);
}

TEST(CrawlerTableData, RowsAndNamedRanges) {
  const auto& rows = CrawlerTable();
  // Rows are addressed by position below, so inserting or moving one changes these expectations,
  // and possibly which family wins for agents that hold several tokens.
  ASSERT_EQ(rows.size(), 24u);
  EXPECT_EQ(rows.front().family, "chatgpt");
  EXPECT_EQ(rows[3].tokens, std::vector<std::string>{" qwantbot"});
  EXPECT_EQ(rows.back().family, "duckduckbot");
  EXPECT_EQ(CrawlerTable()[6].cidrs,
            (std::vector<std::string>{"2600:1f28:365:80b0::/60", "18.97.9.168/29", "18.97.14.80/29",
                                      "18.97.14.88/30", "98.85.178.216/32"}));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.family);
    EXPECT_EQ(row.networks.size(), row.cidrs.size()) << "every range parses";
    // The flag and the list must agree both ways: a row tested by ranges has at least one, and a
    // row without the flag carries none that would be silently ignored.
    EXPECT_TRUE(row.ranges ? !row.cidrs.empty() : row.cidrs.empty());
    // A row tested by DNS needs a suffix or a prefix, or there would be nothing to compare a
    // reverse name with.
    EXPECT_TRUE(row.dns ? !(row.suffixes.empty() && row.prefixes.empty()) : true);
  }
  // The operators' lists whole, in their order.
  const struct {
    const char* family;
    std::vector<std::string> list;
    std::size_t size;
    const char* first;
    const char* last;
  } lists[] = {
      {"googlebot", BotGoogleSrcIP(), 317, "34.22.85.0/27", "2001:4860:4801:b6::/64"},
      {"chatgpt", ChatGptBotsSrc(), 336, "4.151.71.176/28", "191.239.245.16/28"},
      {"duckduckbot", DuckDuckBotSrc(), 300, "130.107.228.224/32", "20.118.11.251/32"},
  };
  for (const auto& l : lists) {
    SCOPED_TRACE(l.family);
    // Size, first and last entry together reveal a list that was cut short, doubled or reordered;
    // all three need updating when an operator's list is refreshed.
    ASSERT_EQ(l.list.size(), l.size);
    EXPECT_EQ(l.list.front(), l.first);
    EXPECT_EQ(l.list.back(), l.last);
  }
  EXPECT_THAT(BotGoogleSrcIP(), ::testing::IsSupersetOf({"2001:4860:4801:10::/64", "66.249.64.0/27",
                                                         "192.178.4.0/27"}));
  EXPECT_THAT(ChatGptBotsSrc(),
              ::testing::IsSupersetOf({"13.65.138.112/28", "51.8.102.0/24", "4.227.36.0/25"}));
  EXPECT_THAT(DuckDuckBotSrc(), ::testing::IsSupersetOf({"104.43.54.127/32", "57.152.72.128/32"}));

  std::vector<CrawlerRow> parsed;
  std::string why;
  // A row with an unknown kind of test makes the parse fail and puts the reason in `why`, instead
  // of being passed over.
  EXPECT_FALSE(
      ParseCrawlerTable(R"([{"tokens":["x"],"family":"x","test":"dice"}])", &parsed, &why));
  EXPECT_THAT(why, HasSubstr("unknown test"));
}

}  // namespace
}  // namespace BotNets
