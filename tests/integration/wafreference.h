// Fixture of the tests that hold the daemon's WAF site against plain nginx:
// the rule set placed by the rule-set update from the installed package, a
// reverse-proxy site with its WAF on in blocking mode built through the
// whole pipeline and served by nginx, and the reference nginx of
// support/wafref.h on the same placed set. Both proxy to one backend (a
// server of the reference nginx). A small keep-alive client sends raw
// requests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/sockets/settings.h"
#include "features/GlobalConfigs/challenge.h"
#include "features/JsBC/JsBC.h"
#include "integration/sitebuild.h"
#include "mainconf/GlobalConfigs/services.h"
#include "mainconf/GlobalConfigs/statusserver.h"
#include "sites/SitesBuilder/SitesBuilder.h"
#include "sites/sitehooks/features.h"
#include "sites/sitehooks/head.h"
#include "support/support.h"
#include "support/wafref.h"
#include "waf/ConfiguratorModSecurity/ConfiguratorModSecurity.h"
#include "waf/modsecurity/ModSecUpdate/ModSecUpdate.h"

namespace wafreference {

inline constexpr int kSitePort = 18090;
inline constexpr int kRefPort = 18091;
inline constexpr const char* kHost = "waf.test";
// The console's default page for 400, which the site serves as its own.
inline constexpr const char* kPage400 = "<html><p>bad request page</p></html>";

// Requests on one keep-alive connection, opened again when the server
// closed it.
class Client {
 public:
  // `source`: the loopback address the client sends from.
  explicit Client(int port, const char* source = "127.0.0.1") : port_(port), source_(source) {}
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `raw` whole and returns the answer's status; 0 when the server
  // closed the connection without one (nginx's 444, a reset).
  int Send(const std::string& raw) {
    last_ = {};
    head_ = {};
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !Open()) return 0;
      const bool fresh = sent_ == 0;
      if (fresh) ++opens_;
      ++sent_;
      if (::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(raw.size())) {
        Close();
        if (fresh) return 0;
        continue;  // the server had closed the idle connection
      }
      bool head_request = raw.starts_with("HEAD ");
      const int status = Read(head_request);
      if (status == 0 && !fresh) {
        Close();
        continue;
      }
      if (status == 0 || closing_) Close();
      return status;
    }
    return 0;
  }

  // How many connections were opened so far.
  int opens() const { return opens_; }
  // The body of the last answer, and its head in lower case.
  const std::string& body() const { return last_; }
  const std::string& head() const { return head_; }

 private:
  bool Open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source_, &from.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      Close();
      return false;
    }
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      Close();
      return false;
    }
    buf_.clear();
    sent_ = 0;
    return true;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Fill() {
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  // One answer (interim 1xx answers skipped); 0 when none came.
  int Read(bool head_request) {
    for (;;) {
      std::size_t head_end;
      while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill()) return 0;
      }
      std::string& head = head_;
      head = buf_.substr(0, head_end);
      std::transform(head.begin(), head.end(), head.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      const int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
      buf_.erase(0, head_end + 4);
      if (status >= 100 && status < 200) continue;
      closing_ = head.find("\r\nconnection: close") != std::string::npos;
      if (head_request || status == 204 || status == 304) return status;
      if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        const std::size_t length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
        while (buf_.size() < length) {
          if (!Fill()) return status;
        }
        last_ = buf_.substr(0, length);
        buf_.erase(0, length);
      } else if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
        std::size_t end;
        while ((end = buf_.find("0\r\n\r\n")) == std::string::npos) {
          if (!Fill()) return status;
        }
        last_ = buf_.substr(0, end);
        buf_.erase(0, end + 5);
      } else {
        while (Fill()) {
        }
        last_ = std::move(buf_);
        buf_.clear();
        closing_ = true;
      }
      return status;
    }
  }

  int port_;
  const char* source_;
  int opens_ = 0;
  int fd_ = -1;
  int sent_ = 0;
  bool closing_ = false;
  std::string buf_, last_, head_;
};

