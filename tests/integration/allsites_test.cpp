// The all-sites compile behind "/reverse-proxy/all" with the real writers
// and nginx: every site tested alone in the staging tree, the live tree
// tested once for all of them, and sites that clash only among the live
// sites put back and logged while the others go live.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "daemon/ClusterMode/ClusterMode.h"
#include "integration/sitebuild.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using sitebuildtest::kBackendPort;
using testsupport::ReadFile;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class AllSitesCompileTest : public sitebuildtest::SiteBuildTest {
 protected:
  void SetUp() override {
    // The real nginx, each run written down.
    t.Stub("nginx", "echo \"$*\" >> " + t("/nginx-runs.log") + "\nexec /usr/sbin/nginx \"$@\"\n");
    SiteBuildTest::SetUp();
  }
  std::string Live(const std::string& p) const { return t("/etc/nginx" + p); }
  // The log since the last call.
  std::string TakeLog() {
    rplog::Flush();
    const std::string path = t("/var/log/reverse-proxy.log");
    const std::string log = ReadFile(path);
    fs::resize_file(path, 0);
    return log;
  }
  // The tests of the live tree so far.
  int LiveTests() const {
    const std::string live = "-c " + t("/etc/nginx/nginx.conf") + " ";
    int n = 0;
    std::istringstream lines(ReadFile(t("/nginx-runs.log")));
    for (std::string line; std::getline(lines, line);) {
      if (Has(line, live) && line.ends_with(" -t")) ++n;
    }
    return n;
  }
  int LiveTestsOfACompile() {
    const int before = LiveTests();
    EXPECT_TRUE(ClusterMode::CompileAllSites().went_live());
    return LiveTests() - before;
  }
};

TEST_F(AllSitesCompileTest, SitesAddOneTestOfTheLiveTree) {
  const int without_sites = LiveTestsOfACompile();
  for (int id = 1; id <= 4; ++id) {
    AddSite(id, "s" + std::to_string(id) + ".example.test", 8080 + id);
  }
  EXPECT_EQ(LiveTestsOfACompile(), without_sites + 1);
  for (int id = 1; id <= 4; ++id) {
    EXPECT_TRUE(Has(ReadFile(Live("/reverse.d/0-" + std::to_string(id) + ".conf")),
                    "s" + std::to_string(id) + ".example.test"))
        << id;
  }
  EXPECT_FALSE(Has(TakeLog(), "Building site"));
  const std::string tested = TestLive();
  EXPECT_TRUE(Has(tested, "test is successful")) << tested;
}

// One site, then two, that pass alone but clash with another live site:
// they keep their previous files and are logged as failed; every other site
// gets its new files, and nginx serves the tree.
TEST_F(AllSitesCompileTest, ClashingSitesKeepTheirPreviousFilesAndTheOthersGoLive) {
  testsupport::StubHttpServer backend(kBackendPort);
  ASSERT_TRUE(backend.ok());
  for (int id = 1; id <= 5; ++id) {
    AddSite(id, "s" + std::to_string(id) + ".example.test", 8080 + id);
  }
  Exec("UPDATE nginx_services SET isDefault=1 WHERE ID=2");
  AddSite(6, "", 9113, 5);  // two stream sites
  AddSite(7, "", 9114, 5);
  ASSERT_TRUE(ClusterMode::CompileAllSites().went_live());
  ASSERT_FALSE(Has(TakeLog(), "Building site"));
  const std::string site4 = ReadFile(Live("/reverse.d/0-4.conf"));
  const std::string site7 = ReadFile(Live("/stream.d/0-7.conf"));
  Exec("UPDATE nginx_services SET hosts = 'n' || ID || '.example.test' WHERE type=2");

  // Site 4 becomes a second default server on site 2's port.
  Exec("UPDATE nginx_services SET isDefault=1 WHERE ID=4");
  Exec("UPDATE stream_ports SET port=8082 WHERE serviceid=4");
  auto compiled = ClusterMode::CompileAllSites();
  ASSERT_TRUE(compiled.built);
  EXPECT_EQ(compiled.put_back, 1u);
  EXPECT_TRUE(Has(compiled.live_error, "a duplicate default server")) << compiled.live_error;
  std::string log = TakeLog();
  EXPECT_TRUE(Has(log, "Building site site4 ")) << log;
  EXPECT_TRUE(Has(log, "a duplicate default server for 0.0.0.0:8082")) << log;
  EXPECT_FALSE(Has(log, "Building site site7 ")) << log;
  EXPECT_EQ(ReadFile(Live("/reverse.d/0-4.conf")), site4);
  EXPECT_TRUE(Has(ReadFile(t("/etc/nginx-failed-config/reverse.d/0-4.conf")), "default_server"));
  for (const int id : {1, 2, 3, 5}) {
    EXPECT_TRUE(Has(ReadFile(Live("/reverse.d/0-" + std::to_string(id) + ".conf")),
                    "n" + std::to_string(id) + ".example.test"))
        << id;
  }
  std::string tested = TestLive();
  EXPECT_TRUE(Has(tested, "test is successful")) << tested;

  // And stream site 7 onto stream site 6's port.
  Exec("UPDATE stream_ports SET port=9113 WHERE serviceid=7");
  compiled = ClusterMode::CompileAllSites();
  ASSERT_TRUE(compiled.built);
  EXPECT_EQ(compiled.put_back, 2u);
  log = TakeLog();
  EXPECT_TRUE(Has(log, "Building site site4 ")) << log;
  EXPECT_TRUE(Has(log, "Building site site7 ")) << log;
  EXPECT_TRUE(Has(log, "address and port pair")) << log;
  EXPECT_EQ(ReadFile(Live("/reverse.d/0-4.conf")), site4);
  EXPECT_EQ(ReadFile(Live("/stream.d/0-7.conf")), site7);
  EXPECT_TRUE(Has(ReadFile(Live("/stream.d/0-6.conf")), "9113"));
  tested = TestLive();
  EXPECT_TRUE(Has(tested, "test is successful")) << tested;

  Start();
  for (const auto& [host, port] : {std::pair{"n1.example.test", 8081}, {"s4.example.test", 8084}}) {
    EXPECT_EQ(testsupport::Capture("curl -s --max-time 10 -H 'Host: " + std::string(host) +
                                   "' http://127.0.0.1:" + std::to_string(port) + "/hello"),
              "stub GET /hello X-Real-IP=127.0.0.1\n")
        << host;
  }
}

}  // namespace
