// DNS servers for the DNS helper tests: dnsmasq on a free loopback port
// with the records a test gives, and a small UDP responder whose answers a
// test writes itself. Wire-format builders for such answers.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace dnsfakes {

// dnsmasq with only the given records: `hosts` in hosts-file form (also
// answering PTR), `args` such as "--cname=a.test,b.test"; names under
// .test and reverse names it does not know are NXDOMAIN.
class Dnsmasq {
 public:
  Dnsmasq(const std::string& dir, const std::string& hosts, std::vector<std::string> args = {});
  ~Dnsmasq();
  bool ok() const { return pid_ > 0; }
  int port() const { return port_; }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  // New hosts-file records, read again on SIGHUP.
  void SetHosts(const std::string& hosts);

 private:
  std::string hosts_file_;
  std::string log_file_;
  pid_t pid_ = 0;
  int port_ = 0;
};

// "www.example.com." in wire form.
std::string WireName(const std::string& name);

struct RR {
  std::string name;  // written out in full, no compression
  std::uint16_t type;
  std::string rdata;
  std::uint32_t ttl = 300;
};
// 4 bytes of an IPv4 text, 16 of an IPv6 text.
std::string AddressBytes(const std::string& text);

// An answer to `query` (its id and question copied), with the rcode.
std::string Answer(const std::string& query, const std::vector<RR>& answers, int rcode = 0);

// Answers each UDP datagram on 127.0.0.1 with what the handler returns
// (nothing when empty).
class UdpResponder {
 public:
  explicit UdpResponder(std::function<std::string(const std::string&)> handler);
  ~UdpResponder();
  int port() const { return port_; }
  int queries() const { return queries_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> queries_{0};
  std::atomic<bool> stop_{false};
  std::function<std::string(const std::string&)> handler_;
  std::thread thread_;
};

}  // namespace dnsfakes
