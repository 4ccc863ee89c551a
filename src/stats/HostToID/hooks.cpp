#include "sites/sitehooks/upstreams.h"
#include "stats/HostToID/HostToID.h"

namespace HostToID {

void RegisterHooks() {
  sitehooks::WebHostToID.Set([] { return WebHostToID(); });
}

}  // namespace HostToID
