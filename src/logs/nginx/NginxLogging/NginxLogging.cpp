/*
 * Creates the log writer's shared state and reads its figures for the diagnostics. The state hangs
 * on an atomic pointer, stored with release order and loaded with acquire, so whoever sees the
 * pointer also sees the state filled in. Writer starts the log writer when the pointer is still
 * null; GetDiagnostics starts nothing and then leaves the queue and file figures at 0.
 */
#include "logs/nginx/NginxLogging/NginxLogging.h"

#include <sys/eventfd.h>
#include <sys/inotify.h>

#include <mutex>

#include "core/futils/jsonwriter.h"
#include "logs/nginx/NginxLogging/state.h"

namespace NginxLogging {
namespace detail {

State& MakeState() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto* s = new State();
    s->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    s->stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    s->to_release.reserve(kBatch);
    // Stored last, once the descriptors and the reserved room are in place, since other threads
    // may use the state as soon as they see it.
    g_state.store(s, std::memory_order_release);
  });
  return *g_state.load(std::memory_order_acquire);
}

State& Writer() {
  State* s = g_state.load(std::memory_order_acquire);
  if (s != nullptr) return *s;
  InitLogWriter();
  return *g_state.load(std::memory_order_acquire);
}

}  // namespace detail

LogWriterDiagnostics GetDiagnostics() {
  LogWriterDiagnostics d;
  d.DroppedLogs = GetDroppedLogs();
  detail::State* s = detail::g_state.load(std::memory_order_acquire);
  d.Initialized = s != nullptr;
  if (s == nullptr) return d;
  d.ChannelLen = static_cast<std::int64_t>(s->queue.Size());
  d.ChannelCap = static_cast<std::int64_t>(s->queue.Capacity());
  // Rounds down: 99999 of 100000 gives 99. The test keeps a capacity of 0 from being divided by.
  if (d.ChannelCap > 0) d.ChannelUsagePct = d.ChannelLen * 100 / d.ChannelCap;
  std::shared_lock lk(s->writer_mu);
  d.RealtimeWriters = static_cast<std::int64_t>(s->realtime.size());
  d.LegacyWriters = static_cast<std::int64_t>(s->legacy.size());
  d.LatencyWriters = static_cast<std::int64_t>(s->latency.size());
  // The slots are fixed places, so only the filled ones count.
  for (const detail::Slot& fw : s->single) d.SingleFileWriters += fw ? 1 : 0;
  return d;
}

std::string LogWriterDiagnostics::ToJson() const {
  futils::JsonWriter w;
  w.BeginObject();
  w.Key("channel_size");
  w.Int(ChannelSize);
  w.Key("channel_len");
  w.Int(ChannelLen);
  w.Key("channel_cap");
  w.Int(ChannelCap);
  w.Key("channel_usage_pct");
  w.Int(ChannelUsagePct);
  w.Key("dropped_logs");
  w.Int(DroppedLogs);
  w.Key("realtime_writers");
  w.Int(RealtimeWriters);
  w.Key("legacy_writers");
  w.Int(LegacyWriters);
  w.Key("latency_writers");
  w.Int(LatencyWriters);
  w.Key("single_file_writers");
  w.Int(SingleFileWriters);
  w.Key("initialized");
  w.Bool(Initialized);
  w.EndObject();
  return w.Take();
}

}  // namespace NginxLogging
