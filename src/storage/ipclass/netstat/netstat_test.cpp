#include "storage/ipclass/netstat/netstat.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace netstat {
namespace {

TEST(NetstatParse, AddressesAndNumbers) {
  struct Case {
    const char* name;
    const char* hex;
    const char* want;
  } cases[] = {
      {"loopback", "0100007F", "127.0.0.1"},
      {"any", "00000000", "0.0.0.0"},
      {"private", "0101A8C0", "192.168.1.1"},
      {"bad pair counts as zero", "01zz007F", "127.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseIPHex(c.hex), c.want) << c.name;
  EXPECT_TRUE(isNumeric("1842"));
  EXPECT_FALSE(isNumeric("self"));
  EXPECT_FALSE(isNumeric(""));
}

// Binds a listening socket of this process on 127.0.0.1 and an ephemeral port.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd, 1);
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

TEST(NetstatWhoListens, FindsOwnerOnlyUnderExactAddress) {
  Listener l;
  ASSERT_GT(l.port, 0);
  auto pids = WhoListens("127.0.0.1", l.port);
  EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
  EXPECT_TRUE(WhoListens("0.0.0.0", l.port).empty());
}

TEST(NetstatWhoListens, UnusedPortGivesNothing) {
  int port = 0;
  {
    Listener l;
    port = l.port;
  }
  EXPECT_TRUE(WhoListens("127.0.0.1", port).empty());
}

}  // namespace
}  // namespace netstat
