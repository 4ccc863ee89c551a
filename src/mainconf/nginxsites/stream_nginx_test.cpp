// A stream forwarder site built by its writer under the whole main
// configuration and tested by the real nginx; then served: a TCP
// connection through nginx reaches a loopback echo backend.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "control/nginxtools/nginxroot_test.h"
#include "core/log/log.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "mainconf/nginxsites/stream.h"
#include "sites/Backends/Backends.h"
#include "sites/nginxsites/tables.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "storage/dbpool/handle.h"
#include "support/support.h"

namespace nginxsites {
namespace {

using NginxStructs::NginxSingleMainConf;
using testsupport::Capture;
using testsupport::ReadFile;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Answers each connection with "echo:" and what it read first.
class EchoBackend {
 public:
  explicit EchoBackend(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = Loopback(port);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    if (!ok_) return;
    thread_ = std::thread([this] {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        char buf[256];
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n > 0) {
          std::string reply = "echo:" + std::string(buf, n);
          (void)!::write(c, reply.data(), reply.size());
        }
        ::close(c);
      }
    });
  }
  ~EchoBackend() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::thread thread_;
};

// `from`: the client's own loopback address, 127.0.0.1 by default.
std::string Exchange(int port, const std::string& message, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (from != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return "bind failed";
    }
  }
  auto a = Loopback(port);
  // A refused client is closed at once; an answer may be slow on a busy machine.
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::write(fd, message.data(), message.size()) == static_cast<ssize_t>(message.size())) {
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, n);
  }
  ::close(fd);
  return got;
}

class StreamNginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(t("/home/zelmar/SQLITE"));
    ASSERT_TRUE(rplog::Setup(false));
    GlobalConfigs::RegisterHooks();
    FixTables();
  }
  void TearDown() override {
    if (!nginx_.empty()) Capture(nginx_ + " -s quit 2>&1");
    dbpool::CloseAll();
  }

  NginxSingleMainConf Site(const std::string& name) {
    auto db = SqliteConns::NginxConnectRW();
    EXPECT_TRUE(db);
    NginxSingleMainConf s;
    if (!db) return s;
    EXPECT_TRUE((*db)->Exec(
        "INSERT INTO nginx_services (ID,servicename,type,enabled,hosts) VALUES (12,?,5,1,'')",
        name));
    EXPECT_TRUE(
        (*db)->Exec("INSERT INTO backends (serviceid,ssl,hostname,port,enabled) VALUES "
                    "(12,0,'127.0.0.1',9012,1)"));
    s.ID = 12;
    s.Type = 5;
    s.Servicename = name;
    s.Listen_port_directive = "\tlisten 127.0.0.1:9112;";
    s = Backends::GetBackends(*db, s);
    EXPECT_TRUE(s.BackendsLoaded);
    return s;
  }

  // Starts nginx on the live tree; its output, empty when it started.
  std::string StartNginx() {
    nginx_ = "nginx -e " + t("/var/log/nginx/startup.log") + " -c " + t("/etc/nginx/nginx.conf") +
             " -g 'pid " + t("/run/nginx.pid") + ";'";
    return Capture(nginx_ + " 2>&1");
  }

  nginxtest::NginxRoot t;
  std::string nginx_;
};

TEST_F(StreamNginxTest, StagingBuildKeepsReverseSitesAndPassesNginxTest) {
  ASSERT_TRUE(GlobalConfigs::Build(true));
  const std::string base = t("/etc/nginx-temp/builder");
  testsupport::WriteFile(base + "/reverse.d/0-3.conf", "# an http site being built");
  testsupport::WriteFile(base + "/stream.d/0-99.conf", "# another stream site");
  // The http file would break the test: keep it out of the include.
  std::filesystem::rename(base + "/reverse.d/0-3.conf", base + "/reverse.d/0-3.keep");

  auto s = Site("db");
  s.Limit_conn = 20;
  const auto built = ForwardReverseProxy(true, s);
  EXPECT_TRUE(built.ok) << built.error << "\n" << built.text;
  EXPECT_TRUE(std::filesystem::exists(base + "/reverse.d/0-3.keep"));
  EXPECT_FALSE(std::filesystem::exists(base + "/stream.d/0-99.conf"));
  EXPECT_EQ(ReadFile(base + "/stream.d/0-12.conf"), built.text);
  EXPECT_EQ(ReadFile(base + "/logformat/12.conf"), *StreamLogFormat(12, "db") + "\n");
  EXPECT_TRUE(Has(built.text,
                  "FILTERS END -------------------\n\tlimit_conn addrStream 20;\n"
                  "\tlimit_conn_log_level error;\n\tproxy_pass backends12;\n\taccess_log syslog:"
                  "server=unix:" +
                      t("/run/nginx/syslog.sock") +
                      ",tag=nginxaccess,severity=info,nohostname quorv_12;\n#\n}"))
      << built.text;
  EXPECT_TRUE(Has(built.text, "upstream backends12 {")) << built.text;
}

