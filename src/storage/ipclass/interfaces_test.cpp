// Each test runs in a network namespace of its own (CTest starts one
// process per test), so links, labels and routes never reach the host.
#include "storage/ipclass/interfaces.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/sockets/settings.h"
#include "support/support.h"

namespace ipclass {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Gives a test an empty network namespace and helpers that build links by running the ip program.
// Unsharing a network namespace needs administrator rights, so the tests cannot pass as a plain
// user.
class NetNamespaceTest : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp makes gtest skip the test body, so no test goes on to change links
  // in the host's namespace when unshare fails.
  void SetUp() override {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET): " << std::strerror(errno);
    Sh("ip link set lo up");
    // The far ends of the veth pairs live in a second namespace held by a
    // child, so that this namespace shows only the links a test makes.
    ASSERT_TRUE(holder_.ok()) << "holder namespace";
  }

  // ASSERT_EQ returns only from this helper. The calling test is marked as failed but runs on, so
  // a later expectation can fail merely because a command here did.
  void Sh(const std::string& command) {
    const int rc = std::system((command + " 2>&1").c_str());
    ASSERT_EQ(rc, 0) << command;
  }

  // A link that is up and holds `cidr` (empty: no IPv4), its peer moved away.
  void AddLink(const std::string& name, const std::string& cidr, bool up = true) {
    // The links are veth pairs, whatever their names say: "dummy0" gets the peer "dummy0p".
    Sh("ip link add " + name + " type veth peer name " + name + "p");
    // The peer has to leave before a test lists interfaces, or "dummy0p" would show up in the
    // exact lists that the tests compare.
    Sh("ip link set " + name + "p netns " + holder_.pid());
    if (!cidr.empty()) Sh("ip addr add " + cidr + " dev " + name);
    if (up) Sh("ip link set " + name + " up");
  }

  // Adds a further IPv4 address under a label. An address added without one, as in AddLink,
  // carries the link's own name as its label.
  void AddLabel(const std::string& link, const std::string& cidr, const std::string& label) {
    Sh("ip addr add " + cidr + " label " + label + " dev " + link);
  }

  // As a member it is built before SetUp runs, so SetUp can check it and AddLink can rely on its
  // pid.
  testsupport::NamespaceHolder holder_;
};

TEST_F(NetNamespaceTest, InterfaceToIPv4AnswersLinksAndLabels) {
  AddLink("dummy0", "10.0.0.5/24");
  AddLabel("dummy0", "10.0.0.6/24", "dummy0:1");
  AddLink("v6only", "");
  // With nodad the kernel skips duplicate address detection, so the address is usable at once and
  // the test need not wait.
  Sh("ip -6 addr add fd00::5/64 dev v6only nodad");
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"dummy0", "10.0.0.5"},    {"dummy0:1", "10.0.0.6"},      {"default", "127.0.0.1"},
      {"lo", "127.0.0.1"},       {"!nil", "127.0.0.1"},         {"x", "127.0.0.1"},
      {"nosuch", "127.0.0.1"},   {"192.168.1.10", "127.0.0.1"}, {"fe80::1", "127.0.0.1"},
      {"dummy0:2", "127.0.0.1"}, {"nosuch:1", "127.0.0.1"},     {"Relay:dummy0", "127.0.0.1"},
      {"v6only", "127.0.0.1"},   {"DUMMY0", "127.0.0.1"}};
  for (const auto& c : cases) EXPECT_EQ(InterfaceToIPv4(c.name), c.want) << c.name;
}

TEST_F(NetNamespaceTest, InterfaceToIPv4FindsLabelThatIsNoLinkName) {
  // The kernel accepts any label that begins with the link's name.
  AddLink("dummy0", "10.0.0.5/24");
  // The label has no colon, so it cannot be recognised as an alias by its form. Only the label
  // stored with the address leads to 10.0.0.7.
  AddLabel("dummy0", "10.0.0.7/24", "dummy0x");
  // The two functions differ on purpose of this case: the existence check says no to a label
  // without a colon, while the address lookup still finds it.
  EXPECT_FALSE(IsInterfaceExists("dummy0x"));
  EXPECT_EQ(InterfaceToIPv4("dummy0x"), "10.0.0.7");
}

