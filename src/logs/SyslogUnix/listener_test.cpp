#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/futils/root.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "logs/SyslogUnix/SyslogUnix.h"
#include "logs/SyslogUnix/audit.h"
#include "logs/SyslogUnix/daemonlog_test.h"
#include "logs/SyslogUnix/internal.h"
#include "logs/SyslogUnix/ratelimit.h"
#include "logs/SyslogUnix/road.h"
#include "logs/SyslogUnix/state.h"
#include "logs/nginx/NginxLogging/NginxLogging.h"
#include "stats/NginxHostsStats/NginxHostsStats.h"
#include "stats/NginxStatsMem/NginxStatsMem.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"
#include "threats/BotNets/BotNets.h"

namespace SyslogUnix {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A private root with nginx.db's parameter table, the daemon's log file and
// a listener started on demand.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Other users must reach the socket below the root for the uid tests.
    ::chmod(root_.path().c_str(), 0755);
    std::filesystem::create_directories(root_("/home/zelmar/SQLITE"));
    std::filesystem::create_directories(root_("/home/zelmar/configs/nginx"));
    ASSERT_TRUE(rplog::Setup(false));
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(
        "CREATE TABLE service_parameters (ID INTEGER PRIMARY KEY AUTOINCREMENT, serviceid "
        "INTEGER, zkey text, zvalue text)"));
  }
  void TearDown() override {
    Release();  // a held worker would keep Stop waiting
    Stop();
    if (listener_.joinable()) listener_.join();
    futils::ResetNowForTest();
    dbpool::CloseAll();
  }

  void Param(std::int64_t site, const std::string& key, const std::string& value) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("INSERT INTO service_parameters (serviceid,zkey,zvalue) VALUES (?,?,?)",
                            site, key, value));
  }

  // With `audit_road` in place of the audit road when not null.
  void StartListener(internal::AuditRoad audit_road = nullptr) {
    listener_ = std::thread([audit_road] { internal::Start(audit_road); });
    ASSERT_TRUE(testsupport::WaitUntil([] { return Listening(); }));
  }

  std::string Socket() const { return root_(kSocketPath); }

  // One worker and a queue of `queue_size`, the worker held on an audit
  // datagram until Release: what comes next waits in the queue.
  static inline std::atomic<bool> release_{false};
  static inline std::atomic<bool> held_{false};
  void StartWithTheWorkerHeld(std::int64_t queue_size) {
    sockets::SET_INFO_INT("SyslogMaxWorkers", 1);
    sockets::SET_INFO_INT("SyslogQueueSize", queue_size);
    release_ = false;
    held_ = false;
    StartListener([](std::string_view) {
      held_ = true;
      while (!release_) std::this_thread::sleep_for(1ms);
    });
    Send("<134>ModSecAuditSys ModSecAudit held");
    ASSERT_TRUE(testsupport::WaitUntil([] { return held_.load(); }));
  }
  static void Release() { release_ = true; }

  // Sends each datagram from an unnamed socket, waiting when the socket's
  // queue is full (as a blocking sender does).
  void Send(const std::vector<std::string>& datagrams) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = Socket();
    std::memcpy(addr.sun_path, path.data(), path.size());
    for (const auto& d : datagrams) {
      ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)),
                static_cast<ssize_t>(d.size()))
          << std::strerror(errno);
    }
    close(fd);
  }
  void Send(const std::string& datagram) { Send(std::vector<std::string>{datagram}); }

  // Sends one datagram with socat as another uid.
  void SendAs(int uid, const std::string& datagram) {
    const std::string cmd = "printf '%s' '" + datagram +
                            "' | setpriv --reuid=" + std::to_string(uid) +
                            " --regid=" + std::to_string(uid) +
                            " --clear-groups socat -u - UNIX-SENDTO:" + Socket() + " 2>&1";
    EXPECT_EQ(testsupport::Capture(cmd), "") << cmd;
  }

  // The messages of the daemon log, one a line, as written before escaping.
  std::string Log() { return DaemonLogMessages(root_.path()); }
  bool LogHas(const std::string& text) {
    return testsupport::WaitUntil([&] { return Log().find(text) != std::string::npos; });
  }

  testsupport::TempRoot root_;
  std::thread listener_;
};

