// The producers' side: each entry is made one line, queued without a wait
// (or dropped and counted when the queue is full), and the writer woken
// when it sleeps.
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "logs/nginx/NginxLogging/NginxLogging.h"
#include "logs/nginx/NginxLogging/state.h"

namespace NginxLogging {
namespace detail {

namespace {

void WakeWriter(State& s) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const int w = s.waiting.load(std::memory_order_relaxed);
  if (w == kAwake || (w == kNapping && s.queue.Size() < kWakeAt)) return;
  // One producer wakes it; the others see it awake.
  if (s.waiting.exchange(kAwake, std::memory_order_relaxed) == kAwake) return;
  std::lock_guard lk(s.wake_mu);
  s.wake_cv.notify_one();
}

// Eight bytes a step, since every access record passes here twice. A word
// has a byte below 0x20 exactly when (w - 0x20 in each byte) & ~w has a
// high bit set (a borrow starts only at such a byte), and a byte 0x7F
// exactly when w ^ 0x7F..7F has a zero byte.
template <bool kWithDel>
bool HasControl(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    std::uint64_t found = (w - kOnes * 0x20) & ~w;
    if constexpr (kWithDel) {
      const std::uint64_t del = w ^ (kOnes * 0x7F);
      found |= (del - kOnes) & ~del;
    }
    if (found & kHighs) return true;
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || (kWithDel && c == 0x7F)) return true;
  }
  return false;
}

// Received text becomes one line of a file: a line feed in it would start
// a line of its own choosing, an escape sequence would speak to the
// terminal of whoever reads the file. Each control byte is written as nginx
// writes it in its logs ("\x0A"); other text is left as it is.
void EscapeControls(std::string& text) {
  if (!HasControl<true>(text)) return;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 32);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) {
      out.push_back(ch);
      continue;
    }
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  text = std::move(out);
}

// The same for an access record, which must stay JSON. Decoded JSON holds
// control bytes only between its tokens (inside a string they must be
// escaped, and the decoder refuses them; DEL may stand there and is no
// line break), where a blank means the same.
void OneJsonLine(std::string& text) {
  if (!HasControl<false>(text)) return;
  for (char& ch : text) {
    if (static_cast<unsigned char>(ch) < 0x20) ch = ' ';
  }
}

// Entries gathered at most before a batch goes to the queue.
constexpr std::size_t kPushAtOnce = 64;

// The entries of the thread's EntryBatch; `t_batches` counts those alive,
// `t_waiting` those of them that wait for room.
thread_local std::vector<logEntry> t_entries;
thread_local int t_batches = 0;
thread_local int t_waiting = 0;

// How long a producer that waits for room naps before it looks again.
constexpr auto kRoomNap = std::chrono::milliseconds(1);

bool Running(const State& s) { return s.running.load(std::memory_order_acquire); }

void PushGathered() {
  if (t_entries.empty()) return;
  State& s = Writer();
  while (true) {
    const std::size_t pushed = s.queue.TryPushMany(t_entries);
    if (pushed > 0) WakeWriter(s);
    if (pushed == t_entries.size()) break;
    t_entries.erase(t_entries.begin(), t_entries.begin() + static_cast<std::ptrdiff_t>(pushed));
    // A stopped writer takes nothing: what waits would wait for ever.
    if (t_waiting == 0 || !Running(s)) {
      g_dropped.fetch_add(static_cast<std::int64_t>(t_entries.size()), std::memory_order_relaxed);
      break;
    }
    std::this_thread::sleep_for(kRoomNap);
  }
  t_entries.clear();
}

void Enqueue(std::string&& text, std::int64_t id, logType kind) {
  if (t_batches > 0) {
    t_entries.push_back(logEntry{std::move(text), id, kind});
    if (t_entries.size() >= kPushAtOnce) PushGathered();
    return;
  }
  State& s = Writer();
  if (!s.queue.TryPush(logEntry{std::move(text), id, kind})) {
    g_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  WakeWriter(s);
}

}  // namespace
}  // namespace detail

// Access records; the writer adds their line feed.
void LogToTemp(std::string text, std::int64_t site_id) {
  detail::OneJsonLine(text);
  detail::Enqueue(std::move(text), site_id, kRealtime);
}
void LogToLegacy(std::string text, std::int64_t site_id) {
  detail::OneJsonLine(text);
  detail::Enqueue(std::move(text), site_id, kLegacy);
}
void LogToLatency(std::string text, std::int64_t site_id) {
  detail::OneJsonLine(text);
  detail::Enqueue(std::move(text), site_id, kLatency);
}
void LogToCrowdSec(std::string text) {
  const bool ended = !text.empty() && text.back() == '\n';
  if (ended) text.pop_back();
  detail::EscapeControls(text);
  if (ended) text.push_back('\n');
  detail::Enqueue(std::move(text), 0, kCrowdSec);
}

#define NGINXLOGGING_LINE_OP(Name, Kind)       \
  void Name(std::string text) {                \
    detail::EscapeControls(text);              \
    text.push_back('\n');                      \
    detail::Enqueue(std::move(text), 0, Kind); \
  }
NGINXLOGGING_LINE_OP(LogToPagespeed, kPagespeed)
NGINXLOGGING_LINE_OP(LogToService, kService)
NGINXLOGGING_LINE_OP(LogToLua, kLua)
NGINXLOGGING_LINE_OP(LogToError, kError)
NGINXLOGGING_LINE_OP(LogToDebug, kDebug)
NGINXLOGGING_LINE_OP(LogToAccessError, kAccessError)
NGINXLOGGING_LINE_OP(LogToModSecError, kModSecError)
NGINXLOGGING_LINE_OP(LogToFilebeat, kFilebeat)
#undef NGINXLOGGING_LINE_OP

EntryBatch::EntryBatch(Mode mode) : waits_(mode == kWaitForRoom) {
  ++detail::t_batches;
  if (waits_) ++detail::t_waiting;
}
EntryBatch::~EntryBatch() {
  if (--detail::t_batches == 0) detail::PushGathered();
  if (waits_) --detail::t_waiting;
}

std::string SpareText() {
  // Taken a run at a time: eight workers popping the shared queue text by
  // text contended for it more than for anything else on the road.
  constexpr std::size_t kRun = 32;
  thread_local std::vector<std::string> mine;
  std::string text;
  if (detail::State* s = detail::g_state.load(std::memory_order_acquire)) {
    (void)s->spares.TryPopCached(mine, kRun, text);
  }
  return text;
}

std::int64_t GetDroppedLogs() { return detail::g_dropped.load(std::memory_order_relaxed); }

bool Behind() {
  const detail::State* s = detail::g_state.load(std::memory_order_acquire);
  return s != nullptr && s->queue.Size() >= detail::kBehindAt;
}

void WaitWhileBehind() {
  const detail::State* s = detail::g_state.load(std::memory_order_acquire);
  while (s != nullptr && Behind() && detail::Running(*s)) {
    std::this_thread::sleep_for(detail::kRoomNap);
  }
}

}  // namespace NginxLogging
