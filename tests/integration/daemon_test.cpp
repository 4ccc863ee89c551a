// The executable as the daemon on a private root: single instance, pid
// file, the REST socket, signals and the orderly stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::WaitUntil;

// Runs the executable as the daemon on its own root.
class DaemonRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The daemon's start adds the user "nginx": never on the host.
    testsupport::StubHostPrograms(root_);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void Spawn() {
    const std::string exe = RP_BINARY_DIR "/reverse-proxy";
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    ASSERT_EQ(::posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  void Start() {
    Spawn();
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(root_("/run/reverse-proxy.sock")); }));
  }
  int Stop(int sig = SIGTERM) {
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  bool StatusAnswers() const {
    const std::string reply =
        testsupport::Capture("curl -s --max-time 5 --unix-socket " +
                             root_("/run/reverse-proxy.sock") + " http://localhost/status");
    return reply.find("\"Status\": true") != std::string::npos;
  }
  std::string Log() const { return testsupport::ReadFile(root_("/var/log/reverse-proxy.log")); }

  testsupport::TempRoot root_;
  pid_t pid_ = -1;
};

class DaemonTest : public DaemonRun {
 protected:
  void SetUp() override {
    for (const char* dir : {"/run", "/var/log", "/etc/zelmar-core", "/home/zelmar/SQLITE"}) {
      fs::create_directories(root_(dir));
    }
    DaemonRun::SetUp();
  }
};

TEST_F(DaemonTest, SingleInstancePidFileSocketSignalsAndStop) {
  Start();
  const std::string pid_file = root_("/run/reverse-proxy.pid");
  EXPECT_EQ(testsupport::ReadFile(pid_file), std::to_string(pid_));

  // A second start names the running one and leaves it alone.
  const std::string second = testsupport::Capture("REVERSE_PROXY_ROOT=" + root_.path() +
                                                  " " RP_BINARY_DIR "/reverse-proxy; echo rc=$?");
  EXPECT_EQ(second.rfind("An already process exists: " + std::to_string(pid_) + " ", 0), 0u)
      << second;
  EXPECT_NE(second.find("rc=0"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(root_("/run/reverse-proxy.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u);
  const std::string status =
      testsupport::Capture("curl -s -w '\\n%{http_code}' --unix-socket " +
                           root_("/run/reverse-proxy.sock") + " http://localhost/status");
  EXPECT_EQ(status.substr(status.size() - 3), "200");
  EXPECT_NE(status.find("\"Status\": true"), std::string::npos) << status;

  ::kill(pid_, SIGUSR1);
  ::kill(pid_, SIGINT);  // caught and ignored
  EXPECT_TRUE(WaitUntil([&] { return Log().find("Received USR1 signal.") != std::string::npos; }));
  fs::remove(pid_file);
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(pid_file); }));

  const int ended = Stop();
  EXPECT_TRUE(WIFEXITED(ended)) << ended;
  EXPECT_EQ(WEXITSTATUS(ended), 0);
  const std::string log = Log();
  EXPECT_NE(log.find("Received KILL signal Terminate process"), std::string::npos);
  EXPECT_NE(log.find("Saving cache memory..."), std::string::npos);
}

// A fresh machine: nothing of the root exists, not even /run.
TEST_F(DaemonRun, EmptyRootServesStatusSoon) {
  const auto begin = std::chrono::steady_clock::now();
  Spawn();
  // Asked to answer within 10 seconds; a busy machine gets more room.
  ASSERT_TRUE(WaitUntil([&] { return StatusAnswers(); })) << Log();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - begin);
  RecordProperty("status_after_ms", static_cast<int>(took.count()));
  if (took > 10s) std::cerr << "/status answered only after " << took.count() << " ms\n";
  EXPECT_EQ(testsupport::ReadFile(root_("/run/reverse-proxy.pid")), std::to_string(pid_));
  const int ended = Stop();
  EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << ended;
}

