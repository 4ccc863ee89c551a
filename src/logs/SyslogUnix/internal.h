// Inside the listener: its counters, the bounded job queue and the calls
// into the roads it feeds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace SyslogUnix::internal {

struct Counters {
  std::atomic<std::int64_t> first_event{0};
  std::atomic<std::int64_t> nginx_events{0};
  std::atomic<std::int64_t> dropped_messages{0};
  std::atomic<std::int64_t> refused{0};
  std::atomic<std::int64_t> truncated{0};
  // Microseconds the readers napped for want of a free place in the job
  // queue: the time the road held datagrams back in the socket.
  std::atomic<std::int64_t> held_back_us{0};
};

// Tests put a road of their own in place of the audit road, to hold a
// worker or make it throw; null otherwise.
using AuditRoad = void (*)(std::string_view);

// While the socket is full, one reader at a time reads it: two in recvmmsg
// at once take its lock by turns for every datagram, and the one waiting
// spins, which took half the readers' processor time at full rate. The
// others stand by and take over when the one reading is held up.
class ReadTurn {
 public:
  // A reader that began its latest read this long ago and has not ended it
  // has lost its processor: another takes over. A batch takes a fifth of it
  // on an idle machine.
  static constexpr std::chrono::microseconds kTakeOver{250};

  // Takes the turn at `now_ns` (a steady clock), or renews it for the next
  // read of the reader that holds it, and answers 0; `mine` is the reader's
  // own mark, 0 while it holds none. While another reader holds it and is
  // not late, answers the nanoseconds until it is.
  std::int64_t Take(std::int64_t& mine, std::int64_t now_ns) {
    std::int64_t held = mark_.load(std::memory_order_relaxed);
    if (held != 0 && held != mine && now_ns - held < kTakeOverNs) {
      return held + kTakeOverNs - now_ns;
    }
    if (!mark_.compare_exchange_strong(held, now_ns, std::memory_order_relaxed)) {
      return kTakeOverNs;  // taken this moment by another
    }
    mine = now_ns;
    return 0;
  }
  // Gives the turn up, unless another reader has taken it since.
  void Release(std::int64_t& mine) {
    if (mine == 0) return;
    std::int64_t held = mine;
    (void)mark_.compare_exchange_strong(held, 0, std::memory_order_relaxed);
    mine = 0;
  }

 private:
  static constexpr std::int64_t kTakeOverNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kTakeOver).count();
  std::atomic<std::int64_t> mark_{0};  // when the holder began its read; 0: none
};

// The received bytes of many datagrams, copied one after another: one
// allocation for a run of datagrams instead of one for each. At the start
// of a burst the readers spent most of their time in the allocator,
// growing its heaps a page at a time and taking back the copies the
// workers freed, and left the socket to fill meanwhile.
class Block {
 public:
  // Room for the longest datagram.
  static constexpr std::size_t kBytes = 64 * 1024;

  Block() : bytes_(std::make_unique_for_overwrite<char[]>(kBytes)) {}
  char* data() { return bytes_.get(); }
  std::size_t used = 0;  // its reader's alone while it fills the block

 private:
  std::unique_ptr<char[]> bytes_;
};

// One received datagram on its way to a worker. Its copy lies in `block`,
// which the jobs of its datagrams share; the last one done gives the block
// back to the readers.
struct job {
  std::string raddr;  // sender's socket name; empty for an unnamed sender
  std::string_view data;
  std::shared_ptr<Block> block;
};

}  // namespace SyslogUnix::internal
