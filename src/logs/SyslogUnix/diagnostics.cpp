/*
 * Takes a snapshot of the listener and renders it as JSON. Diagnostics reads process figures, the
 * road's counters and tables, the log writer and the consumer table into one struct, then derives
 * the warnings and the health flag from those same values. DiagnosticsJSON reads only that struct,
 * so the text agrees with the snapshot it is given.
 */
#include <fmt/format.h>
#include <malloc.h>

#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/futils/jsonwriter.h"
#include "core/futils/root.h"
#include "logs/SyslogUnix/SyslogUnix.h"
#include "logs/SyslogUnix/audit.h"
#include "logs/SyslogUnix/consumers.h"
#include "logs/SyslogUnix/road.h"

namespace SyslogUnix {
namespace {

// Local time with its offset, "Z" for UTC: 2026-12-14T18:02:03+01:00.
std::string RFC3339Local(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // localtime_r fills the caller's own struct, so threads asking at once do not share a buffer.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is taken before the offset is made positive, so hours and minutes divide cleanly:
  // -12600 seconds becomes "-03:30".
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

// Linux lists one entry for each thread under /proc/self/task. The error_code forms keep a failed
// read from throwing; the count is then at least 1, for the calling thread.
int CountThreads() {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n < 1 ? 1 : n;
}

}  // namespace

SyslogDiagnostics Diagnostics() {
  SyslogDiagnostics d;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(futils::Now().time_since_epoch()).count();
  d.timestamp = RFC3339Local(now);
  // This field holds the number of threads of the process.
  d.num_goroutines = CountThreads();
  const struct mallinfo2 mi = mallinfo2();
  // Large blocks are mapped outside the malloc arena, so hblkhd is added to both figures. The
  // shift gives whole MiB: 5,500,000 bytes show as 5.
  d.mem_alloc_mb = (mi.uordblks + mi.hblkhd) >> 20;
  d.mem_sys_mb = (mi.arena + mi.hblkhd) >> 20;
  d.num_gc = 0;  // no garbage collector here

  // One road for the whole document, even when a stop retires it meanwhile.
  const auto road = internal::Hold();
  const internal::Counters& counters = road->counters;
  const internal::Tables& tables = road->tables;
  d.nginx_events = counters.nginx_events.load();
  const std::int64_t first = counters.first_event.load();
  // Uptime runs from the first event, not from the start of the process. It is left alone before
  // any event, within the first second, or when the clock was set back.
  if (first > 0 && now > first) d.uptime_seconds = now - first;
  // Guards the division: 500 events in 20 seconds give 25.0, and no uptime gives no rate.
  if (d.uptime_seconds > 0) {
    d.events_per_second = static_cast<double>(d.nginx_events) / d.uptime_seconds;
  }

  d.crowdsec_sites_count = tables.CrowdSecSitesCount();
  d.latency_sites_count = tables.LatencySitesCount();

  d.log_writer = NginxLogging::GetDiagnostics();
  d.dropped_messages = counters.dropped_messages.load();
  d.dropped_stats = static_cast<std::int64_t>(ShedBy("stats"));
  d.dropped_host_stats = static_cast<std::int64_t>(ShedBy("host_stats"));
  d.dropped_bot_checks = static_cast<std::int64_t>(ShedBy("bot_checks"));
  d.dropped_logs = NginxLogging::GetDroppedLogs();
  // The queue's figures come from a single call on the held road and are reused below.
  const ModSecQueueFigures modsec = internal::ReportFigures(*road);
  d.dropped_modsec = modsec.dropped;
  // Records shed by the connection monitor are not in this sum; they appear only in its entry
  // under `consumers`.
  d.total_dropped = d.dropped_messages + d.dropped_stats + d.dropped_host_stats +
                    d.dropped_bot_checks + d.dropped_logs + d.dropped_modsec;
  d.intake_held_back_ms = counters.held_back_us.load() / 1000;
  for (const Consumer& c : Consumers()) {
    // A row without a start function belongs to another owner, so it is not reported as missing
    // its consumer.
    if (c.start != nullptr && !c.accepting()) d.queues_without_consumer.emplace_back(c.name);
    d.consumers.push_back({std::string(c.name), static_cast<std::int64_t>(c.taken()),
                           static_cast<std::int64_t>(c.shed())});
  }
  d.modsec_queue_len = modsec.queue_len;
  d.modsec_queue_cap = kModSecQueueCap;
  d.modsec_processed = modsec.processed;
  d.modsec_workers = kModSecWorkers;
  d.enable_crowdsec = tables.CrowdSecSwitch();
  d.enable_filebeat = tables.FileBeatEnabled();

  // The warnings work on the values stored above, so they must follow them all. The limits are
  // exclusive: exactly 100 drops give no warning.
  auto& w = d.health_warnings;
  if (d.dropped_messages > 100) {
    w.push_back(fmt::format("High syslog queue drops: {}", d.dropped_messages));
  }
  if (d.dropped_stats > 100) {
    w.push_back(fmt::format("High statistics queue drops: {}", d.dropped_stats));
  }
  if (d.dropped_host_stats > 100) {
    w.push_back(fmt::format("High host statistics queue drops: {}", d.dropped_host_stats));
  }
  if (d.dropped_bot_checks > 100) {
    w.push_back(fmt::format("High bot check queue drops: {}", d.dropped_bot_checks));
  }
  if (d.dropped_logs > 100) w.push_back(fmt::format("High log writer drops: {}", d.dropped_logs));
  if (d.log_writer.ChannelUsagePct > 80) {
    w.push_back(fmt::format("Log channel usage high: {}%", d.log_writer.ChannelUsagePct));
  }
  if (!d.log_writer.Initialized) w.push_back("Log writer not initialized");
  // 1600 is 80 percent of the capacity of 2000 and does not follow a change of kModSecQueueCap. A
  // length of 1700 is shown as 85%.
  if (d.modsec_queue_len > 1600) {
    w.push_back(fmt::format("ModSec queue high: {}/{} ({}%)", d.modsec_queue_len, kModSecQueueCap,
                            d.modsec_queue_len * 100 / kModSecQueueCap));
  }
  if (d.dropped_modsec > 100) w.push_back(fmt::format("High ModSec drops: {}", d.dropped_modsec));
  // Has to follow the last warning, since health means that the list stayed empty.
  d.is_healthy = w.empty();
  return d;
}

// Keys appear in the order of the calls, so moving a pair of lines moves the field in the
// document.
std::string DiagnosticsJSON(const SyslogDiagnostics& d) {
  futils::JsonWriter w(2);
  w.BeginObject();
  w.Key("timestamp");
  w.String(d.timestamp);
  w.Key("uptime_seconds");
  w.Int(d.uptime_seconds);
  w.Key("nginx_events");
  w.Int(d.nginx_events);
  w.Key("events_per_second");
  w.Double(d.events_per_second);
  w.Key("dropped_messages");
  w.Int(d.dropped_messages);
  w.Key("dropped_stats");
  w.Int(d.dropped_stats);
  w.Key("dropped_host_stats");
  w.Int(d.dropped_host_stats);
  w.Key("dropped_bot_checks");
  w.Int(d.dropped_bot_checks);
  w.Key("dropped_logs");
  w.Int(d.dropped_logs);
  w.Key("dropped_modsec");
  w.Int(d.dropped_modsec);
  w.Key("total_dropped");
  w.Int(d.total_dropped);
  w.Key("modsec_queue_len");
  w.Int(d.modsec_queue_len);
  w.Key("modsec_queue_cap");
  w.Int(d.modsec_queue_cap);
  w.Key("modsec_processed");
  w.Int(d.modsec_processed);
  w.Key("modsec_workers");
  w.Int(d.modsec_workers);
  w.Key("enable_crowdsec");
  // Written as a number, unlike enable_filebeat, which is a boolean.
  w.Int(d.enable_crowdsec);
  w.Key("enable_filebeat");
  w.Bool(d.enable_filebeat);
  w.Key("crowdsec_sites_count");
  w.Int(d.crowdsec_sites_count);
  w.Key("latency_sites_count");
  w.Int(d.latency_sites_count);
  w.Key("log_writer");
  // The log writer renders its own object, which goes in unquoted and so must be valid JSON.
  w.Raw(d.log_writer.ToJson());
  w.Key("num_goroutines");
  w.Int(d.num_goroutines);
  w.Key("mem_alloc_mb");
  w.Uint(d.mem_alloc_mb);
  w.Key("mem_sys_mb");
  w.Uint(d.mem_sys_mb);
  w.Key("num_gc");
  w.Uint(d.num_gc);
  w.Key("is_healthy");
  w.Bool(d.is_healthy);
  w.Key("health_warnings");
  w.BeginArray();
  for (const auto& text : d.health_warnings) w.String(text);
  w.EndArray();
  // Added after the fields peers know, so that each keeps its place.
  w.Key("queues_without_consumer");
  w.BeginArray();
  for (const auto& name : d.queues_without_consumer) w.String(name);
  w.EndArray();
  w.Key("consumers");
  w.BeginArray();
  // One object for each row of the consumer table, in table order, including rows that have not
  // started.
  for (const auto& c : d.consumers) {
    w.BeginObject();
    w.Key("name");
    w.String(c.name);
    w.Key("taken");
    w.Int(c.taken);
    w.Key("shed");
    w.Int(c.shed);
    w.EndObject();
  }
  w.EndArray();
  w.Key("intake_held_back_ms");
  w.Int(d.intake_held_back_ms);
  w.EndObject();
  return w.Take();
}

}  // namespace SyslogUnix