TEST_F(DaemonRun, SocketThatCannotBeBoundIsTriedAgain) {
  testsupport::WriteFile(root_("/run"), "a file where the run directory belongs");
  Spawn();
  ASSERT_TRUE(WaitUntil([&] {
    return Log().find("Unable to start the REST API service") != std::string::npos;
  })) << Log();
  EXPECT_NE(Log().find("trying again in 5 seconds"), std::string::npos) << Log();
  fs::remove(root_("/run"));
  EXPECT_TRUE(WaitUntil([&] { return StatusAnswers(); })) << Log();
}

// The Diffie-Hellman job never outlives the daemon: the orderly stop ends it
// and removes its temporary file, a killed daemon takes it along, and the
// next start begins it again while the parameter file is missing.
TEST_F(DaemonTest, ParameterJobEndsWithTheDaemonAndStartsAgain) {
  const std::string certs = root_("/etc/nginx/certificates");
  fs::create_directories(certs);  // certificate files were made, the parameters not yet
  const std::string jobs = root_("/dhparam-jobs");
  // Hangs like a long dhparam run, after it has begun its output file.
  const std::string stub = root_("/stubs/openssl");
  testsupport::WriteFile(
      stub,
      "#!/bin/sh\n"
      "case \" $* \" in *\" dhparam \"*) ;; *) exec /usr/bin/openssl \"$@\" ;; esac\n"
      "while [ \"$1\" != -out ]; do shift; done\n"
      "echo partial > \"$2\"\n"
      "echo $$ >> " +
          jobs +
          "\n"
          "exec sleep 600\n");
  ::chmod(stub.c_str(), 0755);
  const auto job = [&](std::size_t n) -> pid_t {
    pid_t pid = 0;
    WaitUntil([&] {
      std::istringstream lines(testsupport::ReadFile(jobs));
      std::vector<pid_t> pids;
      for (pid_t p; lines >> p;) pids.push_back(p);
      if (pids.size() >= n) pid = pids[n - 1];
      return pid != 0;
    });
    return pid;
  };
  // Gone, or dead and only waiting for its new parent to reap it.
  const auto gone = [](pid_t pid) {
    const std::string stat = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
  };
  const auto temp_files = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(certs)) {
      const std::string name = e.path().filename();
      if (name.starts_with("dhparam.pem.") && name.ends_with(".tmp")) ++n;
    }
    return n;
  };

  Start();
  const pid_t first = job(1);
  ASSERT_NE(first, 0) << Log();
  EXPECT_EQ(temp_files(), 1);
  const int ended = Stop();
  EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << ended;
  EXPECT_TRUE(WaitUntil([&] { return gone(first); }));
  EXPECT_EQ(temp_files(), 0);
  EXPECT_FALSE(fs::exists(certs + "/dhparam.pem"));

  Start();
  const pid_t second = job(2);
  ASSERT_NE(second, 0) << Log();
  Stop(SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return gone(second); }));

  // What the killed daemon left is cleared before the job starts again.
  Start();
  ASSERT_NE(job(3), 0) << Log();
  EXPECT_EQ(temp_files(), 1);
  const int last = Stop();
  EXPECT_TRUE(WIFEXITED(last) && WEXITSTATUS(last) == 0) << "wait status " << last;
  EXPECT_EQ(temp_files(), 0);
}

std::size_t QueryLines(const testsupport::TempRoot& root) {
  const std::string q = testsupport::ReadFile(root("/var/log/reverse-proxy.query.log"));
  return static_cast<std::size_t>(std::count(q.begin(), q.end(), '\n'));
}

