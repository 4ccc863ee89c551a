// What every service enable and every status build pays: the generated
// init script and unit, and the measurement of a process tree through /proc.
#include "control/zelmarunix/zelmarunix.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "control/zelmarunix/ZelmarunixStats/ZelmarunixStats.h"

namespace {

// Every field is a literal, so each run times the same definition, whatever the host's own
// settings are.
zelmarunix::ServiceDefinition Nginx() {
  zelmarunix::ServiceDefinition d;
  d.StartCmd = "/usr/sbin/zelmar-phpfpm-service -nginx-start";
  d.StopCmd = "/usr/sbin/zelmar-phpfpm-service -nginx-stop";
  d.ReloadCmd = "/usr/sbin/zelmar-phpfpm-service -nginx-reload";
  d.InitPath = "/etc/init.d/nginx";
  d.PidPath = "/run/nginx.pid";
  d.AppName = "APP_NGINX";
  d.EnableKey = "EnableNginx";
  d.Environment = {"GODEBUG=madvdontneed=1"};
  d.NoMonit = true;
  return d;
}

// The definition and the address list are built once, before the loop, so the reported time is the
// sum of the check and the two text generators only.
void BM_InitScriptAndUnit(benchmark::State& state) {
  const zelmarunix::ServiceDefinition d = Nginx();
  const std::vector<std::string> ips = {"10.0.0.5", "192.168.1.10"};
  for (auto _ : state) {
    // The results go nowhere else; DoNotOptimize keeps the compiler from dropping work whose
    // result is unused.
    benchmark::DoNotOptimize(zelmarunix::CheckDefinition(d));
    benchmark::DoNotOptimize(zelmarunix::InitScriptText(d, "/usr/bin/php"));
    benchmark::DoNotOptimize(zelmarunix::SystemdUnitText(d, "/usr/bin/php", ips));
  }
}
BENCHMARK(BM_InitScriptAndUnit);

// Measures the benchmark's own process, a pid that is sure to exist for the whole run.
void BM_MeasureProcessTree(benchmark::State& state) {
  const int pid = static_cast<int>(::getpid());
  for (auto _ : state) {
    benchmark::DoNotOptimize(ZelmarunixStats::getAverageCPUAndTotalMemory(pid));
  }
}
BENCHMARK(BM_MeasureProcessTree);

}  // namespace
