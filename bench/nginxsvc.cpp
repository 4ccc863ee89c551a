// What a status request of the web console pays: the status text of a
// running service (the whole build, process table walks included), its
// formatting alone, and the parse of nginx's stub status page.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "control/nginx/nginx.h"
#include "control/zelmarunix/status.h"
#include "scratch.h"

namespace {

// Points REVERSE_PROXY_ROOT at a scratch tree for the length of this benchmark only: the variable
// is unset and the tree removed once the loop ends.
void BM_StatusTextOfALiveService(benchmark::State& state) {
  const std::string dir = bench::ScratchDir();
  if (dir.empty()) return state.SkipWithError("mkdtemp");
  ::setenv("REVERSE_PROXY_ROOT", dir.c_str(), 1);
  std::filesystem::create_directories(std::string(dir) + "/home/zelmar/watchdog/cache");
  zelmarunix::StatusIniSpec svc;
  svc.AppName = "APP_BENCH";
  svc.EnableKey = "EnableBench";
  svc.PidPath = "/run/bench.pid";
  // The benchmark's own process stands in for the service, so the pid is sure to exist in every
  // iteration, and no pid file has to be written at PidPath.
  svc.KnownPid = ::getpid();
  for (auto _ : state) benchmark::DoNotOptimize(zelmarunix::BuildIni(svc));
  ::unsetenv("REVERSE_PROXY_ROOT");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StatusTextOfALiveService)->Unit(benchmark::kMillisecond);

void BM_FormatStatusText(benchmark::State& state) {
  // Fixed values built once outside the loop, so the timing holds neither process lookups nor the
  // construction of the list.
  const std::vector<zelmarunix::IniKey> keys = {
      {"service_name", "APP_NGINX"},
      {"master_version", "0.0.0"},
      {"service_cmd", "/usr/sbin/zelmar-phpfpm-service -nginx-start"},
      {"pid_path", "/run/nginx.pid"},
      {"watchdog_features", "1"},
      {"family", "network"},
      {"installed", "1"},
      {"application_installed", "1"},
      {"service_disabled", "1"},
      {"running", "1"},
      {"master_pid", "1234"},
      {"master_time", "86400"},
      {"processes_number", "9"},
      {"master_memory", "123456"},
      {"uptime", "1 day, 2 hours"},
      {"maxfd", "1048576"},
      {"curfd", "120"},
  };
  for (auto _ : state) benchmark::DoNotOptimize(zelmarunix::FormatIni("APP_NGINX", keys));
}
BENCHMARK(BM_FormatStatusText);

void BM_ParseStubStatus(benchmark::State& state) {
  // The figures agree with each other as on a real page: 6 reading, 179 writing and 106 waiting
  // add up to the 291 active connections, and accepts equals handled, meaning no connection was
  // dropped.
  const std::string page =
      "Active connections: 291 \nserver accepts handled requests\n 16630948 16630948 31070465 \n"
      "Reading: 6 Writing: 179 Waiting: 106 \n";
  for (auto _ : state) benchmark::DoNotOptimize(nginx::ParseStubStatus(page));
}
BENCHMARK(BM_ParseStubStatus);

}  // namespace
