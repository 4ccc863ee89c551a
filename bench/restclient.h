// The daemon's REST server on a scratch root, and a keep-alive client on its
// unix socket that reports latency percentiles and requests per second.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "daemon/HTTPServ/routes.h"
#include "daemon/HTTPServ/server.h"
#include "scratch.h"

namespace bench {

// One server with every route for the whole program, on a root of its own;
// the socket's path.
inline const std::string& RestSocket() {
  static const std::string path = [] {
    const std::string dir = ScratchDir();
    if (dir.empty()) std::abort();
    ::setenv("REVERSE_PROXY_ROOT", dir.c_str(), 1);
    std::filesystem::create_directories(dir + "/run");
    (void)rplog::Setup(false);
    auto router = std::make_shared<HTTPServ::Router>();
    HTTPServ::RegisterRoutes(*router);
    // Serves until the program ends.
    static auto* server = new HTTPServ::RestServer(router);
    (void)server;
    return dir + "/run/reverse-proxy.sock";
  }();
  return path;
}

inline int RestConnect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  return fd;
}

// Sends one keep-alive request and reads its whole reply into `buf`;
// aborts when the connection fails or the status is not `status`.
inline void RestExchange(int fd, const std::string& request, std::string& buf, int status = 200) {
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::write(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) std::abort();
    sent += static_cast<std::size_t>(n);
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
      need = end + 4 + (at < end ? std::stoul(buf.substr(at + 16)) : 0);
    }
  }
  if (std::atoi(buf.c_str() + 9) != status) std::abort();
}

// Runs `request` on a connection of its own to the unix socket `path` for
// each iteration and sets the counters p50_us, p99_us and p999_us (per
// client, averaged over the clients) and rps. Every reply must have `status`.
inline void MeasureUnixSocket(benchmark::State& state, const std::string& path,
                              const std::string& request, int status = 200) {
  const int fd = RestConnect(path);
  std::string buf;
  RestExchange(fd, request, buf, status);  // fills whatever the route caches
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    RestExchange(fd, request, buf, status);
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
  state.counters["p50_us"] = benchmark::Counter(pct(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(pct(0.99), benchmark::Counter::kAvgThreads);
  state.counters["p999_us"] = benchmark::Counter(pct(0.999), benchmark::Counter::kAvgThreads);
  state.counters["rps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// A POST of `body` as JSON with any extra header lines (each ending in CRLF).
inline std::string PostRequest(const std::string& path, const std::string& body,
                               const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The bot check nginx's Lua posts for a crawler inside its published range:
// verified without DNS, then answered from the verdict cache.
inline const std::string kCrawlerCheck =
    R"({"ip":"66.249.64.5","method":"GET","uri":"/index.html?a=1","serviceid":3,)";
inline std::string BotnetDetectorRequest() {
  return PostRequest("/botnet-detector",
                     kCrawlerCheck +
                         R"("headers":{"Host":"www.example.test","Accept":"*/*",)"
                         R"json("User-Agent":"Mozilla/5.0 (compatible; Googlebot/2.1)"}})json");
}

// MeasureUnixSocket on the daemon's REST socket.
inline void MeasureRest(benchmark::State& state, const std::string& request, int status = 200) {
  MeasureUnixSocket(state, RestSocket(), request, status);
}

}  // namespace bench
