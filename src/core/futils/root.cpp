/*
 * Places a directory from the environment in front of fixed paths and supplies a clock that can be
 * pinned. Root reads the variable on each call, so a change takes effect at once. The clock
 * functions share one atomic value, which Now consults before it turns to the system clock.
 */
#include "core/futils/root.h"

#include <atomic>
#include <cstdlib>

namespace futils {

std::string Root(std::string_view path) {
  const char* root = std::getenv("REVERSE_PROXY_ROOT");
  // A variable set to an empty text counts as unset.
  if (root == nullptr || *root == '\0') return std::string(path);
  std::string_view prefix(root);
  while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
  std::string out;
  out.reserve(prefix.size() + path.size() + 1);
  out.append(prefix);
  // With the prefix "/tmp/x/", both "a" and "/a" give "/tmp/x/a"; an empty path gives "/tmp/x".
  if (!path.empty() && path.front() != '/') out.push_back('/');
  out.append(path);
  return out;
}

namespace {
// Nanoseconds since the epoch of a fixed test time; 0 means the real clock.
std::atomic<std::int64_t> fixed_now_ns{0};
}  // namespace

std::chrono::system_clock::time_point Now() {
  const std::int64_t fixed = fixed_now_ns.load(std::memory_order_relaxed);
  if (fixed == 0) return std::chrono::system_clock::now();
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(fixed)));
}

void SetNowForTest(std::chrono::system_clock::time_point t) {
  fixed_now_ns.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// Advancing the real clock also stops it: the sum is stored as a fixed time.
void AdvanceNowForTest(std::chrono::system_clock::duration d) { SetNowForTest(Now() + d); }

void ResetNowForTest() { fixed_now_ns.store(0); }

}  // namespace futils
