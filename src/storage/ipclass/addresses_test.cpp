/*
 * Drives the address helpers with tables of input text and expected result, from plain yes-or-no
 * checks to number conversion and netmask arithmetic. Three parameterized suites share one case
 * type and turn each row into a named test of its own; the other tests loop over local tables and
 * put the input in the failure message. Tests keep no state between them, so they can run in any
 * order. Expected error texts are compared whole, which makes the wording part of the contract.
 */
#include "storage/ipclass/addresses.h"

#include <gtest/gtest.h>

#include <string>

namespace ipclass {
namespace {

using InterfacesTools::ParseIP;

// The name becomes the suffix of the generated test's name, so it must be unique within its suite
// and hold only letters and digits; the awkward characters belong in the text.
struct TextCase {
  const char* name;
  std::string text;
  bool want;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TextCase. The brackets make an empty text or outer blanks visible in the output.
void PrintTo(const TextCase& c, std::ostream* os) { *os << '[' << c.text << ']'; }

class IsIPAddressTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(IsIPAddressTest, DecidesUsableAddress) {
  EXPECT_EQ(IsIPAddress(GetParam().text), GetParam().want) << "[" << GetParam().text << "]";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IsIPAddressTest,
    ::testing::Values(TextCase{"Empty", "", false}, TextCase{"Dash", "-", false},
                      TextCase{"NilPlaceholder", "!nil", false},
                      TextCase{"Unspecified", "0.0.0.0", false},
                      TextCase{"Loopback4", "127.0.0.1", true}, TextCase{"Loopback6", "::1", true},
                      TextCase{"TwoCharacterIPv6", "::", false},
                      TextCase{"Private", "10.1.2.3", true}, TextCase{"LinkLocal6", "fe80::1", true},
                      TextCase{"Mapped", "::ffff:10.0.0.1", true},
                      TextCase{"ThreeGroups", "10.1.2", false},
                      TextCase{"LeadingZero", "10.0.0.05", false},
                      TextCase{"Blanks", " 10.1.2.3", false},
                      TextCase{"Zone", "fe80::1%eth0", false},
                      TextCase{"OctetTooBig", "256.1.1.1", false},
                      TextCase{"Hostname", "localhost", false}),
    [](const auto& info) { return info.param.name; });

class IsIPv6Test : public ::testing::TestWithParam<TextCase> {};

TEST_P(IsIPv6Test, RecognisesIPv6) {
  EXPECT_EQ(IsIPv6(GetParam().text), GetParam().want) << "[" << GetParam().text << "]";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IsIPv6Test,
    ::testing::Values(TextCase{"WithBlanks", " fe80::1 \t", true},
                      TextCase{"Mapped", "::ffff:10.0.0.1", false},
                      TextCase{"DottedOutOfRange", "999.1.1.1", false},
                      TextCase{"IPv4", "10.0.0.1", false}, TextCase{"Word", "abc", false},
                      TextCase{"Empty", "", false}, TextCase{"Unspecified6", "::", true}),
    [](const auto& info) { return info.param.name; });

class NetworkTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(NetworkTextTest, AcceptsAddressNetworkOrRange) {
  EXPECT_EQ(IsValidIPorCDIRorRange(GetParam().text), GetParam().want) << GetParam().text;
}

// Prefix limits are probed one past the end: 33 for IPv4's 32 bits and 129 for IPv6's 128. "1-2-3"
// fails because a range may hold one dash only.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkTextTest,
    ::testing::Values(TextCase{"Network", "10.0.0.0/8", true},
                      TextCase{"Range", "10.0.0.1-10.0.0.9", true},
                      TextCase{"TextualRange", "1-2", true},
                      TextCase{"PrefixTooLong", "10.0.0.0/33", false},
                      TextCase{"Network6", "fd00::/8", true},
                      TextCase{"Prefix6TooLong", "fd00::/129", false},
                      TextCase{"Address", "192.168.1.1", true}, TextCase{"Word", "abc", false},
                      TextCase{"NoPrefix", "10.0.0.0/", false},
                      TextCase{"TwoDashes", "1-2-3", false}),
    [](const auto& info) { return info.param.name; });

TEST(AddressChecks, IpOrCidr) {
  EXPECT_TRUE(IsValidIpOrCDIR("10.0.0.1"));
  EXPECT_TRUE(IsValidIpOrCDIR("10.0.0.0/24"));
  EXPECT_FALSE(IsValidIpOrCDIR("10.0.0.1-10.0.0.2"));
  EXPECT_FALSE(isValidCIDR("10.0.0.1"));
}

TEST(AddressChecks, NetworkMembership) {
  EXPECT_TRUE(IsIPInCIDR("10.1.2.3", "10.0.0.0/8"));
  EXPECT_FALSE(IsIPInCIDR("11.1.2.3", "10.0.0.0/8"));
  EXPECT_FALSE(IsIPInCIDR("10.1.2.3", "bad"));
  EXPECT_FALSE(IsIPInCIDR("bad", "10.0.0.0/8"));
  EXPECT_TRUE(IsIPInCIDR("172.31.255.255", "172.16.0.0/12"));
  EXPECT_FALSE(IsIPInCIDR("172.32.0.0", "172.16.0.0/12"));
  // A mapped address is compared as the IPv4 address inside it, so it can belong to an IPv4
  // network.
  EXPECT_TRUE(IsIPInCIDR("::ffff:10.1.2.3", "10.0.0.0/8"));
  EXPECT_TRUE(IsIPInCIDR("fd00::1", "fc00::/7"));
  // Different families never match; the answer is false rather than an error.
  EXPECT_FALSE(IsIPInCIDR("10.1.2.3", "fc00::/7"));
  EXPECT_TRUE(IsIPInCIDR("1.2.3.4", "0.0.0.0/0"));
}

// The rows sit on both sides of the private blocks. fd12::1 is in fc00::/7 because 0xfd and 0xfc
// share their top seven bits, whereas link-local fe80::1 does not count as local.
TEST(AddressChecks, LocalAddresses) {
  struct Case {
    const char* ip;
    bool local;
  } cases[] = {{"127.5.5.5", true},  {"10.0.0.1", true},        {"172.16.0.1", true},
               {"172.32.0.1", false}, {"192.168.9.9", true},     {"192.169.0.1", false},
               {"8.8.8.8", false},    {"::1", true},             {"fd12::1", true},
               {"fe80::1", false},    {"::ffff:192.168.1.1", true}};
  // ParseIP's result is dereferenced unchecked, so each text in the table must be a valid address.
  for (const auto& c : cases) EXPECT_EQ(IsLocalIP(*ParseIP(c.ip)), c.local) << c.ip;
  EXPECT_FALSE(IsLocalIP({}));
}

TEST(AddressNumbers, Ip2longAndBack) {
  auto n = Ip2long("10.0.0.1");
  ASSERT_TRUE(n.has_value());
  // 10 * 2^24 + 1 = 167772161; the unsigned literals keep the shift out of signed arithmetic,
  // which matters for first bytes of 128 and above.
  EXPECT_EQ(*n, (10u << 24) | 1u);
  n = Ip2long("255.255.255.255");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 4294967295u);
  n = Ip2long("::ffff:1.2.3.4");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(Long2IP(*n), "1.2.3.4");
  EXPECT_EQ(Long2IP((192u << 24) | (168u << 16) | (1u << 8) | 1u), "192.168.1.1");
  EXPECT_EQ(Long2IP(0), "0.0.0.0");
}

TEST(AddressNumbers, Ip2longErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {{"::1", "Need support IPv6: ::1"},
               {"abc", "invalid IP address: abc"},
               {"999.1.1.1", "invalid IP address: 999.1.1.1"},
               {" 10.0.0.1", "invalid IP address:  10.0.0.1"}};
  for (const auto& c : cases) {
    auto n = Ip2long(c.text);
    ASSERT_FALSE(n.has_value()) << c.text;
    EXPECT_EQ(n.error().text(), c.error);
  }
}

// Brackets come off even without a port, and a port that is not a number makes the whole text
// invalid, giving an empty host.
TEST(AddressTexts, HostOfAddressAndPort) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"1.2.3.4:8080", "1.2.3.4"}, {"[::1]:80", "::1"}, {"1.2.3.4", "1.2.3.4"},
               {"  1.2.3.4:80 ", "1.2.3.4"}, {"", ""},           {"1.2.3.4:port", ""},
               {"[fe80::1]", "fe80::1"}};
  for (const auto& c : cases) EXPECT_EQ(ExtractIPFromIpPort(c.in), c.want) << "[" << c.in << "]";
}