TEST_F(StreamNginxTest, NoLimitAndDenyAccess) {
  ASSERT_TRUE(GlobalConfigs::Build(true));
  auto s = Site("db");
  s.DenyAccess = 1;
  const auto built = ForwardReverseProxy(true, s);
  EXPECT_TRUE(built.ok) << built.error;
  EXPECT_FALSE(Has(built.text, "limit_conn")) << built.text;
  EXPECT_TRUE(Has(built.text,
                  "FILTERS END -------------------\n\tdeny all;\n"
                  "\tproxy_pass backends12;"))
      << built.text;
}

TEST_F(StreamNginxTest, NameWithSingleQuoteIsRefused) {
  auto s = Site("it's");
  const auto built = ForwardReverseProxy(false, s);
  EXPECT_FALSE(built.ok);
  EXPECT_EQ(built.error, "site name cannot stand in the stream log format: value holds \"'\"");
  EXPECT_FALSE(std::filesystem::exists(t("/etc/nginx/stream.d/0-12.conf")));
  EXPECT_FALSE(std::filesystem::exists(t("/etc/nginx/logformat/12.conf")));
}

TEST_F(StreamNginxTest, ForwardsTcpToTheBackend) {
  // A name that needs JSON escaping still gives a format nginx takes.
  const std::string name = "d\"b\\x";
  ASSERT_TRUE(GlobalConfigs::Build(false));
  const auto built = ForwardReverseProxy(false, Site(name));
  ASSERT_TRUE(built.ok) << built.error << "\n" << built.text;

  EchoBackend backend(9012);
  ASSERT_TRUE(backend.ok());
  // nginx has bound its ports before it returns: the connection waits in
  // the backlog for a worker.
  ASSERT_EQ(StartNginx(), "");

  EXPECT_EQ(Exchange(9112, "ping"), "echo:ping");
}

// The site's address rules in a stream server: nginx takes them, and a
// client inside a denied network is refused while an allowed address in it
// gets through.
TEST_F(StreamNginxTest, AddressRulesRefuseDeniedClients) {
  ASSERT_TRUE(GlobalConfigs::Build(false));
  auto s = Site("db");
  {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        (*db)->Exec("INSERT INTO ngx_stream_access_module (zorder,serviceid,allow,item) "
                    "VALUES (0,12,0,'127.0.0.0/8'),(1,12,1,'127.0.0.1')"));
  }
  const auto built = ForwardReverseProxy(false, s);
  ASSERT_TRUE(built.ok) << built.error << "\n" << built.text;
  EXPECT_TRUE(Has(built.text, "\tallow 127.0.0.1;\n\tdeny 127.0.0.0/8;\n")) << built.text;
  EXPECT_FALSE(Has(built.text, "lua")) << built.text;

  EchoBackend backend(9012);
  ASSERT_TRUE(backend.ok());
  ASSERT_EQ(StartNginx(), "");
  // A refused client is closed without an answer: the allowed one shows
  // first that nginx listens.
  std::string allowed;
  testsupport::WaitUntil([&] { return !(allowed = Exchange(9112, "ping")).empty(); });
  EXPECT_EQ(allowed, "echo:ping");
  EXPECT_EQ(Exchange(9112, "ping", "127.0.0.2"), "");
  EXPECT_EQ(Exchange(9112, "ping"), "echo:ping") << "the backend still answers";
}

}  // namespace
}  // namespace nginxsites
