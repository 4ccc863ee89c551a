/*
 * Runs the debug listener migration against files in a test root, once with a real nginx behind a
 * recording stub and once without starting it. The fixture builds the configuration tree and
 * derives the file and socket paths from a site id. The tests compare the rewritten files byte for
 * byte, count reloads in the stub's call log, and use curl to see where nginx really answers.
 */
#include "control/Migration/Migration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "control/nginxtools/NginxService/NginxService.h"
#include "control/nginxtools/nginxroot_test.h"
#include "core/sockets/settings.h"
#include "support/support.h"

namespace Migration {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Capture;
using testsupport::ReadFile;
using testsupport::WriteFile;

class MigrationTest : public ::testing::Test {
 protected:
  // The main configuration includes the root-directives directory, so the files that a test writes
  // there become part of what nginx loads.
  void SetUp() override {
    // nginx as found by the daemon: records each command line, then runs.
    t.Stub("nginx", "echo \"$*\" >> " + t("/nginx-calls.log") + "\nexec /usr/sbin/nginx \"$@\"\n");
    sockets::SET_INFO_INT("EnableNginx", 0);
    fs::create_directories(t("/etc/nginx/root-directives"));
    t.WriteConf("/etc/nginx/nginx.conf",
                "  include " + t("/etc/nginx/root-directives") + "/*.conf;\n");
  }
  // Stops nginx while the root it runs from still exists: the member `t` is destroyed only after
  // TearDown.
  void TearDown() override {
    if (NginxService::GetPID() > 0) {
      EXPECT_TRUE(NginxService::Stop());
    }
  }
  std::string Debug(int id) const {
    return t("/etc/nginx/root-directives/ServerDebug." + std::to_string(id) + ".conf");
  }
  std::string Socket(int id) const {
    return t("/run/nginx/status-servs/" + std::to_string(id) + ".sock");
  }
  int Reloads() const {
    const std::string calls = ReadFile(t("/nginx-calls.log"));
    // Stepping one character past each hit keeps the search from finding the same one again.
    int n = 0;
    for (std::size_t at = 0; (at = calls.find("-s reload", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  // Curl connects to the socket; the host in the URL only fills the request. No answer gives an
  // empty text.
  std::string ViaSocket(int id) const {
    return Capture("curl -s --max-time 60 --unix-socket '" + Socket(id) + "' http://debug/");
  }

  nginxtest::NginxRoot t;
};

TEST_F(MigrationTest, TcpDebugListenersMoveToUnixSocketsWithOneReload) {
  // Site 7: two TCP listeners, only the first moves.
  WriteFile(Debug(7),
            "server {\n    listen 127.0.0.1:8091;\n    listen 127.0.0.1:8092;\n"
            "    location / { return 200 \"debug 7\"; }\n}\n");
  WriteFile(Debug(8),
            "server {\n  listen 127.0.0.1:8093;\n  location / { return 200 \"debug 8\"; }\n}\n");
  // Already on a socket, and a name without a site id: both left alone.
  const std::string done =
      "server {\n\tlisten unix:" + Socket(9) + ";\n\tlocation / { return 200 \"debug 9\"; }\n}\n";
  WriteFile(Debug(9), done);
  const std::string nameless = "server {\n  listen 127.0.0.1:8094;\n  return 204;\n}\n";
  WriteFile(t("/etc/nginx/root-directives/ServerDebug.x.conf"), nameless);

  ASSERT_TRUE(NginxService::Start());
  const int master = NginxService::GetPID();
  // Drops the calls made by the start, so that only those of the migration are counted.
  fs::remove(t("/nginx-calls.log"));

  debugServerToSockets();

  // The first listen line changes its indent to a tab with its address; all other bytes stay.
  EXPECT_EQ(ReadFile(Debug(7)), "server {\n\tlisten unix:" + Socket(7) +
                                    ";\n    listen 127.0.0.1:8092;\n"
                                    "    location / { return 200 \"debug 7\"; }\n}\n");
  EXPECT_EQ(ReadFile(Debug(8)), "server {\n\tlisten unix:" + Socket(8) +
                                    ";\n  location / { return 200 \"debug 8\"; }\n}\n");
  EXPECT_EQ(ReadFile(Debug(9)), done);
  EXPECT_EQ(ReadFile(t("/etc/nginx/root-directives/ServerDebug.x.conf")), nameless);
  EXPECT_EQ(Reloads(), 1) << ReadFile(t("/nginx-calls.log"));

  // The running nginx now answers on the sockets, and on the second TCP port.
  std::string seven;
  // A reload returns before the new workers serve, so the first request is repeated until it
  // succeeds.
  testsupport::WaitUntil([&] { return (seven = ViaSocket(7)) == "debug 7"; });
  EXPECT_EQ(seven, "debug 7");
  EXPECT_EQ(ViaSocket(8), "debug 8");
  EXPECT_EQ(Capture("curl -s --max-time 60 http://127.0.0.1:8092/"), "debug 7");
  // Old workers let go of the TCP listener once they have finished.
  std::string tcp;
  testsupport::WaitUntil(
      [&] { return (tcp = Capture("curl -s --max-time 60 http://127.0.0.1:8091/")).empty(); });
  EXPECT_EQ(tcp, "");
  // The same process id shows a reload rather than a restart.
  EXPECT_EQ(NginxService::GetPID(), master);

  // A second run finds nothing to do.
  debugServerToSockets();
  EXPECT_EQ(Reloads(), 1);
}

// Covers the two ways to have no work: no debug file, and files that do not qualify.
TEST_F(MigrationTest, NothingToMigrateMeansNoWriteAndNoReload) {
  // Removed so that the run has to create it, even with nothing to migrate.
  fs::remove_all(t("/run/nginx/status-servs"));
  debugServerToSockets();  // no debug files at all
  struct stat st {};
  ASSERT_EQ(::stat(t("/run/nginx/status-servs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // The unix listener marks the whole block as migrated, so the TCP line after it stays too.
  const std::string on_socket = "server {\n  listen unix:/x.sock;\n  listen 127.0.0.1:1;\n}";
  WriteFile(Debug(3), on_socket);
  // Has a listen line, but its name does not begin with "ServerDebug".
  WriteFile(t("/etc/nginx/root-directives/other.conf"), "listen 127.0.0.1:1;\n");
  Start();
  EXPECT_EQ(ReadFile(Debug(3)), on_socket);
  EXPECT_EQ(ReadFile(t("/etc/nginx/root-directives/other.conf")), "listen 127.0.0.1:1;\n");
  // The stub would have logged any nginx command, so an empty log means no reload.
  EXPECT_EQ(ReadFile(t("/nginx-calls.log")), "");
}

}  // namespace
}  // namespace Migration
