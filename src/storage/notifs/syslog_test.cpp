/*
 * Sends messages through TosyslogGen, MonitSyslog and Journal and checks the exact lines and
 * datagrams that arrive. SyslogCatcher receives the syslog side and FakeJournal the journal side,
 * both placed under the temporary root that the senders resolve their socket paths against. A
 * receiver has to exist before the call under test, because the senders connect anew for each
 * message and give up when nobody listens.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/sockets/settings.h"
#include "storage/notifs/notifs.h"
#include "support/support.h"

namespace notifs {
namespace {

// Lines of one tag only: the key/value client writes lines of its own.
std::vector<std::string> Tagged(testsupport::SyslogCatcher& catcher, const std::string& tag) {
  std::vector<std::string> out;
  for (const auto& line : catcher.Lines()) {
    // The leading space and the bracket pin the whole tag: "nginx" does not match a line tagged
    // "nginx-sla[".
    if (line.find(" " + tag + "[") != std::string::npos) out.push_back(line);
  }
  return out;
}

// Stands in for journald's native socket under the root.
class FakeJournal {
 public:
  explicit FakeJournal(const std::string& path) {
    // bind creates the socket file but not the directories above it.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    // Once bound, the kernel queues datagrams, so the test can send first and call Messages later
    // on the same thread.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  }
  ~FakeJournal() { ::close(fd_); }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    char buf[65536];
    // Reads until 100 ms pass with nothing new. Each recv takes one whole datagram, so one element
    // is one journal message.
    for (pollfd p{fd_, POLLIN, 0}; ::poll(&p, 1, 100) > 0;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      // The length is passed explicitly because a length-prefixed field contains zero bytes.
      out.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
};

class SyslogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_("/dev"));
    sockets::SET_INFO_STR("HaClusterClientInterface", "");
  }
  void TearDown() override { sockets::SET_INFO_STR("HaClusterClientInterface", ""); }
  testsupport::TempRoot root_;
};

TEST_F(SyslogTest, ClusterLinesCarryTheInterfaceAddressWhenThereIsOne) {
  struct Case {
    const char* name;
    const char* interface;
    const char* want_end;
  };
  // "lo" has two letters and resolves to an address, which is put before the text. "x" fails the
  // size check in TosyslogGen, so no address is looked up.
  const Case cases[] = {
      {"LoopbackAddress", "lo", "]: (127.0.0.1) node down\n"},
      {"OneLetterNameIsNoInterface", "x", "]: node down\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sockets::SET_INFO_STR("HaClusterClientInterface", c.interface);
    // A new catcher for each case keeps the count below at one line.
    testsupport::SyslogCatcher catcher(root_.path());
    EXPECT_TRUE(TosyslogGen("node down", "hacluster-client"));
    const auto lines = Tagged(catcher, "hacluster-client");
    ASSERT_EQ(lines.size(), 1u);
    // The number is facility * 8 + severity: 0 * 8 + 5.
    EXPECT_TRUE(lines[0].starts_with("<5>")) << lines[0];  // kern.notice
    EXPECT_TRUE(lines[0].ends_with(c.want_end)) << lines[0];
  }
}

TEST_F(SyslogTest, PlainTagAndUnreachableSyslog) {
  // Must run before the catcher exists: with no socket at /dev/log the connect fails and the
  // result is false.
  EXPECT_FALSE(TosyslogGen("nobody listens", "nginx-sla"));
  testsupport::SyslogCatcher catcher(root_.path());
  EXPECT_TRUE(TosyslogGen("check failed", "nginx-sla"));
  MonitSyslog("does not exist", "nginx", "restart");
  const auto sla = Tagged(catcher, "nginx-sla");
  ASSERT_EQ(sla.size(), 1u);
  EXPECT_TRUE(sla[0].ends_with("]: check failed\n")) << sla[0];
  const auto monit = Tagged(catcher, "monit");
  ASSERT_EQ(monit.size(), 1u);
  EXPECT_TRUE(monit[0].starts_with("<6>")) << monit[0];  // kern.info
  EXPECT_TRUE(monit[0].ends_with("]: 'nginx' does not exist: restart\n")) << monit[0];
}

TEST_F(SyslogTest, NetworkTagAlsoGoesToTheJournal) {
  FakeJournal journal(root_("/run/systemd/journal/socket"));
  testsupport::SyslogCatcher catcher(root_.path());
  EXPECT_TRUE(TosyslogGen("eth0 is up", "network"));
  const auto messages = journal.Messages();
  ASSERT_EQ(messages.size(), 1u);
  // The bracketed tag names the calling source file and function. The match stops before what
  // follows the colon, so moving code within syslog.cpp does not break it.
  EXPECT_TRUE(messages[0].starts_with("MESSAGE=[syslog.cpp[notifs.TosyslogGen:")) << messages[0];
  EXPECT_TRUE(messages[0].ends_with("] eth0 is up\nPRIORITY=6\nSYSLOG_IDENTIFIER=network\n"))
      << messages[0];
  EXPECT_EQ(Tagged(catcher, "network").size(), 1u);
}

TEST_F(SyslogTest, JournalFieldsAndBlankText) {
  FakeJournal journal(root_("/run/systemd/journal/socket"));
  // Trims to nothing, so no datagram is sent and only the second call is counted.
  Journal("  \n\t ", "tag", "id");
  Journal(" two\nlines ", "geo", "geoip");
  const auto messages = journal.Messages();
  ASSERT_EQ(messages.size(), 1u);
  // A value with a newline goes with its length as 64-bit little endian.
  const std::string value = "[geo] two\nlines";
  std::string want = "MESSAGE\n";
  // The trimmed value has 6 + 3 + 1 + 5 = 15 bytes, which fits the lowest byte, so the other seven
  // are zero.
  want += static_cast<char>(value.size());
  want += std::string(7, '\0');
  want += value + "\nPRIORITY=6\nSYSLOG_IDENTIFIER=geoip\n";
  EXPECT_EQ(messages[0], want);
}

}  // namespace
}  // namespace notifs