TEST_F(NetNamespaceTest, ListsLinksEachFollowedByItsAliases) {
  AddLink("dummy0", "10.0.0.5/24");
  AddLabel("dummy0", "10.0.0.6/24", "dummy0:1");
  // ElementsAre fixes the order as well as the content: each link comes first and its aliases
  // directly after it.
  EXPECT_THAT(InterfacesTools::AllInterfacesAndAliases(), ElementsAre("lo", "dummy0", "dummy0:1"));
  EXPECT_EQ(LocalInterfaces(), InterfacesTools::AllInterfacesAndAliases());

  AddLink("dummy1", "10.0.1.5/24");
  // This address is added after dummy1 exists, yet its label must be listed under dummy0. The
  // label is also in use already, and the list repeats it once per address instead of merging the
  // two.
  AddLabel("dummy0", "10.0.0.7/24", "dummy0:1");
  EXPECT_THAT(LocalInterfaces(), ElementsAre("lo", "dummy0", "dummy0:1", "dummy0:1", "dummy1"));
}

TEST_F(NetNamespaceTest, InterfaceExistsOnlyForLinksAndLabelsWithAddress) {
  AddLink("dummy0", "10.0.0.5/24");
  AddLabel("dummy0", "10.0.0.6/24", "dummy0:1");
  struct Case {
    const char* name;
    bool want;
  } cases[] = {{"dummy0", true}, {"dummy0:1", true}, {"dummy0:2", false}, {"lo", true},
               {"e", false},     {"nosuch", false},  {"nosuch:1", false}, {"Relay:dummy0", false}};
  // A label counts only while an address carries it: "dummy0:1" exists, but "dummy0:2" does not,
  // although its link does.
  for (const auto& c : cases) EXPECT_EQ(IsInterfaceExists(c.name), c.want) << c.name;
}

TEST_F(NetNamespaceTest, AliasRecordComesFromItsLink) {
  AddLink("dummy0", "10.0.0.5/24");
  AddLabel("dummy0", "10.0.0.6/24", "dummy0:1");
  // An alias has no hardware address or state of its own. The record takes those from dummy0 and
  // only the IPv4 address from the label.
  const VirtualAliasInfo info = GetVirtualAliasInfo("dummy0:1");
  EXPECT_EQ(info.Interface, "dummy0");
  EXPECT_EQ(info.IPv4, "10.0.0.6");
  EXPECT_EQ(info.State, "up");
  EXPECT_THAT(info.MACAddress, ::testing::MatchesRegex("([0-9a-f]{2}:){5}[0-9a-f]{2}"));
  // GetMACAddress ignores the case of the name, unlike InterfaceToIPv4, which gives its fallback
  // for "DUMMY0".
  EXPECT_EQ(info.MACAddress, GetMACAddress("DUMMY0"));

  // Linux keeps IPv4 addresses on a link that goes down, so the alias is still found and only its
  // state changes.
  Sh("ip link set dummy0 down");
  EXPECT_EQ(GetVirtualAliasInfo("dummy0:1").State, "down");

  // "dummy0" is in this list because a link's own name is not an alias. Each of these names must
  // give an empty record, and an empty text from the string form.
  for (const char* missing : {"dummy0:2", "nosuch:1", "dummy0", "Relay:dummy0:1"}) {
    const VirtualAliasInfo none = GetVirtualAliasInfo(missing);
    EXPECT_TRUE(none.Interface.empty() && none.IPv4.empty() && none.MACAddress.empty() &&
                none.State.empty() && none.TxBytes == 0 && none.Dropped == 0)
        << missing;
    EXPECT_EQ(InterfacesTools::getVirtualAliasInfo(missing), "") << missing;
  }
}

TEST_F(NetNamespaceTest, LabelMapKeepsKernelsLastAddressOfALabel) {
  AddLink("dummy0", "10.0.0.5/24");
  AddLabel("dummy0", "10.0.0.6/24", "dummy0:1");
  AddLabel("dummy0", "10.0.0.7/24", "dummy0:1");
  Sh("ip -6 addr add fd00::5/64 dev dummy0 nodad");
  auto map = interfaces(AF_INET);
  ASSERT_TRUE(map.has_value()) << map.error().text();
  // The three keys are lo, dummy0 and dummy0:1. The IPv6 address must add nothing, because the map
  // was asked for AF_INET.
  ASSERT_EQ(map->size(), 3u);
  EXPECT_EQ(InterfacesTools::IPString(map->at("lo")), "127.0.0.1");
  EXPECT_EQ(InterfacesTools::IPString(map->at("dummy0")), "10.0.0.5");
  EXPECT_EQ(InterfacesTools::IPString(map->at("dummy0:1")), "10.0.0.7");
}

