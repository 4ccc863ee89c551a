/*
 * Runs the configuration checks on nginx trees written under a test root, and judges them by the
 * returned result, the files a repair leaves behind and the log of the stubbed program. The first
 * fixture covers CheckConfig on staging and live trees, and a derived one covers the repairing
 * CheckConfigT. The last fixture holds nginx inside its parse with a named pipe, so that a test
 * can count the runs of one tree or let a run pass its time limit. There a run goes on once
 * Release opens the pipe, or ends at its limit.
 */
#include "control/nginxtools/checkconfig.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "control/nginxtools/NginxService/NginxService.h"
#include "control/nginxtools/nginxroot_test.h"
#include "core/futils/files.h"
#include "support/support.h"

namespace nginxtools {
namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

class CheckConfigTest : public ::testing::Test {
 protected:
  nginxtest::NginxRoot t;
  // Built by calling t, so it has to stay declared below t: members are initialised in declaration
  // order.
  std::string staging = t("/etc/nginx-temp/builder");
};

TEST_F(CheckConfigTest, PassingConfigurationCreatesTheRuleFiles) {
  t.WriteConf("/etc/nginx-temp/builder/nginx.conf", "");
  EXPECT_TRUE(CheckConfig(staging + "/nginx.conf"));
  // The check ran on staging, yet the rule file must appear in the live tree too. Its content is
  // one newline, so an include finds a file without directives.
  for (const char* dir : {"/etc/nginx", "/etc/nginx-temp/builder"}) {
    EXPECT_EQ(ReadFile(t(dir) + "/owasp-modsecurity-crs/ZELMAR-RULES.conf"), "\n") << dir;
  }
}

TEST_F(CheckConfigTest, MissingIncludeIsCreatedAndTheTestPasses) {
  const std::string missing = staging + "/conf.d/extra.conf";
  // The include names one exact file on purpose: nginx accepts a pattern that matches nothing, but
  // fails on a plain name that does not exist, and that failure starts the repair.
  t.WriteConf("/etc/nginx-temp/builder/nginx.conf", "  include " + missing + ";\n");
  auto r = CheckConfig(staging + "/nginx.conf");
  ASSERT_TRUE(r) << r.error().text();
  const std::string text = ReadFile(missing);
  // The created file holds a "#" comment, which nginx skips, so the second test can pass.
  EXPECT_TRUE(text.starts_with("# Missing file (") && text.ends_with(")")) << text;
}

TEST_F(CheckConfigTest, EmergInStagingSiteFileIsSetAside) {
  const std::string site = staging + "/reverse.d/0-12.conf";
  nginxtest::NginxRoot::MakeDirs(staging + "/reverse.d");
  // The bad directive stands on the first line, which is where the ":1" at the end of the expected
  // error comes from.
  WriteFile(site, "bogus_directive on;\n");
  t.WriteConf("/etc/nginx-temp/builder/nginx.conf",
              "  include " + staging + "/reverse.d/*.conf;\n");

  auto r = CheckConfig(staging + "/nginx.conf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "nginx: [emerg] unknown directive \"bogus_directive\" in " + site + ":1");
  // The copy keeps its path below the staging directory: "reverse.d/0-12.conf" lands under
  // "nginx-failed-config" with the same subdirectory.
  EXPECT_EQ(ReadFile(t("/etc/nginx-failed-config/reverse.d/0-12.conf")), "bogus_directive on;\n");
}

// Same broken site as in the staging test, but in the live tree: the error is still nginx's own
// line, while the set-aside directory must not even be created.
TEST_F(CheckConfigTest, EmergInLiveTreeCopiesNothing) {
  const std::string site = t("/etc/nginx/reverse.d/0-12.conf");
  nginxtest::NginxRoot::MakeDirs(t("/etc/nginx/reverse.d"));
  WriteFile(site, "bogus_directive on;\n");
  t.WriteConf("/etc/nginx/nginx.conf", "  include " + site + ";\n");

  auto r = CheckConfig(t("/etc/nginx/nginx.conf"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "nginx: [emerg] unknown directive \"bogus_directive\" in " + site + ":1");
  EXPECT_FALSE(futils::FileExists(t("/etc/nginx-failed-config")));
}

// Guards the limit on repairs: a path from nginx's output that lies outside the nginx trees is not
// created, so the "[emerg]" line becomes the error instead.
TEST_F(CheckConfigTest, MissingIncludeOutsideTheNginxTreesIsNotCreated) {
  const std::string outside = t("/opt/elsewhere/extra.conf");
  t.WriteConf("/etc/nginx-temp/builder/nginx.conf", "  include " + outside + ";\n");
  auto r = CheckConfig(staging + "/nginx.conf");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("[emerg] open() \"" + outside + "\" failed"), std::string::npos)
      << r.error().text();
  EXPECT_FALSE(futils::FileExists(outside));
  // The rejected file is the staging main configuration itself.
  EXPECT_TRUE(futils::FileExists(t("/etc/nginx-failed-config/nginx.conf")));
}

TEST_F(CheckConfigTest, RepairThatCannotWriteStopsWithTheTestError) {
  // A link into a directory that does not exist: nginx finds no file and
  // the repair can never write one.
  nginxtest::NginxRoot::MakeDirs(staging + "/conf.d");
  ASSERT_EQ(::symlink(t("/gone/extra.conf").c_str(), (staging + "/conf.d/extra.conf").c_str()), 0);
  t.WriteConf("/etc/nginx-temp/builder/nginx.conf",
              "  include " + staging + "/conf.d/extra.conf;\n");
  auto r = CheckConfig(staging + "/nginx.conf");
  ASSERT_FALSE(r);
  // Here the error is that of the command run, not nginx's "[emerg]" line: the output asked for a
  // missing file, and the repair could not supply it.
  EXPECT_TRUE(r.error().text().ends_with("-t] failed: exit status 1")) << r.error().text();
}

// The map reads a GeoIP2 variable that nothing in this configuration defines. With the lookup off,
// CheckConfig must answer success and leave the stubbed program uncalled, hence no log file.
TEST_F(CheckConfigTest, UnknownGeoipVariablePassesWhenTheLookupIsOff) {
  t.StubSelf();
  t.WriteConf("/etc/nginx-temp/builder/nginx.conf",
              "  map $geoip2_data_country_code $c { default 0; }\n"
              "  server { listen 127.0.0.1:1; return 200 $c; }\n");
  EXPECT_TRUE(CheckConfig(staging + "/nginx.conf"));
  EXPECT_FALSE(futils::FileExists(t("/self.log")));  // no reconfiguration without the lookup
}

class CheckConfigTTest : public CheckConfigTest {};

// 16 is the first depth past the limit of 15. The missing include would be repaired at a lower
// depth, so its absence afterwards shows that the call stopped before any repair.
TEST_F(CheckConfigTTest, DepthLimitRunsNothing) {
  t.WriteConf("/etc/nginx/nginx.conf", "  include " + t("/etc/nginx/conf.d/x.conf") + ";\n");
  EXPECT_FALSE(CheckConfigT(16));
  EXPECT_FALSE(futils::FileExists(t("/etc/nginx/conf.d/x.conf")));
}

// Each case breaks the live tree in one way and names the file that must cure it. The ban maps
// take their file name from the number in the variable, padded to two digits: "$deny_client_cert7"
// leads to "07_BanClientCerts.map".
TEST_F(CheckConfigTTest, RepairsMissingFilesAndBanMaps) {
  struct Case {
    const char* name;
    std::string http;
    std::string created;
  } cases[] = {
      {"missing include", "  include " + t("/etc/nginx/conf.d/x.conf") + ";\n",
       t("/etc/nginx/conf.d/x.conf")},
      {"global ban map",
       "  include " + t("/etc/nginx/maps.d") +
           "/*.map;\n"
           "  map $deny_client_cert0 $b0 { default 0; }\n  server { listen 127.0.0.1:1; return 200 "
           "$b0; }\n",
       t("/etc/nginx/maps.d/00_BanClientCerts.map")},
      {"site ban map",
       "  include " + t("/etc/nginx/maps.d") +
           "/*.map;\n"
           "  map $deny_client_cert7 $b7 { default 0; }\n  server { listen 127.0.0.1:1; return 200 "
           "$b7; }\n",
       t("/etc/nginx/maps.d/07_BanClientCerts.map")},
  };
  for (const auto& c : cases) {
    nginxtest::NginxRoot::MakeDirs(t("/etc/nginx/maps.d"));
    t.WriteConf("/etc/nginx/nginx.conf", c.http);
    EXPECT_TRUE(CheckConfigT(0)) << c.name;
    EXPECT_TRUE(futils::FileExists(c.created)) << c.name;
    // CheckConfigT also answers true for failures it cannot repair, so its result proves little; a
    // separate nginx run confirms that the tree now passes.
    EXPECT_EQ(testsupport::Capture("nginx -c " + t("/etc/nginx/nginx.conf") +
                                   " -t >/dev/null 2>&1; echo $?"),
              "0\n")
        << c.name;
    // Clears what this case created, so that a leftover map cannot satisfy the next one. The loop
    // makes "maps.d" again at its start.
    testsupport::Capture("rm -rf " + t("/etc/nginx/maps.d") + " " + t("/etc/nginx/conf.d"));
  }
}

// True does not mean that the configuration is valid: an unknown directive has no repair, and the
// answer is false just for the depth limit or a timeout.
TEST_F(CheckConfigTTest, UnrepairedFailureStillAnswersTrue) {
  WriteFile(t("/etc/nginx/nginx.conf"), "bogus_directive on;\n");
  EXPECT_TRUE(CheckConfigT(0));
}

TEST_F(CheckConfigTest, SitesListeningOnAVanishedAddressAreRebuiltOnce) {
  t.StubSelf();
  const std::string dir = t("/etc/nginx/reverse.d");
  nginxtest::NginxRoot::MakeDirs(dir);
  WriteFile(dir + "/default.conf", "listen 10.1.2.3:80;\n");
  WriteFile(
      dir + "/0-3.conf",
      "server {\n  listen 10.1.2.3:80;\n  listen 10.1.2.3:443 ssl;\n  listen 10.1.2.3:8443;\n}\n");
  // Points of the address are literal: 10x1x2x3 is another text.
  WriteFile(dir + "/0-4.conf", "server {\n  listen 10x1x2x3:80;\n}\n");
  WriteFile(dir + "/1-5.conf", "server {\n  listen 10.1.2.4:80;\n}\n");
  WriteFile(dir + "/2-6.conf", "server {\n\tlisten   10.1.2.3:80 default_server;\n}\n");
  cannotAssingRequestedAddress("10.1.2.3");
  // Site 3 listens on the address three times but is rebuilt once, and site 6 matches despite its
  // tab, extra spaces and trailing option. The id is the number after the dash, so "default.conf"
  // gives none; sites 4 and 5 name other addresses.
  EXPECT_EQ(ReadFile(t("/self.log")), "-nginx-single 3\n-nginx-single 6\n");
}

// nginx's runs of one tree. The tree includes a pipe that nobody writes:
// nginx waits in its read of the pipe until the test opens and closes it.
class TreeRunsTest : public CheckConfigTest {
 protected:
  void SetUp() override {
    // The pipe must exist before nginx starts, or the include would count as a missing file and be
    // repaired instead of blocking the parse.
    ASSERT_EQ(::mkfifo(pipe_.c_str(), 0600), 0);
    t.WriteConf("/etc/nginx/nginx.conf", "  include " + pipe_ + ";\n");
  }
  // The shortened limit is kept outside the fixture, per tree, so it is reset even after tests
  // that never changed it.
  void TearDown() override { SetTestLimitBaseForTest(conf_, std::chrono::milliseconds(0)); }

