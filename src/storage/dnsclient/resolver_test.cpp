// The system resolver's TXT lookup against dnsmasq through the seam server.
#include "storage/dnsclient/resolver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "support/dnsfakes.h"
#include "support/support.h"

namespace dnsclient {
namespace {

TEST(LookupTXTTest, TextsOfEachRecordWithTheirStringsJoined) {
  testsupport::TempRoot root;
  // split.test is one record of two strings and two.test is two records, so joining within a
  // record and separating records are both covered.
  dnsfakes::Dnsmasq dns(
      root.path(), "192.0.2.5 www.site.test\n",
      {"--txt-record=one.test,7552 | 203.0.113.0/24 | VN", "--txt-record=split.test,first,second",
       "--txt-record=two.test,a", "--txt-record=two.test,b"});
  ASSERT_TRUE(dns.ok());
  ::setenv("REVERSE_PROXY_DNS_SERVER", dns.server().c_str(), 1);
  // A function rather than a fixed time, so that each lookup gets its own ten seconds.
  const auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(10); };
  struct Case {
    const char* name;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"one.test", {"7552 | 203.0.113.0/24 | VN"}},
      {"split.test", {"firstsecond"}},
      {"www.site.test", {}},  // a name without TXT records
  };
  for (const Case& c : cases) {
    auto got = LookupTXT(c.name, deadline());
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  auto two = LookupTXT("two.test", deadline());
  ASSERT_TRUE(two);
  // Compared as sets, because the server may send the two records in either order.
  EXPECT_EQ(std::set<std::string>(two->begin(), two->end()), (std::set<std::string>{"a", "b"}));
  auto missing = LookupTXT("missing.test", deadline());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "lookup missing.test: no such host");
  ::unsetenv("REVERSE_PROXY_DNS_SERVER");
}

}  // namespace
}  // namespace dnsclient
