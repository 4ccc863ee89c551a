#include <mutex>
#include <shared_mutex>
#include <thread>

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
    std::lock_guard lock(HitAggregatorLock());
    if (WriteUserAgentSlots(getCache(), current)) StoreUserAgents();
  }
  DumpIPsPerSite();
  DumpModSec();
  if (!several) return;
  std::thread([] {
    try {
      UseAgentsToday();
    } catch (const std::exception& e) {
      rplog::Error("{} {}", futils::GetCalleRuntime(), e.what());
    }
  }).detach();
}

void DumpIPsPerSite() {
  const std::int64_t current = CurrentSlot();
  std::lock_guard lock(HitAggregatorLock());
  if (getIPCache().size() <= 1) return;
  if (WriteAddressSlots(getIPCache(), current)) StoreHtons();
}

void DumpModSec() {
  const std::int64_t current = CurrentSlot();
  std::unique_lock lock(ModSecCounterLock());
  WriteModSecSlots(GetModSecCache(), current, [] { StoreModSec(); });
}

}  // namespace NginxStatsMem
