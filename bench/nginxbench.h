// What the benchmarks of nginx with generated Lua share: starting nginx on
// a scratch root and driving one of its ports with the load client.
#pragma once

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/futils/files.h"
#include "httpload.h"

namespace bench {

// Starts nginx with the configuration `conf_path` (its pid file at
// root + "/nginx.pid"), BOT_SECRET set when `secret` is not empty; the
// master's pid, 0 when it did not start.
inline pid_t StartNginx(const std::string& root, const std::string& conf_path,
                        const char* secret = nullptr) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (secret != nullptr) ::setenv("BOT_SECRET", secret, 1);
    ::execl("/usr/sbin/nginx", "nginx", "-c", conf_path.c_str(), "-e",
            (root + "/logs/startup.log").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);  // the master detaches itself
  pid_t master = 0;
  for (int i = 0; i < 200 && master == 0; ++i) {
    master = static_cast<pid_t>(std::atoi(futils::FileGetContents(root + "/nginx.pid").c_str()));
    if (master == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return master;
}

// A benchmark's nginx, stopped at the program's exit. Start sets master, or
// clears root when nginx did not start.
struct NginxProcess {
  std::string root;
  pid_t master = 0;

  NginxProcess() = default;
  NginxProcess(const NginxProcess&) = delete;
  NginxProcess& operator=(const NginxProcess&) = delete;
  ~NginxProcess() {
    if (master > 0) ::kill(master, SIGQUIT);
  }
  void Start(const std::string& conf_path, const char* secret = nullptr) {
    master = StartNginx(root, conf_path, secret);
    if (master == 0) root.clear();
  }
};

// 40000 GET requests of `path` over 8 keep-alive connections per
// iteration; requests per second and latency percentiles as counters.
inline void RunPortLoad(benchmark::State& state, bool started, int port,
                        const std::vector<std::string>& headers, std::string_view path = "/") {
  if (!started) {
    state.SkipWithError("nginx did not start");
    return;
  }
  LoadSpec spec;
  spec.port = port;
  spec.request = GetRequest(path, "bench.test", headers);
  spec.connections = 8;
  spec.requests = 40000;
  LoadResult last;
  for (auto _ : state) {
    last = RunLoad(spec);
    if (!last.error.empty()) {
      state.SkipWithError(last.error.c_str());
      return;
    }
    state.SetIterationTime(last.seconds);
  }
  state.counters["req/s"] = last.requests_per_second;
  state.counters["p50_us"] = last.p50_us;
  state.counters["p99_us"] = last.p99_us;
}

}  // namespace bench
