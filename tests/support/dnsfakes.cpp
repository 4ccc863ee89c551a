/*
 * Gives tests two DNS servers on free loopback ports: a real dnsmasq child process fed from a
 * hosts file, and a UDP thread that passes each query to a handler. A handler can build its reply
 * with Answer, which encodes record names through WireName and takes record data such as
 * AddressBytes returns. Both servers are ready to be queried or have their port bound when their
 * constructor ends, and both are stopped by their destructor. Dnsmasq's log doubles as the signal
 * that a changed hosts file was read.
 */
#include "support/dnsfakes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "support/support.h"

// POSIX leaves this declaration to the program; it hands the test's environment on to dnsmasq.
extern char** environ;

namespace dnsfakes {

namespace {

// Binds to port 0 so the kernel picks a port, reads the number back and releases it. Another
// process may take the port before dnsmasq binds it, which is why the constructor tries several
// times.
int FreeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// True once something answers a query for "." on the port.
bool Answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  static const unsigned char kQuery[] = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1};
  ::sendto(fd, kQuery, sizeof(kQuery), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  // One probe waits at most 100 ms. A datagram sent before the server has bound its port is lost,
  // so the caller keeps probing.
  pollfd p{fd, POLLIN, 0};
  const bool ok = ::poll(&p, 1, 100) == 1 && (p.revents & POLLIN) != 0;
  char buf[512];
  // Without a readable socket recv would block, so it runs only after poll reported data. The
  // reply's content is not looked at.
  const bool got = ok && ::recv(fd, buf, sizeof(buf), 0) > 0;
  ::close(fd);
  return got;
}

// How often dnsmasq's log says it read the hosts file.
int HostsReads(const std::string& log, const std::string& hosts) {
  const std::string text = testsupport::ReadFile(log);
  // The " - " after the path keeps a longer path with the same beginning from being counted.
  const std::string line = "read " + hosts + " - ";
  int n = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// High byte first, the order DNS uses: 0x8180 becomes 0x81, 0x80.
std::string U16(std::uint16_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}

}  // namespace

Dnsmasq::Dnsmasq(const std::string& dir, const std::string& hosts, std::vector<std::string> args) {
  hosts_file_ = dir + "/dnsmasq.hosts";
  log_file_ = dir + "/dnsmasq.log";
  std::ofstream(hosts_file_) << hosts;
  // A pid_ of 0 means no server is running, and it stays 0 when every attempt fails.
  for (int attempt = 0; attempt < 5 && pid_ == 0; ++attempt) {
    port_ = FreeUdpPort();
    std::vector<std::string> argv = {"/usr/sbin/dnsmasq",
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--addn-hosts=" + hosts_file_,
                                     "--listen-address=127.0.0.1",
                                     "--bind-interfaces",
                                     "--port=" + std::to_string(port_),
                                     "--pid-file=" + dir + "/dnsmasq.pid",
                                     "--user=root",
                                     "--group=root",
                                     "--local=/test/",
                                     "--local=/in-addr.arpa/",
                                     "--log-facility=" + log_file_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // These pointers reach into argv's strings, so argv must not change from here to the spawn.
    for (auto& s : argv) cargv.push_back(s.data());
    cargv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ) != 0) return;
    bool ended = false;
    const bool answers = testsupport::WaitUntil([&] {
      // waitpid also reaps a child that has exited, so its pid must not be signalled afterwards;
      // `ended` records that.
      ended = ::waitpid(pid, nullptr, WNOHANG) == pid;
      return ended || Answers(port_);
    });
    if (ended) {
      pid = 0;  // could not bind: try another port
    } else if (answers) {
      pid_ = pid;
    }
    // Still running but silent until the wait ran out: it is killed and reaped before the next
    // attempt.
    if (pid_ == 0 && pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
}

Dnsmasq::~Dnsmasq() {
  // kill with pid 0 would signal the test's whole process group.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Dnsmasq::SetHosts(const std::string& hosts) {
  // Counted before the signal, so that the reload shows up as a higher number.
  const int reads = HostsReads(log_file_, hosts_file_);
  // The temporary stream closes at the end of this statement, so the file is complete before
  // SIGHUP makes dnsmasq read it.
  std::ofstream(hosts_file_) << hosts;
  ::kill(pid_, SIGHUP);
  testsupport::WaitUntil([&] { return HostsReads(log_file_, hosts_file_) > reads; });
}

// Writes each label after its length byte and ends with a zero: "a.test" becomes 1, a, 4, test, 0.
// A trailing dot changes nothing, and an empty name yields the zero alone, the root. Labels must
// keep to the DNS limit of 63 bytes.
std::string WireName(const std::string& name) {
  std::string out;
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out += static_cast<char>(dot - start);
    out += name.substr(start, dot - start);
    start = dot + 1;
  }
  return out + '\0';
}

std::string AddressBytes(const std::string& text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1)
    return std::string(reinterpret_cast<char*>(buf), 4);
  inet_pton(AF_INET6, text.c_str(), buf);
  return std::string(reinterpret_cast<char*>(buf), 16);
}

// Reuses the query's id and question, so the query needs its full 12-byte header, one question and
// nothing after it.
std::string Answer(const std::string& query, const std::vector<RR>& answers, int rcode) {
  std::string out = query.substr(0, 2);
  // The flags mark a response with recursion available; an rcode of 3 makes 0x8183.
  out += U16(static_cast<std::uint16_t>(0x8180 | rcode));
  out += U16(1) + U16(static_cast<std::uint16_t>(answers.size())) + U16(0) + U16(0);
  out += query.substr(12);  // the question
  for (const RR& r : answers) {
    out += WireName(r.name) + U16(r.type) + U16(1);
    // The 32-bit TTL goes out as two halves: 65537 is written as 1 and 1.
    out += U16(static_cast<std::uint16_t>(r.ttl >> 16)) + U16(static_cast<std::uint16_t>(r.ttl));
    out += U16(static_cast<std::uint16_t>(r.rdata.size())) + r.rdata;
  }
  return out;
}

UdpResponder::UdpResponder(std::function<std::string(const std::string&)> handler)
    : handler_(std::move(handler)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, when socket and port are set. The handler runs on this thread, so state it
  // shares with the test needs its own guarding.
  thread_ = std::thread([this] {
    char buf[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop notice stop_ when no queries come.
      if (::poll(&p, 1, 50) != 1) continue;
      sockaddr_in from{};
      socklen_t flen = sizeof(from);
      const ssize_t n =
          ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n <= 0) continue;
      // Counted before the handler runs, so queries left unanswered count too.
      ++queries_;
      const std::string reply = handler_(std::string(buf, static_cast<std::size_t>(n)));
      // An empty reply sends nothing, which lets a handler act as a silent server.
      if (!reply.empty()) {
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    }
  });
}

UdpResponder::~UdpResponder() {
  stop_ = true;
  // The thread must have ended before its socket is closed.
  thread_.join();
  ::close(fd_);
}

}  // namespace dnsfakes
