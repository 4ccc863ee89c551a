// The connection monitor: every access record's client address, site id and
// status, offered without waiting to three queues (the 10-minute window, the
// flood block of 444 answers, the ASN lookups of refused requests). Workers
// count the live window, save closed windows to a local store and to
// PostgreSQL, ask the blocking service to block flooding networks and count
// refusals per AS. The daemon calls Start and Stop, and its REST router
// serves the handlers below. Before Start, Record does nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/growingqueue.h"

namespace ConnecsMonitor {

struct connUpdate {
  std::string IP;
  std::int64_t ServiceID = 0;
  std::int64_t Status = 0;
};

inline constexpr std::size_t kWindowQueueSize = 50000;
inline constexpr std::size_t kFloodQueueSize = 100000;
inline constexpr std::size_t kASNQueueSize = 100000;

// Creates the three queues, once per process (the first step of the
// monitor's start); later calls do nothing.
void CreateQueues();

// Offers one request without waiting: to the window queue always, to the
// flood-block queue for 444, to the ASN queue for 400, 403, 404, 407 and
// 444. Nothing happens before CreateQueues. A full window or flood-block
// queue counts the drop; a full ASN queue drops silently.
void Record(std::string_view ip, std::int64_t service_id, std::int64_t status);
// Record for a batch, with one hand-over and one wake-up per queue; leaves
// `updates` empty.
void RecordMany(std::vector<connUpdate>& updates);

// Counts what Record would have offered as dropped, offering nothing: the
// log road gives the monitor nothing while the log writer is behind.
void CountDropped(std::int64_t status);

// Drops of the window and the flood-block queues since the process started.
std::uint64_t GetDroppedWindow();
std::uint64_t GetDroppedFlood();

// The queues (nullptr before CreateQueues), for the monitor, its metrics and
// tests.
futils::GrowingQueue<connUpdate>* WindowQueue();
futils::GrowingQueue<connUpdate>* FloodQueue();
futils::GrowingQueue<connUpdate>* ASNQueue();

// Starts the monitor once per process (later calls return at once); returns
// when its set-up is done, the work going on in its own threads.
void Start();
// Stops the workers, closes the ASN database and saves the live window to the
// store. Does not stop the exporter.
void Stop();

// The answer of one REST handler: status code and compact JSON body (empty
// for the exporter restart).
struct Reply {
  int status = 200;
  std::string body;
};

void InitHandlers(std::string_view version);
// `serviceid` is the path argument as sent.
Reply apiRealtimeClients();
Reply apiRealtimeClientsCounts();
Reply apiRealtimeClientsByService(std::string_view serviceid);
Reply apiASNMetrics();
Reply apiASNMetricsByService(std::string_view serviceid);
Reply apiFloodBlockReload();
Reply apiFloodBlockConfig();
Reply apiPrometheusServerRestart();

}  // namespace ConnecsMonitor
