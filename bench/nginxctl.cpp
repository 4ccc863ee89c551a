// Cost of the nginx master lookup (pid file, /proc walk, socket table) when
// no master runs, its worst case, and of one configuration test.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "control/nginxtools/NginxService/NginxService.h"
#include "control/nginxtools/checkconfig.h"
#include "control/nginxtools/modules.h"
#include "core/futils/files.h"
#include "storage/ipclass/netstat/netstat.h"

namespace {

// The static's initialiser builds the tree on the first call; later calls only copy the path, so
// the benchmarks that ask share one root.
std::string BenchRoot() {
  static std::string root = [] {
    char tmpl[] = "/tmp/rptr.XXXXXX";
    std::string r = ::mkdtemp(tmpl);
    // Only this program's own root goes at exit.
    static std::string own = r;
    // The handler reads own, not root: own is complete before this registration and so is
    // destroyed after the handler runs, while root is complete only once the lambda returns and is
    // destroyed before it.
    std::atexit([] {
      // With an error code, remove_all does not throw on filesystem errors; an exception leaving
      // an exit handler would terminate the program.
      std::error_code ec;
      std::filesystem::remove_all(own, ec);
    });
    ::setenv("REVERSE_PROXY_ROOT", r.c_str(), 1);
    futils::CreateDir(r + "/etc/nginx-temp/builder");
    futils::CreateDir(r + "/var/log/nginx");
    (void)futils::FilePutContents(
        r + "/etc/nginx-temp/builder/nginx.conf",
        nginxtools::LoadModuleLines() + "error_log " + r +
            "/var/log/nginx/error.log;\nevents {}\nhttp { access_log off; client_body_temp_path " +
            r + "/body; proxy_temp_path " + r + "/proxy; fastcgi_temp_path " + r +
            "/fastcgi; uwsgi_temp_path " + r + "/uwsgi; scgi_temp_path " + r + "/scgi; }\n");
    return r;
  }();
  return root;
}

void BM_GetPIDWithoutMaster(benchmark::State& state) {
  // Called for its side effects; the tree it makes gets no pid file.
  BenchRoot();
  for (auto _ : state) benchmark::DoNotOptimize(NginxService::GetPID());
}
BENCHMARK(BM_GetPIDWithoutMaster);

void BM_WhoListens(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(netstat::WhoListens("127.0.0.1", 1842));
}
BENCHMARK(BM_WhoListens);

void BM_CheckConfigPassing(benchmark::State& state) {
  // Fetched before the loop, so building the tree is not timed.
  const std::string conf = BenchRoot() + "/etc/nginx-temp/builder/nginx.conf";
  for (auto _ : state) benchmark::DoNotOptimize(nginxtools::CheckConfig(conf).has_value());
}
BENCHMARK(BM_CheckConfigPassing)->Unit(benchmark::kMillisecond);

}  // namespace