TEST_F(ListenerTest, SocketIsWorldWritableAndRemovedOnStop) {
  StartListener();
  struct stat st {};
  ASSERT_EQ(::stat(Socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_THAT(Log(), HasSubstr("(0666) with worker pool (200 workers, queue size 4000)"));
  Stop();
  listener_.join();
  EXPECT_FALSE(Listening());
  EXPECT_FALSE(std::filesystem::exists(Socket()));
  // A second start listens again.
  StartListener();
  Send("<14>Dec 14 10:00:00 host bdtect[7]: again");
  EXPECT_TRUE(LogHas("SYSLOG-UNKNOWN [<14>Dec 14 10:00:00 host bdtect[7]: again]"));
}

TEST_F(ListenerTest, UnknownKindIsOnlyWarnedAbout) {
  StartListener();
  const std::string lua = "<14>Dec 14 10:00:00 host bdtect[123]: JS challenge ok";
  const std::string almost = "<190>Dec 14 10:00:00 nginxaccess:{\"status\":200}";
  Send(lua);
  EXPECT_TRUE(LogHas("SYSLOG-UNKNOWN [" + lua + "]"));
  // Past the interval of the limit on these lines (tested below).
  futils::AdvanceNowForTest(internal::LineLimit::kInterval);
  Send(almost);
  EXPECT_TRUE(LogHas("SYSLOG-UNKNOWN [<190>Dec 14 10:00:00 nginxaccess:{"));
  futils::ResetNowForTest();
  EXPECT_EQ(NginxEvents(), 0);
  EXPECT_EQ(FirstEventTime(), 0);
  // Nothing of the log road was written.
  std::vector<std::string> written;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_("/var/log/nginx"))) {
    if (e.is_regular_file()) written.push_back(e.path());
  }
  EXPECT_THAT(written, ::testing::IsEmpty());
}

// A flood of bad datagrams does not grow the daemon log with it: of each
// kind, the first in an interval is logged whole and the rest counted, the
// count logged with the first line of the next interval. Undecodable access
// records still reach access-error.log, each of them.
TEST_F(ListenerTest, BadDatagramsAreLoggedOnceAnIntervalWithACount) {
  struct Case {
    const char* name;
    std::string datagram;
    std::string line;   // the whole line of one
    std::string count;  // the line of the count
  } const cases[] = {
      {"no known kind", "<14>hostile", "SYSLOG-UNKNOWN [<14>hostile]",
       "SYSLOG-UNKNOWN: 999 more datagrams of no known kind not logged"},
      {"undecodable access record",
       "<190>nginxaccess: {\"status\":", "Error decoding Nginx Json data [{\"status\":]",
       "Error decoding Nginx Json data: 999 more records not logged"},
  };
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  std::filesystem::create_directories(root_("/var/log/nginx"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    futils::ResetNowForTest();
    for (int i = 0; i < 1000; ++i) processMessage("", c.datagram);
    EXPECT_EQ(count(Log(), c.line), 1u);
    EXPECT_EQ(count(Log(), c.count), 0u);
    futils::AdvanceNowForTest(internal::LineLimit::kInterval);
    processMessage("", c.datagram);
    EXPECT_EQ(count(Log(), c.line), 2u);
    EXPECT_EQ(count(Log(), c.count), 1u);
  }
  futils::ResetNowForTest();
  ASSERT_TRUE(NginxLogging::FlushLogWriter());
  const std::string errors = testsupport::ReadFile(root_("/var/log/nginx/access-error.log"));
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1001);
}

