#include "daemon/HTTPServ/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/futils/gentext.h"
#include "core/futils/httpserver.h"
#include "daemon/HTTPServ/access.h"
#include "daemon/HTTPServ/replies.h"
#include "daemon/HTTPServ/routes.h"
#include "support/support.h"

namespace HTTPServ {
namespace {

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
  std::string Header(const std::string& name) const {
    std::string lower_head = head;
    for (char& ch : lower_head)
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string key = "\r\n" + name + ": ";
    for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const auto at = lower_head.find(key);
    if (at == std::string::npos) return "";
    const auto start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

Reply Parse(std::string out) {
  // curl -i shows the interim answer to its "Expect: 100-continue" first.
  if (out.starts_with("HTTP/1.1 100 ")) out.erase(0, out.find("\r\n\r\n") + 4);
  Reply r;
  const auto split = out.find("\r\n\r\n");
  r.head = out.substr(0, split);
  r.body = split == std::string::npos ? "" : out.substr(split + 4);
  if (r.head.size() > 12) r.status = std::atoi(r.head.c_str() + 9);
  return r;
}

// Holds the long test handlers until the test opens it.
struct Gate {
  std::mutex mu;  // guards open and entered
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
};

class RestServer : public ::testing::Test {
 protected:
  std::unique_ptr<HTTPServ::RestServer> server_;
  void SetUp() override {
    std::filesystem::create_directories(root_("/run"));
    // A stale file from an earlier run is replaced by the socket.
    testsupport::WriteFile(socket_, "stale");
    auto router = std::make_shared<Router>();
    RegisterRoutes(*router);
    ASSERT_TRUE(router->GET("/boom", [](Context&) { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(router->GET("/checked", [](Context& c) {
      if (!RestRestricts(c)) return;
      OutTrue(c);
    }));
    ASSERT_TRUE(router->POST(
        "/echo", [](Context& c) { c.reply = std::to_string(c.body.size()); }, Cost::kQuick,
        kMaxBodyBytes));
    ASSERT_TRUE(router->GET(
        "/block",
        [this](Context& c) {
          std::unique_lock lock(gate_.mu);
          ++gate_.entered;
          gate_.cv.notify_all();
          // Only a safety net: TearDown opens the gate.
          gate_.cv.wait_for(lock, std::chrono::minutes(5), [this] { return gate_.open; });
          c.reply = "released";
        },
        Cost::kLong));
    server_ = std::make_unique<HTTPServ::RestServer>(router, Limits());
  }
  virtual ReadLimits Limits() const { return {}; }
  void TearDown() override {
    {
      std::lock_guard lock(gate_.mu);
      gate_.open = true;
    }
    gate_.cv.notify_all();
    server_.reset();
  }

  Reply Curl(const std::string& path, const std::string& args = "") {
    return Parse(testsupport::Capture("curl -s -i --max-time 120 --unix-socket " +
                                      futils::ShellQuote(socket_) + " " + args + " " +
                                      futils::ShellQuote("http://localhost" + path)));
  }

  testsupport::TempRoot root_;
  std::string socket_ = root_("/run/reverse-proxy.sock");
  Gate gate_;
};

TEST_F(RestServer, StatusRouterRepliesAndAccess) {
  const std::string status_body =
      "{\n  \"Status\": true,\n  \"Version\": \"\",\n  \"Packets\": 0,\n  \"Size\": 0,\n  "
      "\"StartTime\": 0,\n  \"MainStorage\": 0,\n  \"MainStorageBytes\": 0\n}";
  const std::string refused =
      "{\n  \"Status\": false,\n  \"Error\": \"Authentication failed\",\n  \"Info\": \"\"\n}";
  struct Case {
    const char* name;
    const char* path;
    const char* args;
    int status;
    const char* header;  // "Name: value" that must be there, or ""
    std::string body;    // exact; "-" not checked
  } cases[] = {
      {"status", "/status", "", 200, "Content-Type: application/json;charset=UTF-8", status_body},
      {"status with a console user: no check", "/status", "-H 'X-ViaConsole: 8.8.8.8'", 200, "",
       status_body},
      {"POST on a GET route", "/status", "-X POST", 405, "Allow: GET, OPTIONS", "-"},
      {"OPTIONS", "/status", "-X OPTIONS", 200, "Allow: GET, OPTIONS", ""},
      {"unknown path", "/no/such/route", "", 404, "", "-"},
      {"trailing slash", "/status/?a=1", "", 301, "Location: /status?a=1", "-"},
      {"clean path", "//./STATUS", "--path-as-is", 301, "Location: /status", "-"},
      {"checked route, local caller", "/checked", "", 200, "", "-"},
      {"checked route, console user in a private range", "/checked",
       "-H 'X-ViaConsole: 192.168.7.7'", 200, "", "-"},
      {"checked route, console user outside", "/checked", "-H 'X-ViaConsole: 8.8.8.8'", 403,
       "Content-Type: text/plain; charset=utf-8", refused},
  };
  for (const Case& c : cases) {
    const Reply r = Curl(c.path, c.args);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.head;
    if (*c.header) {
      const std::string h = c.header;
      const auto colon = h.find(": ");
      EXPECT_EQ(r.Header(h.substr(0, colon)), h.substr(colon + 2)) << c.name << "\n" << r.head;
    }
    if (c.body != "-") {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
  }
}

TEST_F(RestServer, SocketReplacesStaleFileWithMode0777) {
  struct stat st {};
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0777);
}

TEST_F(RestServer, BodiesArriveAndOversizedOnesAreRefused) {
  testsupport::WriteFile(root_("/body"), std::string(3 << 20, 'x'));
  EXPECT_EQ(Curl("/echo", "--data-binary @" + futils::ShellQuote(root_("/body"))).body,
            std::to_string(3 << 20));

  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request =
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kMaxBodyBytes + 1) +
      "\r\n\r\nxxxx";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(fd);
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 413") << got;
  EXPECT_EQ(Curl("/status").status, 200);
}

TEST_F(RestServer, FailingHandlerGetsPanicReplyAndServerGoesOn) {
  const Reply r = Curl("/boom?x=1");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"Status":false,"Error":"Internal server error"})");
  const std::string panic =
      testsupport::ReadFile(root_("/etc/zelmar-core/reverse-proxy.HTTPServ.panic"));
  EXPECT_EQ(panic.rfind("Request handler panic: boom\nMethod: GET\nURI: /boom?x=1\n\n", 0), 0u)
      << panic;
  EXPECT_GT(panic.size(), 60u) << "a stack trace follows";
  EXPECT_EQ(Curl("/status").status, 200);
  EXPECT_EQ(Curl("/boom").status, 500) << "and fails again the same way";
}

TEST_F(RestServer, LongRoutesNeverHoldQuickOnes) {
  // More long requests than the long pool has workers: all of them wait.
  std::vector<std::thread> clients;
  std::vector<std::string> bodies(6);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    clients.emplace_back([this, &bodies, i] { bodies[i] = Curl("/block").body; });
  }
  {
    std::unique_lock lock(gate_.mu);
    ASSERT_TRUE(
        gate_.cv.wait_for(lock, testsupport::kWaitLimit, [this] { return gate_.entered >= 4; }));
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Curl("/status").status, 200);
  {
    std::lock_guard lock(gate_.mu);
    EXPECT_EQ(gate_.entered, 4) << "the long pool is bounded";
    gate_.open = true;
  }
  gate_.cv.notify_all();
  for (auto& t : clients) t.join();
  for (const std::string& b : bodies) EXPECT_EQ(b, "released");
}

// The orderly stop closes the listeners at once and waits for a running
// handler only up to its bound; a later stop waits for it again.
TEST_F(RestServer, StopWaitsForRunningHandlersOnlyWithinItsBound) {
  std::thread client([&] { (void)Curl("/block"); });
  {
    std::unique_lock lock(gate_.mu);
    ASSERT_TRUE(
        gate_.cv.wait_for(lock, testsupport::kWaitLimit, [this] { return gate_.entered == 1; }));
  }
  EXPECT_FALSE(server_->Stop(std::chrono::milliseconds(200))) << "the handler still runs";
  EXPECT_EQ(Curl("/status").status, 0) << "nothing listens any more";
  {
    std::lock_guard lock(gate_.mu);
    gate_.open = true;
  }
  gate_.cv.notify_all();
  EXPECT_TRUE(server_->Stop(testsupport::kWaitLimit));
  client.join();
}

constexpr const char* kStatusRequestText = "GET /status HTTP/1.1\r\nHost: x\r\n\r\n";

// A raw client on the unix socket, for what curl cannot do: send a head in
// drops, keep a connection open, pipeline two requests.
class RawClient {
 public:
  explicit RawClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }

