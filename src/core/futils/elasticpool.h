// Threads started by the work there is: a pool that runs the items of a
// queue its owner keeps, with no thread while the queue is empty and up to
// `max` while items wait. The log road's workers, the WAF report workers and
// the connection monitor's flood and ASN workers run on it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace futils {

// Sets the calling thread's nice value to the process's plus `delta` (kept
// within -20..19), whatever thread started it (a thread inherits its
// starter's); a refusal (raising it needs the privilege) leaves it as it is.
void AdjustThreadPriority(int delta);
// Sets the nice value of the process's session to the process's plus
// `delta`, where the kernel shares the processors between sessions first
// (its automatic groups): there the threads' own values count only against
// each other, and a machine of busy sessions gives the whole process one
// session's share. Only for a process that leads its session: a terminal's
// session holds the user's shell too. A refusal leaves it as it is.
void AdjustSessionPriority(int delta);
// The statistics and threat consumers of the log road run this much below
// it: they take the processor time that the road and its writer leave.
inline constexpr int kConsumerNice = 19;

class ElasticPool {
 public:
  struct Options {
    std::string name;  // thread name, at most 15 characters
    int max = 1;       // threads at most
    int keep = 0;      // threads that stay when there is nothing to do
    // Items waiting per running thread before one more is started: 1 for
    // work that waits on the network, more for short work on the processor,
    // where a new thread costs more than a few items; 0 for work that may
    // block for long, which no busy thread can be counted on to reach.
    std::size_t depth = 1;
    std::chrono::milliseconds idle_end{10000};  // an idle thread ends after this
    int nice = 0;                               // added to the threads' priority
    // With a nap, a sleeping thread looks at the queue every `nap` on its
    // own, and Notify wakes one only once `wake_at` items wait: for work
    // that can wait a moment, a wake-up per item would cost its producer
    // more than the item. Without (0), Notify wakes one for every item.
    std::chrono::milliseconds nap{0};
    std::size_t wake_at = 1;
  };
  // `run` takes and runs what waits (all of it, or a batch) and answers
  // whether it found anything; `waiting` answers how many items wait. Both
  // are called from the pool's threads, any number at once.
  ElasticPool(Options options, std::function<bool()> run, std::function<std::size_t()> waiting);
  // The same, where each thread keeps a context of its own (buffers, a
  // database handle): every thread calls `make_run` once when it starts and
  // runs what it returned until it ends; the context lives in that callable
  // and ends with the thread.
  struct PerThread {
    std::function<std::function<bool()>()> make_run;
  };
  ElasticPool(Options options, PerThread per_thread, std::function<std::size_t()> waiting);
  // Stops: see Stop.
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  // Called by a producer after it queued items: wakes a sleeping thread, or
  // starts one when too many items wait for the threads awake. Never waits
  // on the work.
  void Notify();
  // Lets the threads run what is queued, then ends them and joins them.
  // Later Notify calls start nothing.
  void Stop();
  // Stop, waiting at most `bound`: false when a thread was still running
  // then (it is joined by a later Stop or the destructor).
  bool StopWithin(std::chrono::milliseconds bound);

  int Threads() const { return running_.load(std::memory_order_relaxed); }

 private:
  ElasticPool(Options options, std::function<bool()> run,
              std::function<std::function<bool()>()> make_run,
              std::function<std::size_t()> waiting);
  using Slot = std::list<std::thread>::iterator;
  void Loop(Slot self);
  void StartThread();
  // The thread of `self` is about to return; called under mu_.
  void Leave(Slot self);
  // Joins the threads that have returned; called under mu_.
  void JoinEnded();

  const Options options_;
  const std::function<bool()> run_;
  const std::function<std::function<bool()>()> make_run_;
  const std::function<std::size_t()> waiting_;

  std::atomic<int> running_{0};
  std::atomic<int> sleeping_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards threads_, ended_ and the wait on done_
  std::condition_variable done_;
  // Bumped for every wake-up; a sleeping thread waits on its value in the
  // kernel. No lock: a producer never waits for a pool thread that holds
  // one and has lost its processor.
  std::atomic<int> epoch_{0};  // wraps, as atomics do
  // Every thread the pool started and has not joined: those running, and
  // those that returned, joined at the next start or stop.
  std::list<std::thread> threads_;
  std::vector<std::thread> ended_;
};

}  // namespace futils
