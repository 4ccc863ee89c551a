// The access repairs find fixed text around one group. These scans give the
// group exactly as a byte-wise (Latin-1) RE2 match of the pattern in each
// comment would, "." crossing no line feed, without running a regular
// expression over every record.
#pragma once

#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace SyslogUnix::internal {

inline constexpr std::size_t kNone = std::string_view::npos;

// memcmp(a, b, n) == 0 without a call, which would make the vector loops
// below spill their registers.
inline bool SameBytes(const char* a, const char* b, std::size_t n) {
  if (n < 8) {
    for (std::size_t k = 0; k < n; ++k) {
      if (a[k] != b[k]) return false;
    }
    return true;
  }
  std::uint64_t x, y, diff = 0;
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    memcpy(&x, a + k, 8);
    memcpy(&y, b + k, 8);
    diff |= x ^ y;
  }
  if (k < n) {  // the last 8 bytes, overlapping the ones compared
    memcpy(&x, a + n - 8, 8);
    memcpy(&y, b + n - 8, 8);
    diff |= x ^ y;
  }
  return diff == 0;
}

#if defined(__x86_64__)
inline bool CpuHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// Find's loop 32 starts at a time, from `i` while a whole block fits before
// `last_start`; leaves `i` at the first start it did not try.
__attribute__((target("avx2"))) inline std::size_t FindAvx2(const char* s, std::size_t& i,
                                                            std::size_t last_start,
                                                            std::string_view needle) {
  const std::size_t n = needle.size();
  const char* const p = needle.data();
  const __m256i first = _mm256_set1_epi8(p[0]);
  const __m256i last = _mm256_set1_epi8(p[n - 1]);
  std::size_t j = i;
  for (; j + 31 <= last_start; j += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + j));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + j + n - 1));
    auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
    while (mask != 0) {
      const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
      if (SameBytes(s + j + bit, p, n)) return j + bit;
      mask &= mask - 1;
    }
  }
  i = j;
  return kNone;
}
#endif

// text.find(needle, from). The generic find stops at every '"' of a JSON
// text to compare, and glibc's memmem is no faster for these short needles:
// this one tests 16 starts at once for the needle's first and last byte and
// compares only where both are in place.
inline std::size_t Find(std::string_view text, std::string_view needle, std::size_t from = 0) {
  const std::size_t n = needle.size();
  if (from > text.size()) return kNone;
  if (n == 0) return from;
  if (text.size() - from < n) return kNone;
  const char* s = text.data();
  if (n == 1) {
    const void* at = memchr(s + from, needle[0], text.size() - from);
    return at == nullptr ? kNone : static_cast<std::size_t>(static_cast<const char*>(at) - s);
  }
  const std::size_t last_start = text.size() - n;
  std::size_t i = from;
#if defined(__x86_64__)
  if (CpuHasAvx2()) {
    if (const std::size_t at = FindAvx2(s, i, last_start, needle); at != kNone) return at;
  }
#endif
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i last = _mm_set1_epi8(needle[n - 1]);
  for (; i + 15 <= last_start; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + n - 1));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask != 0) {
      const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
      if (SameBytes(s + i + bit, needle.data(), n)) return i + bit;
      mask &= mask - 1;
    }
  }
#endif
  for (; i <= last_start; ++i) {
    if (s[i] == needle[0] && memcmp(s + i, needle.data(), n) == 0) return i;
  }
  return kNone;
}

// text.rfind(needle, pos) for a non-empty needle, the same way backwards.
inline std::size_t RFind(std::string_view text, std::string_view needle, std::size_t pos) {
  const std::size_t n = needle.size();
  if (n == 0 || n > text.size()) return kNone;
  const char* s = text.data();
  std::size_t hi = std::min(pos, text.size() - n);  // the last start to try
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i last = _mm_set1_epi8(needle[n - 1]);
  while (hi >= 15) {
    const std::size_t lo = hi - 15;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + lo));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + lo + n - 1));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask != 0) {
      const auto bit = static_cast<std::size_t>(31 - __builtin_clz(mask));
      if (SameBytes(s + lo + bit, needle.data(), n)) return lo + bit;
      mask &= ~(1u << bit);
    }
    if (lo == 0) return kNone;
    hi = lo - 1;
  }
