// Every outgoing request builds its own client and connection: the cost of
// building one, and of a whole GET to a loopback server.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "storage/httpclient/client.h"
#include "storage/httpclient/requests.h"

namespace {

void BM_InitClient(benchmark::State& state) {
  httpclient::ProxySettings s;
  // The argument switches the proxy on or off. The address below is set in both runs, so the flag
  // is the only difference.
  s.ProxyEnabled = state.range(0);
  s.ProxyServer = "127.0.0.1:3128";
  for (auto _ : state) benchmark::DoNotOptimize(httpclient::InitClient(s));
}
BENCHMARK(BM_InitClient)->Arg(0)->Arg(1);

// A loopback server that answers every connection with one fixed reply.
class TinyServer {
 public:
  // Leaving the port at 0 lets the kernel choose a free one, which getsockname then reads back.
  // The thread starts last because it uses the listening socket at once.
  TinyServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 128);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      // Content-Length matches the five bytes of "hello", and the close header tells the client
      // not to reuse the connection.
      static const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        // Ends the thread when accept fails or when a connection arrives after the stop flag was
        // set.
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        std::string in;
        char buf[4096];
        // Searches all the bytes gathered so far, since the blank line ending the headers may be
        // split between two reads.
        while (in.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          in.append(buf, static_cast<size_t>(n));
        }
        [[maybe_unused]] ssize_t w = ::write(c, reply.data(), reply.size());
        ::close(c);
      }
    });
  }
  ~TinyServer() {
    // The flag is set before shutdown wakes the blocked accept. The descriptor is closed only
    // after the join, so the thread can't call accept on a number that has been reused.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_GetContentLoopback(benchmark::State& state) {
  // The server handles one connection at a time, which is enough for this single client thread.
  TinyServer server;
  httpclient::ProxySettings s;
  s.TargetURL = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  for (auto _ : state) {
    auto body = httpclient::GetContent(s);
    if (!body) state.SkipWithError(body.error().text().c_str());
  }
}
BENCHMARK(BM_GetContentLoopback);

}  // namespace
