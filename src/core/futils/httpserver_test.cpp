// The process's HTTP server with real clients on its sockets: where a reply
// is made, many requests in one piece, clients that do not take their reply,
// a listener that closes with and without grace, and TCP.
#include "core/futils/httpserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

namespace futils {
namespace {

std::string ThreadName() {
  char name[32] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// The threads of a service's "/worker" and "/gate" replies. The last
// reference to the service may drop on one of them, whose reply held the
// connection and with it the listener and the service: they are joined
// here, by an owner made before the service and gone after it.
class Workers {
 public:
  ~Workers() {
    std::lock_guard lock(mu_);
    for (auto& t : threads_) t.join();
  }
  template <typename Work>
  void Start(Work work) {
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::move(work));
  }

 private:
  std::mutex mu_;  // guards threads_
  std::vector<std::thread> threads_;
};

// "/here" is answered on the loop; "/worker" from a thread of `workers`;
// "/gate" from that thread once the test opens the gate; "/big" with
// 16 MiB. Every reply says which thread made it. "/body..." answers the
// size of the body it got, whose plan its name gives: "/body/drop" drops
// it, "/body/small" reads at most 16 bytes, "/body/later" has its plan
// from a worker; "/refuse" is answered 403 from its head.
class TestService : public HttpService {
 public:
  explicit TestService(Workers& workers) : workers_(workers) {}
  ~TestService() override { Open(); }

  void OnHead(HttpRequest& request, HttpBodyGate next) override {
    if (request.target == "/refuse") return next(HttpBodyPlan::Answer({403, {}, "refused"}));
    if (request.target == "/body/drop") return next(HttpBodyPlan::Discard());
    if (request.target == "/body/small") return next(HttpBodyPlan::Read(16));
    if (request.target == "/body/later") {
      return workers_.Start([next = std::move(next)]() mutable { next(HttpBodyPlan::Read()); });
    }
    next(HttpBodyPlan::Read());
  }

  void OnRequest(HttpRequest request, HttpResponder respond) override {
    if (request.target.starts_with("/body")) {
      respond({200, {}, std::to_string(request.body.size())});
      return;
    }
    if (request.target == "/big") {
      respond({200, {}, std::string(16 << 20, 'x')});
      return;
    }
    if (request.target == "/here") {
      respond({200, {}, ThreadName()});
      return;
    }
    const bool gated = request.target == "/gate";
    workers_.Start([this, gated, respond = std::move(respond)]() mutable {
      ::pthread_setname_np(::pthread_self(), "test-worker");
      if (gated) {
        std::unique_lock lock(mu_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return open_; });
      }
      respond({200, {}, ThreadName()});
    });
  }

