// Inside the listener: its counters, the bounded job queue and the calls
// into the roads it feeds.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace SyslogUnix::internal {

struct Counters {
  std::atomic<std::int64_t> first_event{0};
  std::atomic<std::int64_t> nginx_events{0};
  std::atomic<std::int64_t> dropped_messages{0};
  std::atomic<std::int64_t> refused{0};
  std::atomic<std::int64_t> truncated{0};
};
extern Counters g_counters;

// Tests put a road of their own in place of the audit road, to hold a
// worker or make it throw; null otherwise.
using AuditRoad = void (*)(std::string_view);
extern std::atomic<AuditRoad> g_audit_road_for_tests;

// Loads the latency thresholds under their write lock unless loaded
// already; true (and the number of entries) when it loaded them.
bool LoadLatencyEventsOnce(const std::function<std::map<std::int64_t, std::int64_t>()>& load,
                           int* count);

// True while half the listener's job queue or more waits: the access road
// then gives its statistics and threat consumers nothing (each counts the
// drop), so that the workers' time goes to the records themselves before
// the queue in front of them overflows. False while nothing listens.
bool IntakeBehind();
// Datagrams waiting in the job queue; 0 while nothing listens.
std::size_t JobsWaiting();

// One received datagram on its way to a worker.
struct job {
  std::string raddr;  // sender's socket name; empty for an unnamed sender
  std::string data;
};

}  // namespace SyslogUnix::internal