  // The nginx processes reading this tree now.
  int Running() const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string cmdline = ReadFile(e.path().string() + "/cmdline");
      // Arguments in "/proc/<pid>/cmdline" end with a zero byte, so adding one matches the whole
      // argument and not a longer path that begins the same way.
      if (cmdline.find(conf_ + '\0') != std::string::npos &&
          cmdline.find("nginx") != std::string::npos) {
        ++n;
      }
    }
    return n;
  }
  // Lets the run that waits on the pipe, if any, go on.
  void Release() const {
    // With O_NONBLOCK the open fails at once when no reader has the pipe, instead of blocking the
    // test. Closing the descriptor gives the waiting nginx an end of file, so the include reads as
    // empty.
    const int fd = ::open(pipe_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }

  const std::string conf_ = t("/etc/nginx/nginx.conf");
  const std::string pipe_ = t("/etc/nginx/held.conf");
};

// A build's test and the watchdog's dump of the same tree: the dump waits
// for the test's end, then runs.
TEST_F(TreeRunsTest, RunsOfOneTreeTakeTurns) {
  std::atomic<int> done{0};
  bool tested = false, dumped = false;
  std::thread test([&] {
    tested = CheckConfig(conf_).has_value();
    ++done;
  });
  // The dump may start only after the first nginx is seen in its parse; otherwise it could take
  // the first turn.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Running() == 1; }));
  std::thread dump([&] {
    dumped = RunTreeTest(conf_, {"-c", conf_, "-e", StartupErrorLog(), "-T"}).ok();
    ++done;
  });
  EXPECT_FALSE(testsupport::WaitUntil([&] { return Running() > 1; }, std::chrono::seconds(2)))
      << "two runs of one tree at once";
  int most = 0;
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    // Counts before releasing, in each poll, so an overlap is seen while both runs are still held.
    // Release is repeated because the second run blocks on the same pipe after the first has
    // ended.
    most = std::max(most, Running());
    Release();
    return done == 2;
  }));
  test.join();
  dump.join();
  EXPECT_EQ(most, 1);
  EXPECT_TRUE(tested);
  EXPECT_TRUE(dumped);
}

// A test that outruns its limit fails with the limit in its error, and its
// nginx is gone.
TEST_F(TreeRunsTest, TestPastItsLimitFails) {
  // The tree has no site files, so nothing is added to the base and the limit is exactly the one
  // second named in the error.
  SetTestLimitBaseForTest(conf_, std::chrono::seconds(1));
  auto r = CheckConfig(conf_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("timed out after 1 seconds"), std::string::npos)
      << r.error().text();
  EXPECT_EQ(Running(), 0);
}

// The live tree's other testers count a test past its limit as failed
// too: the reload's test (which once passed a test that said nothing) and
// the repairing test.
TEST_F(TreeRunsTest, LiveTreeTestsPastTheirLimitFail) {
  SetTestLimitBaseForTest(conf_, std::chrono::seconds(1));
  const auto r = NginxService::runTest();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("timed out after 1 seconds"), std::string::npos)
      << r.error().text();
  // A timeout is one of the two cases where CheckConfigT answers false; a plain unrepaired failure
  // would give true here.
  EXPECT_FALSE(CheckConfigT(0));
  EXPECT_EQ(Running(), 0);
}

}  // namespace
}  // namespace nginxtools
