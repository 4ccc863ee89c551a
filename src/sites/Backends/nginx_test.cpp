// The pools as nginx reads them: site files in the staging tree of a whole
// main configuration, tested by the real nginx.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "control/nginxtools/nginxroot_test.h"
#include "core/log/log.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "sites/Backends/Backends.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace Backends {
namespace {

using NginxStructs::NginxBackendsDirectories;
using testsupport::ReadFile;

// Short form of a backend for the tests; without a third argument it is a plain, non-SSL one.
NginxBackends B(const std::string& host, const std::string& port, std::int64_t ssl = 0) {
  NginxBackends b;
  b.Hostname = host;
  b.Port = port;
  b.SSL = ssl;
  return b;
}

// Derives the counters and the split flag from the list, so that a test cannot set them at odds
// with it. Exactly 1 counts as SSL and anything else as plain. One backend of each kind gives
// counts of 1 and 1 and sets BackendsMustSplitted.
NginxSingleMainConf Site(std::int64_t id, std::int64_t type, std::vector<NginxBackends> list) {
  NginxSingleMainConf r;
  r.ID = id;
  r.Type = type;
  r.BackendsLoaded = true;
  for (const auto& b : list) (b.SSL == 1 ? r.BackendsCountOfSSL : r.BackendsCountOfHTP)++;
  r.BackendsMustSplitted = r.BackendsCountOfSSL > 0 && r.BackendsCountOfHTP > 0;
  // The move comes last because the loop above still reads the list.
  r.Backends = std::move(list);
  return r;
}

NginxBackendsDirectories Dir(std::int64_t dir, const std::string& host) {
  NginxBackendsDirectories d;
  d.Directory_id = dir;
  d.Hostname = host;
  d.Port = "8080";
  return d;
}

// Gives each test its own tree `t`, with the builder directories that Put writes into. A test
// builds pool texts, stores them with Put, and then lets GlobalConfigs::Build judge them together.
class PoolsNginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(t("/home/zelmar/SQLITE"));
    for (const char* d : {"reverse.d", "stream.d"}) {
      std::filesystem::create_directories(t("/etc/nginx-temp/builder/") + d);
    }
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test reads the log
    // without a working logger.
    ASSERT_TRUE(rplog::Setup(false));
  }
  // Runs before the members of the fixture are destroyed, so the database pool is closed while `t`
  // still exists.
  void TearDown() override { dbpool::CloseAll(); }
  std::string Log() {
    // Flushed first, so that the text read back includes the latest messages.
    rplog::Flush();
    return ReadFile(t("/var/log/reverse-proxy.log"));
  }
  // Put("reverse.d", 2, text) writes 0-2.conf in the reverse.d directory of the builder tree.
  void Put(const std::string& dir, std::int64_t id, const std::string& text) {
    testsupport::WriteFile(
        t("/etc/nginx-temp/builder/" + dir + "/0-" + std::to_string(id) + ".conf"), text);
  }

  nginxtest::NginxRoot t;
};

TEST_F(PoolsNginxTest, RefusedHostLeavesAConfigurationNginxAccepts) {
  // A first, ordinary site.
  Put("reverse.d", 1, Build(Site(1, 2, {B("127.0.0.1", "8080")})).text);
  // The second one has a host that would end the directive early.
  auto second = Site(2, 2, {B("a;b", "80"), B("127.0.0.2", "8080")});
  second.BackEndsKeepAlive = 8;
  second.LBMethod = 3;
  const std::string text = Build(second).text;
  // Looks for the refused host both as the start of a server line and in front of a port, since a
  // semicolon ends an nginx directive.
  EXPECT_EQ(text.find("server a;b"), std::string::npos) << text;
  EXPECT_EQ(text.find("a;b:"), std::string::npos) << text;
  Put("reverse.d", 2, text);
  // The second site still has one good backend, so the whole configuration has to pass.
  ASSERT_TRUE(GlobalConfigs::Build(true)) << Log() << "\n" << text;
  EXPECT_NE(Log().find("backend [a;b] is not a valid nginx host name"), std::string::npos);
}

TEST_F(PoolsNginxTest, SplitPerPortAndDirectoryPoolsOfSeveralSites) {
  // Site 3 directory 41 and site 34 directory 1 must not share a pool name.
  auto split = Site(3, 2, {B("127.0.0.1", "80"), B("127.0.0.2", "443", 1)});
  split.MapBackendsByPort = 1;
  split.BackendsDir = std::vector{Dir(41, "127.0.0.3(app.lan)")};
  Put("reverse.d", 3, Build(split).text);
  // Ids joined without a separator would read 341 for both 3 with 41 and 34 with 1, and nginx
  // refuses two upstream blocks of one name.
  auto other = Site(34, 2, {B("127.0.0.1", "8080")});
  other.BackendsDir = std::vector{Dir(1, "127.0.0.4")};
  Put("reverse.d", 34, Build(other).text);
  // One address on two ports, so with MapBackendsByPort on, only the port tells the two backends
  // apart.
  auto ports = Site(9, 2, {B("127.0.0.1", "8080"), B("127.0.0.1", "8081")});
  ports.MapBackendsByPort = 1;
  ports.LBMethod = 2;
  ports.BackEndsKeepAlive = 4;
  ports.BackEndsKeepAliveRQS = 100;
  Put("reverse.d", 9, Build(ports).text);
  // The three sites are checked in a single build, because a clash of names shows only when their
  // files are loaded together.
  EXPECT_TRUE(GlobalConfigs::Build(true)) << Log();
}

TEST_F(PoolsNginxTest, StreamPoolWithKeepAliveAndAddressHash) {
  auto r = Site(5, 5, {B("127.0.0.1", "5353"), B("127.0.0.2", "5353")});
  r.BackEndsKeepAlive = 10;
  r.BackEndsKeepAliveRQS = 100;
  r.LBMethod = 2;
  const std::string pool = Build(r).text;
  EXPECT_NE(pool.find("\thash $remote_addr consistent;"), std::string::npos) << pool;
  // The added server block refers to the pool by name, so the test also covers the name backends5.
  // Each server listens on its own port, 10053 here and 10054 below, to keep the two apart.
  Put("stream.d", 5, pool + "\nserver {\n\tlisten 127.0.0.1:10053;\n\tproxy_pass backends5;\n}\n");
  // A DNS-over-HTTPS pool lives in the stream context as well.
  auto doh = Site(15, 15, {B("127.0.0.1", "53"), B("127.0.0.2", "853", 1)});
  doh.LBMethod = 3;
  doh.BackEndsKeepAlive = 2;
  Put("stream.d", 15,
      Build(doh).text + "\nserver {\n\tlisten 127.0.0.1:10054;\n\tproxy_pass backends15;\n}\n");
  EXPECT_TRUE(GlobalConfigs::Build(true)) << Log() << "\n" << pool;
}

}  // namespace
}  // namespace Backends