// An audit line the index pattern does not read (an IPv6 client) reaches
// modSecError.log whole and counts nothing.
TEST_F(ListenerTest, UnreadableAuditLineLandsInModSecErrorLog) {
  StartListener();
  const std::string line =
      "<134>Dec 14 10:00:00 ModSecAuditSys ModSecAudit a.example ::1 - [14/Dec/2026:10:00:00 "
      "+0000] \"GET / HTTP/1.1\" 403 153 - \"curl/7.88.1\" 1.2 - 20261214/x 0 1.0 md5:0";
  Send(line);
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    (void)NginxLogging::FlushLogWriter();
    return testsupport::ReadFile(root_("/var/log/nginx/modSecError.log")) == line + "\n";
  })) << testsupport::ReadFile(root_("/var/log/nginx/modSecError.log"));
  EXPECT_THAT(Log(), Not(HasSubstr("SYSLOG-UNKNOWN")));
  const auto d = Diagnostics();
  EXPECT_EQ(d.modsec_queue_len, 0);
  EXPECT_EQ(d.modsec_processed, 0);
  EXPECT_EQ(d.dropped_modsec, 0);
  EXPECT_EQ(d.modsec_queue_cap, 2000);
  EXPECT_EQ(d.modsec_workers, 30);
  EXPECT_TRUE(LogHas("Started 30 ModSecurity report workers (queue size: 2000)"));
}

// The allow-list decides by the sender's uid as the kernel reports it.
TEST_F(ListenerTest, SendersOutsideTheAllowListAreDroppedAndCounted) {
  struct Case {
    const char* name;
    std::string setting;
    int uid;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"nobody by default", "", 65534, false},
      {"www-data by default", "", 33, true},
      {"root by default", "", 0, true},
      {"nobody by number", "root, 65534", 65534, true},
      {"www-data left out", "root nobody", 33, false},
  };
  std::int64_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)sockets::SET_INFO_STR(kAllowedUsersSetting, c.setting);
    if (Listening()) {
      Reload();
    } else {
      StartListener();
    }
    const std::string text = std::string("<14>probe ") + c.name;
    // Each accepted probe is the first of its interval, logged whole.
    futils::AdvanceNowForTest(internal::LineLimit::kInterval);
    SendAs(c.uid, text);
    if (c.accepted) {
      EXPECT_TRUE(LogHas("SYSLOG-UNKNOWN [" + text + "]"));
      EXPECT_EQ(RefusedDatagrams(), refused);
    } else {
      ++refused;
      EXPECT_TRUE(testsupport::WaitUntil([&] { return RefusedDatagrams() == refused; }));
      std::this_thread::sleep_for(50ms);
      EXPECT_THAT(Log(), Not(HasSubstr(text)));
    }
  }
  EXPECT_THAT(Log(), HasSubstr("datagram from uid 65534"));
  EXPECT_THAT(Log(), HasSubstr("refused: not in SyslogAllowedUsers; refused 1 total"));
}

TEST_F(ListenerTest, LongDatagramIsCutToOneSlotAndCounted) {
  StartListener();
  const std::string head = "<14>long ";
  Send(head + std::string(70000 - head.size(), 'x'));
  EXPECT_TRUE(testsupport::WaitUntil([] { return TruncatedDatagrams() == 1; }));
  // The logger cuts the line and says how much it left out: what it shows
  // and what it cut are the datagram's first kMaxDatagram bytes and "]".
  const std::string start = "SYSLOG-UNKNOWN [" + head;
  ASSERT_TRUE(LogHas(start));
  const std::string log = Log();
  const auto at = log.find(start) + start.size();
  const auto shown = log.find_first_not_of('x', at) - at;
  std::size_t cut = 0;
  ASSERT_EQ(std::sscanf(log.c_str() + at + shown, "...[%zu bytes cut]", &cut), 1)
      << log.substr(at + shown, 40);
  EXPECT_EQ(shown + cut, kMaxDatagram - head.size() + 1);
}

TEST_F(ListenerTest, WorkerGoesOnAfterAPanic) {
  sockets::SET_INFO_INT("SyslogMaxWorkers", 1);
  StartListener([](std::string_view text) {
    if (text.find("boom") != std::string_view::npos) throw std::runtime_error("exploded");
  });
  Send(std::vector<std::string>{"<1>ModSecAuditSys boom", "<14>after the panic"});
  EXPECT_TRUE(LogHas("panic in processMessage (worker 0): exploded"));
  EXPECT_TRUE(LogHas("SYSLOG-UNKNOWN [<14>after the panic]"));
}

