/*
 * Checks the DNS helpers from the bottom up: string and message functions against hand-built wire
 * bytes first, then QueryDNSA over real sockets. The socket tests talk either to a dnsmasq that
 * the fixture starts anew for each test, or to a UDP responder whose reply code the test changes
 * between queries. A server reaches QueryDNSA through its server argument, its port argument or
 * the REVERSE_PROXY_DNS_SERVER variable. That variable belongs to the whole process, so the
 * fixture removes it after each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "storage/dnsclient/dnsclient.h"
#include "support/dnsfakes.h"
#include "support/support.h"

namespace dnsclient {
namespace {

using dnsfakes::AddressBytes;
using dnsfakes::RR;
using dnsfakes::WireName;

TEST(ReverseIPTest, ReversesFourParts) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"10.1.2.3", "3.2.1.10"}, {"1.2.3.4.5", "4.3.2.1"}, {"fe80::1", ""}, {"1.2.3", ""}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReverseIP(c.in), c.want) << c.in;
}

TEST(ResolvConfTest, NonLoopbackNameServersInFileOrder) {
  testsupport::TempRoot root;
  testsupport::WriteFile(root("/resolv.conf"),
                         "# local stub\nnameserver 127.0.0.53\nsearch lan\nnameserver 10.0.0.1\n"
                         "nameserver\nnameserver   192.0.2.53   # second\n"
                         "nameserver 127.0.1.1\n");
  EXPECT_EQ(nameServersIn(root("/resolv.conf")),
            (std::vector<std::string>{"10.0.0.1", "192.0.2.53", "127.0.1.1"}));
  // A file that cannot be read counts as one without name servers.
  EXPECT_TRUE(nameServersIn(root("/missing")).empty());
}

TEST(MessageTest, QueryIsOneRecursiveAQuestionWithoutEdns) {
  for (const std::string name : {"Example.COM", "a.b."}) {
    SCOPED_TRACE(name);
    auto q = PackQuery(name);
    ASSERT_TRUE(q) << q.error().text();
    // PackQuery makes names absolute, so the expected name gains a dot when it has none and no
    // second one when it does.
    const std::string fqdn = name.ends_with('.') ? name : name + ".";
    // flags: RD only; 1 question, no other records.
    EXPECT_EQ(q->substr(2, 10), std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    // The name starts at byte 12, after the two id bytes and the ten checked above; type 1 (A) and
    // class 1 (IN) follow it.
    EXPECT_EQ(q->substr(12), WireName(fqdn) + std::string("\x00\x01\x00\x01", 4));
  }
  std::set<std::string> ids;
  // Ids have 16 bits, so eight equal ones by chance are practically impossible, while a fixed id
  // fails here.
  for (int i = 0; i < 8; ++i) ids.insert(PackQuery("x.test")->substr(0, 2));
  EXPECT_GT(ids.size(), 1u) << "ids are random";
}

TEST(MessageTest, ParseAnswerPrintsRecordsBeforeFirstA) {
  const std::string query = *PackQuery("a.test");
  const std::string mx = std::string("\x00\x0a", 2) + WireName("mail.a.test.");
  // SRV data is three 16-bit numbers and a name: priority 1, weight 2 and port 0x01bb, which is
  // 443.
  const std::string srv = std::string("\x00\x01\x00\x02\x01\xbb", 6) + WireName("sip.a.test.");
  // The order matters: the CNAME comes after the A record and has no line in the expected output,
  // because parseDNSAnswer stops at the first A.
  const std::string wire =
      dnsfakes::Answer(query, {
                                  {"a.test.", kTypeTXT, std::string("\x03one\x03two", 8)},
                                  {"a.test.", kTypeMX, mx},
                                  {"_s._tcp.a.test.", kTypeSRV, srv},
                                  {"4.3.2.1.in-addr.arpa.", kTypePTR, WireName("a.test.")},
                                  {"a.test.", kTypeAAAA, AddressBytes("2001:db8::1")},
                                  {"a.test.", kTypeNS, WireName("ns.a.test."), 60},
                                  {"a.test.", kTypeA, AddressBytes("192.0.2.1")},
                                  {"b.test.", kTypeCNAME, WireName("a.test.")},
                              });
  auto m = Unpack(wire);
  ASSERT_TRUE(m) << m.error().text();
  testing::internal::CaptureStdout();
  EXPECT_EQ(parseDNSAnswer(*m), "192.0.2.1");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "TXT record: a.test. -> [one two]\n"
            "MX record: a.test. -> mail.a.test. (Priority: 10)\n"
            "SRV record: _s._tcp.a.test. -> sip.a.test.:443 (Priority: 1, Weight: 2)\n"
            "PTR record: 4.3.2.1.in-addr.arpa. -> a.test.\n"
            "AAAA record: a.test. -> 2001:db8::1\n"
            "Unknown record type: a.test.\t60\tIN\tNS\t\n");
  EXPECT_EQ(queryDNSAextractALLARecords(*m), "192.0.2.1");
  // The name is passed without its final dot and still matches the owner a.test. of the record.
  EXPECT_EQ(queryDNSAextractARecords(*m, "a.test"), "192.0.2.1");
  EXPECT_EQ(queryDNSAextractARecords(*m, "A.test"), "") << "letter case counts";
}

TEST(MessageTest, MalformedMessagesAreErrors) {
  const std::string query = *PackQuery("a.test");
  const std::string good =
      dnsfakes::Answer(query, {{"a.test.", kTypeA, AddressBytes("192.0.2.1")}});
  // Three kinds of damage: a message shorter than the 12-byte header, an address cut by two bytes,
  // and an A record whose data has three bytes instead of four.
  for (const std::string& bad : {std::string("\x12\x34", 2), good.substr(0, good.size() - 2),
                                 dnsfakes::Answer(query, {{"a.test.", kTypeA, "abc"}})}) {
    EXPECT_FALSE(Unpack(bad));
  }
}

// QueryDNSA against dnsmasq.
class QueryDNSATest : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_ = std::make_unique<dnsfakes::Dnsmasq>(
        root_.path(),
        "192.0.2.5 www.site.test\n192.0.2.6 multi.test\n192.0.2.7 multi.test\n"
        "127.0.0.2 3.2.1.10.bl.test\n",
        std::vector<std::string>{"--cname=alias.test,www.site.test"});
    // A fatal failure in SetUp makes gtest skip the test body, so no case runs without a server.
    ASSERT_TRUE(dns_->ok()) << "dnsmasq did not start";
  }
  void TearDown() override { ::unsetenv("REVERSE_PROXY_DNS_SERVER"); }
  testsupport::TempRoot root_;
  // Declared after root_ and so destroyed before it, while the directory object it was given still
  // exists.
  std::unique_ptr<dnsfakes::Dnsmasq> dns_;
};

TEST_F(QueryDNSATest, AnswersByNameZoneAndFlags) {
  const std::string server = dns_->server();
  const struct {
    const char* name;
    std::string query, server, zone;
    std::int64_t port;
    bool all, broadcast;
    std::string want;
  } cases[] = {
      {"OwnARecord", "www.site.test", server, "", 0, false, false, "192.0.2.5"},
      {"PortArgument", "www.site.test", "127.0.0.1", "", dns_->port(), false, false, "192.0.2.5"},
      {"PortInServerWins", "www.site.test", server, "", 9, false, false, "192.0.2.5"},
      {"AllRecords", "multi.test", server, "", 0, true, false, "192.0.2.6,192.0.2.7"},
      {"CnameChainOwnsNoA", "alias.test", server, "", 0, false, false, ""},
      {"CnameChainAll", "alias.test", server, "", 0, true, false, "192.0.2.5"},
      {"NxdomainEmpty", "missing.test", server, "", 0, false, false, ""},
      {"NxdomainBroadcast", "missing.test", server, "", 0, false, true, "255.255.255.255"},
      {"BlockListZone", "10.1.2.3", server, "rbl://bl.test", 0, false, false, "127.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = QueryDNSA(c.query, c.server, c.zone, c.port, 2, c.all, c.broadcast);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(QueryDNSATest, EmptyServerAsksSeamServer) {
  ::setenv("REVERSE_PROXY_DNS_SERVER", dns_->server().c_str(), 1);
  auto got = QueryDNSA("www.site.test", "", "", 0, 2, false, false);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "192.0.2.5");
}

TEST(QueryDNSAErrorTest, ResponseCodesAndSilence) {
  EXPECT_EQ(QueryDNSA("", "127.0.0.1", "", 0, 1, false, false).error().text(),
            "no Query sent to this function");

  // The responder holds this by reference, so each assignment below changes its next reply; a
  // negative value stands for silence.
  int rcode = 5;
  dnsfakes::UdpResponder responder(
      [&rcode](const std::string& q) { return rcode < 0 ? "" : dnsfakes::Answer(q, {}, rcode); });
  const std::string server = "127.0.0.1:" + std::to_string(responder.port());
  auto refused = QueryDNSA("a.test", server, "", 0, 1, false, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "DNS Response Error: from " + server + " REFUSED (5)");

  rcode = 2;
  auto servfail = QueryDNSA("a.test", server, "", 0, 1, false, true);
  ASSERT_TRUE(servfail) << servfail.error().text();
  EXPECT_EQ(*servfail, "");

  rcode = -1;
  // The counter already includes the two queries above, so the test compares the difference.
  const int before = responder.queries();
  auto silent = QueryDNSA("a.test", server, "", 0, 1, false, false);
  EXPECT_FALSE(silent);
  EXPECT_EQ(responder.queries() - before, 1) << "no retry";
}

}  // namespace
}  // namespace dnsclient
