// The routes nginx asks on visitors' requests, over the unix socket on
// keep-alive connections: "/botnet-detector" and "/botnet-checks" answered
// from the verdict cache, with 1 and 64 clients (requests per second,
// latency percentiles), and the fingerprint post with a 50 KB body.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/futils/base64.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "daemon/HTTPServ/routes.h"
#include "daemon/HTTPServ/server.h"
#include "scratch.h"
#include "threats/aFingerprint/aFingerprint.h"

namespace {

// One server for the whole program, on a root of its own.
const std::string& SocketPath() {
  static const std::string path = [] {
    const std::string dir = bench::ScratchDir();
    if (dir.empty()) std::abort();
    ::setenv("REVERSE_PROXY_ROOT", dir.c_str(), 1);
    std::filesystem::create_directories(dir + "/run");
    (void)rplog::Setup(false);
    auto router = std::make_shared<HTTPServ::Router>();
    HTTPServ::RegisterRoutes(*router);
    HTTPServ::StartHTTPServer(router);
    return dir + "/run/reverse-proxy.sock";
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

std::string Request(const std::string& path, const std::string& body, const std::string& extra) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends one keep-alive request and reads its whole reply; aborts unless
// the status is `status`.
void Exchange(int fd, const std::string& request, std::string& buf, int status) {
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

// Runs the request in a loop and reports latency percentiles (per client,
// averaged over the clients) and requests per second.
void Measure(benchmark::State& state, const std::string& request) {
  const int fd = Connect();
  std::string buf;
  Exchange(fd, request, buf, 200);  // fills the verdict cache
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Exchange(fd, request, buf, 200);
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
  state.counters["rps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// A crawler inside its published range: verified without DNS, then cached.
const std::string kCheck =
    R"({"ip":"66.249.64.5","method":"GET","uri":"/index.html?a=1","serviceid":3,)";

void BM_BotnetDetector(benchmark::State& state) {
  Measure(state,
          Request("/botnet-detector",
                  kCheck + R"("headers":{"Host":"www.example.test","Accept":"*/*",)"
                           R"json("User-Agent":"Mozilla/5.0 (compatible; Googlebot/2.1)"}})json",
                  ""));
}
BENCHMARK(BM_BotnetDetector)->Threads(1)->Threads(64)->UseRealTime();

void BM_BotnetChecks(benchmark::State& state) {
  Measure(state, Request("/botnet-checks",
                         kCheck + R"json("ua":"Mozilla/5.0 (compatible; Googlebot/2.1)",)json"
                                  R"("referer":"https://www.example.test/"})",
                         ""));
}
BENCHMARK(BM_BotnetChecks)->Threads(1)->Threads(64)->UseRealTime();

// A fingerprint whose posted body is about 50 KB, most of it the font list.
std::string FingerprintBody() {
  nlohmann::json fonts = nlohmann::json::array();
  for (int i = 0; i < 1800; ++i) fonts.push_back("Font Family " + std::to_string(i));
  const nlohmann::json fp = {
      {"visitorId", "0123456789abcdef0123456789abcdef"},
      {"version", "4.2.1"},
      {"components",
       {{"fonts", {{"duration", 12}, {"value", fonts}}},
        {"screenResolution", {{"duration", 0}, {"value", {1920, 1080}}}},
        {"languages", {{"duration", 0}, {"value", {{"en-US"}, {"fr"}}}}},
        {"timezone", {{"duration", 1}, {"value", "Europe/Paris"}}},
        {"canvas",
         {{"duration", 9},
          {"value", {{"winding", true}, {"geometry", "data:..."}, {"text", "data:..."}}}}}}}};
  return nlohmann::json{{"encodedFingerprint", futils::Base64Encode(fp.dump())}}.dump();
}

// With storing off: decoding, the crawler check and the reply.
void BM_FingerprintPost50KB(benchmark::State& state) {
  sockets::SET_INFO_INT("DisablePostGres", 1);
  const std::string body = FingerprintBody();
  state.counters["body_bytes"] = static_cast<double>(body.size());
  Measure(state, Request("/fingerprint/post/3", body,
                         "X-Real-IP: 198.51.100.7\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) "
                         "Firefox/128.0\r\n"));
}
BENCHMARK(BM_FingerprintPost50KB)->UseRealTime();

// The same, stored into the current bucket; a bounded run, as every post
// stays in memory until the flush.
void BM_FingerprintPost50KBStored(benchmark::State& state) {
  sockets::SET_INFO_INT("DisablePostGres", 0);
  const std::string body = FingerprintBody();
  Measure(state, Request("/fingerprint/post/3", body,
                         "X-Real-IP: 198.51.100.7\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) "
                         "Firefox/128.0\r\n"));
  state.counters["pending"] = static_cast<double>(aFingerprint::PendingRecords());
}
BENCHMARK(BM_FingerprintPost50KBStored)->Iterations(500)->UseRealTime();

// The parts of the post's cost: the outer document, and the fingerprint
// inside it.
void BM_FingerprintOuterParse(benchmark::State& state) {
  const std::string body = FingerprintBody();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_FingerprintOuterParse);

void BM_FingerprintDecode(benchmark::State& state) {
  const std::string inner = *futils::Base64Decode(
      nlohmann::json::parse(FingerprintBody())["encodedFingerprint"].get<std::string>());
  for (auto _ : state) {
    auto record = aFingerprint::DecodeFingerprint(inner);
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_FingerprintDecode);

}  // namespace
