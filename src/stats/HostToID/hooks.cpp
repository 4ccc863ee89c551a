/*
 * Connects the sitehooks callbacks to this package's functions through small lambdas, so code that
 * knows only sitehooks reaches them once RegisterHooks has run.
 */
#include "sites/sitehooks/cache.h"
#include "sites/sitehooks/upstreams.h"
#include "stats/HostToID/HostToID.h"

namespace HostToID {

void RegisterHooks() {
  sitehooks::WebHostToID.Set([] { return WebHostToID(); });
  sitehooks::HostToIDSetCache.Set([] { SetCache(); });
  sitehooks::HostToIDSetSite.Set([](std::int64_t id) { return SetSite(id); });
  sitehooks::HostToIDCleanCache.Set([] { CleanCache(); });
  sitehooks::WriteConfigsLoad.Set([] { return WriteConfigsLoad(); });
}

}  // namespace HostToID
