// The consumers of the access records: the statistics aggregators, the
// crawler check and the connection monitor, each working in threads of its
// own. They are registered once, in one table: the listener starts them, the
// access fan-out offers every record to each, the diagnostics read what each
// took and shed, and the daemon's orderly stop stops them, each within a
// bound, all by walking that table.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "control/nginxtools/logentry.h"
#include "stats/NginxHostsStats/NginxHostsStats.h"
#include "stats/NginxStatsMem/NginxStatsMem.h"
#include "threats/BotNets/BotNets.h"
#include "threats/ConnecsMonitor/ConnecsMonitor.h"

namespace SyslogUnix {

// What the fan-out offers of one decoded access record.
struct AccessFacts {
  std::string_view client;
  std::int64_t site_id = 0;
  std::int64_t status = 0;
  const nginxtools::LogEntry& record;
};

// The records of one thread waiting for their hand-over, a batch per
// consumer: a worker's own (road.h), or that of a thread the road does not
// own.
struct ConsumerBatches {
  std::vector<NginxStatsMem::statsUpdate> hits;
  std::vector<NginxHostsStats::hostStatsUpdate> hosts;
  std::vector<BotNets::botCheck> crawlers;
  std::vector<ConnecsMonitor::connUpdate> monitor;
  int open = 0;  // ConsumerBatch objects alive on these batches
  std::size_t records = 0;
};

// One consumer. An offer never waits: a record its queue has no room for is
// shed and counted, and the road goes on.
struct Consumer {
  // The consumer's name in the diagnostics: its drop counter is
  // "dropped_<name>" where the document has one.
  std::string_view name;
  // Starts its threads; later calls do nothing. Null where another owner
  // starts it (the connection monitor, which the daemon starts itself).
  void (*start)();
  // Stops and joins its threads, waiting at most `limit`; false when one
  // outlasted it. Null where another owner stops it.
  bool (*stop)(std::chrono::milliseconds limit);
  // True once it takes records; before that nothing is offered to it.
  bool (*accepting)();
  // Adds the record to its batch among `batches`.
  void (*gather)(ConsumerBatches& batches, const AccessFacts& facts);
  // Hands its batch among `batches` over in one push.
  void (*hand_over)(ConsumerBatches& batches);
  // Records its queue took, and records shed, since the process started.
  std::uint64_t (*taken)();
  std::uint64_t (*shed)();
};

// The table, in the order of the road's start.
std::span<const Consumer> Consumers();

// What the listener and the orderly stop do with the table.
void StartConsumers();
// False when a consumer did not stop within `limit`.
bool StopConsumers(std::chrono::milliseconds limit);

// The shed count of the consumer named `name`; 0 for a name not in the table.
std::uint64_t ShedBy(std::string_view name);

}  // namespace SyslogUnix
