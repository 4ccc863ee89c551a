// A small HTTP/1.1 load client for the benchmarks that measure nginx with
// generated configuration: a fixed number of keep-alive connections over
// loopback, each sending its share of a fixed number of requests one after
// the other, with the latency of every request kept for percentiles.
//
//   bench::LoadSpec spec{.port = 18700, .request = bench::GetRequest("/", "a.test")};
//   bench::LoadResult r = bench::RunLoad(spec);
//   // r.requests_per_second, r.p50_us, r.p99_us; r.error when a request failed
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench {

// "GET <path> HTTP/1.1" with Host, keep-alive and any extra header lines
// ("Name: value", without line ends).
inline std::string GetRequest(std::string_view path, std::string_view host,
                              const std::vector<std::string>& headers = {}) {
  std::string r = "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  return r + "\r\n";
}

struct LoadSpec {
  std::string address = "127.0.0.1";
  int port = 0;
  std::string request;    // the whole request, sent as it is
  int connections = 8;    // kept open for the whole run
  int requests = 20000;   // in all, shared evenly by the connections
  int want_status = 200;  // any other status counts as an error
};

struct LoadResult {
  std::int64_t requests = 0;  // answered with the wanted status
  double seconds = 0;
  double requests_per_second = 0;
  double p50_us = 0, p90_us = 0, p99_us = 0, max_us = 0;
  std::string error;  // the first failure; empty when every request passed
};

namespace detail {

// Reads one response from `fd` into `buf` (which may hold the start of the
// next one afterwards). Answers the status, or -1 with `error` set;
// `closing` tells that the server ends the connection after it.
inline int ReadResponse(int fd, std::string& buf, std::string& error, bool& closing) {
  auto fill = [&]() {
    char chunk[16384];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      error = n == 0 ? "connection closed by the server" : "recv failed";
      return false;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return -1;
  }
  const std::string_view head(buf.data(), head_end);
  const int status = head.size() > 12 ? std::atoi(std::string(head.substr(9, 3)).c_str()) : 0;
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  closing = lower.find("\r\nconnection: close") != std::string::npos;
  std::size_t body_end;
  if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    body_end = head_end + 4 + std::strtoull(lower.c_str() + at + 17, nullptr, 10);
    while (buf.size() < body_end) {
      if (!fill()) return -1;
    }
  } else if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    std::size_t end;
    while ((end = buf.find("\r\n0\r\n\r\n", head_end)) == std::string::npos) {
      if (!fill()) return -1;
    }
    body_end = end + 7;
  } else {
    body_end = head_end + 4;  // no body (304, HEAD): the benchmarks ask for none other
  }
  buf.erase(0, body_end);
  return status;
}

struct Connection {
  std::vector<double> latencies_us;
  std::int64_t ok = 0;
  std::string error;
};

inline int Connect(const LoadSpec& spec) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(spec.port));
  ::inet_pton(AF_INET, spec.address.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends `count` requests one after the other; a connection the server
// closes (its keep-alive limit) is opened again, which then counts in the
// next request's latency.
inline void Drive(const LoadSpec& spec, int count, Connection& out) {
  out.latencies_us.reserve(static_cast<std::size_t>(count));
  int fd = -1;
  std::string buf;
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (fd < 0) {
      buf.clear();
      fd = Connect(spec);
      if (fd < 0) {
        out.error = "cannot connect to " + spec.address + ":" + std::to_string(spec.port);
        return;
      }
    }
    if (::send(fd, spec.request.data(), spec.request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(spec.request.size())) {
      out.error = "send failed";
      break;
    }
    bool closing = false;
    const int status = ReadResponse(fd, buf, out.error, closing);
    if (status < 0) break;
    out.latencies_us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (status != spec.want_status) {
      out.error = "status " + std::to_string(status);
      break;
    }
    ++out.ok;
    if (closing) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace detail

inline LoadResult RunLoad(const LoadSpec& spec) {
  std::vector<detail::Connection> conns(static_cast<std::size_t>(spec.connections));
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < spec.connections; ++c) {
    const int count = spec.requests / spec.connections + (c < spec.requests % spec.connections);
    threads.emplace_back([&spec, count, &conn = conns[static_cast<std::size_t>(c)]] {
      detail::Drive(spec, count, conn);
    });
  }
  for (auto& t : threads) t.join();
  LoadResult r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> all;
  for (auto& c : conns) {
    r.requests += c.ok;
    if (r.error.empty()) r.error = c.error;
    all.insert(all.end(), c.latencies_us.begin(), c.latencies_us.end());
  }
  r.requests_per_second = r.seconds > 0 ? static_cast<double>(r.requests) / r.seconds : 0;
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    auto at = [&](double q) {
      return all[std::min(all.size() - 1,
                          static_cast<std::size_t>(q * static_cast<double>(all.size())))];
    };
    r.p50_us = at(0.50);
    r.p90_us = at(0.90);
    r.p99_us = at(0.99);
    r.max_us = all.back();
  }
  return r;
}

}  // namespace bench
