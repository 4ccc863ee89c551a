// The REST server under load: GET "/status" over the unix socket with 1 and
// 32 clients on keep-alive connections (requests per second, latency
// percentiles), and the reply encoder on a 200-site list.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/futils/jsonwriter.h"
#include "daemon/HTTPServ/replies.h"
#include "daemon/HTTPServ/routes.h"
#include "daemon/HTTPServ/server.h"
#include "scratch.h"

namespace {

// One server for the whole program, on a root of its own.
const std::string& SocketPath() {
  static const std::string path = [] {
    const std::string dir = bench::ScratchDir();
    if (dir.empty()) std::abort();
    ::setenv("REVERSE_PROXY_ROOT", dir.c_str(), 1);
    std::filesystem::create_directories(std::string(dir) + "/run");
    auto router = std::make_shared<HTTPServ::Router>();
    HTTPServ::RegisterRoutes(*router);
    HTTPServ::StartHTTPServer(router);
    return std::string(dir) + "/run/reverse-proxy.sock";
  }();
  return path;
}

int Connect() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", SocketPath().c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  return fd;
}

// One keep-alive request and its whole reply.
void Get(int fd, std::string& buf) {
  static const std::string request = "GET /status HTTP/1.1\r\nHost: x\r\n\r\n";
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    std::abort();
  }
  buf.clear();
  char chunk[4096];
  std::size_t need = std::string::npos;
  while (buf.size() < need) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) std::abort();
    buf.append(chunk, n);
    const auto end = buf.find("\r\n\r\n");
    if (need == std::string::npos && end != std::string::npos) {
      const auto at = buf.find("Content-Length: ");
      need = end + 4 + std::stoul(buf.substr(at + 16));
    }
  }
}

void BM_StatusOverUnixSocket(benchmark::State& state) {
  const int fd = Connect();
  std::string buf;
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Get(fd, buf);
    latencies.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  ::close(fd);
  std::sort(latencies.begin(), latencies.end());
  const auto pct = [&](double p) {
    return latencies.empty() ? 0.0
                             : latencies[std::min(latencies.size() - 1,
                                                  static_cast<std::size_t>(p * latencies.size()))];
  };
  // Per-thread percentiles, averaged over the clients.
  state.counters["p50_us"] = benchmark::Counter(pct(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(pct(0.99), benchmark::Counter::kAvgThreads);
  state.counters["p999_us"] = benchmark::Counter(pct(0.999), benchmark::Counter::kAvgThreads);
  state.counters["rps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StatusOverUnixSocket)->Threads(1)->Threads(32)->UseRealTime();

// The encoder of the replies on a list of 200 site records.
void BM_EncodeSiteList(benchmark::State& state) {
  for (auto _ : state) {
    futils::JsonWriter w(2);
    w.BeginObject();
    w.Key("Status");
    w.Bool(true);
    w.Key("Sites");
    w.BeginArray();
    for (int i = 0; i < 200; ++i) {
      w.BeginObject();
      w.Key("ID");
      w.Int(i);
      w.Key("servicename");
      w.String("site-" + std::to_string(i) + " <main> & co");
      w.Key("enabled");
      w.Bool(i % 3 != 0);
      w.Key("serverNames");
      w.BeginArray();
      w.String("www.example" + std::to_string(i) + ".com");
      w.String("example" + std::to_string(i) + ".com");
      w.EndArray();
      w.Key("ports");
      w.BeginArray();
      w.Int(80);
      w.Int(443);
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    HTTPServ::Context ctx;
    HTTPServ::WriteJSON(ctx, w.str());
    benchmark::DoNotOptimize(ctx.reply.data());
    state.counters["bytes"] = static_cast<double>(ctx.reply.size());
  }
}
BENCHMARK(BM_EncodeSiteList);

}  // namespace
