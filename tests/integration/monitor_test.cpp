// The connection monitor in the running daemon: its routes on the REST
// socket, and its live window carried over a stop and a restart through
// the window store.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "core/futils/root.h"
#include "core/futils/timeutil.h"
#include "support/support.h"
#include "threats/ConnecsMonitor/internal.h"

// Runs the real daemon binary as a child process over a temporary root and talks to it as its
// clients do: REST calls on its unix socket, datagrams to its syslog socket, settings as files
// under the root. Start() and Stop() bracket each run of the child, and its log file, which
// outlives a restart within a test, serves as evidence of what it did. The second test also opens
// the window store from the test process, and does so only while the daemon is stopped.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::WaitUntil;

// A TCP port of the loopback that nothing listens on now.
int FreePort() {
  // The zeroed sin_port asks the kernel to choose a free port, and getsockname reads back which
  // one it was. The socket is closed again so that the daemon itself can bind the port.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class MonitorDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir :
         {"/run", "/var/log", "/etc/zelmar-core/settings/Daemons", "/home/zelmar/SQLITE"}) {
      fs::create_directories(root_(dir));
    }
    testsupport::StubHostPrograms(root_);
  }
  // Ends a daemon that a failed assertion left running. After Stop() pid_ is -1 and must not reach
  // kill(), where -1 means every process the caller may signal.
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Spawns the daemon and waits until its monitor has started.
  void Start() {
    // Counts the start lines in the log. The log keeps the lines of earlier runs, so a restart
    // shows as one line more than before, not as the presence of the line.
    const auto starts = [&] {
      const std::string log = Log();
      std::size_t n = 0;
      for (auto at = log.find("ConnecsMonitor: started"); at != std::string::npos;
           at = log.find("ConnecsMonitor: started", at + 1)) {
        ++n;
      }
      return n;
    };
    const std::size_t before = starts();
    // A socket file left by an earlier run would satisfy the first wait below at once, before the
    // new daemon listens.
    fs::remove(root_("/run/reverse-proxy.sock"));
    const std::string exe = RP_BINARY_DIR "/reverse-proxy";
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    ASSERT_EQ(::posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(root_("/run/reverse-proxy.sock")); }));
    ASSERT_TRUE(WaitUntil([&] { return starts() > before; })) << Log();
  }
  // Exit status of the daemon after SIGTERM.
  int Stop() {
    ::kill(pid_, SIGTERM);
    // This is the raw wait status: 0 stands for a normal exit with code 0, while a daemon killed
    // by the SIGTERM itself would give 15.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The child is reaped, so its pid may be given to another process; TearDown must not signal
    // it.
    pid_ = -1;
    return status;
  }
  std::string Log() const { return testsupport::ReadFile(root_("/var/log/reverse-proxy.log")); }
  // "<status code>\n<body>" of a GET on the REST socket.
  std::string Get(const std::string& path, const std::string& header = "") {
    return testsupport::RestGet(root_, path, header);
  }
  void Setting(const std::string& key, const std::string& value) {
    testsupport::WriteFile(root_("/etc/zelmar-core/settings/Daemons/" + key), value);
  }

  testsupport::TempRoot root_;
  pid_t pid_ = -1;
};