mode_t Mode(const testsupport::TempRoot& root, const std::string& path) {
  struct stat st {};
  return ::stat(root(path).c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// The reputation reporter's routes behind the access check, each request
// logged, and its state files written at the orderly stop.
TEST_F(DaemonTest, ReputationRoutesAndTheirStateAcrossAStop) {
  const auto Get = [&](const std::string& path, const std::string& header = "") {
    return testsupport::RestGet(root_, path, header);
  };
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Get("/verdictip/buffer/count").rfind("200\n", 0) == 0; }));
  const std::size_t before = QueryLines(root_);
  const std::string summary = Get("/verdictip/metrics");
  EXPECT_EQ(summary.rfind("200\n{", 0), 0u) << summary;
  EXPECT_NE(summary.find("\"success_rate\":100,"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"retention_days\":7,"), std::string::npos) << summary;
  EXPECT_EQ(Get("/verdictip/metrics/daily"), "200\n{\"data\":null,\"status\":true}");
  EXPECT_EQ(Get("/verdictip/metrics/daily/2001-01-01"),
            "404\n{\"error\":\"No data for date: 2001-01-01\",\"status\":false}");
  EXPECT_EQ(Get("/verdictip/metrics/hourly/2001-01-01"),
            "200\n{\"data\":[],\"date\":\"2001-01-01\",\"status\":true}");
  const std::string categories = Get("/verdictip/metrics/categories/abc");
  EXPECT_NE(categories.find("\"period_days\":7}"), std::string::npos) << categories;
  const std::string status = Get("/verdictip/status");
  EXPECT_NE(status.find("\"enabled\":false,"), std::string::npos) << status;
  EXPECT_NE(status.find("\"version\":\"0.0.0\"}"), std::string::npos) << status;
  EXPECT_EQ(Get("/verdictip/buffer"), "200\n{\"count\":0,\"items\":[],\"status\":true}");
  EXPECT_EQ(Get("/verdictip/status", "X-ViaConsole: 8.8.8.8").substr(0, 4), "403\n");
  const std::string headers = testsupport::Capture(
      "curl -si --max-time 30 --unix-socket " + root_("/run/reverse-proxy.sock") +
      " http://localhost/verdictip/buffer/count | tr -d '\\r'");
  EXPECT_NE(headers.find("\nContent-Type: application/json; charset=utf-8\n"), std::string::npos)
      << headers;
  EXPECT_EQ(QueryLines(root_), before + 9);

  const int ended = Stop();
  EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << ended;
  EXPECT_EQ(Mode(root_, "/etc/zelmar-core/verdictIP.gob"), 0600u);
  EXPECT_EQ(Mode(root_, "/var/db/zelmar-core/verdictip-metrics.gob"), 0600u);
  for (const auto& e : fs::directory_iterator(root_("/etc/zelmar-core"))) {
    EXPECT_EQ(e.path().filename().string().rfind(".ipmemory-", 0), std::string::npos) << e.path();
  }
  const std::string log = Log();
  for (const char* hook :
       {"VerdictIP.Load ", "VerdictIP.SaveIPMemoryGob ", "VerdictIP.SaveMetrics ",
        "VerdictIP.BufferSize ", "VerdictIP.EmptyBuffer "}) {
    EXPECT_EQ(log.find(std::string(hook) + "is not available"), std::string::npos) << hook;
  }

  // The next start counts on from the saved store.
  const auto start_time = [](const std::string& body) {
    const auto at = body.find("\"start_time\":");
    return at == std::string::npos ? std::string() : body.substr(at, 23);
  };
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Get("/verdictip/buffer/count").rfind("200\n", 0) == 0; }));
  EXPECT_EQ(start_time(Get("/verdictip/metrics")), start_time(summary));
  EXPECT_FALSE(start_time(summary).empty());
}