TEST_F(NetNamespaceTest, LiveConfigOfAnInterface) {
  testsupport::TempRoot root;
  AddLink("dummy0", "10.0.0.5/24");
  Sh("ip route add default via 10.0.0.1 dev dummy0");
  // GetNetmask gives the mask as hex digits, while LiveConfig holds the same /24 in dotted form.
  EXPECT_EQ(GetNetmask("dummy0"), "ffffff00");
  const LiveConfig c = GetLiveConfig("dummy0");
  EXPECT_EQ(c.IPv4, "10.0.0.5");
  EXPECT_EQ(c.Netmask, "255.255.255.0");
  EXPECT_EQ(c.Gateway, "10.0.0.1");
  EXPECT_FALSE(c.Wireless);
  EXPECT_EQ(c.Broadcast, "10.0.0.255");
  EXPECT_EQ(c.State, "up");
  EXPECT_EQ(c.FirstHost, "10.0.0.1");
  EXPECT_EQ(c.LastHost, "10.0.0.254");
  EXPECT_EQ(c.MACAddress, GetMACAddress("dummy0"));

  const LiveConfig none = GetLiveConfig("nosuch");
  EXPECT_EQ(none.IPv4, "127.0.0.1");
  EXPECT_EQ(none.Netmask, "");
  EXPECT_EQ(none.State, "");
  EXPECT_EQ(none.Broadcast, "");
  EXPECT_EQ(none.LastHost, "");
  EXPECT_EQ(GetMACAddress("lo"), "");
  EXPECT_EQ(GetInterfaceState("nosuch"), "");
}

TEST_F(NetNamespaceTest, GatewayOfMainTableDefaultRoute) {
  AddLink("dummy0", "10.0.0.5/24");
  // The /24 address has already created a route through dummy0, but that one is no default route
  // and must not be taken for one.
  auto none = getDefaultGateway2("dummy0");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "default gateway not found for interface dummy0");
  auto missing = getDefaultGateway2("nosuch");
  ASSERT_FALSE(missing.has_value());
  // Only the start of the text is fixed, because the rest comes from the failed link lookup.
  EXPECT_THAT(missing.error().text(), ::testing::StartsWith("could not get interface nosuch: "));

  Sh("ip route add default via 10.0.0.1 dev dummy0");
  auto gw = DefaultGateway("dummy0");
  ASSERT_TRUE(gw.has_value()) << gw.error().text();
  EXPECT_EQ(*gw, "10.0.0.1");
  EXPECT_EQ(getDefaultGateway2("dummy0").value(), "10.0.0.1");
}

TEST_F(NetNamespaceTest, GatewayFromRouteListMatchesWholeInterfaceName) {
  // A default route outside the main table is seen only in the output of
  // "ip route show table all"; "veth1" must not take the route of "veth10".
  testsupport::TempRoot root;
  AddLink("veth1", "10.0.2.5/24");
  AddLink("veth10", "10.0.1.5/24");
  // Table 100 keeps the route out of the main table, so the lookup in DefaultGateway fails and
  // Getgateway has to read the program's output.
  Sh("ip route add default via 10.0.1.1 dev veth10 table 100");
  EXPECT_EQ(Getgateway("veth10"), "10.0.1.1");
  EXPECT_EQ(Getgateway("veth1"), "");
  EXPECT_EQ(Getgateway("veth"), "");
}

TEST_F(NetNamespaceTest, DefaultInterfaceFollowsDefaultRouteEvenWithoutCarrier) {
  // dummy1 is created first, so taking the first usable interface would give dummy1. Only the
  // default route leads to dummy0.
  AddLink("dummy1", "10.0.1.5/24");
  AddLink("dummy0", "10.0.0.5/24");
  // The peer is down in the holder namespace: dummy0 has no carrier.
  Sh("ip route add default via 10.0.0.1 dev dummy0");
  EXPECT_EQ(DefaultInterface(), "dummy0");
}

TEST_F(NetNamespaceTest, DefaultInterfaceWithoutRoutesTakesFirstUsableInterface) {
  testsupport::TempRoot root;
  // down0 has a valid address and comes first, so it is passed over only because of its state.
  AddLink("down0", "10.0.9.5/24", /*up=*/false);
  AddLink("dummy0", "10.0.0.5/24");
  // The link's own /24 route does not cover the probe address, so the kernel finds no route and
  // the outbound steps give nothing.
  EXPECT_FALSE(GetOutboundIP().has_value());
  EXPECT_EQ(DetectsInternetOutgoingInterface(), "");
  EXPECT_EQ(DefaultInterface(), "dummy0");
}

