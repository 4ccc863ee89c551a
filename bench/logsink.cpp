// Building the rsyslog forwarding text from the table of remote targets, as
// each WAF or firewall rebuild does, and the checks every row goes through.
#include "control/logsink/logsink.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "storage/SqliteConns/SqliteConns.h"

namespace {

// A private root holding `rules` targets of the log type "proxy".
std::string MakeRoot(int rules) {
  std::string dir = "/tmp/rpbl.XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return {};
  ::setenv("REVERSE_PROXY_ROOT", dir.c_str(), 1);
  (void)logsink::BuildRemoteSyslogs("none");
  auto db = SqliteConns::SyslogRulesRW();
  if (!db) return dir;
  for (int i = 1; i <= rules; ++i) {
    (void)(*db)->Exec("INSERT INTO rules (server,port,myhostname) VALUES (?,?,?)",
                      "collector-" + std::to_string(i) + ".example.org", 514 + i,
                      std::string(i % 2 ? "proxy-a.example.org" : ""));
  }
  return dir;
}

void BM_BuildRemoteSyslogs(benchmark::State& state) {
  const std::string root = MakeRoot(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(logsink::BuildRemoteSyslogs("proxy"));
  }
  std::filesystem::remove_all(root);
  ::unsetenv("REVERSE_PROXY_ROOT");
}
BENCHMARK(BM_BuildRemoteSyslogs)->Arg(1)->Arg(50);

void BM_CheckRemote(benchmark::State& state) {
  logsink::RemoteSyslogConf t;
  t.server = "collector-17.example.org";
  t.proto = "tcp";
  t.port = 6514;
  t.myhostname = "proxy-a.example.org";
  for (auto _ : state) {
    benchmark::DoNotOptimize(logsink::CheckRemote(t));
  }
}
BENCHMARK(BM_CheckRemote);

}  // namespace
