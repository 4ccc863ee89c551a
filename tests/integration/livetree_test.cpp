// The live tree after builds that cannot go live: sites that nginx accepts
// alone in the staging tree but refuses among the other live sites, and
// rebuilds on a full disk. Sites are stored in nginx.db and rebuilt through
// the daemon's REST route with the real writers; a real nginx serves the
// tree. After every failed build the live tree is as it was, passes nginx's
// test and serves the other sites, and the route answers nginx's (or the
// file system's) message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "control/nginxtools/NginxService/NginxService.h"
#include "core/futils/gentext.h"
#include "daemon/HTTPServ/background.h"
#include "daemon/HTTPServ/routes.h"
#include "daemon/HTTPServ/server.h"
#include "integration/sitebuild.h"
#include "mainconf/ConfiguratorReverseTarselAgent/ConfiguratorReverseTarselAgent.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sitebuildtest::kBackendPort;
using testsupport::Capture;
using testsupport::ReadFile;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Every file below `dir` by content; the entries in `skip` left out.
std::map<std::string, std::string> Files(const std::string& dir,
                                         const std::vector<std::string>& skip = {}) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    if (std::find(skip.begin(), skip.end(), rel) != skip.end()) continue;
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (!it->is_directory()) {
      out[rel] = ReadFile(it->path().string());
    }
  }
  return out;
}

class LiveTreeTest : public sitebuildtest::SiteBuildTest {
 protected:
  std::unique_ptr<HTTPServ::RestServer> server_;
  void SetUp() override {
    SiteBuildTest::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(t("/run"));
    auto router = std::make_shared<HTTPServ::Router>();
    HTTPServ::RegisterRoutes(*router);
    server_ = std::make_unique<HTTPServ::RestServer>(router);
    serving_ = true;
  }
  void TearDown() override {
    if (serving_) {
      EXPECT_TRUE(HTTPServ::WaitBackgroundIdle(std::chrono::seconds(120)));
      server_.reset();
      if (NginxService::GetPID() > 0) {
        EXPECT_TRUE(NginxService::Stop());
      }
    }
    SiteBuildTest::TearDown();
  }

  // The route's JSON answer.
  json Get(const std::string& path) {
    const std::string out = Capture("curl -s --max-time 120 --unix-socket " +
                                    futils::ShellQuote(t("/run/reverse-proxy.sock")) + " " +
                                    futils::ShellQuote("http://localhost" + path));
    return json::parse(out, nullptr, false);
  }
  json Rebuild(int id) { return Get("/reverse-proxy/single/" + std::to_string(id)); }

  std::string Live(const std::string& p = "") const { return t("/etc/nginx" + p); }
  // The live tree passes nginx's test and the running nginx takes it.
  void ExpectLiveTreeLoads() {
    const std::string tested = TestLive();
    EXPECT_TRUE(Has(tested, "test is successful")) << tested;
    ASSERT_TRUE(HTTPServ::WaitBackgroundIdle(std::chrono::seconds(120)));
    auto reloaded = NginxService::RunReload();
    EXPECT_TRUE(reloaded) << reloaded.error().text();
  }
  // What nginx answers on 127.0.0.1:`port` for `host`; the stub echoes the
  // path. Waits for a reload that may still be starting new workers.
  std::string Served(const std::string& host, int port) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/hello";
    std::string got;
    testsupport::WaitUntil([&] {
      got = Capture("curl -s --max-time 60 -H " + futils::ShellQuote("Host: " + host) + " " + url);
      return Has(got, "stub GET /hello");
    });
    return got;
  }

  bool serving_ = false;
};

