/*
 * Checks the text parsers on fixed input, then the lookups on real sockets that the test process
 * opens itself, so the expected owner is its own pid. Ports are picked by the kernel, which avoids
 * clashes with services on the machine. One test also compares the answer with the netstat
 * program, which therefore has to be installed.
 */
#include "storage/ipclass/netstat/netstat.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/support.h"

namespace netstat {
namespace {

// A TCP socket of this process, closed with the object.
class Socket {
 public:
  // SOCK_CLOEXEC keeps the descriptor out of programs the test starts, so the test process stays
  // the only owner.
  Socket(int family) : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // Listens on the address and a port the kernel picks; 0 on failure.
  int Listen(const char* address) {
    // Zeroing the structure leaves the port at 0, which asks the kernel to choose a free one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) {
      return 0;
    }
    // The chosen port is known only after bind, so it is read back from the socket.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

 private:
  int fd_;
};

TEST(Netstat, TextHelpers) {
  struct Hex {
    const char* hex;
    const char* ip;
  };
  for (const Hex& c : std::vector<Hex>{{"0100007F", "127.0.0.1"},
                                       {"00000000", "0.0.0.0"},
                                       {"0101A8C0", "192.168.1.1"},
                                       {"ZZ00007F", "127.0.0.0"}}) {
    EXPECT_EQ(parseIPHex(c.hex), c.ip) << c.hex;
  }
  for (const char* yes : {"1", "123", "-4", "+7", "0012"}) EXPECT_TRUE(isNumeric(yes)) << yes;
  // The twenty nines are all digits but do not fit into 64 bits, so overflow counts as not
  // numeric.
  for (const char* no : {"", "-", "1a", "self", "1.5", " 1", "99999999999999999999"}) {
    EXPECT_FALSE(isNumeric(no)) << no;
  }
}

TEST(Netstat, TableLines) {
  // Four lines follow the heading, and only two may survive: the blank one and the short one are
  // dropped. Hex 0732 is 7*256 + 3*16 + 2 = 1842, and 01BB is 443.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:0732 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
      "0 4242 1 0000000000000000 100 0 0 10 0\n"
      "\n"
      "   1: 0100007F:0050 short line\n"
      "   2: 00000000:01BB 0100007F:D431 01 00000000:00000000 00:00000000 00000000  33 0 77 1\n";
  auto lines = parseTCPTable(table);
  ASSERT_TRUE(lines.has_value()) << lines.error().text();
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0].LocalAddress, "127.0.0.1:1842");
  EXPECT_EQ((*lines)[0].Inode, "4242");
  EXPECT_EQ((*lines)[1].LocalAddress, "0.0.0.0:443");
  EXPECT_EQ((*lines)[1].Inode, "77");

  // The line needs its full set of fields. A shorter one would be skipped before its port is read,
  // and no error would come.
  auto bad = parseTCPTable("heading\n 0: 0100007F:ZZ 00000000:0000 0A 0 0 0 0 0 99 1\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "strconv.ParseUint: parsing \"ZZ\": invalid syntax");
}

TEST(Netstat, FindsTheOwnerOfAListener) {
  Socket listener(AF_INET);
  const int port = listener.Listen("127.0.0.1");
  ASSERT_NE(port, 0);
  const std::vector<std::int64_t> self{::getpid()};
  EXPECT_EQ(WhoListens("127.0.0.1", port), self);
  EXPECT_TRUE(WhoListens("0.0.0.0", port).empty());

  // net-tools sees the same owner.
  const std::string out = testsupport::Capture("netstat -tlnp 2>/dev/null");
  // The trailing blank ends the port, so that port 4000 does not match a row for 40001.
  const std::string key = "127.0.0.1:" + std::to_string(port) + " ";
  const auto line = out.find(key);
  ASSERT_NE(line, std::string::npos) << out;
  const std::string row = out.substr(line, out.find('\n', line) - line);
  // The program prints the owner as pid, slash and name. The leading blank stops a longer pid with
  // the same ending from matching.
  EXPECT_NE(row.find(" " + std::to_string(::getpid()) + "/"), std::string::npos) << row;

  // An accepted connection shares the listener's local address.
  Socket client(AF_INET);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  // The kernel completes the connection from the listen queue, so connect returns before accept is
  // called and one thread is enough.
  ASSERT_EQ(::connect(client.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const int accepted = ::accept(listener.fd(), nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  // Two table lines now carry this local address: the listener and the accepted end. The client's
  // own end has another local port and does not count.
  EXPECT_EQ(WhoListens("127.0.0.1", port), std::vector<std::int64_t>(2, ::getpid()));
  ::close(accepted);
}

TEST(Netstat, AddressMustBeGivenAsTheTableShowsIt) {
  Socket any(AF_INET);
  const int port = any.Listen("0.0.0.0");
  ASSERT_NE(port, 0);
  EXPECT_EQ(WhoListens("0.0.0.0", port), std::vector<std::int64_t>{::getpid()});
  EXPECT_TRUE(WhoListens("127.0.0.1", port).empty());
}

TEST(Netstat, UnusedPortAndIPv6ListenerGiveNothing) {
  int port = 0;
  {
    // The inner block closes the listener before the lookup, which leaves a port number that was
    // valid a moment ago.
    Socket gone(AF_INET);
    port = gone.Listen("127.0.0.1");
    ASSERT_NE(port, 0);
  }
  EXPECT_TRUE(WhoListens("127.0.0.1", port).empty());

  Socket six(AF_INET6);
  int on = 1;
  ::setsockopt(six.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // A machine without IPv6 loopback cannot run the second half, so it is skipped there instead of
  // failing.
  if (::bind(six.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(six.fd(), 1)) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  socklen_t len = sizeof a;
  ::getsockname(six.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  const int port6 = ntohs(a.sin6_port);
  // IPv6 sockets are listed in a table of their own that the lookup does not read, so none of the
  // three spellings finds the listener.
  EXPECT_TRUE(WhoListens("::1", port6).empty());
  EXPECT_TRUE(WhoListens("127.0.0.1", port6).empty());
  EXPECT_TRUE(WhoListens("0.0.0.0", port6).empty());
}

}  // namespace
}  // namespace netstat
