// The reputation buffer's intake: addresses that earned a bad verdict (a 403
// or 444 answer, a WAF rule), offered without waiting by the log workers and
// the WAF parsers. The buffer itself (one entry per address, flushed to the
// reputation service) comes with the threat-detection subsystem and drains
// this queue; until then the queue only fills up to its bound and counts
// what it cannot take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/futils/boundedqueue.h"

namespace VerdictIP {

// One verdict waiting for the buffer.
struct bufferAdd {
  std::string IP;
  std::string Category;  // "NGINX-403", "NGINX-444" or "WAF-<rule id>"
  std::string UserAgent;
  std::int64_t Report = 0;  // 1 from the WAF audit loader, else 0
};

inline constexpr std::size_t kBufferQueueSize = 50000;

// Offers one verdict without waiting (the queue is created on first use); a
// full queue drops it and counts the drop.
void AddBuffer(std::string_view ip, std::string_view category, std::string_view user_agent,
               std::int64_t report);

// Verdicts dropped because the queue was full, since the process started.
std::uint64_t GetDroppedBuffer();

// The queue, for the buffer, the diagnostics and tests.
futils::BoundedQueue<bufferAdd>& BufferQueue();

}  // namespace VerdictIP