TEST_F(ListenerTest, AccessMarkerCountsEventsAndSetsTheFirstEventTime) {
  // Inside an error line the access marker still wins.
  processMessage("", "<187>nginxerror: 2026/12/14 [error] x nginxaccess: {\"a\":1}");
  EXPECT_EQ(NginxEvents(), 1);
  const auto first = FirstEventTime();
  EXPECT_GT(first, 0);
  processMessage("", "<190>nginxaccess: {\"status\":200}");
  EXPECT_EQ(NginxEvents(), 2);
  EXPECT_EQ(FirstEventTime(), first);
}

// A record as nginx's JSON format sends it for site "web-17"; nginx passes
// bytes above 0x7F unescaped, so a raw 0xFF can sit in the user agent.
std::string AccessDatagram(const std::string& user_agent, const std::string& path) {
  return "<190>Dec 14 17:00:00 nginxaccess: "
         R"({"source":"nginx","type":"standard","timestamp":"1734109200.123",)"
         R"("remote_addr":"203.0.113.77","src_ip":"10.20.30.40","remote_user":"-",)"
         R"("time_local":"13/Dec/2024:17:00:00 +0100","request":"GET )" +
         path + R"( HTTP/1.1","status":"200","user_agent":")" + user_agent +
         R"(","body_bytes_sent":"48213","http_referer":"-","http_x_forwarded_for":"",)"
         R"("cache_status":"MISS","realip_remote_addr":"0.0.0.0","protocol":"HTTP/1.1",)"
         R"("bytes_out":"48790","bytes_in":"49102","nginx_version":"1.22.1",)"
         R"("http_x_header":"-","uri_path":")" +
         path +
         R"(","http_method":"GET","response_time":"0.084","cookie":"",)"
         R"("request_time":"0.091","category":"text/html","proxy_upstream_name":"web-17",)"
         R"("server_name":"web17.example.com","upstream_response_length":"48213",)"
         R"("upstream_response_time":"0.084","upstream_status":"200",)"
         R"("upstream_addr":"10.0.12.21:8080","ClientCert":"","upstream_bytes_sent":"1387",)"
         R"("upstream_connect_time":"0.001","upstream_header_time":"0.079",)"
         R"("upstream_bytes_received":"49102","block_country":"0","block_ip":"0",)"
         R"("block_url":"0","block_ext":"0"})";
}

