// The generators look up the build-feature map for nearly every directive,
// so its cached read is on the path of every site build; the load_module
// lines head every configuration tested; the socket-owner lookup runs when
// nginx's master is searched.
#include "control/nginxtools/nginxtools.h"

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/sockets/settings.h"
#include "storage/ipclass/netstat/netstat.h"

namespace {

// A private root holding EnableNginx and the state file of the real nginx.
void PrivateRoot() {
  static const bool done = [] {
    char dir[] = "/tmp/rpbn.XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    ::setenv("REVERSE_PROXY_ROOT", dir, 1);
    sockets::SET_INFO_INT("EnableNginx", 1);
    nginxtools::ConfigureArguments();
    return true;
  }();
  (void)done;
}

void BM_ConfigureArgumentsFromStateFile(benchmark::State& state) {
  PrivateRoot();
  for (auto _ : state) benchmark::DoNotOptimize(nginxtools::ConfigureArguments());
}
BENCHMARK(BM_ConfigureArgumentsFromStateFile);

void BM_LoadModuleLines(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nginxtools::LoadModuleLines());
}
BENCHMARK(BM_LoadModuleLines);

void BM_WhoListens(benchmark::State& state) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 1);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  for (auto _ : state) benchmark::DoNotOptimize(netstat::WhoListens("127.0.0.1", port));
  ::close(fd);
}
BENCHMARK(BM_WhoListens);

}  // namespace
