// The reputation buffer's intake: one AddBuffer offer while a reporter run
// holds the buffer lock (the drain task then waits on that lock), from 1 and
// 8 producer threads, with room in the queue and with the queue full.
#include "threats/VerdictIP/VerdictIP.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <mutex>
#include <string>
#include <vector>

#include "threats/VerdictIP/internal.h"

namespace {

std::vector<std::string> Addresses() {
  std::vector<std::string> out;
  for (int i = 0; i < 4096; ++i) out.push_back(fmt::format("203.0.{}.{}", i / 256, i % 256));
  return out;
}

void Empty() {
  VerdictIP::bufferAdd v;
  while (VerdictIP::BufferQueue().TryPop(v)) {
  }
}

// A run in progress: the lock is held from the first thread's set-up to its
// tear-down, as EmptyBuffer holds it for up to 45 seconds.
std::unique_lock<std::mutex>* g_run = nullptr;

void HoldRun(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  static futils::Lifecycle owner;  // stopped when the benchmark ends
  static const bool started = (VerdictIP::Start(owner), owner.StartAll(), true);
  (void)started;
  g_run = new std::unique_lock<std::mutex>(VerdictIP::internal::BufferMutex());
}

void EndRun(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  delete g_run;
  g_run = nullptr;
}

// With room: the queue is emptied (untimed) before it fills.
void BM_AddBufferDuringRun(benchmark::State& state) {
  HoldRun(state);
  static const std::vector<std::string> ips = Addresses();
  const std::uint64_t dropped = VerdictIP::GetDroppedBuffer();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 997;
  for (auto _ : state) {
    VerdictIP::AddBuffer(ips[i % ips.size()], "NGINX-403", "Mozilla/5.0 (X11; Linux x86_64)", 0);
    ++i;
    if (state.thread_index() == 0 &&
        VerdictIP::BufferQueue().Size() > VerdictIP::kBufferQueueSize / 2) {
      state.PauseTiming();
      Empty();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["dropped"] = static_cast<double>(VerdictIP::GetDroppedBuffer() - dropped);
  EndRun(state);
}
BENCHMARK(BM_AddBufferDuringRun)->Threads(1)->Threads(8)->UseRealTime();

// Full: every offer is a counted drop.
void BM_AddBufferDuringRunQueueFull(benchmark::State& state) {
  HoldRun(state);
  static const std::vector<std::string> ips = Addresses();
  if (state.thread_index() == 0) {
    while (VerdictIP::BufferQueue().Size() < VerdictIP::kBufferQueueSize) {
      VerdictIP::AddBuffer("192.0.2.1", "NGINX-403", "", 0);
    }
  }
  std::size_t i = 0;
  for (auto _ : state) {
    VerdictIP::AddBuffer(ips[i % ips.size()], "NGINX-403", "Mozilla/5.0 (X11; Linux x86_64)", 0);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) Empty();
  EndRun(state);
}
BENCHMARK(BM_AddBufferDuringRunQueueFull)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
