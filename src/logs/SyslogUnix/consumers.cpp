/*
 * Binds the statistics and threat modules to the common Consumer shape, one table row each, with
 * small lambdas where a module's own function does not fit. A record passes through a row in two
 * steps: `gather` copies what the module needs into that row's batch, and `hand_over` later passes
 * the whole batch on. The functions below walk the rows in table order and skip a null start or
 * stop.
 */
#include "logs/SyslogUnix/consumers.h"

#include <string>
#include <vector>

#include "core/futils/text.h"

namespace SyslogUnix {
namespace {

// The queue pointer can be null, as before a module has started; that reads as 0 records taken.
template <typename Queue>
std::uint64_t Pushed(const Queue* queue) {
  return queue != nullptr ? queue->Pushed() : 0;
}

// The diagnostics look rows up by these names, so a renamed row would silently report 0 shed
// there.
const Consumer kConsumers[] = {
    {
        "stats",
        &NginxStatsMem::InitStatsAggregator,
        &NginxStatsMem::StopStatsAggregator,
        &NginxStatsMem::HasConsumer,
        [](ConsumerBatches& b, const AccessFacts& f) {
          // The client is only a view in the facts, while the batch waits for its hand-over, so
          // the address is copied.
          b.hits.push_back({f.record.user_agent, std::string(f.client), f.site_id});
        },
        [](ConsumerBatches& b) { NginxStatsMem::UserAgentStatsMany(b.hits); },
        [] { return Pushed(NginxStatsMem::StatsQueue()); },
        &NginxStatsMem::GetDroppedStats,
    },
    {
        "host_stats",
        &NginxHostsStats::InitHostStatsAggregator,
        &NginxHostsStats::StopHostStatsAggregator,
        &NginxHostsStats::HasConsumer,
        [](ConsumerBatches& b, const AccessFacts& f) {
          b.hosts.push_back({std::string(f.client), f.site_id});
        },
        [](ConsumerBatches& b) { NginxHostsStats::SetMany(b.hosts); },
        [] { return Pushed(NginxHostsStats::HostStatsQueue()); },
        &NginxHostsStats::GetDroppedHostStats,
    },
    {
        "bot_checks",
        &BotNets::InitBotCheckAggregator,
        &BotNets::StopBotCheckAggregator,
        &BotNets::HasConsumer,
        // A record without a user agent names no crawler.
        [](ConsumerBatches& b, const AccessFacts& f) {
          if (futils::Trim(f.record.user_agent).empty()) return;
          b.crawlers.push_back({f.record.user_agent, std::string(f.client), f.site_id});
        },
        [](ConsumerBatches& b) { BotNets::CheckBotsMany(b.crawlers); },
        [] { return Pushed(BotNets::BotCheckQueue()); },
        &BotNets::GetDroppedBotChecks,
    },
    {
        // Started and stopped by the daemon with its other threat workers.
        "monitor",
        nullptr,
        nullptr,
        [] { return ConnecsMonitor::WindowQueue() != nullptr; },
        [](ConsumerBatches& b, const AccessFacts& f) {
          b.monitor.push_back({std::string(f.client), f.site_id, f.status});
        },
        [](ConsumerBatches& b) { ConnecsMonitor::RecordMany(b.monitor); },
        [] { return Pushed(ConnecsMonitor::WindowQueue()); },
        &ConnecsMonitor::GetDroppedWindow,
    },
};

}  // namespace

std::span<const Consumer> Consumers() { return kConsumers; }

void StartConsumers() {
  for (const Consumer& c : kConsumers) {
    if (c.start != nullptr) c.start();
  }
}

// The limit holds for each consumer in turn: with three stoppable rows and 2 seconds the call may
// take 6. A late one does not keep the others from being stopped.
bool StopConsumers(std::chrono::milliseconds limit) {
  bool all = true;
  for (const Consumer& c : kConsumers) {
    if (c.stop != nullptr && !c.stop(limit)) all = false;
  }
  return all;
}

std::uint64_t ShedBy(std::string_view name) {
  for (const Consumer& c : kConsumers) {
    if (c.name == name) return c.shed();
  }
  return 0;
}

}  // namespace SyslogUnix
