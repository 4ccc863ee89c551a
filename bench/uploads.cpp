// The REST server's memory under large uploads: four clients at once each
// send a 400 MiB body over the unix socket, to a route that does not exist
// and to the snapshot import route (which takes its archive from the
// console's upload directory and reads no body). The counter rss_rise_MiB
// is the rise of the process's resident peak over its resident size just
// before the clients start; the clients' own buffers are 1 MiB each.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/futils/base64.h"
#include "restclient.h"

namespace {

constexpr int kClients = 4;
constexpr std::size_t kBodyBytes = std::size_t{400} << 20;
constexpr std::size_t kPiece = std::size_t{1} << 20;

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS").
long StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// The resident peak starts again from the present resident size.
void ResetPeak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return;
  (void)!::write(fd, "5", 1);
  ::close(fd);
}

// Sends `head` and then `body_bytes` of body while reading; ends at the
// whole reply's head (the status line and fields) or when the server closes.
// The reply's status, 0 when none came; `sent` counts the body's bytes sent.
int Upload(const std::string& path, const std::string& head, std::size_t body_bytes,
           std::size_t& sent) {
  const int fd = bench::RestConnect(path);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::string piece(kPiece, 'x');
  std::string out = head;
  std::size_t out_at = 0;
  std::size_t body_left = body_bytes;
  std::string got;
  for (;;) {
    if (out_at == out.size() && body_left > 0) {
      const std::size_t n = std::min(body_left, piece.size());
      out.assign(piece, 0, n);
      out_at = 0;
      body_left -= n;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (out_at < out.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 120000) <= 0) break;
    if (p.revents & POLLIN) {
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      if (got.find("\r\n\r\n") != std::string::npos) break;
    }
    if ((p.revents & POLLOUT) && out_at < out.size()) {
      const ssize_t n = ::send(fd, out.data() + out_at, out.size() - out_at, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) break;
      if (n > 0) {
        out_at += static_cast<std::size_t>(n);
        sent += static_cast<std::size_t>(n);
      }
    }
    if (p.revents & (POLLERR | POLLHUP)) break;
  }
  ::close(fd);
  return got.size() > 12 ? std::atoi(got.c_str() + 9) : 0;
}

void MeasureUploads(benchmark::State& state, const std::string& head, int status) {
  const std::string& path = bench::RestSocket();
  for (auto _ : state) {
    const long before = StatusKiB("VmRSS");
    ResetPeak();
    std::vector<int> statuses(kClients);
    std::vector<std::size_t> sent(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] { statuses[i] = Upload(path, head, kBodyBytes, sent[i]); });
    }
    for (auto& t : clients) t.join();
    const long peak = StatusKiB("VmHWM");
    for (int s : statuses) {
      if (s != status) state.SkipWithError(("unexpected status " + std::to_string(s)).c_str());
    }
    state.counters["rss_rise_MiB"] = static_cast<double>(peak - before) / 1024.0;
    std::size_t all = 0;
    for (std::size_t n : sent) all += n;
    // What the clients sent, heads included.
    state.counters["sent_MiB"] = static_cast<double>(all) / (1 << 20);
  }
}

std::string Head(const std::string& method, const std::string& target) {
  return method + " " + target +
         " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBodyBytes) + "\r\n\r\n";
}

void BM_UploadsToAnUnknownRoute(benchmark::State& state) {
  MeasureUploads(state, Head("POST", "/no/such/route"), 404);
}

void BM_UploadsToTheSnapshotImport(benchmark::State& state) {
  const std::string target =
      "/reverse-proxy/import/backup/" + futils::Base64Encode("no-such-upload.tgz");
  MeasureUploads(state, Head("GET", target), 200);
}

BENCHMARK(BM_UploadsToAnUnknownRoute)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadsToTheSnapshotImport)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
