// The ASN metrics: refused requests (400, 403, 404, 407, 444) per AS and
// site, with their distinct client addresses, in a table emptied every hour.
#include "threats/ConnecsMonitor/internal.h"

namespace ConnecsMonitor {

void recordASNMetric(std::string_view address, std::int64_t service_id, std::int64_t status) {
  if (isPrivateIP(address)) return;
  std::string asn = lookupASN(address);
  if (asn.empty()) return;
  ASNTable& t = ASNMetrics();
  std::unique_lock lk(t.mu);
  asnServiceMetrics& m = t.table[asnServiceKey{std::move(asn), service_id}];
  ++m.Total;
  ++m.Counts[status];
  if (m.IPs.size() < kASNAddressCap) {
    std::string ip(address);
    m.ByStatus[status].insert(ip);
    m.IPs.insert(std::move(ip));
  }
}

void ResetASNMetrics(TimePoint now) {
  ASNTable& t = ASNMetrics();
  std::unique_lock lk(t.mu);
  t.table.clear();
  t.start = now;
}

}  // namespace ConnecsMonitor
