// Access records from the syslog socket through the real hit and
// client-address aggregators to the cache files the orderly stop writes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/CacheMem/expiring.h"
#include "core/log/log.h"
#include "daemon/startup/startup.h"
#include "logs/SyslogUnix/SyslogUnix.h"
#include "stats/NginxHostsStats/NginxHostsStats.h"
#include "stats/NginxStatsMem/NginxStatsMem.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;

// Follows one access record, sent 40 times as syslog datagrams, through two in-memory aggregators
// into the cache files and counts it at each stage. The listener runs in its own thread, so the
// test waits twice: until it listens before sending, and until both aggregators have the full
// count before saving. Fresh cache objects then read the files back, so the totals come from disk.
// The user agent is pasted into the JSON unescaped and must not hold quotes or backslashes.
std::string AccessDatagram(const std::string& user_agent) {
  return "<190>Dec 14 17:00:00 nginxaccess: "
         R"({"source":"nginx","type":"standard","timestamp":"1734109200.123",)"
         R"("remote_addr":"203.0.113.77","src_ip":"203.0.113.77","remote_user":"-",)"
         R"("time_local":"13/Dec/2024:17:00:00 +0100","request":"GET / HTTP/1.1",)"
         R"("status":"200","user_agent":")" +
         user_agent +
         R"(","body_bytes_sent":"48","http_referer":"-","http_x_forwarded_for":"",)"
         R"("cache_status":"MISS","realip_remote_addr":"203.0.113.77","protocol":"HTTP/1.1",)"
         R"("bytes_out":"90","bytes_in":"100","nginx_version":"1.22.1","http_x_header":"-",)"
         R"("uri_path":"/","http_method":"GET","response_time":"0.084","cookie":"",)"
         R"("request_time":"0.091","category":"text/html","proxy_upstream_name":"web-17",)"
         R"("server_name":"web17.example.com","upstream_response_length":"48",)"
         R"("upstream_response_time":"0.084","upstream_status":"200",)"
         R"("upstream_addr":"10.0.12.21:8080","ClientCert":"","upstream_bytes_sent":"87"})";
}

void Send(const std::string& socket_path, const std::string& datagram, int times) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  // Zeroed, so the copied path ends in a NUL; the path must be shorter than sun_path.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  for (int i = 0; i < times; ++i) {
    // Each call is one record. On Linux a blocking Unix datagram socket waits while the receiver's
    // queue is full, so a burst loses nothing.
    ASSERT_EQ(::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                       sizeof(addr)),
              static_cast<ssize_t>(datagram.size()));
  }
  ::close(fd);
}

// Adds up the counts of a slot, site, key nesting; input of another depth does not fit.
std::int64_t Hits(const nlohmann::json& slots) {
  std::int64_t n = 0;
  for (const auto& [slot, sites] : slots.items()) {
    for (const auto& [site, counts] : sites.items()) {
      for (const auto& [key, hits] : counts.items()) n += hits.get<std::int64_t>();
    }
  }
  return n;
}

TEST(HitCounters, RecordsOfTheSocketReachTheFilesOfTheStop) {
  testsupport::TempRoot root;
  std::filesystem::create_directories(root("/home/zelmar/SQLITE"));
  std::filesystem::create_directories(root("/home/zelmar/configs/nginx"));
  ASSERT_TRUE(rplog::Setup(false));
  std::thread listener([] { SyslogUnix::Start(); });
  ASSERT_TRUE(testsupport::WaitUntil([] { return SyslogUnix::Listening(); }));

  constexpr int kRecords = 40;
  Send(root(SyslogUnix::kSocketPath), AccessDatagram("Mozilla/5.0 (X11)"), kRecords);
  const auto counted = [] {
    // The listener's side may change the map while the test polls it.
    std::lock_guard lock(NginxStatsMem::HitAggregatorLock());
    std::int64_t agents = 0;
    for (const auto& [slot, sites] : NginxStatsMem::getCache()) {
      for (const auto& [site, counts] : sites) {
        for (const auto& [ua, hits] : counts) agents += hits;
      }
    }
    return agents;
  };
  // Both counts are awaited, as one aggregator may be behind the other; saving earlier could write
  // a partial total.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return counted() == kRecords && NginxHostsStats::GetCurrent().TotalQuery == kRecords;
  }));

  startup::SaveCaches();
  CacheMem::ExpiringCache mem(24h, 6h);
  ASSERT_TRUE(mem.LoadFile(root("/var/db/zelmar-core/reverproxy.cache")));
  const auto agents = mem.GetItem(NginxStatsMem::kUserAgentsKey);
  ASSERT_TRUE(agents);
  EXPECT_EQ(Hits(*agents->value), kRecords);
  EXPECT_NE(agents->value->dump().find("\"Mozilla/5.0 (X11)\":40"), std::string::npos)
      << agents->value->dump();
  const auto htons = mem.GetItem(NginxStatsMem::kHtonsKey);
  ASSERT_TRUE(htons);
  EXPECT_EQ(Hits(*htons->value), kRecords);
  // The address is stored as a number: 203 * 16777216 + 0 * 65536 + 113 * 256 + 77 = 3405803853.
  EXPECT_NE(htons->value->dump().find("\"3405803853\":40"), std::string::npos)
      << "203.0.113.77 " << htons->value->dump();

  CacheMem::ExpiringCache hosts(24h, 6h);
  ASSERT_TRUE(hosts.LoadFile(root("/var/db/zelmar-core/NginxHostsStats.cache")));
  ASSERT_EQ(hosts.Items().size(), 1u);
  // This item has one level less, so it is wrapped in a made-up slot to suit Hits.
  EXPECT_EQ(Hits(nlohmann::json{{"slot", *hosts.Items()[0].value}}), kRecords);

  // Stop comes before join, which would otherwise wait for a listener that is still running.
  SyslogUnix::Stop();
  listener.join();
  dbpool::CloseAll();
}

}  // namespace