// One worker held and a queue of one entry, a sender that waits when the
// socket is full, as nginx's blocking writes do: the readers take no more
// than the queue has room for, the socket fills and holds the sender back,
// and once the worker goes on every record is written; nothing is dropped.
TEST_F(ListenerTest, SendersThatWaitHaveEveryRecordWritten) {
  StartWithTheWorkerHeld(1);
  EXPECT_THAT(Log(), HasSubstr("with worker pool (1 workers, queue size 1)"));
  constexpr int kRecords = 300;
  std::atomic<bool> held_back{false};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = Socket();
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    for (int i = 0; i < kRecords; ++i) {
      const std::string d = AccessDatagram("curl/8.0", "/w" + std::to_string(i));
      // Once the socket refuses, the sender waits as a blocking one does.
      if (send(fd, d.data(), d.size(), MSG_DONTWAIT) < 0) {
        ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
        held_back = true;
        ASSERT_EQ(send(fd, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
      }
      ++sent;
    }
    close(fd);
  });
  // Either the socket held the sender back, or the readers took everything
  // (and could only drop it).
  EXPECT_TRUE(testsupport::WaitUntil([&] { return held_back || sent == kRecords; }));
  EXPECT_TRUE(held_back.load());
  Release();
  sender.join();
  EXPECT_TRUE(testsupport::WaitUntil([] { return NginxEvents() == kRecords; }));
  Stop();  // the orderly stop flushes the log writer
  listener_.join();
  const std::string text = testsupport::ReadFile(root_("/var/log/nginx/access.17.log"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kRecords);
  EXPECT_THAT(text, HasSubstr("GET /w299 HTTP/1.1"));

  const auto doc = nlohmann::ordered_json::parse(DiagnosticsJSON(Diagnostics()));
  EXPECT_EQ(doc["dropped_messages"], 0);
  EXPECT_EQ(doc["dropped_logs"], 0);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_THAT(
      keys, ::testing::ElementsAre(
                "timestamp", "uptime_seconds", "nginx_events", "events_per_second",
                "dropped_messages", "dropped_stats", "dropped_host_stats", "dropped_bot_checks",
                "dropped_logs", "dropped_modsec", "total_dropped", "modsec_queue_len",
                "modsec_queue_cap", "modsec_processed", "modsec_workers", "enable_crowdsec",
                "enable_filebeat", "crowdsec_sites_count", "latency_sites_count", "log_writer",
                "num_goroutines", "mem_alloc_mb", "mem_sys_mb", "num_gc", "is_healthy",
                "health_warnings", "queues_without_consumer", "consumers", "intake_held_back_ms"));
}

TEST_F(ListenerTest, AccessRecordsReachTheSiteLogsThroughTheSocket) {
  StartListener();
  std::vector<std::string> records;
  for (int i = 0; i < 20; ++i)
    records.push_back(AccessDatagram("curl/8.0", "/p" + std::to_string(i)));
  records.push_back(AccessDatagram("Bad\xFFUA/1.0", "/not-utf8"));
  Send(records);
  EXPECT_TRUE(testsupport::WaitUntil([] { return NginxEvents() == 21; }));
  Stop();  // the orderly stop flushes the log writer
  listener_.join();
  for (const char* file : {"/var/log/nginx/realtime/17.log", "/var/log/nginx/access.17.log"}) {
    SCOPED_TRACE(file);
    const std::string text = testsupport::ReadFile(root_(file));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 21);
    EXPECT_THAT(text, HasSubstr("/p19"));
    EXPECT_THAT(text, HasSubstr("/not-utf8"));
  }
  EXPECT_EQ(DroppedMessages(), 0);
}

// The readers copy the datagrams of a burst many to a block, and the
// blocks go round between the readers and the workers: with far more
// blocks' worth of datagrams than are kept, of lengths that end anywhere in
// a block, each record reaches the log whole and once.
TEST_F(ListenerTest, EveryDatagramArrivesWholeWhileTheBlocksGoRound) {
  StartListener();
  constexpr int kRecords = 2000;
  std::vector<std::string> records;
  std::map<std::string, int> seen;
  for (int i = 0; i < kRecords; ++i) {
    const std::string path = "/b" + std::to_string(i) + "-" +
                             std::string((i * 7919) % 3000, static_cast<char>('a' + i % 26)) +
                             "-end";
    records.push_back(AccessDatagram("curl/8.0", path));
    seen[path] = 0;
  }
  Send(records);
  EXPECT_TRUE(testsupport::WaitUntil([] { return NginxEvents() == kRecords; }));
  Stop();  // the orderly stop flushes the log writer
  listener_.join();
  const std::string text = testsupport::ReadFile(root_("/var/log/nginx/access.17.log"));
  std::size_t at = 0;
  int lines = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    ++lines;
    const std::size_t from = text.find("\"GET ", at);
    const std::size_t to = text.find(" HTTP/1.1\"", at);
    ASSERT_TRUE(from < end && to < end) << text.substr(at, 200);
    const std::string path = text.substr(from + 5, to - from - 5);
    const auto it = seen.find(path);
    ASSERT_NE(it, seen.end()) << path.substr(0, 200);
    ++it->second;
  }
  EXPECT_EQ(lines, kRecords);
  for (const auto& [path, count] : seen) EXPECT_EQ(count, 1) << path.substr(0, 40);
  EXPECT_EQ(DroppedMessages(), 0);
}