TEST_F(NetNamespaceTest, OutboundAddressAndItsInterface) {
  AddLink("dummy0", "10.0.0.5/24");
  auto none = GetOutboundIP();
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().text(), ::testing::HasSubstr("unreachable"));

  Sh("ip route add default via 10.0.0.1 dev dummy0");
  auto ip = GetOutboundIP();
  ASSERT_TRUE(ip.has_value()) << ip.error().text();
  // The kernel picks the source address of the link that the default route uses. No packet has to
  // reach the gateway, which does not exist.
  EXPECT_EQ(InterfacesTools::IPString(*ip), "10.0.0.5");
  EXPECT_EQ(DetectsInternetOutgoingInterface(), "dummy0");

  auto iface = GetNetworkInterface(*InterfacesTools::ParseIP("10.9.9.9"));
  ASSERT_FALSE(iface.has_value());
  EXPECT_EQ(iface.error().text(), "no interface found for IP 10.9.9.9");
}

TEST_F(NetNamespaceTest, LocalAddressTestIsExactText) {
  AddLink("dummy0", "10.0.0.5/24");
  struct Case {
    const char* text;
    bool want;
  } cases[] = {{"10.0.0.5", true},  {"10.0.0.05", false}, {"10.0.0.6", false},
               {"127.0.0.1", true}, {"::", false},        {"10.0.0.5/24", false}};
  for (const auto& c : cases) EXPECT_EQ(IsLocalIPAddress(c.text), c.want) << c.text;
}

TEST_F(NetNamespaceTest, AllLocalIPsLeavesOutLoopbackAndIPv6UnlessEnabled) {
  testsupport::TempRoot root;
  AddLink("dummy0", "10.0.0.5/24");
  AddLabel("dummy0", "10.0.0.6/24", "dummy0:1");
  Sh("ip -6 addr add fd00::5/64 dev dummy0 nodad");
  // Stops the kernel from making link-local addresses on dummy0. The "|| true" lets the test go on
  // where the ip program or the kernel refuses the setting.
  Sh("ip link set dummy0 addrgenmode none 2>/dev/null || true");
  EXPECT_THAT(AllLocalIPs(), ElementsAre("10.0.0.5", "10.0.0.6"));

  // The setting is changed only after the IPv4 list was checked, so the same links serve both
  // cases.
  sockets::SET_INFO_INT("EnableipV6", 1);
  const auto all = AllLocalIPs();
  EXPECT_THAT(all, ::testing::Contains("fd00::5"));
  EXPECT_THAT(all, ::testing::Not(::testing::Contains("::1")));
  EXPECT_THAT(all, ::testing::Not(::testing::Contains("127.0.0.1")));
}

TEST_F(NetNamespaceTest, RoutingTableAddressesOnceWithoutLoopback) {
  AddLink("dummy0", "10.0.0.5/24");
  AddLabel("dummy0", "10.0.0.6/24", "dummy0:1");
  // The matcher leaves the order open but not the count, so an address that occurs in several
  // routes must still be returned once.
  EXPECT_THAT(NetworkGetAllIPs(), UnorderedElementsAre("10.0.0.5", "10.0.0.6"));
}

TEST_F(NetNamespaceTest, ReverseLookupOfHostsEntry) {
  EXPECT_EQ(Gethostbyaddr("127.0.0.1"), "localhost");
  EXPECT_EQ(Gethostbyaddr("not an address"), "");
}

TEST_F(NetNamespaceTest, ReverseLookupGivesUpAfterTwoSeconds) {
  // A private /etc/resolv.conf naming a server that never answers.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  // Must come between the unshare and the bind mount. Mounts may still be shared with the host
  // after unshare, and the replaced resolv.conf would then spread to it.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
      << std::strerror(errno);
  testsupport::TempRoot root;
  // The resolver alone would wait 30 seconds for its single attempt, so a return after about two
  // seconds can only come from the limit in Gethostbyaddr.
  testsupport::WriteFile(root("/resolv.conf"),
                         "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
  ASSERT_EQ(::mount(root("/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  // This socket receives the query and never replies. With nothing bound to port 53 the kernel
  // would refuse the query, and the lookup would fail at once instead of waiting.
  const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Gethostbyaddr("10.9.9.9"), "");
  const auto waited = std::chrono::steady_clock::now() - start;
  // It waited for the silent server, and stopped long before the resolver would.
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  // 20 seconds leaves room for a slow machine and still lies below the resolver's own 30.
  EXPECT_LT(waited, std::chrono::seconds(20));
  ::close(silent);
}

}  // namespace
}  // namespace ipclass
