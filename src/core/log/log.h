// The process logger: one JSON object a line in /var/log/reverse-proxy.log
// at level info and above, or, in debug mode, a console form with RFC 3339
// times on standard output at level debug and above. Messages begin with the
// caller tag: rplog::Info("{} Starting internal cron...", futils::GetCalleRuntime()).
// (Not named "log": that name belongs to the C library's logarithm.)
#pragma once

#include <fmt/core.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/futils/result.h"

namespace rplog {

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// (Re)opens the destination: the log file, or standard output in debug mode.
// The daemon calls it after parsing its flags and again on SIGHUP. Fails with
// "Failed to open log file"; the previous destination then stays in use.
// Before the first call, lines go to standard error in the console form.
[[nodiscard]] futils::Result<> Setup(bool debug);

bool Enabled(Level level);

// Writes one line; `error` becomes the "error" field when not empty.
void Write(Level level, std::string_view message, std::string_view error = {});

template <typename... A>
void Debug(fmt::format_string<A...> f, A&&... a) {
  if (Enabled(Level::kDebug)) Write(Level::kDebug, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void Info(fmt::format_string<A...> f, A&&... a) {
  if (Enabled(Level::kInfo)) Write(Level::kInfo, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void Warn(fmt::format_string<A...> f, A&&... a) {
  if (Enabled(Level::kWarn)) Write(Level::kWarn, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void Error(fmt::format_string<A...> f, A&&... a) {
  if (Enabled(Level::kError)) Write(Level::kError, fmt::format(f, std::forward<A>(a)...));
}
// An error-level line that carries `err` in its "error" field.
template <typename... A>
void ErrorWith(const futils::Error& err, fmt::format_string<A...> f, A&&... a) {
  if (Enabled(Level::kError)) {
    Write(Level::kError, fmt::format(f, std::forward<A>(a)...), err.text());
  }
}

// Flushes what is buffered; the daemon calls it before it exits.
void Flush();

}  // namespace rplog
