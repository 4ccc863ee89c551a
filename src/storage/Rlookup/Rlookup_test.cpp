/*
 * Runs the reverse lookups against a dnsmasq started for each test, which the code under test
 * finds through REVERSE_PROXY_DNS_SERVER. The server must be up before the variable is set,
 * because its address is the value. Expiry is tested by moving the futils clock instead of
 * waiting, and TearDown puts that clock back.
 */
#include "storage/Rlookup/Rlookup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/DNSMem/DNSMem.h"
#include "core/futils/root.h"
#include "support/dnsfakes.h"
#include "support/support.h"

namespace Rlookup {
namespace {

// dnsmasq as the system resolver: 192.0.2.10 is confirmed; 192.0.2.11
// points at a name that resolves to 192.0.2.99; 192.0.2.12 has no PTR.
class RlookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_ = std::make_unique<dnsfakes::Dnsmasq>(
        root_.path(), kHosts,
        std::vector<std::string>{"--ptr-record=11.2.0.192.in-addr.arpa,fake.example.test"});
    ASSERT_TRUE(dns_->ok()) << "dnsmasq did not start";
    ::setenv("REVERSE_PROXY_DNS_SERVER", dns_->server().c_str(), 1);
    DNSMem::Init();
  }
  void TearDown() override {
    ::unsetenv("REVERSE_PROXY_DNS_SERVER");
    futils::ResetNowForTest();
  }
  // The mixed case of the first name shows that results come back in lower case.
  static constexpr const char* kHosts =
      "192.0.2.10 Crawl.Example.test\n192.0.2.99 fake.example.test\n";
  // Declared before dns_ and so destroyed after it, because the server was given this path.
  testsupport::TempRoot root_;
  std::unique_ptr<dnsfakes::Dnsmasq> dns_;
};

TEST_F(RlookupTest, ConfirmsOnlyNamesThatResolveBack) {
  const struct {
    const char* address;
    std::string name, error;
  } cases[] = {
      {"192.0.2.10", "crawl.example.test", ""},
      {"::ffff:192.0.2.10", "crawl.example.test", ""},
      {"192.0.2.11", "", "PTR exists but forward-verify failed for 192.0.2.11"},
      {"192.0.2.12", "", "lookup 192.0.2.12: no such host"},
      {"abc", "", "invalid IP: \"abc\""},
      {"a\"b", "", "invalid IP: \"a\\\"b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = reverseLookupVerified(c.address, std::chrono::seconds(2));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.name);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST_F(RlookupTest, ConfirmedNameIsCachedThreeMinutes) {
  EXPECT_EQ(GetPTR("192.0.2.10"), "crawl.example.test");
  auto stored = DNSMem::Get("reverse-192.0.2.10");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(*stored, "crawl.example.test");

  dns_.reset();  // no DNS from here on
  EXPECT_EQ(GetPTR("192.0.2.10"), "crawl.example.test");
  // Four minutes exceed the three-minute lifetime. With the server gone, only a live cache entry
  // could still give the name.
  futils::AdvanceNowForTest(std::chrono::minutes(4));
  EXPECT_EQ(GetPTR("192.0.2.10"), "") << "expired entries ask DNS again";
}

TEST_F(RlookupTest, MissesAreNotCached) {
  EXPECT_EQ(GetPTR("192.0.2.13"), "");
  EXPECT_EQ(GetPTR("192.0.2.11"), "");
  EXPECT_EQ(GetPTR("abc"), "");
  EXPECT_EQ(DNSMem::Get("reverse-192.0.2.13"), nullptr);
  // The address gains its name only now, so the next call succeeds only if the earlier miss was
  // not stored.
  dns_->SetHosts(std::string(kHosts) + "192.0.2.13 late.example.test\n");
  EXPECT_EQ(GetPTR("192.0.2.13"), "late.example.test");
}

}  // namespace
}  // namespace Rlookup