// Two default servers on one port: each passes alone; the second one's
// previous live files (server file and side files) come back.
TEST_F(LiveTreeTest, SecondDefaultServerOnAPortKeepsItsPreviousFiles) {
  testsupport::StubHttpServer backend(kBackendPort);
  ASSERT_TRUE(backend.ok());
  AddSite(1, "a.example.test", 8080);
  Exec("UPDATE nginx_services SET isDefault=1 WHERE ID=1");
  AddSite(2, "b.example.test", 8081);
  ASSERT_EQ(Rebuild(1)["Status"], true);
  ASSERT_EQ(Rebuild(2)["Status"], true);
  ASSERT_TRUE(HTTPServ::WaitBackgroundIdle(std::chrono::seconds(120)));
  // Side files the rebuild rewrites: they must come back as they are now.
  for (const char* side : {"/root-directives/2.conf", "/root-directives/RemoveHeaders.2.conf"}) {
    ASSERT_TRUE(fs::exists(Live(side))) << side;
    std::ofstream(Live(side), std::ios::app) << "# as it was\n";
  }
  const auto before = Files(Live());

  Exec("UPDATE nginx_services SET isDefault=1 WHERE ID=2");
  Exec("UPDATE stream_ports SET port=8080 WHERE serviceid=2");
  const json j = Rebuild(2);
  EXPECT_EQ(j["Status"], false) << j.dump();
  EXPECT_EQ(j["Info"], "Building site id 2,site2 failed");
  EXPECT_TRUE(Has(j["Error"].get<std::string>(), "a duplicate default server for 0.0.0.0:8080"))
      << j.dump();
  EXPECT_EQ(Files(Live()), before);
  EXPECT_TRUE(Has(ReadFile(t("/etc/nginx-failed-config/reverse.d/0-2.conf")), "default_server"));

  ExpectLiveTreeLoads();
  EXPECT_EQ(Served("a.example.test", 8080), "stub GET /hello X-Real-IP=127.0.0.1\n");
  EXPECT_EQ(Served("b.example.test", 8081), "stub GET /hello X-Real-IP=127.0.0.1\n");
}

// A second site that clashes with the first only among the live sites: its
// files go, and the first one is still served (the agent's own TLS peer is
// not part of this test: the tree's test and its files stand for it).
TEST_F(LiveTreeTest, SecondSiteThatClashesLiveLeavesNoFile) {
  testsupport::StubHttpServer backend(kBackendPort);
  ASSERT_TRUE(backend.ok());
  const std::string ca = t(std::string(ConfiguratorReverseTarselAgent::kAgentClientCA));
  fs::create_directories(fs::path(ca).parent_path());
  Capture("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=agent.test -keyout " +
          t("/agent.key") + " -out " + ca + " 2>&1");
  const struct {
    const char* name;
    int type;
    int first, second;  // site ids
    std::string hosts_first, hosts_second;
    int port_first, port_second;
    std::string message;
    std::vector<std::string> gone;  // files of the second site
    int served;                     // port of the first site asked through nginx, or 0
  } cases[] = {
      {"two stream sites on one port",
       5,
       3,
       4,
       "",
       "",
       9113,
       9113,
       "duplicate \"0.0.0.0:9113\" address and port pair",
       {"/stream.d/0-4.conf", "/logformat/4.conf"},
       9113},
      {"two agent sites",
       16,
       5,
       6,
       "agent5.example.test",
       "agent6.example.test",
       8455,
       8456,
       "duplicate upstream \"tarsel_agent\"",
       {"/reverse.d/0-6.conf"},
       0},
  };
  for (const auto& c : cases) {
    AddSite(c.first, c.hosts_first, c.port_first, c.type);
    AddSite(c.second, c.hosts_second, c.port_second, c.type);
    ASSERT_EQ(Rebuild(c.first)["Status"], true) << c.name;
    ASSERT_TRUE(HTTPServ::WaitBackgroundIdle(std::chrono::seconds(120)));
    const auto before = Files(Live());

    const json j = Rebuild(c.second);
    EXPECT_EQ(j["Status"], false) << c.name << "\n" << j.dump();
    EXPECT_TRUE(Has(j["Error"].get<std::string>(), c.message)) << c.name << "\n" << j.dump();
    for (const auto& file : c.gone) EXPECT_FALSE(fs::exists(Live(file))) << c.name << file;
    EXPECT_EQ(Files(Live()), before) << c.name;

    ExpectLiveTreeLoads();
    // A stream site passes the connection through to the stub.
    if (c.served != 0) {
      EXPECT_EQ(Served("any", c.served), "stub GET /hello X-Real-IP=\n") << c.name;
    }
  }
}