// The row of 32 digits is a 128-bit mask and exceeds the 32-bit limit. Digits may be in either
// case, but a "0x" prefix is not accepted.
TEST(Netmasks, HexToDotted) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"ffffff00", "255.255.255.0"}, {"ffffffff", "255.255.255.255"},
               {"00000000", "0.0.0.0"},       {"FFFF0000", "255.255.0.0"},
               {"<nil>", ""},                 {"", ""},
               {"ffffffffffffffff0000000000000000", ""}, {"0xff", ""}};
  for (const auto& c : cases) EXPECT_EQ(HexToNetmask(c.in), c.want) << "[" << c.in << "]";
}

TEST(Netmasks, FirstHostAndBroadcast) {
  struct Case {
    const char* ip;
    const char* mask;
    const char* first;
    const char* broadcast;
  } cases[] = {{"192.168.1.10", "255.255.255.0", "192.168.1.1", "192.168.1.255"},
               {"10.0.0.255", "255.255.255.255", "10.0.0.0", "10.0.0.255"},
               {"10.1.2.3", "255.255.0.0", "10.1.0.1", "10.1.255.255"}};
  for (const auto& c : cases) {
    auto r = calculateNetworkAndBroadcast(c.ip, c.mask);
    // ASSERT leaves the test here, before a failed result would be dereferenced below.
    ASSERT_TRUE(r.has_value()) << c.ip;
    EXPECT_EQ(r->first, c.first) << c.ip;
    EXPECT_EQ(r->second, c.broadcast) << c.ip;
  }
  auto bad = calculateNetworkAndBroadcast("x", "255.0.0.0");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "invalid IP address: x");
  // The address is valid this time, so the error has to name the mask, and an empty mask leaves
  // nothing after the colon.
  bad = calculateNetworkAndBroadcast("10.0.0.1", "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "invalid subnet mask: ");
  // No IPv4 network exists for an IPv6 address: an error, not a crash.
  bad = calculateNetworkAndBroadcast("fd00::1", "255.255.255.0");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "invalid IP address: fd00::1");
}

TEST(Netmasks, DecrementBorrows) {
  struct Case {
    const char* ip;
    const char* want;
  } cases[] = {{"192.168.1.255", "192.168.1.254"},
               {"10.1.0.0", "10.0.255.255"},
               {"::ffff:10.0.0.1", "10.0.0.0"},
               {"0.0.0.0", "255.255.255.255"}};
  for (const auto& c : cases) {
    auto r = decrementIP(*ParseIP(c.ip));
    ASSERT_TRUE(r.has_value()) << c.ip;
    EXPECT_EQ(*r, c.want);
  }
  // Covers the two ways to have no IPv4 form: no bytes at all, and a 16-byte address that is not
  // mapped.
  for (const IP& bad : {IP{}, *ParseIP("fd00::1")}) {
    auto r = decrementIP(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "not a valid IPv4 address");
  }
}

}  // namespace
}  // namespace ipclass