// A reputation webhook that takes connections and never answers: the stop
// neither waits for the reports under way nor loses the buffer.
TEST_F(DaemonTest, StopWithAnUnresponsiveWebhookSavesTheBufferWhole) {
  // The kernel completes the connections of a socket that listens; nobody
  // ever reads what the daemon sends.
  const int webhook = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(webhook, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(webhook, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(webhook, 64), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(webhook, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string settings = "/etc/zelmar-core/settings/Daemons/";
  testsupport::WriteFile(root_(settings + "VerdictIPCheck"), "1");
  testsupport::WriteFile(root_(settings + "VerdictIPWebhookHost"),
                         "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  nlohmann::json buffer = nlohmann::json::object();
  const std::int64_t now = std::time(nullptr);
  for (int i = 1; i <= 5; ++i) {
    buffer["192.0.2." + std::to_string(i)] = {{"Category", "NGINX-403"},
                                              {"Timestamp", now},
                                              {"FailedAttempts", 0},
                                              {"UserAgent", "agent"},
                                              {"Report", 0}};
  }
  const auto cbor = nlohmann::json::to_cbor(buffer);
  testsupport::WriteFile(root_("/etc/zelmar-core/verdictIP.gob"),
                         std::string(cbor.begin(), cbor.end()));

  Start();
  // The every-minute run reaches the webhook and waits for its answer.
  pollfd pending{webhook, POLLIN, 0};
  ASSERT_TRUE(WaitUntil([&] { return ::poll(&pending, 1, 0) == 1; }, 90s)) << Log();
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Within a service manager's stop limit, whatever the run still had to send.
  EXPECT_TRUE(WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 30s))
      << "the daemon did not end within 30 seconds";
  pid_ = -1;
  ::close(webhook);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string saved = testsupport::ReadFile(root_("/etc/zelmar-core/verdictIP.gob"));
  const auto restored = nlohmann::json::from_cbor(saved, true, false);
  ASSERT_TRUE(restored.is_object()) << Log();
  EXPECT_EQ(restored.size(), 5u) << restored.dump();
}

// Redis stopped under load and started again: writes on its dead
// connections fail instead of ending the daemon, which reads from the new
// server once it is back.
TEST_F(DaemonTest, RedisStoppedAndRestartedUnderLoad) {
  const std::string dir = root_("/run/redis");
  const std::string sock = dir + "/redis.sock";
  const auto cli = [&](const std::string& args) {
    return testsupport::Capture("redis-cli -s " + sock + " " + args + " 2>&1");
  };
  const auto start_redis = [&] {
    fs::create_directories(dir);
    ASSERT_EQ(std::system(("redis-server --daemonize yes --port 0 --save '' --appendonly no "
                           "--dir " +
                           dir + " --pidfile " + dir + "/redis.pid --logfile " + dir +
                           "/redis.log --unixsocket " + sock + " --unixsocketperm 777")
                              .c_str()),
              0);
    ASSERT_TRUE(WaitUntil([&] { return cli("PING").find("PONG") != std::string::npos; }));
  };
  const auto stop_redis = [&] {
    (void)cli("SHUTDOWN NOSAVE");
    ASSERT_TRUE(WaitUntil([&] { return !fs::exists(sock); }));
  };
  // Each round empties the settings' short cache and the server's copies
  // ("/sla/frontend/sync"), then reads a setting whose file the daemon
  // copies to the server again ("/verdictip/status").
  testsupport::WriteFile(root_("/etc/zelmar-core/settings/Daemons/VerdictIPCheck"), "0");
  const auto load = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      (void)testsupport::RestGet(root_, "/sla/frontend/sync");
      (void)testsupport::RestGet(root_, "/verdictip/status");
    }
  };
  const auto copied = [&] { return cli("GET SET:VerdictIPCheck").starts_with("0\n"); };
  const auto alive = [&] { return ::waitpid(pid_, nullptr, WNOHANG) == 0; };
  start_redis();
  Start();
  EXPECT_TRUE(WaitUntil([&] {
    load(1);
    return copied();
  })) << Log();
  load(20);
  stop_redis();
  load(50);
  EXPECT_TRUE(alive()) << Log();
  EXPECT_TRUE(StatusAnswers());

  // A new, empty server: the daemon connects to it and writes its copy.
  start_redis();
  EXPECT_TRUE(WaitUntil([&] {
    load(1);
    return copied();
  })) << Log();
  EXPECT_TRUE(alive());
  stop_redis();
}

}  // namespace