// The live tree on a small file system of its own.
class FullDiskTest : public LiveTreeTest {
 protected:
  void SetUp() override {
    std::string why;
    if (!testsupport::EnterPrivateMounts(&why)) {
      GTEST_SKIP() << "mount namespaces are not available: " << why;
    }
    const std::string live = t("/etc/nginx");
    ASSERT_EQ(::mount("tmpfs", live.c_str(), "tmpfs", 0, "size=8m,mode=0755"), 0)
        << std::strerror(errno);
    mounted_ = true;
    LiveTreeTest::SetUp();
  }
  void TearDown() override {
    LiveTreeTest::TearDown();
    if (mounted_) ::umount2(t("/etc/nginx").c_str(), MNT_DETACH);
  }

  // Fills the file system of the live tree but for `room` bytes.
  void Fill(off_t room) {
    const std::string filler = Live("/filler");
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string zeros(64 * 1024, '\0');
    off_t size = 0;
    for (;;) {
      const ssize_t n = ::write(fd, zeros.data(), zeros.size());
      if (n <= 0) break;
      size += n;
    }
    ASSERT_EQ(errno, ENOSPC);
    ASSERT_EQ(::ftruncate(fd, size > room ? size - room : 0), 0);
    ::close(fd);
  }

  bool mounted_ = false;
};

TEST_F(FullDiskTest, RebuildFailsAndLeavesTheTreeThenSucceedsOnceThereIsRoom) {
  testsupport::StubHttpServer backend(kBackendPort);
  ASSERT_TRUE(backend.ok());
  AddSite(1, "www.example.test", 8080);
  ASSERT_EQ(Rebuild(1)["Status"], true);
  ASSERT_TRUE(HTTPServ::WaitBackgroundIdle(std::chrono::seconds(120)));
  // Room for the first few files of the build only: what it wrote before
  // the disk filled up must go back too.
  for (const char* side :
       {"/caches.conf", "/root-directives/RemoveHeaders.1.conf", "/root-directives/1.conf"}) {
    std::ofstream(Live(side), std::ios::app) << "# as it was\n";
  }
  Exec("UPDATE nginx_services SET hosts='www.example.test new.example.test' WHERE ID=1");
  Fill(8 * 1024);
  const auto before = Files(Live(), {"filler"});

  json j = Rebuild(1);
  EXPECT_EQ(j["Status"], false) << j.dump();
  EXPECT_TRUE(Has(j["Error"].get<std::string>(), "No space left on device")) << j.dump();
  EXPECT_EQ(Files(Live(), {"filler"}), before);
  j = Get("/reverse-proxy/reconfigure");
  EXPECT_EQ(j["Status"], false) << j.dump();
  EXPECT_EQ(Files(Live(), {"filler"}), before);
  ExpectLiveTreeLoads();
  EXPECT_EQ(Served("www.example.test", 8080), "stub GET /hello X-Real-IP=127.0.0.1\n");

  fs::remove(Live("/filler"));
  j = Rebuild(1);
  EXPECT_EQ(j["Status"], true) << j.dump();
  EXPECT_TRUE(Has(ReadFile(Live("/reverse.d/0-1.conf")), "new.example.test"));
  EXPECT_EQ(Get("/reverse-proxy/reconfigure")["Status"], true);
  ExpectLiveTreeLoads();
  EXPECT_EQ(Served("new.example.test", 8080), "stub GET /hello X-Real-IP=127.0.0.1\n");
}

}  // namespace