  // False once the server has closed the connection.
  bool Send(const std::string& text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }

  // Reads for `wait`; false when the server closed the connection.
  bool ReadFor(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    got_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // Waits for `count` whole replies (each with its Content-Length body);
  // false when the connection closed first or nothing came for a minute.
  bool WaitReplies(std::size_t count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Replies().size() < count) {
      if (std::chrono::steady_clock::now() > end || !ReadFor(std::chrono::milliseconds(100))) {
        return Replies().size() >= count;
      }
    }
    return true;
  }

  std::vector<Reply> Replies() const {
    std::vector<Reply> out;
    std::size_t at = 0;
    while (true) {
      const auto split = got_.find("\r\n\r\n", at);
      if (split == std::string::npos) break;
      Reply r = Parse(got_.substr(at, split + 4 - at));
      const std::size_t length = std::strtoul(r.Header("Content-Length").c_str(), nullptr, 10);
      if (got_.size() < split + 4 + length) break;
      r.body = got_.substr(split + 4, length);
      out.push_back(r);
      at = split + 4 + length;
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string got_;
};

// A server whose time limits a test can outwait.
class RestServerShortLimits : public RestServer {
 protected:
  ReadLimits Limits() const override { return {std::chrono::seconds(2), std::chrono::seconds(2)}; }
};

constexpr const char* kStatusRequest = kStatusRequestText;

TEST_F(RestServerShortLimits, SlowOrSilentConnectionsAreClosed) {
  struct Case {
    const char* name;
    std::string first;  // sent on connecting
    std::string drip;   // sent every 200 ms afterwards, well within the limits
    std::size_t replies;
  } cases[] = {
      {"silent after connecting", "", "", 0},
      // Bytes keep coming, but the head never completes: only a limit on the
      // whole head ends this, not one on silence.
      {"head in drops", "GET /status HTTP/1.1\r\nHost: x\r\nX-Drip: ", "a", 0},
      {"kept alive without a next request", kStatusRequest, "", 1},
      {"next head in drops after a reply",
       std::string(kStatusRequest) + "GET /status HTTP/1.1\r\nX-Drip: ", "a", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(socket_);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(c.first));
    if (c.replies > 0) {
      ASSERT_TRUE(client.WaitReplies(c.replies));
      EXPECT_EQ(client.Replies()[0].status, 200);
    }
    // Closed long before this bound; without a limit the loop runs it out.
    bool open = true;
    for (int tick = 0; open && tick < 300; ++tick) {
      if (!c.drip.empty()) (void)client.Send(c.drip);
      open = client.ReadFor(std::chrono::milliseconds(200));
    }
    EXPECT_FALSE(open) << "the server kept the connection";
    EXPECT_EQ(client.Replies().size(), c.replies);
  }
  EXPECT_EQ(Curl("/status").status, 200) << "the server goes on";
}

// The usual limits: a client that a busy machine stalls between two
// requests must not meet the idle limit.
// An unknown route, a method the route lacks and a body past the route's
// own limit are answered from the head: these clients announce far more
// than they send, and only an answer that needs none of it comes back.
TEST_F(RestServer, RequestsAnsweredFromTheHeadReadNoBody) {
  struct Case {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"unknown route", "POST /no/such/route HTTP/1.1\r\nHost: x\r\nContent-Length: 400000000",
       404},
      {"method the route lacks", "PUT /status HTTP/1.1\r\nHost: x\r\nContent-Length: 400000000",
       405},
      {"bot check past its limit",
       "POST /botnet-checks HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(5 << 20),
       413},
      {"chunked, unknown route",
       "POST /no/such/route HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked", 404},
  };
  for (const Case& c : cases) {
    RawClient client(socket_);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(c.head + "\r\n\r\n{\"ip\""));
    ASSERT_TRUE(client.WaitReplies(1)) << c.name;
    const Reply r = client.Replies().front();
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.head;
    EXPECT_EQ(r.Header("Connection"), "close") << c.name << "\n" << r.head;
  }
}

// A body the route reads no part of does not change its answer.
TEST_F(RestServer, ABodyTheRouteDoesNotReadIsDropped) {
  RawClient client(socket_);
  ASSERT_TRUE(client.connected());
  const std::string body(1 << 20, 'x');
  ASSERT_TRUE(client.Send("GET /status HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body + kStatusRequestText));
  ASSERT_TRUE(client.WaitReplies(2));
  for (const Reply& r : client.Replies()) EXPECT_EQ(r.status, 200) << r.head;
}

TEST_F(RestServer, KeptAliveAndPipelinedRequestsAreAnswered) {
  RawClient client(socket_);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send(kStatusRequest));
  ASSERT_TRUE(client.WaitReplies(1));
  ASSERT_TRUE(client.Send(kStatusRequest));
  ASSERT_TRUE(client.WaitReplies(2));
  // Two heads in one write: the second is read from what came with the first.
  ASSERT_TRUE(client.Send(std::string(kStatusRequest) + kStatusRequest));
  ASSERT_TRUE(client.WaitReplies(4));
  for (const Reply& r : client.Replies()) EXPECT_EQ(r.status, 200);
}

std::string ThreadName() {
  char name[32] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// Where each kind of route runs: on the loop thread that read the request
// ("http-loop"), or on a worker.
class RestRouteKinds : public ::testing::Test {
 protected:
  std::unique_ptr<HTTPServ::RestServer> server_;
  void SetUp() override {
    std::filesystem::create_directories(root_("/run"));
    auto router = std::make_shared<Router>();
    const auto where = [](Context& c) { c.reply = "handler " + ThreadName(); };
    ASSERT_TRUE(router->GET("/inline", where, Cost::kInline));
    ASSERT_TRUE(router->GET("/quick", where, Cost::kQuick));
    ASSERT_TRUE(router->GET("/long", where, Cost::kLong));
    ASSERT_TRUE(router->POST("/shortcut", where, Cost::kQuick, 64, [](Context& c) {
      if (c.body != "in memory") return false;
      c.reply = "shortcut " + ThreadName();
      return true;
    }));
    server_ = std::make_unique<HTTPServ::RestServer>(router);
  }
  void TearDown() override { server_.reset(); }

  std::string Body(const std::string& path, const std::string& args = "") {
    return testsupport::Capture("curl -s --max-time 120 --unix-socket " +
                                futils::ShellQuote(root_("/run/reverse-proxy.sock")) + " " + args +
                                " " + futils::ShellQuote("http://localhost" + path));
  }

  testsupport::TempRoot root_;
};

TEST_F(RestRouteKinds, EachRouteRunsWhereItsKindSays) {
  struct Case {
    const char* name;
    const char* path;
    const char* args;
    std::string who;  // "handler" or "shortcut"
    bool on_loop;
  } cases[] = {
      {"from memory", "/inline", "", "handler", true},
      {"quick", "/quick", "", "handler", false},
      {"long", "/long", "", "handler", false},
      {"shortcut that finds its answer", "/shortcut", "--data-binary 'in memory'", "shortcut",
       true},
      {"shortcut that leaves it to the handler", "/shortcut", "--data-binary 'to verify'",
       "handler", false},
      {"the router's own reply", "/nowhere", "", "", true},
  };
  for (const Case& c : cases) {
    const std::string body = Body(c.path, c.args);
    if (c.who.empty()) {
      EXPECT_NE(body.find("404"), std::string::npos) << c.name << ": " << body;
      continue;
    }
    EXPECT_EQ(body.rfind(c.who + " ", 0), 0u) << c.name << ": " << body;
    EXPECT_EQ(body.ends_with(" http-loop"), c.on_loop) << c.name << ": " << body;
  }
}

// Clients in a child process, whose descriptor table is its own: `count`
// connections to the unix socket `path`, each sending `request` at once.
// The child then holds them until the object goes; with `watch`, it first
// reads every one until the server ends it (or the wait limit passes).
class ClientCrowd {
 public:
  ClientCrowd(const std::string& path, int count, const std::string& request, bool watch)
      : fds_(static_cast<std::size_t>(count), -1),
        polls_(static_cast<std::size_t>(count)),
        got_(static_cast<std::size_t>(count), 0) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // Close-on-exec: a program the test starts must not hold the pipes open.
    if (::pipe2(report_, O_CLOEXEC) != 0 || ::pipe2(hold_, O_CLOEXEC) != 0) return;
    // No allocation after the fork: another thread may hold malloc's lock.
    child_ = ::fork();
    if (child_ == 0) Child(addr, request, watch);
    ::close(report_[1]);
    ::close(hold_[0]);
  }
  ~ClientCrowd() {
    ::close(hold_[1]);
    ::close(report_[0]);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }

  // How many connections the child made; -1 when it failed.
  int Made() { return Read(); }
  // With `watch`: how many the server ended without sending anything.
  int EndedSilently() { return Read(); }

 private:
  int Read() {
    int n = -1;
    return ::read(report_[0], &n, sizeof n) == sizeof n ? n : -1;
  }

  [[noreturn]] void Child(const sockaddr_un& addr, const std::string& request, bool watch) {
    ::close(report_[0]);
    ::close(hold_[1]);  // the parent's end: its close ends the wait below
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, fds_.size() + 64);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    int made = 0;
    for (int& fd : fds_) {
      fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
          ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(request.size())) {
        break;
      }
      ++made;
    }
    (void)!::write(report_[1], &made, sizeof made);
    if (watch) {
      timespec start{}, now{};
      ::clock_gettime(CLOCK_MONOTONIC, &start);
      int open = made, silent = 0;
      while (open > 0) {
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > testsupport::kWaitLimit.count()) break;
        for (int i = 0; i < made; ++i) polls_[i] = {fds_[i], POLLIN, 0};
        if (::poll(polls_.data(), static_cast<nfds_t>(made), 1000) <= 0) continue;
        for (int i = 0; i < made; ++i) {
          if (polls_[i].revents == 0 || fds_[i] < 0) continue;
          char buf[256];
          const ssize_t n = ::read(fds_[i], buf, sizeof buf);
          if (n > 0) {
            got_[i] = 1;
            continue;
          }
          ::close(fds_[i]);
          fds_[i] = -1;
          --open;
          if (!got_[i]) ++silent;
        }
      }
      (void)!::write(report_[1], &silent, sizeof silent);
    }
    char c;
    (void)!::read(hold_[0], &c, 1);
    ::_exit(0);
  }

  std::vector<int> fds_;
  std::vector<pollfd> polls_;
  std::vector<char> got_;
  int report_[2] = {-1, -1};
  int hold_[2] = {-1, -1};
  pid_t child_ = -1;
};

