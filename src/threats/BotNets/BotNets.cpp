#include "threats/BotNets/BotNets.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <thread>

#include "core/CacheMem/CacheMem.h"
#include "core/futils/caller.h"
#include "core/futils/elasticpool.h"
#include "core/futils/text.h"
#include "core/futils/worker.h"
#include "core/log/log.h"
#include "storage/ipclass/InterfacesTools/addresses.h"
#include "threats/BotNets/internal.h"

namespace BotNets {
namespace {

using std::chrono::hours;

constexpr auto kNap = std::chrono::milliseconds(50);
constexpr std::size_t kWakeAt = kBotCheckQueueSize / 8;
// Above the other consumers: a check costs several times what a hit count
// does, and where busy sessions share the processors first, the lowest
// priority left it too little to keep up at 25,000 records a second.
constexpr int kAggregatorNice = 10;

// The package's threads, queue and statistics, in one object. Never
// destroyed: log workers may offer and a flush may run while the process
// exits. The aggregator naps kNap
// between looks at the queue, and is woken before only when enough waits
// that the queue could fill by then: a wake-up per check would cost the log
// road more than the check itself.
struct State {
  futils::Worker<botCheck> checks{kBotCheckQueueSize, kWakeAt};
  futils::OwnedThread cleaner;
  BotStatsState stats;
};
State& T() {
  static auto* t = new State();
  return *t;
}
futils::Worker<botCheck>& W() { return T().checks; }
futils::OwnedThread& CleanerThread() { return T().cleaner; }

constexpr auto kVerdictLifetime = hours(1);
constexpr auto kTick = std::chrono::seconds(1);

void StoreEntry(std::string_view key_agent, std::string_view userAgent, std::string_view ip,
                std::string_view family, bool is_bot, bool trusted) {
  std::string lower(family);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  RememberCheck(key_agent, ip, CheckFacts{userAgent, lower, is_bot, trusted});
}

void aggregatorLoop(std::stop_token stop) {
  try {
    (void)BotFamily("");  // compiles the uap-core rules before the first check needs them
  } catch (const std::exception& e) {
    rplog::Error("{} user-agent rules: {}", futils::GetCalleRuntime(), e.what());
  }
  // Only now does the road offer checks: while the rules compile (seconds),
  // the queue would fill and drop them.
  W().Accept();
  auto last_tick = std::chrono::steady_clock::now();
  int in_row = 0;
  std::vector<botCheck> checks;
  while (!stop.stop_requested()) {
    if (const auto now = std::chrono::steady_clock::now(); now - last_tick >= kTick) {
      last_tick = now;
      in_row = 0;
    }
    checks.clear();
    if (W().Take(checks, kBotCheckBatch) == 0) {
      // Idle, it sleeps until the next check comes.
      const auto now = std::chrono::steady_clock::now();
      W().Nap(now + kNap, stop, now + std::chrono::hours(1));
      continue;
    }
    for (const botCheck& c : checks) {
      if (stop.stop_requested()) break;
      try {
        processBotCheck(c.UserAgent, c.IP, c.ServiceID);
      } catch (const std::exception& e) {
        rplog::Error("{} bot check of {} failed: {}", futils::GetCalleRuntime(), c.IP, e.what());
      } catch (...) {
        rplog::Error("{} bot check of {} failed", futils::GetCalleRuntime(), c.IP);
      }
    }
    in_row += static_cast<int>(checks.size());
    if (in_row >= kBotCheckBatch) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      in_row = 0;
    }
  }
}

}  // namespace

BotStatsState& BotStatsFields() { return T().stats; }

void InitBotCheckAggregator() {
  if (W().Start(aggregatorLoop, kAggregatorNice)) {
    rplog::Info("{} Bot check aggregator started (buffer: {}, batch: {})",
                futils::GetCalleRuntime(), kBotCheckQueueSize, kBotCheckBatch);
  }
  if (CleanerThread().Start([](std::stop_token stop) {
        try {
          backgroundCleanerLoop(stop);
        } catch (const std::exception& e) {
          rplog::Error("{} background bot stats cleaner failed: {}", futils::GetCalleRuntime(),
                       e.what());
        }
      })) {
    rplog::Info("{} Background bot stats cleaner started (interval: {})", futils::GetCalleRuntime(),
                "10m0s");
  }
}

bool StopBotCheckAggregator(std::chrono::milliseconds limit) {
  const bool aggregator = W().Stop(limit);
  return CleanerThread().Stop(limit) && aggregator;
}

void RegisterConsumer() { W().Accept(); }

bool HasConsumer() { return W().Accepting(); }

void CheckBots(std::string_view user_agent, std::string_view ip, std::int64_t service_id) {
  const std::string_view ua = futils::Trim(user_agent);
  if (ua.empty() || !W().Accepting()) return;
  W().Offer(botCheck{std::string(ua), std::string(ip), service_id});
}

void CheckBotsMany(std::vector<botCheck>& checks) {
  if (W().Accepting()) {
    std::erase_if(checks, [](botCheck& c) {
      const std::string_view ua = futils::Trim(c.UserAgent);
      if (ua.size() != c.UserAgent.size()) c.UserAgent = std::string(ua);
      return c.UserAgent.empty();
    });
  }
  W().OfferMany(checks);
}