#endif
  for (std::size_t i = hi + 1; i-- > 0;) {
    if (s[i] == needle[0] && memcmp(s + i, needle.data(), n) == 0) return i;
  }
  return kNone;
}

// The group of "<open>(.+?)<close>": the leftmost <open> that has <close> at
// least one byte after it with no line feed between; the shortest run.
inline std::optional<std::string_view> LazyGroup(std::string_view text, std::string_view open,
                                                 std::string_view close) {
  std::size_t end = kNone;  // the first <close> past the last start tried
  for (std::size_t at = Find(text, open); at != kNone;) {
    const std::size_t from = at + open.size();
    if (from >= text.size()) return std::nullopt;
    if (end == kNone || end < from + 1) {
      end = Find(text, close, from + 1);
      if (end == kNone) return std::nullopt;  // nor for any later start
    }
    // Only a line feed before <close> matters.
    const void* line_feed = memchr(text.data() + from, '\n', end - from);
    if (line_feed == nullptr) return text.substr(from, end - from);
    // <open> holds no line feed: a start before this one cannot match.
    at = Find(text, open, static_cast<const char*>(line_feed) - text.data() + 1);
  }
  return std::nullopt;
}

// The group of "<open>(.+)<close>": the leftmost <open> with <close> later
// on its line (at least one byte after it); the run to its last <close>
// there.
inline std::optional<std::string_view> GreedyGroup(std::string_view text, std::string_view open,
                                                   std::string_view close) {
  for (std::size_t at = Find(text, open); at != kNone;) {
    const std::size_t from = at + open.size();
    const std::size_t line_feed = text.find('\n', from);
    const std::size_t line_end = line_feed == kNone ? text.size() : line_feed;
    if (line_end >= from + 1 + close.size()) {
      const std::size_t end = RFind(text, close, line_end - close.size());
      if (end != kNone && end >= from + 1) return text.substr(from, end - from);
    }
    if (line_feed == kNone) return std::nullopt;
    at = Find(text, open, line_feed + 1);
  }
  return std::nullopt;
}

// The target of "\"request\":\"(GET|POST) (.+?) HTTP/1\.1\"" with its method.
struct RequestLine {
  std::string_view method, target;
};
inline std::optional<RequestLine> MethodTarget(std::string_view text) {
  constexpr std::string_view kOpen = R"("request":")";
  constexpr std::string_view kClose = R"( HTTP/1.1")";
  std::size_t end = kNone;  // the first ending past the last target tried
  for (std::size_t at = Find(text, kOpen); at != kNone; at = Find(text, kOpen, at + 1)) {
    const std::size_t from = at + kOpen.size();
    const std::string_view rest = text.substr(from);
    std::string_view method;
    if (rest.starts_with("GET ")) {
      method = rest.substr(0, 3);
    } else if (rest.starts_with("POST ")) {
      method = rest.substr(0, 4);
    } else {
      continue;
    }
    const std::size_t target = from + method.size() + 1;
    if (end == kNone || end < target + 1) {
      end = Find(text, kClose, target + 1);
      if (end == kNone) return std::nullopt;  // nor for any later start
    }
    const void* line_feed = memchr(text.data() + target, '\n', end - target);
    if (line_feed == nullptr) return RequestLine{method, text.substr(target, end - target)};
    // The next start lies past the line feed.
    at = static_cast<std::size_t>(static_cast<const char*>(line_feed) - text.data());
  }
  return std::nullopt;
}

// The access text after the repairs of parseNginxAccess, in their order. A
// view of `cut` when no repair changes it, else of one of `buffers`, valid
// until the next call on them.
std::string_view RepairAccessText(std::string_view cut, std::string (&buffers)[2]);

}  // namespace SyslogUnix::internal
