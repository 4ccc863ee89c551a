// The aggregators to come, reduced to taking items off their queues, for
// the benchmarks of the roads that feed them; the connection monitor, the
// client-address aggregator and the crawler check's aggregator are the real
// ones, started with the drain (under the benchmark's root).
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "stats/NginxHostsStats/NginxHostsStats.h"
#include "stats/NginxStatsMem/NginxStatsMem.h"
#include "threats/BotNets/BotNets.h"
#include "threats/ConnecsMonitor/ConnecsMonitor.h"
#include "threats/VerdictIP/VerdictIP.h"

namespace bench {

// Takes items off the consumer queues in a thread of its own while it lives.
class ConsumerDrain {
 public:
  ConsumerDrain() : thread_([this] { Run(); }) {
    NginxStatsMem::RegisterConsumer();
    NginxHostsStats::InitHostStatsAggregator();
    BotNets::InitBotCheckAggregator();
    ConnecsMonitor::Start();
  }
  ~ConsumerDrain() {
    stop_ = true;
    thread_.join();
  }
  ConsumerDrain(const ConsumerDrain&) = delete;
  ConsumerDrain& operator=(const ConsumerDrain&) = delete;

 private:
  void Run() {
    NginxStatsMem::statsUpdate s;
    VerdictIP::bufferAdd v;
    while (!stop_.load(std::memory_order_relaxed)) {
      bool any = false;
      if (auto* q = NginxStatsMem::StatsQueue()) any |= q->TryPop(s);
      any |= VerdictIP::BufferQueue().TryPop(v);
      // The queues hold tens of thousands: a short sleep loses nothing.
      if (!any) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace bench
