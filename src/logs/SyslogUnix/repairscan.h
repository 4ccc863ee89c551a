// The access repairs find fixed text around one group. These scans give the
// group exactly as a byte-wise (Latin-1) RE2 match of the pattern in each
// comment would, "." crossing no line feed, without running a regular
// expression over every record.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace SyslogUnix::internal {

inline constexpr std::size_t kNone = std::string_view::npos;

// The group of "<open>(.+?)<close>": the leftmost <open> that has <close> at
// least one byte after it with no line feed between; the shortest run.
inline std::optional<std::string_view> LazyGroup(std::string_view text, std::string_view open,
                                                 std::string_view close) {
  std::size_t end = kNone;  // the first <close> past the last start tried
  for (std::size_t at = text.find(open); at != kNone;) {
    const std::size_t from = at + open.size();
    if (from >= text.size()) return std::nullopt;
    if (end == kNone || end < from + 1) {
      end = text.find(close, from + 1);
      if (end == kNone) return std::nullopt;  // nor for any later start
    }
    const std::size_t line_feed = text.find('\n', from);
    if (line_feed == kNone || line_feed >= end) return text.substr(from, end - from);
    // <open> holds no line feed: a start before this one cannot match.
    at = text.find(open, line_feed + 1);
  }
  return std::nullopt;
}

// The group of "<open>(.+)<close>": the leftmost <open> with <close> later
// on its line (at least one byte after it); the run to its last <close>
// there.
inline std::optional<std::string_view> GreedyGroup(std::string_view text, std::string_view open,
                                                   std::string_view close) {
  for (std::size_t at = text.find(open); at != kNone;) {
    const std::size_t from = at + open.size();
    const std::size_t line_feed = text.find('\n', from);
    const std::size_t line_end = line_feed == kNone ? text.size() : line_feed;
    if (line_end >= from + 1 + close.size()) {
      const std::size_t end = text.rfind(close, line_end - close.size());
      if (end != kNone && end >= from + 1) return text.substr(from, end - from);
    }
    if (line_feed == kNone) return std::nullopt;
    at = text.find(open, line_feed + 1);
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
  for (std::size_t at = text.find(kOpen); at != kNone; at = text.find(kOpen, at + 1)) {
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
      end = text.find(kClose, target + 1);
      if (end == kNone) return std::nullopt;  // nor for any later start
    }
    const std::size_t line_feed = text.find('\n', target);
    if (line_feed == kNone || line_feed >= end) {
      return RequestLine{method, text.substr(target, end - target)};
    }
    at = line_feed;  // the next start lies past the line feed
  }
  return std::nullopt;
}

}  // namespace SyslogUnix::internal