class WafReferenceTest : public sitebuildtest::SiteBuildTest {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    if (!fs::exists("/usr/lib/nginx/modules/ngx_http_modsecurity_module.so") ||
        !fs::is_directory(std::string(ModSecUpdate::kInstalledRules)) ||
        !fs::exists("/etc/nginx/modsecurity.conf")) {
      GTEST_FAIL() << "needs libnginx-mod-http-modsecurity and modsecurity-crs";
    }
    sockets::SET_INFO_INT("NginxHTTPModSecurity", 1);
    sockets::SET_INFO_INT("EnableModSecurityIngix", 1);
    sockets::SET_INFO_STR("ModSecurityAction", "auditlog,deny,status:405");
    GlobalConfigs::ModSecurityBuild.Set(&ConfiguratorModSecurity::Build);
    GlobalConfigs::StatusServerWafActive.Set(&ConfiguratorModSecurity::Status);
    sitehooks::ModSecurityInConfig.Set(&ConfiguratorModSecurity::InConfig);
    sitehooks::ModSecurityBySite.Set(&ConfiguratorModSecurity::BySite);
    // The browser challenge's scripts and head, for the sites that turn it on.
    GlobalConfigs::RegisterChallengeHooks();
    JsBC::RegisterHooks();
    SiteBuildTest::SetUp();
    if (HasFatalFailure()) return;
    // No update server: the installed package is placed, as at the
    // daemon's start.
    ModSecUpdate::PlaceInstalled();
    ASSERT_TRUE(fs::exists(Crs() + "/REQUEST-942-APPLICATION-ATTACK-SQLI.conf")) << Log();
    ASSERT_EQ(sockets::GET_INFO_STR("ModSecurityPatternVersion"), Release());

    testsupport::WriteFile(t("/usr/share/zelmar-core/400.html"), kPage400);
    AddSite(1, kHost, kSitePort);
    Exec("INSERT INTO service_parameters (serviceid, zkey, zvalue) VALUES (1, ?, ?)",
         {"EnableModSecurity", "1"});
    auto built = SitesBuilder::Run(1, false, false, false);
    ASSERT_TRUE(built.result.ok) << built.result.error << Log();
  }
  void TearDown() override {
    if (reference_) testsupport::Capture(wafref::NginxCommand(Ref(0, "")) + " -s quit 2>&1");
    SiteBuildTest::TearDown();
    GlobalConfigs::ModSecurityBuild.Reset();
    GlobalConfigs::StatusServerWafActive.Reset();
    sitehooks::ModSecurityInConfig.Reset();
    sitehooks::ModSecurityBySite.Reset();
    sitehooks::JsBCHead.Reset();
    GlobalConfigs::LuaChallenge.Reset();
  }

  std::string Crs() const { return t("/etc/nginx/owasp-modsecurity-crs"); }
  static std::string Release() {
    return ConfiguratorModSecurity::RuleSetSignature(std::string(ModSecUpdate::kInstalledRules) +
                                                     "/REQUEST-901-INITIALIZATION.conf");
  }
  std::string Log() {
    rplog::Flush();
    return testsupport::ReadFile(t("/var/log/reverse-proxy.log"));
  }
  wafref::Reference Ref(int paranoia, const std::string& methods) const {
    return {.dir = t("/ref"),
            .crs = Crs(),
            .lib = t("/var/lib/nginx"),
            .port = kRefPort,
            .backend = sitebuildtest::kBackendPort,
            .workers = 1,
            .paranoia = paranoia,
            .methods = methods};
  }

  // The reference nginx on kRefPort, and the backend both proxy to on
  // sitebuildtest::kBackendPort. `paranoia` and `methods` are the site's.
  void StartReference(int paranoia, const std::string& methods) {
    const auto ref = Ref(paranoia, methods);
    ASSERT_NE(wafref::WriteReference(ref), "") << "unexpected /etc/nginx/modsecurity.conf";
    const std::string out = testsupport::Capture(wafref::NginxCommand(ref) + " 2>&1");
    ASSERT_EQ(out, "") << out;
    reference_ = true;
  }

  bool reference_ = false;
};

}  // namespace wafreference
