#include "logs/SyslogUnix/road.h"

#include <sys/mman.h>

#include <new>

#include "logs/SyslogUnix/reportqueue.h"

namespace SyslogUnix::internal {
namespace {

// The one pointer to the live road. Its own threads hold a reference to it
// from their start; the rest take theirs here.
std::atomic<std::shared_ptr<Road>> g_road;

}  // namespace

ReceiveArea::ReceiveArea(std::size_t bytes) : bytes_(bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
}

ReceiveArea::~ReceiveArea() { ::munmap(data_, bytes_); }

void ReceiveArea::Release() { (void)::madvise(data_, bytes_, MADV_DONTNEED); }

Road::Road() = default;
Road::~Road() = default;

std::shared_ptr<Road> Hold() {
  std::shared_ptr<Road> road = g_road.load();
  while (!road) {
    // Its own allocation: a scratch's weak reference (ForeignScratch) keeps
    // only the count block of a road gone.
    std::shared_ptr<Road> fresh(new Road);
    if (g_road.compare_exchange_strong(road, fresh)) return fresh;
  }
  return road;
}

std::shared_ptr<Road> Current() { return g_road.load(); }

void Retire(const std::shared_ptr<Road>& road) {
  std::shared_ptr<Road> live = road;
  (void)g_road.compare_exchange_strong(live, nullptr);
}

Scratch& ForeignScratch(const std::shared_ptr<Road>& road) {
  // A thread the road does not own keeps its scratch as long as the thread
  // lives; the latency copy is renewed for each new road it calls into.
  struct Foreign {
    std::weak_ptr<Road> road;
    Scratch scratch;
  };
  thread_local Foreign foreign;
  if (foreign.road.owner_before(road) || road.owner_before(foreign.road)) {
    foreign.road = road;
    foreign.scratch.latency = {};
  }
  return foreign.scratch;
}

}  // namespace SyslogUnix::internal
