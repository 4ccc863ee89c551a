#include "daemon/HTTPServ/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/futils/gentext.h"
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

Reply Parse(const std::string& out) {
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
    ASSERT_TRUE(router->POST("/echo", [](Context& c) { c.reply = std::to_string(c.body.size()); }));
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
    StartHTTPServer(router, Limits());
  }
  virtual ReadLimits Limits() const { return {}; }
  void TearDown() override {
    {
      std::lock_guard lock(gate_.mu);
      gate_.open = true;
    }
    gate_.cv.notify_all();
    StopHTTPServer();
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

constexpr const char* kStatusRequest = "GET /status HTTP/1.1\r\nHost: x\r\n\r\n";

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

}  // namespace
}  // namespace HTTPServ
