#include "threats/ConnecsMonitor/ConnecsMonitor.h"

#include <mutex>

#include "threats/ConnecsMonitor/internal.h"

namespace ConnecsMonitor {
namespace {

using Queue = futils::GrowingQueue<connUpdate>;

bool ToFlood(std::int64_t status) { return status == 444; }
bool ToASN(std::int64_t status) {
  return status == 400 || status == 403 || status == 404 || status == 407 || status == 444;
}

}  // namespace

void CreateQueues() {
  // The window queue is opened last: once it is seen, the other two exist.
  std::call_once(QueuesOnce(), [] {
    FloodWorker().Accept();
    ASNWorker().Accept();
    WindowWorker().Accept();
  });
}

void Record(std::string_view ip, std::int64_t service_id, std::int64_t status) {
  if (!WindowWorker().Accepting()) return;  // the monitor has not started
  const connUpdate update{std::string(ip), service_id, status};
  WindowWorker().Offer(connUpdate(update));
  if (ToFlood(status) && FloodWorker().Offer(connUpdate(update))) FloodWaker().Notify();
  // A full ASN queue drops without a count that anyone reads.
  if (ToASN(status) && ASNWorker().Offer(connUpdate(update))) ASNWaker().Notify();
}

void RecordMany(std::vector<connUpdate>& updates) {
  if (!WindowWorker().Accepting() || updates.empty()) {
    updates.clear();
    return;
  }
  // The rare flood and ASN items are copied before the window takes them all.
  thread_local std::vector<connUpdate> flood_items, asn_items;
  for (const connUpdate& u : updates) {
    if (ToFlood(u.Status)) flood_items.push_back(u);
    if (ToASN(u.Status)) asn_items.push_back(u);
  }
  WindowWorker().OfferMany(updates);
  if (!flood_items.empty() && FloodWorker().OfferMany(flood_items) > 0) FloodWaker().Notify();
  if (!asn_items.empty() && ASNWorker().OfferMany(asn_items) > 0) ASNWaker().Notify();
  flood_items.clear();
  asn_items.clear();
}

void CountDropped(std::int64_t status) {
  if (!WindowWorker().Accepting()) return;
  WindowWorker().CountDropped();
  if (ToFlood(status)) FloodWorker().CountDropped();
}

std::uint64_t GetDroppedWindow() { return WindowWorker().Dropped(); }
std::uint64_t GetDroppedFlood() { return FloodWorker().Dropped(); }

Queue* WindowQueue() { return WindowWorker().queue(); }
Queue* FloodQueue() { return FloodWorker().queue(); }
Queue* ASNQueue() { return ASNWorker().queue(); }

}  // namespace ConnecsMonitor