// Workers behind take nothing from the consumers: with the job queue all
// but full, every record still reaches the statistics, and none is shed.
TEST_F(ListenerTest, ConsumersGetEveryRecordWhileTheJobQueueFills) {
  StartWithTheWorkerHeld(8);
  const auto stats0 = NginxStatsMem::GetDroppedStats();
  const auto hosts0 = NginxHostsStats::GetDroppedHostStats();
  const auto taken0 = NginxStatsMem::StatsQueue()->Pushed();
  std::vector<std::string> records;
  for (int i = 0; i < 7; ++i)
    records.push_back(AccessDatagram("curl/8.0", "/q" + std::to_string(i)));
  Send(records);
  Release();
  EXPECT_TRUE(testsupport::WaitUntil([] { return NginxEvents() == 7; }));
  Stop();
  listener_.join();
  EXPECT_EQ(NginxStatsMem::GetDroppedStats() - stats0, 0u);
  EXPECT_EQ(NginxHostsStats::GetDroppedHostStats() - hosts0, 0u);
  EXPECT_EQ(NginxStatsMem::StatsQueue()->Pushed() - taken0, 7u);
  const std::string text = testsupport::ReadFile(root_("/var/log/nginx/access.17.log"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7);
  EXPECT_EQ(DroppedMessages(), 0);
}

// A sender that puts a line feed into a datagram must not add lines of its
// own making to the files: each datagram stays one line, its control bytes
// written as nginx writes them.
TEST_F(ListenerTest, ControlBytesOfADatagramStayInItsOneLine) {
  StartListener();
  Send(std::vector<std::string>{
      "<187>Dec 14 18:00:00 nginxerror: 2026/12/14 18:00:00 [crit] 1#1: *5 odd\n"
      "2026/12/14 18:00:01 [crit] 1#1: *6 forged\r\x1b[2J\tend",
      "<190>Dec 14 17:00:00 nginxaccess: {\"status\":\"200\",\n\"forged\":\"1\"\x7f"});
  EXPECT_TRUE(testsupport::WaitUntil([] { return NginxEvents() == 1; }));
  Stop();  // the orderly stop flushes the log writer
  listener_.join();
  EXPECT_EQ(testsupport::ReadFile(root_("/var/log/nginx/error.log")),
            "2026/12/14 18:00:00 [crit] 1#1: *5 odd\\x0A2026/12/14 18:00:01 [crit] 1#1: *6 "
            "forged\\x0D\\x1B[2J\\x09end [Unscanned]\n");
  EXPECT_EQ(testsupport::ReadFile(root_("/var/log/nginx/access-error.log")),
            "{\"status\":\"200\",\\x0A\"forged\":\"1\"\\x7F\n");
}

TEST_F(ListenerTest, DiagnosticsBeforeStart) {
  if (NginxEvents() != 0 || DroppedMessages() != 0) {
    GTEST_SKIP() << "the counters of an earlier test of this process are not 0";
  }
  const auto d = Diagnostics();
  EXPECT_EQ(d.uptime_seconds, 0);
  EXPECT_EQ(d.events_per_second, 0);
  EXPECT_EQ(d.nginx_events, 0);
  EXPECT_EQ(d.total_dropped, 0);
  EXPECT_GE(d.num_goroutines, 1);
  EXPECT_EQ(d.num_gc, 0u);
  EXPECT_THAT(
      d.timestamp,
      ::testing::MatchesRegex(
          "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})"));
  if (!d.log_writer.Initialized) {
    EXPECT_FALSE(d.is_healthy);
    EXPECT_THAT(d.health_warnings, ::testing::ElementsAre("Log writer not initialized"));
  }
}

// Before the listener starts the aggregators nothing takes their queues:
// the road offers nothing and the diagnostics say so. A consumer that falls
// behind makes its queue drop, which counts against the health.
TEST_F(ListenerTest, QueuesWithoutConsumerAreReportedAndDropsMakeItUnhealthy) {
  if (NginxStatsMem::HasConsumer() || NginxHostsStats::HasConsumer() || BotNets::HasConsumer()) {
    GTEST_SKIP() << "an earlier test of this process registered a consumer";
  }
  auto d = Diagnostics();
  EXPECT_THAT(d.queues_without_consumer,
              ::testing::ElementsAre("stats", "host_stats", "bot_checks"));
  const auto doc = nlohmann::ordered_json::parse(DiagnosticsJSON(d));
  EXPECT_EQ(doc["queues_without_consumer"], nlohmann::json({"stats", "host_stats", "bot_checks"}));
  for (const auto& w : d.health_warnings) EXPECT_THAT(w, Not(HasSubstr("queue drops"))) << w;

  // A registered consumer that takes nothing: its queue fills and drops.
  NginxStatsMem::RegisterConsumer();
  for (std::size_t i = 0; i < NginxStatsMem::kStatsQueueSize + 150; ++i) {
    NginxStatsMem::UserAgentStatsThis("ua", "10.0.0.1", 1);
  }
  d = Diagnostics();
  EXPECT_EQ(d.dropped_stats, 150);
  EXPECT_THAT(d.queues_without_consumer, ::testing::ElementsAre("host_stats", "bot_checks"));
  EXPECT_FALSE(d.is_healthy);
  EXPECT_THAT(d.health_warnings, ::testing::Contains("High statistics queue drops: 150"));

  // The listener starts every aggregator, and the hit aggregator drains the
  // full queue.
  // The crawler check takes its queue once its rules are compiled.
  StartListener();
  EXPECT_TRUE(testsupport::WaitUntil([] { return Diagnostics().queues_without_consumer.empty(); }))
      << ::testing::PrintToString(Diagnostics().queues_without_consumer);
  EXPECT_TRUE(testsupport::WaitUntil([] { return NginxStatsMem::StatsQueue()->Size() == 0; }));
}

TEST_F(ListenerTest, LatencyThresholdsAndReload) {
  Param(0, "LatencyEvents", "900");
  Param(3, "LatencyEvents", "250");
  Param(4, "LatencyEvents", "0");
  Param(5, "LatencyEvents", "slow");
  Param(6, "EnableCrowdSec", "1");
  Param(7, "EnableCrowdSec", "1");
  EXPECT_EQ(loadLatencyEvents(), (std::map<std::int64_t, std::int64_t>{{3, 250}, {4, 0}, {5, 0}}));
  EXPECT_THAT(Log(), HasSubstr("Error while scanning row"));

  sockets::SET_INFO_INT("EnableCrowdSec", 1);
  (void)sockets::SET_INFO_STR("EnableFileBeat", "1");
  Reload();
  EXPECT_EQ(CrowdSecSwitch(), 1);
  EXPECT_TRUE(FileBeatEnabled());
  EXPECT_TRUE(IsCrowdSecSite(7));
  EXPECT_FALSE(IsCrowdSecSite(3));
  EXPECT_EQ(LatencyThreshold(3), 250);
  EXPECT_EQ(LatencyThreshold(4), 0);
  EXPECT_EQ(LatencyThreshold(9), std::nullopt);
  EXPECT_THAT(Log(),
              HasSubstr("Reloading done.. Monitoring 3 sites for latency 2 CrowdSec site..."));
  const auto d = Diagnostics();
  EXPECT_EQ(d.crowdsec_sites_count, 2);
  EXPECT_EQ(d.latency_sites_count, 3);
  EXPECT_EQ(d.enable_crowdsec, 1);
  EXPECT_TRUE(d.enable_filebeat);
}

TEST_F(ListenerTest, MissingDatabaseGivesNoLatencyThresholds) {
  dbpool::CloseAll();
  std::filesystem::remove_all(root_("/home/zelmar/SQLITE"));
  EXPECT_TRUE(loadLatencyEvents().empty());
}

TEST_F(ListenerTest, UnboundSocketEndsStart) {
  // A directory where the socket should be: the bind fails.
  std::filesystem::create_directories(Socket() + "/x");
  Start();
  EXPECT_FALSE(Listening());
  EXPECT_THAT(Log(), HasSubstr("ListenUnixgram error: "));
}

// The threads of the road, by the names they give themselves.
int RoadThreads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const std::string name = testsupport::ReadFile(task.path().string() + "/comm");
    for (const char* own : {"syslog-reader", "syslog-worker", "modsec-report"}) {
      if (name.starts_with(own)) ++n;
    }
  }
  return n;
}

