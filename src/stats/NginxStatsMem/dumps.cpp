/*
 * Moves the finished ten-minute slots of the live maps into PostgreSQL. Each dump takes the closed
 * slots out under the map's lock, writes them with the lock released, then locks again and adds
 * back what could not be written. DumpUserAgentsPerSite drives the round: it runs the address and
 * WAF dumps after its own and then queues the day's counts as a background job.
 */
#include <mutex>
#include <shared_mutex>

#include "core/CacheMem/CacheMem.h"
#include "core/futils/caller.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "stats/NginxStatsMem/NginxStatsMem.h"
#include "stats/NginxStatsMem/tables.h"

namespace NginxStatsMem {
namespace {

std::int64_t CurrentSlot() { return futils::RoundToNearest10Minutes(futils::TimeStamp()); }

// The closed slots leave the live map under its lock; PostgreSQL is written
// without it, so the aggregator and the WAF counter of the log road never
// wait on the database. What could not be written goes back.
template <typename Slots>
Slots TakeClosed(Slots& live, std::int64_t current) {
  Slots closed;
  for (auto it = live.begin(); it != live.end();) {
    if (it->first == current) {
      ++it;
      continue;
    }
    // The iterator moves on before extract() takes its node, since extraction invalidates it. The
    // node changes maps without its contents being copied.
    closed.insert(live.extract(it++));
  }
  return closed;
}

// Has to stand before the template: for plain integers the nested call finds only overloads
// declared above it.
void AddInto(std::int64_t& to, std::int64_t from) { to += from; }

// Descends through the nested maps and adds up the hits at the bottom; a missing key is created at
// zero first.
template <typename Map>
void AddInto(Map& to, const Map& from) {
  for (const auto& [key, value] : from) AddInto(to[key], value);
}

}  // namespace

void DumpUserAgentsPerSite() {
  const std::int64_t current = CurrentSlot();
  bool several = false;
  {
    std::lock_guard lock(HitAggregatorLock());
    several = getCache().size() > 1;
  }
  if (several) {
    if (sockets::GET_INFO_INT("DisablePostGres") == 1) {
      std::lock_guard lock(HitAggregatorLock());
      getCache().clear();
      getIPCache().clear();
      CacheMem::DeleteKey(kUserAgentsKey);
      CacheMem::DeleteKey(kHtonsKey);
      return;
    }
    UserAgentMap closed;
    {
      std::lock_guard lock(HitAggregatorLock());
      closed = TakeClosed(getCache(), current);
    }
    const bool written = WriteUserAgentSlots(closed, current);
    std::lock_guard lock(HitAggregatorLock());
    // By now `closed` holds just the slots whose write failed. They are added, not assigned,
    // because the live map may have gained hits under the same keys meanwhile.
    AddInto(getCache(), closed);
    if (written) StoreUserAgents();
  }
  DumpIPsPerSite();
  DumpModSec();
  if (!several) return;
  RunInBackground("UseAgentsToday", [] {
    try {
      UseAgentsToday();
    } catch (const std::exception& e) {
      rplog::Error("{} {}", futils::GetCalleRuntime(), e.what());
    }
  });
}

void DumpIPsPerSite() {
  const std::int64_t current = CurrentSlot();
  AddressMap closed;
  {
    std::lock_guard lock(HitAggregatorLock());
    if (getIPCache().size() <= 1) return;
    closed = TakeClosed(getIPCache(), current);
  }
  const bool written = WriteAddressSlots(closed, current);
  std::lock_guard lock(HitAggregatorLock());
  AddInto(getIPCache(), closed);
  if (written) StoreHtons();
}

void DumpModSec() {
  const std::int64_t current = CurrentSlot();
  ModSecMap closed;
  {
    std::unique_lock lock(ModSecCounterLock());
    closed = TakeClosed(GetModSecCache(), current);
  }
  if (closed.empty()) return;
  const std::size_t taken = closed.size();
  WriteModSecSlots(closed, current, nullptr);
  std::unique_lock lock(ModSecCounterLock());
  AddInto(GetModSecCache(), closed);
  // The writer reports no result, so a shrunken map is the sign of success: with 3 taken and 1
  // left, 2 were inserted and the cached copy must be renewed.
  if (closed.size() < taken) StoreModSec();
}

}  // namespace NginxStatsMem
