#include "logs/SyslogUnix/consumers.h"

#include <string>
#include <vector>

#include "core/futils/text.h"
#include "stats/NginxHostsStats/NginxHostsStats.h"
#include "stats/NginxStatsMem/NginxStatsMem.h"
#include "threats/BotNets/BotNets.h"
#include "threats/ConnecsMonitor/ConnecsMonitor.h"

namespace SyslogUnix {
namespace {

// Each consumer's batch of the calling thread, waiting for its hand-over.
thread_local std::vector<NginxStatsMem::statsUpdate> t_hits;
thread_local std::vector<NginxHostsStats::hostStatsUpdate> t_hosts;
thread_local std::vector<BotNets::botCheck> t_crawlers;
thread_local std::vector<ConnecsMonitor::connUpdate> t_monitor;

template <typename Queue>
std::uint64_t Pushed(const Queue* queue) {
  return queue != nullptr ? queue->Pushed() : 0;
}

const Consumer kConsumers[] = {
    {
        "stats",
        &NginxStatsMem::InitStatsAggregator,
        &NginxStatsMem::StopStatsAggregator,
        &NginxStatsMem::HasConsumer,
        [](const AccessFacts& f) {
          t_hits.push_back({f.record.user_agent, std::string(f.client), f.site_id});
        },
        [] { NginxStatsMem::UserAgentStatsMany(t_hits); },
        [] { return Pushed(NginxStatsMem::StatsQueue()); },
        &NginxStatsMem::GetDroppedStats,
    },
    {
        "host_stats",
        &NginxHostsStats::InitHostStatsAggregator,
        &NginxHostsStats::StopHostStatsAggregator,
        &NginxHostsStats::HasConsumer,
        [](const AccessFacts& f) {
          t_hosts.push_back({std::string(f.client), f.site_id});
        },
        [] { NginxHostsStats::SetMany(t_hosts); },
        [] { return Pushed(NginxHostsStats::HostStatsQueue()); },
        &NginxHostsStats::GetDroppedHostStats,
    },
    {
        "bot_checks",
        &BotNets::InitBotCheckAggregator,
        &BotNets::StopBotCheckAggregator,
        &BotNets::HasConsumer,
        // A record without a user agent names no crawler.
        [](const AccessFacts& f) {
          if (futils::Trim(f.record.user_agent).empty()) return;
          t_crawlers.push_back({f.record.user_agent, std::string(f.client), f.site_id});
        },
        [] { BotNets::CheckBotsMany(t_crawlers); },
        [] { return Pushed(BotNets::BotCheckQueue()); },
        &BotNets::GetDroppedBotChecks,
    },
    {
        // Started and stopped by the daemon with its other threat workers.
        "monitor",
        nullptr,
        nullptr,
        [] { return ConnecsMonitor::WindowQueue() != nullptr; },
        [](const AccessFacts& f) {
          t_monitor.push_back({std::string(f.client), f.site_id, f.status});
        },
        [] { ConnecsMonitor::RecordMany(t_monitor); },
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