TEST_F(MonitorDaemon, RoutesAnswerBehindTheAccessCheckAndLogEachRequest) {
  Start();
  EXPECT_NE(Log().find("ConnecsMonitor: started (channel=50000, window=10m0s)"), std::string::npos);
  EXPECT_EQ(Get("/metrics/realtime/asn/abc"),
            "400\n{\"error\":\"invalid serviceid\",\"status\":false}");
  const std::string counts = Get("/metrics/realtime/clients/counts");
  EXPECT_EQ(counts.rfind("200\n{\"elapsed_sec\":", 0), 0u) << counts;
  EXPECT_NE(counts.find("\"services\":[]"), std::string::npos) << counts;
  const std::string reload = Get("/flood-block/reload");
  EXPECT_NE(reload.find("\"message\":\"flood block config reloaded (6 ASNs)\""), std::string::npos)
      << reload;
  // The same route that reported 6 ASNs above must now report 0, which shows that it reads the
  // setting afresh without a restart of the daemon.
  Setting("FloodBlockASNs", "!nil");
  const std::string none = Get("/flood-block/reload");
  EXPECT_EQ(none,
            "200\n{\"message\":\"flood block config reloaded (0 ASNs)\",\"services\":null,"
            "\"status\":true}");
  EXPECT_EQ(Get("/metrics/realtime/asn", "X-ViaConsole: 8.8.8.8").substr(0, 4), "403\n");
  // Get() hands back only the status code and the body, so the headers are fetched with curl
  // directly. Dropping the carriage returns lets whole header lines be matched between plain
  // newlines.
  const std::string headers = testsupport::Capture(
      "curl -si --max-time 30 --unix-socket " + root_("/run/reverse-proxy.sock") +
      " http://localhost/metrics/realtime/clients | tr -d '\\r'");
  EXPECT_NE(headers.find("\nContent-Type: application/json; charset=utf-8\n"), std::string::npos)
      << headers;

  const std::string queries = testsupport::ReadFile(root_("/var/log/reverse-proxy.query.log"));
  // One line for each request so far, refused ones included: the bad service id, the counts, two
  // flood block reloads, the 403 and the curl call make 6. A request added above changes this
  // number.
  EXPECT_EQ(std::count(queries.begin(), queries.end(), '\n'), 6) << queries;
  EXPECT_NE(queries.find("[0.0.0.0] GET /metrics/realtime/asn/abc - 400 ("), std::string::npos)
      << queries;

  // The exporter follows its settings through the restart route; "/reload"
  // makes the daemon read its settings afresh, as after a change from the
  // console.
  const std::string port = std::to_string(FreePort());
  const std::string scrape = "curl -si --max-time 30 http://127.0.0.1:" + port + "/metrics";
  // curl exits with 7 when it cannot connect, so a closed port is told apart from an exporter that
  // answers with an error.
  const auto refused = [&] {
    return testsupport::Capture(scrape + " >/dev/null 2>&1; echo $?") == "7\n";
  };
  EXPECT_TRUE(refused());
  Setting("ConnectMonitorPrometheus", "1");
  Setting("ConnectMonitorPrometheusPort", port);
  ASSERT_EQ(Get("/reload").substr(0, 4), "200\n");
  ASSERT_EQ(Get("/prometheus/restart"), "200\n");
  ASSERT_TRUE(WaitUntil([&] { return !refused(); })) << Log();
  const std::string metrics = testsupport::Capture(scrape + " | tr -d '\\r'");
  EXPECT_EQ(metrics.rfind("HTTP/1.1 200 OK\n", 0), 0u) << metrics;
  EXPECT_NE(metrics.find("\nContent-Type: text/plain; version=0.0.4; charset=utf-8\n"),
            std::string::npos)
      << metrics;
  // The empty line before the HELP text is the end of the headers, so this also fixes what the
  // body begins with.
  EXPECT_NE(metrics.find("\n\n# HELP reverseproxy_window_elapsed_seconds Seconds elapsed in "
                         "current 10-min window\n"),
            std::string::npos)
      << metrics;

  Setting("ConnectMonitorPrometheus", "0");
  ASSERT_EQ(Get("/reload").substr(0, 4), "200\n");
  ASSERT_EQ(Get("/prometheus/restart"), "200\n");
  EXPECT_TRUE(WaitUntil(refused)) << Log();
  EXPECT_EQ(Stop(), 0);
  const std::string log = Log();
  EXPECT_EQ(log.find("ConnecsMonitor.Start is not available"), std::string::npos);
  EXPECT_EQ(log.find("ConnecsMonitor.Stop is not available"), std::string::npos);
  EXPECT_NE(log.find("ConnecsMonitor: stopped"), std::string::npos);
}

// An access record as nginx sends it to the log road.
void SendAccess(const std::string& socket, const std::string& ip, int site, int status) {
  // The site travels only in proxy_upstream_name: site 9 is sent as "web-9" and is expected back
  // from the monitor as service_id 9.
  const std::string line =
      R"(<190>Dec 14 17:00:00 nginxaccess: {"source":"nginx","type":"standard",)"
      R"("remote_addr":")" +
      ip + R"(","realip_remote_addr":")" + ip + R"(","request":"GET / HTTP/1.1","status":")" +
      std::to_string(status) + R"(","proxy_upstream_name":"web-)" + std::to_string(site) + R"("})";
  // On a datagram socket one sendto carries one whole record, and no connection is needed.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", socket.c_str());
  ::sendto(fd, line.data(), line.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::close(fd);
}

// Starts the daemon three times over one root. Three records fill the window and the first stop
// saves it; the second start must show it again; the third must not, because the test has by then
// marked that window as written.
TEST_F(MonitorDaemon, LiveWindowSurvivesStopAndRestartUnlessAlreadyWritten) {
  Start();
  const std::string sock = root_("/run/nginx/syslog.sock");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(sock); }));
  const auto seen = [&] {
    const std::string r = Get("/metrics/realtime/clients/9");
    return r.find("\"ip\":\"198.51.100.4\",\"service_id\":9,\"total\":3") != std::string::npos;
  };
  for (int i = 0; i < 3; ++i) SendAccess(sock, "198.51.100.4", 9, 200);
  ASSERT_TRUE(WaitUntil(seen)) << Get("/metrics/realtime/clients");
  const auto before = futils::Now();
  ASSERT_EQ(Stop(), 0);
  EXPECT_LT(futils::Now() - before, 30s);
  ASSERT_TRUE(fs::exists(root_(ConnecsMonitor::kStorePath)));

  Start();
  // Asked once, without polling: the window has to be back by the time Start() returns.
  const std::string restored = Get("/metrics/realtime/clients");
  EXPECT_NE(restored.find("\"ip\":\"198.51.100.4\",\"service_id\":9"), std::string::npos)
      << restored << Log();
  ASSERT_EQ(Stop(), 0);

  // A newest window that the tables already hold is not restored.
  ConnecsMonitor::openBoltDB();
  // The window's key is taken from the log. The search runs from the end, since the log covers
  // both runs; "(window " is 8 characters long, and the 20 after it are the key that timestrZToInt
  // turns into seconds.
  const std::string log = Log();
  const auto key_at = log.rfind("(window ");
  ASSERT_NE(key_at, std::string::npos) << log;
  const std::string key = log.substr(key_at + 8, 20);
  ConnecsMonitor::MarkWritten(
      ConnecsMonitor::TimePoint{std::chrono::seconds(futils::timestrZToInt(key))});
  // The test gives up its own handle on the store before the daemon is started on the same root.
  ConnecsMonitor::CloseStore();
  Start();
  EXPECT_NE(Get("/metrics/realtime/clients").find("\"clients\":[]"), std::string::npos);
  EXPECT_NE(Log().find("already written to the tables, skipping restore"), std::string::npos);
}

}  // namespace