// A server whose body limit a test can outwait.
class RestServerShortBody : public RestServer {
 protected:
  ReadLimits Limits() const override {
    ReadLimits l;
    l.body = std::chrono::seconds(2);
    return l;
  }
};

TEST_F(RestServerShortBody, SlowBodiesAreClosed) {
  // Each client sends its head and 10 of the 100 body bytes it announces.
  ClientCrowd crowd(socket_, 500,
                    "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789",
                    true);
  ASSERT_EQ(crowd.Made(), 500);
  EXPECT_EQ(Curl("/status").status, 200) << "answered while the slow bodies wait";
  EXPECT_EQ(crowd.EndedSilently(), 500);
  EXPECT_TRUE(testsupport::WaitUntil([] { return futils::HttpOpenConnections() == 0; }));
  EXPECT_EQ(Curl("/status").status, 200);
}

// The descriptor limit of this process lowered for one test.
class LowerFileLimit {
 public:
  explicit LowerFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lower = saved_;
    lower.rlim_cur = std::min(soft, saved_.rlim_cur);
    ::setrlimit(RLIMIT_NOFILE, &lower);
  }
  ~LowerFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(RestServer, ClientsHoldingEveryConnectionLeaveDescriptorsAndStatusAnswers) {
  LowerFileLimit limit(512);
  const std::size_t most = futils::HttpMaxConnections();
  ASSERT_LT(most, 512u) << "a reserve stays";
  // More silent clients than the server may keep.
  ClientCrowd crowd(socket_, 700, "", false);
  ASSERT_EQ(crowd.Made(), 700);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return futils::HttpOpenConnections() >= most; }));
  // Past the bound only while the loops make room: one on each at most.
  EXPECT_LE(futils::HttpOpenConnections(), most + std::thread::hardware_concurrency() + 1);

  // The daemon's own work still opens files.
  std::vector<int> files;
  for (int i = 0; i < 32; ++i) files.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  for (int fd : files) EXPECT_GE(fd, 0);
  for (int fd : files) ::close(fd);
  // And a new client is answered: the one that waited longest made room.
  EXPECT_EQ(Curl("/status").status, 200);
}

}  // namespace
}  // namespace HTTPServ