// The orderly stop ends every thread of the road and its state with them:
// the next start counts from nothing.
TEST_F(ListenerTest, StopEndsTheRoadAndTheNextStartBeginsAfresh) {
  StartListener();
  const std::weak_ptr<internal::Road> first = internal::Current();
  Send(AccessDatagram("curl/8.0", "/before"));
  modSecurityReport(root_("/missing-report"), "a.example", "192.0.2.1", "/", "");
  ASSERT_TRUE(testsupport::WaitUntil([] { return NginxEvents() == 1; }));
  ASSERT_TRUE(testsupport::WaitUntil([] { return ModSecQueueState().queue_len == 0; }));
  EXPECT_GT(RoadThreads(), 0);
  Stop();
  listener_.join();
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(RoadThreads(), 0);

  StartListener();
  EXPECT_EQ(NginxEvents(), 0);
  EXPECT_EQ(FirstEventTime(), 0);
  Send(AccessDatagram("curl/8.0", "/after"));
  EXPECT_TRUE(testsupport::WaitUntil([] { return NginxEvents() == 1; }));
}

// Two readers on one socket: one reads, the other stands by until the
// holder would be late, takes over only from a reader that is late, and
// that reader's own later release leaves the new holder's turn alone.
TEST(ReadTurnTest, OneReaderAtATimeAndATakeOverFromALateOne) {
  using internal::ReadTurn;
  constexpr std::int64_t kLate =
      std::chrono::duration_cast<std::chrono::nanoseconds>(ReadTurn::kTakeOver).count();
  const std::int64_t t0 = 1'000'000'000;
  ReadTurn turn;
  std::int64_t a = 0, b = 0;

  ASSERT_EQ(turn.Take(a, t0), 0);
  EXPECT_EQ(turn.Take(b, t0 + kLate / 4), kLate - kLate / 4) << "stands by until a is late";
  ASSERT_EQ(turn.Take(a, t0 + kLate / 2), 0) << "the holder renews for its next read";
  EXPECT_EQ(turn.Take(b, t0 + kLate), kLate / 2) << "renewed: not late yet";
  ASSERT_EQ(turn.Take(b, t0 + kLate / 2 + kLate), 0) << "the holder is late: taken over";
  EXPECT_EQ(b, t0 + kLate / 2 + kLate);

  EXPECT_GT(turn.Take(a, t0 + 2 * kLate), 0) << "the late one stands by";
  turn.Release(a);
  EXPECT_EQ(a, 0);
  std::int64_t c = 0;
  EXPECT_GT(turn.Take(c, t0 + 2 * kLate), 0) << "a late reader's release keeps the new turn";

  turn.Release(b);
  EXPECT_EQ(turn.Take(a, t0 + 2 * kLate), 0) << "released: free at once";
}

// A burst fills a reader's receive pages; once released they no longer
// count in the daemon's memory, and the next datagrams find them usable.
TEST(ReceiveAreaTest, ReleasedPagesLeaveMemoryAndServeAgain) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  internal::ReceiveArea area(64 * page);
  auto resident = [&] {
    std::vector<unsigned char> in(area.size() / page);
    if (::mincore(area.data(), area.size(), in.data()) != 0) return std::size_t{0};
    return static_cast<std::size_t>(
        std::count_if(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; }));
  };
  for (std::size_t at = 0; at < area.size(); at += page) area.data()[at] = 'x';
  ASSERT_EQ(resident(), area.size() / page);

  area.Release();
  EXPECT_EQ(resident(), 0u);

  area.data()[page] = 'y';
  EXPECT_EQ(area.data()[page], 'y');
  EXPECT_EQ(resident(), 1u);
}

}  // namespace
}  // namespace SyslogUnix
