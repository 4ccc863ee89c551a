// The entry of the log road: the datagram socket "/run/nginx/syslog.sock"
// that nginx, rsyslog and the generated Lua send every log line to, one
// reader thread and a pool of workers that classify each datagram by its
// marker and hand it to the access, error or audit road. The daemon's
// start-up runs Start in a thread of its own and calls Stop on the way out;
// the REST routes call Reload and Diagnostics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "logs/nginx/NginxLogging/NginxLogging.h"

namespace SyslogUnix {

inline constexpr const char* kSocketPath = "/run/nginx/syslog.sock";
// Size of one receive slot: a longer datagram is cut to this many bytes.
inline constexpr std::size_t kMaxDatagram = 65535;
inline constexpr std::int64_t kDefaultWorkers = 200;
inline constexpr std::int64_t kDefaultQueueSize = 4000;

// Setting: the users allowed to send to the socket, names or numeric uids
// separated by commas or blanks. Datagrams from any other uid are dropped
// and counted. Unset or empty: kDefaultAllowedUsers.
inline constexpr const char* kAllowedUsersSetting = "SyslogAllowedUsers";
// root, the nginx workers and rsyslog's own user (Debian runs rsyslog as
// root; distributions that drop its privileges use "syslog").
inline constexpr const char* kDefaultAllowedUsers = "root,www-data,syslog";

// Starts the consumers of the road, binds the socket (mode 0666, sender
// credentials on) and runs the reader loop in the calling thread until Stop.
// Returns at once, logged, when the socket cannot be bound.
void Start();

// Orderly stop: the reader leaves its loop, the socket is closed and
// removed, the workers finish the jobs already queued and are joined, the
// log writer is flushed, and the road's state (its counters, tables and WAF
// report workers) is destroyed. Safe to call when Start never ran; a later
// Start listens again, on a fresh road.
void Stop();

// True while the reader loop runs.
bool Listening();

// Re-reads the switches, the CrowdSec site set, the host-to-site cache, the
// latency thresholds and the allow-list of senders.
void Reload();

// Classifies one datagram by its marker and runs its road.
void processMessage(std::string_view sender, std::string_view data);

// Site id -> latency threshold in milliseconds, from the "LatencyEvents"
// parameter of every site of nginx.db; empty on any failure.
std::map<std::int64_t, std::int64_t> loadLatencyEvents();

// The health document of the log road (GET "/syslog/diag"). Never waits on
// a queue; valid before Start (then every counter is 0).
struct SyslogDiagnostics {
  std::string timestamp;
  std::int64_t uptime_seconds = 0;
  std::int64_t nginx_events = 0;
  double events_per_second = 0;
  std::int64_t dropped_messages = 0;
  std::int64_t dropped_stats = 0;
  std::int64_t dropped_host_stats = 0;
  std::int64_t dropped_bot_checks = 0;
  std::int64_t dropped_logs = 0;
  std::int64_t dropped_modsec = 0;
  std::int64_t total_dropped = 0;
  int modsec_queue_len = 0;
  int modsec_queue_cap = 2000;
  std::int64_t modsec_processed = 0;
  int modsec_workers = 30;
  std::int64_t enable_crowdsec = 0;
  bool enable_filebeat = false;
  int crowdsec_sites_count = 0;
  int latency_sites_count = 0;
  NginxLogging::LogWriterDiagnostics log_writer;
  int num_goroutines = 1;
  std::uint64_t mem_alloc_mb = 0;
  std::uint64_t mem_sys_mb = 0;
  std::uint32_t num_gc = 0;
  bool is_healthy = true;
  std::vector<std::string> health_warnings;
  // The queues whose consumer is not running yet, named as their drop
  // counter without "dropped_" ("stats", "host_stats", "bot_checks"): they
  // are not fed, so they drop nothing. Not a health warning.
  std::vector<std::string> queues_without_consumer;
  // Each record consumer: the records its queue took and those it shed
  // (the first three sheds are also dropped_stats, dropped_host_stats and
  // dropped_bot_checks; the connection monitor's are in none of the counts
  // above).
  struct ConsumerFigures {
    std::string name;
    std::int64_t taken = 0;
    std::int64_t shed = 0;
  };
  std::vector<ConsumerFigures> consumers;
  // Milliseconds the readers left datagrams in the socket because the job
  // queue was full (summed over the readers).
  std::int64_t intake_held_back_ms = 0;
};

SyslogDiagnostics Diagnostics();
// The document as JSON, keys in field order, indented by two spaces.
std::string DiagnosticsJSON(const SyslogDiagnostics& d);

}  // namespace SyslogUnix
