#include "threats/VerdictIP/VerdictIP.h"

#include <atomic>

namespace VerdictIP {
namespace {

std::atomic<std::uint64_t> g_dropped{0};

}  // namespace

futils::BoundedQueue<bufferAdd>& BufferQueue() {
  // Kept for the life of the process: workers may hold it while it exits.
  static auto* queue = new futils::BoundedQueue<bufferAdd>(kBufferQueueSize);
  return *queue;
}

void AddBuffer(std::string_view ip, std::string_view category, std::string_view user_agent,
               std::int64_t report) {
  if (!BufferQueue().TryPush(
          bufferAdd{std::string(ip), std::string(category), std::string(user_agent), report})) {
    g_dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

std::uint64_t GetDroppedBuffer() { return g_dropped.load(std::memory_order_relaxed); }

}  // namespace VerdictIP