  bool WaitGated(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testsupport::kWaitLimit, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  Workers& workers_;
  std::mutex mu_;  // guards waiting_ and open_
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// A client on one connection that reads replies with Content-Length bodies.
class Client {
 public:
  explicit Client(int fd) : fd_(fd) {}
  ~Client() { ::close(fd_); }
  int fd() const { return fd_; }

  bool Send(const std::string& text) {
    for (std::size_t sent = 0; sent < text.size();) {
      const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next reply's head and body; an empty head when the connection
  // ended first or nothing came within the wait limit.
  std::pair<std::string, std::string> Reply() {
    for (;;) {
      const auto end = got_.find("\r\n\r\n");
      if (end != std::string::npos) {
        const auto at = got_.find("Content-Length: ");
        const std::size_t length = at < end ? std::strtoul(got_.c_str() + at + 16, nullptr, 10) : 0;
        if (got_.size() >= end + 4 + length) {
          std::pair<std::string, std::string> r{got_.substr(0, end), got_.substr(end + 4, length)};
          got_.erase(0, end + 4 + length);
          return r;
        }
      }
      if (!Fill()) return {};
    }
  }

  // True when the server ends the connection (after whatever it sent).
  bool Ends() {
    while (Fill()) {
    }
    return closed_;
  }

 private:
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(testsupport::kWaitLimit.count() * 1000)) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    got_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string got_;
  bool closed_ = false;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listener = HttpListener::Unix(socket_, service_, Limits());
    ASSERT_TRUE(listener) << listener.error().text();
    listener_ = std::move(*listener);
  }
  // A test that failed before it opened the gate leaves no worker waiting
  // there for the join.
  void TearDown() override { service_->Open(); }
  virtual HttpLimits Limits() const { return {}; }

  int Connect() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }

  testsupport::TempRoot root_;
  std::string socket_ = root_("/http.sock");
  Workers workers_;  // before the service: outlives it
  std::shared_ptr<TestService> service_ = std::make_shared<TestService>(workers_);
  std::unique_ptr<HttpListener> listener_;
};

std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

std::string Post(const std::string& target, const std::string& body) {
  return "POST " + target +
         " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// Heads that HTTP/1.1 refuses get their status, and their connection ends
// before what follows is read as a request.
TEST_F(HttpServerTest, HeadsThatHttpRefusesAreAnswered) {
  struct Case {
    const char* name;
    std::string request;
    const char* status;  // "" for a kept connection's 200 "0"
  } cases[] = {
      {"header value of 64 KiB",
       "GET /here HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 << 10, 'v') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"header name of 64 KiB",
       "GET /here HTTP/1.1\r\nHost: x\r\n" + std::string(64 << 10, 'n') + ": v\r\n\r\n",
       "HTTP/1.1 431"},
      {"last coding not chunked",
       "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + Get("/here"),
       "HTTP/1.1 400"},
      {"chunked then another coding",
       "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + Get("/here"),
       "HTTP/1.1 400"},
      {"HTTP/1.1 without Host", "GET /body HTTP/1.1\r\n\r\n" + Get("/here"), "HTTP/1.1 400"},
      {"two Hosts", "GET /body HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400"},
      {"HTTP/1.0 needs no Host", "GET /body HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", ""},
      {"chunked body",
       "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    Client client(Connect());
    ASSERT_TRUE(client.Send(c.request)) << c.name;
    const auto [head, body] = client.Reply();
    if (*c.status == 0) {
      EXPECT_NE(head.find(" 200 OK"), std::string::npos) << c.name << "\n" << head;
      EXPECT_EQ(body, "0") << c.name;
      continue;
    }
    EXPECT_EQ(head.substr(0, 12), c.status) << c.name << "\n" << head;
    EXPECT_TRUE(client.Ends()) << c.name;
    EXPECT_TRUE(client.Reply().first.empty()) << c.name << ": no second reply";
  }
}

// What the service plans for a body, and "Expect: 100-continue": the
// interim answer comes only for a body that will be read.
TEST_F(HttpServerTest, BodiesFollowTheServicePlan) {
  struct Case {
    const char* name;
    std::string request;
    const char* status;
    const char* body;
    bool ends;
  } cases[] = {
      {"read", Post("/body", "hello"), "HTTP/1.1 200", "5", false},
      {"plan from a worker", Post("/body/later", "hello"), "HTTP/1.1 200", "5", false},
      {"dropped", Post("/body/drop", "hello"), "HTTP/1.1 200", "0", false},
      {"dropped, chunked",
       "POST /body/drop HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 200", "0", false},
      {"within the route's limit", Post("/body/small", std::string(16, 'x')), "HTTP/1.1 200", "16",
       false},
      {"past the route's limit", Post("/body/small", std::string(17, 'x')), "HTTP/1.1 413", "-",
       true},
      {"past the route's limit, chunked",
       "POST /body/small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "11\r\n" +
           std::string(17, 'x') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413", "-", true},
      // Announces 400 MB and sends none of it.
      {"answered from the head",
       "POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 400000000\r\n\r\n", "HTTP/1.1 403",
       "refused", true},
      {"answered from the head, no body", Get("/refuse"), "HTTP/1.1 403", "refused", false},
  };
  for (const Case& c : cases) {
    Client client(Connect());
    ASSERT_TRUE(client.Send(c.request)) << c.name;
    const auto [head, body] = client.Reply();
    EXPECT_EQ(head.substr(0, 12), c.status) << c.name << "\n" << head;
    if (std::string(c.body) != "-") {
      EXPECT_EQ(body, c.body) << c.name;
    }
    if (c.ends) {
      EXPECT_TRUE(client.Ends()) << c.name;
      continue;
    }
    ASSERT_TRUE(client.Send(Get("/here"))) << c.name;
    EXPECT_EQ(client.Reply().second, "http-loop") << c.name << ": the connection goes on";
  }
}

TEST_F(HttpServerTest, ExpectContinueHasItsInterimAnswer) {
  const std::string head =
      "POST /body HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
  Client client(Connect());
  ASSERT_TRUE(client.Send(head));
  EXPECT_EQ(client.Reply().first, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(client.Send("hello"));
  EXPECT_EQ(client.Reply().second, "5");

  // A request answered from its head gets its final answer instead.
  Client refused(Connect());
  ASSERT_TRUE(refused.Send(
      "POST /refuse HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_EQ(refused.Reply().first.substr(0, 12), "HTTP/1.1 403");
  EXPECT_TRUE(refused.Ends());
}

TEST_F(HttpServerTest, RepliesComeFromTheThreadThatMadeThem) {
  struct Case {
    const char* target;
    const char* thread;
  } cases[] = {
      {"/here", "http-loop"},
      {"/worker", "test-worker"},
      {"/here", "http-loop"},
  };
  Client client(Connect());  // one kept-alive connection for all
  for (const Case& c : cases) {
    ASSERT_TRUE(client.Send(Get(c.target)));
    const auto [head, body] = client.Reply();
    EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK") << c.target << "\n" << head;
    EXPECT_EQ(body, c.thread) << c.target;
  }
}

// Requests that come in one piece are answered one after the other, however
// many there are.
TEST_F(HttpServerTest, ManyPipelinedRequestsAreAllAnswered) {
  constexpr int kRequests = 20000;
  Client client(Connect());
  std::string all;
  for (int i = 0; i < kRequests; ++i) all += Get(i % 1000 == 999 ? "/worker" : "/here");
  // The replies come back while the requests still go out.
  std::thread sender([&] { EXPECT_TRUE(client.Send(all)); });
  int answered = 0;
  while (answered < kRequests && !client.Reply().first.empty()) ++answered;
  sender.join();
  EXPECT_EQ(answered, kRequests);
}

TEST_F(HttpServerTest, CloseEndsWaitingConnectionsAndLetsARunningReplyFinish) {
  Client idle(Connect());
  ASSERT_TRUE(idle.Send(Get("/here")));
  ASSERT_FALSE(idle.Reply().first.empty());
  Client busy(Connect());
  ASSERT_TRUE(busy.Send(Get("/gate")));
  ASSERT_TRUE(service_->WaitGated(1));

  bool graceful = false;
  std::thread closer([&] { graceful = listener_->Close(testsupport::kWaitLimit); });
  EXPECT_TRUE(idle.Ends()) << "a kept-alive connection ends at once";
  service_->Open();
  // Whether the reply says "Connection: close" depends on which comes
  // first on the busy connection's loop, the close or the reply; either way
  // the connection ends after it.
  const auto [head, body] = busy.Reply();
  EXPECT_FALSE(head.empty());
  EXPECT_EQ(body, "test-worker");
  EXPECT_TRUE(busy.Ends());
  closer.join();
  EXPECT_TRUE(graceful);
  EXPECT_NE(::access(socket_.c_str(), F_OK), -1) << "the socket file is the caller's";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "not accepting";
  ::close(fd);
}

TEST_F(HttpServerTest, CloseWithoutGraceCutsARunningRequest) {
  Client busy(Connect());
  ASSERT_TRUE(busy.Send(Get("/gate")));
  ASSERT_TRUE(service_->WaitGated(1));
  EXPECT_TRUE(listener_->Close());
  EXPECT_TRUE(busy.Ends());
  service_->Open();  // the late reply goes nowhere
}

// A client of 127.0.0.1:port; with `window`, its receive buffer that small.
int ConnectTcp(unsigned short port, int window = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (window > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

TEST(HttpServerTcp, ServesOnThePortTheSystemChose) {
  Workers workers;
  auto service = std::make_shared<TestService>(workers);
  auto listener = HttpListener::Tcp("127.0.0.1", 0, service, {});
  ASSERT_TRUE(listener) << listener.error().text();
  const unsigned short port = (*listener)->port();
  ASSERT_NE(port, 0);
  Client client(ConnectTcp(port));
  ASSERT_TRUE(client.Send(Get("/here")));
  EXPECT_EQ(client.Reply().second, "http-loop");

  auto taken = HttpListener::Tcp("127.0.0.1", port, service, {});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text().rfind("bind: ", 0), 0u) << taken.error().text();
}

// The orderly stop leaves no loop thread behind.
TEST(HttpServerTcp, StopHttpLoopsEndsEveryLoopThread) {
  Workers workers;
  auto service = std::make_shared<TestService>(workers);
  auto listener = HttpListener::Tcp("127.0.0.1", 0, service, {});
  ASSERT_TRUE(listener) << listener.error().text();
  Client client(ConnectTcp((*listener)->port()));
  ASSERT_TRUE(client.Send(Get("/here")));
  EXPECT_EQ(client.Reply().second, "http-loop");
  EXPECT_GT(testsupport::ThreadsNamed("http-loop"), 0);
  (*listener)->Close();
  StopHttpLoops();
  EXPECT_EQ(testsupport::ThreadsNamed("http-loop"), 0);
}

TEST(HttpServerTcp, AClientThatTakesNoReplyIsClosedOneThatTakesItSlowlyGetsItAll) {
  Workers workers;
  auto service = std::make_shared<TestService>(workers);
  HttpLimits limits;
  limits.write = std::chrono::seconds(2);
  limits.idle = std::chrono::seconds(2);
  auto listener = HttpListener::Tcp("127.0.0.1", 0, service, limits);
  ASSERT_TRUE(listener) << listener.error().text();
  constexpr std::size_t kBig = std::size_t{16} << 20;
  struct Case {
    const char* name;
    int window;
    // Read this much, then pause; 0: read nothing.
    std::size_t piece;
    std::chrono::milliseconds pause;
    bool whole;
  } cases[] = {
      // A small window, and nothing read: the 16 MiB stay in the server's
      // hands until the limit. Some kernels take the whole reply into the
      // socket's buffers all the same (seen on a busy machine); then the idle
      // limit ends the connection.
      {"takes nothing", 4096, 0, std::chrono::milliseconds(0), false},
      // Some moves well within the limit each time, the whole takes longer.
      {"takes it slowly", 65536, std::size_t{2} << 20, std::chrono::milliseconds(500), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(ConnectTcp((*listener)->port(), c.window));
    ASSERT_TRUE(client.Send(Get("/big")));
    if (c.piece == 0) {
      ASSERT_TRUE(testsupport::WaitUntil([] { return HttpOpenConnections() == 0; }));
    }
    std::size_t got = 0;
    std::size_t next_pause = c.piece;
    char buf[65536];
    for (ssize_t n; (n = ::read(client.fd(), buf, sizeof buf)) > 0;) {
      got += static_cast<std::size_t>(n);
      if (c.piece > 0 && got >= next_pause) {
        std::this_thread::sleep_for(c.pause);
        next_pause += c.piece;
      }
      if (c.whole && got > kBig) break;  // the whole body and its head
    }
    if (c.whole) {
      EXPECT_GT(got, kBig);
    }
  }
}

}  // namespace
}  // namespace futils