void CountDropped(std::string_view user_agent) {
  if (!futils::Trim(user_agent).empty()) W().CountDropped();
}

std::uint64_t GetDroppedBotChecks() { return W().Dropped(); }

futils::GrowingQueue<botCheck>* BotCheckQueue() { return W().queue(); }

void processBotCheck(std::string_view userAgent, std::string_view sourceIP,
                     std::int64_t serviceID) {
  const std::string_view ua = futils::Trim(userAgent);
  if (ua.empty()) return;
  if (auto cached = RecallCheck(ua, sourceIP)) {
    if (cached->IsBot) {
      addBotToStats(cached->UserAgent, sourceIP, cached->Family, cached->Trusted, serviceID);
    }
    return;
  }
  if (auto [family, trusted] = isVerifiableFamily(ua, sourceIP); !family.empty()) {
    StoreEntry(ua, ua, sourceIP, family, true, trusted);
    addBotToStats(ua, sourceIP, family, trusted, serviceID);
    return;
  }
  if (auto [family, bot] = BotFamily(ua); bot && family.size() >= 2) {
    StoreEntry(ua, ua, sourceIP, family, true, false);
    addBotToStats(ua, sourceIP, family, false, serviceID);
    return;
  }
  StoreEntry(ua, ua, sourceIP, "", false, false);
}

bool IsBotOfficial(std::string_view userAgent, std::string_view IP) {
  // The key is made from the agent as received, as the REST callers gave it.
  const std::string_view ua = futils::Trim(userAgent);
  if (ua.empty()) return false;
  if (auto cached = RecallCheck(userAgent, IP); cached && !(cached->IsBot && cached->Trusted)) {
    return false;
  }
  auto [family, trusted] = isVerifiableFamily(ua, IP);
  if (family.empty()) return false;
  StoreEntry(userAgent, ua, IP, family, true, trusted);
  return trusted;
}

namespace {

// The "user-agent" header of a bot check, in any letter case; nullopt when
// there is none.
std::optional<std::string_view> UserAgentOf(const HeaderList& Headers) {
  for (const auto& [name, value] : Headers) {
    if (name.size() == 10 &&
        std::equal(name.begin(), name.end(), "user-agent",
                   [](unsigned char a, char b) { return std::tolower(a) == b; })) {
      return std::string_view(value);
    }
  }
  return std::nullopt;
}

std::string VerdictKey(std::string_view userAgent, std::string_view IP) {
  std::string text = "FromNginx";
  text.append(userAgent);
  text.append(IP);
  return futils::Md5String(text);
}

}  // namespace

std::optional<int> CachedFromNginx(std::string_view IP, const HeaderList& Headers) {
  const auto userAgent = UserAgentOf(Headers);
  if (!userAgent || userAgent->size() < 2) return 1;
  const std::string key = VerdictKey(*userAgent, IP);
  if (auto v = CacheMem::LookupCache().Get(key); v != nullptr && v->is_number_integer()) {
    const int verdict = v->get<int>();
    rplog::Info("{} CACHED: {} {}=={}", key, verdict, *userAgent, verdict);
    return verdict;
  }
  return std::nullopt;
}

int FromNginx(std::string_view IP, std::string_view, std::string_view, const HeaderList& Headers,
              std::int64_t) {
  if (auto cached = CachedFromNginx(IP, Headers)) return *cached;
  // Not cached: the agent is there, of two characters at least.
  const std::string_view userAgent = *UserAgentOf(Headers);
  const std::string key = VerdictKey(userAgent, IP);
  auto& verdicts = CacheMem::LookupCache();
  if (IsBotOfficial(userAgent, IP)) {
    verdicts.Set(key, 0, kVerdictLifetime);
    return 0;
  }
  verdicts.Set(key, 1, kVerdictLifetime);
  rplog::Info("{} {} {} Official Botnet==NO", futils::GetCalleRuntime(), userAgent, IP);
  return 1;
}

std::optional<bool> CachedOfficialBot(std::string_view userAgent, std::string_view IP) {
  if (userAgent.empty()) {
    if (InterfacesTools::IsIPAddress(IP)) {
      rplog::Warn("{} UserAgent is empty: [{}]", futils::GetCalleRuntime(), IP);
    }
    return false;
  }
  if (userAgent.size() <= 3) {
    rplog::Warn("{} UserAgent too short: [{}]", futils::GetCalleRuntime(), userAgent);
  }
  const HeaderList headers{{"user-agent", std::string(userAgent)}};
  const auto verdict = CachedFromNginx(IP, headers);
  if (!verdict) return std::nullopt;
  return *verdict == 0;
}

bool IsAnOfficialBot(std::string_view userAgent, std::string_view IP) {
  if (auto cached = CachedOfficialBot(userAgent, IP)) return *cached;
  const HeaderList headers{{"user-agent", std::string(userAgent)}};
  return FromNginx(IP, "", "", headers, 0) == 0;
}

}  // namespace BotNets
