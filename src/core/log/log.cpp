/*
 * Turns each log call into one line and writes it through a single process-wide spdlog logger and
 * sink. Write cuts the message and the error to their limit and parks the error in a thread-local;
 * the sink runs on the same thread, picks it up and formats either JSON or console text. Setup has
 * the new file open before Switch closes the old one under the sink's mutex. Until a Setup
 * succeeds, lines go to the stream the sink starts with.
 */
#include "core/log/log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/futils/root.h"
#include "core/log/cut.h"

namespace rplog {

namespace {

// Hands the error from Write to Sink::sink_it_, since spdlog's own message record has no field for
// it. It is a view, not a copy, and Write empties it after the call so that the thread's next line
// does not inherit it.
thread_local std::string_view current_error;

// Bytes from 0x80 up pass through unchanged, so UTF-8 text stays as it is. The unsigned cast keeps
// them from comparing below 0x20 where char is signed.
void AppendJsonString(std::string_view s, spdlog::memory_buf_t& out) {
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out.append(std::string_view("\\\""));
        break;
      case '\\':
        out.append(std::string_view("\\\\"));
        break;
      case '\n':
        out.append(std::string_view("\\n"));
        break;
      case '\r':
        out.append(std::string_view("\\r"));
        break;
      case '\t':
        out.append(std::string_view("\\t"));
        break;
      case '<':
      case '>':
      case '&':
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string_view LevelName(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::debug:
      return "debug";
    case spdlog::level::info:
      return "info";
    case spdlog::level::warn:
      return "warn";
    case spdlog::level::err:
      return "error";
    default:
      return "info";
  }
}

std::string_view LevelShort(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::debug:
      return "DBG";
    case spdlog::level::info:
      return "INF";
    case spdlog::level::warn:
      return "WRN";
    case spdlog::level::err:
      return "ERR";
    default:
      return "INF";
  }
}

// Local time as 2006-01-02T15:04:05+01:00 (or Z for UTC).
void AppendRfc3339(std::time_t t, spdlog::memory_buf_t& out) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  out.append(std::string_view(buf));
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  // The sign is split off first, since division and remainder would carry it into both parts:
  // -12600 gives a = 12600, 3 hours and 1800 / 60 = 30 minutes, so -03:30.
  const long a = off < 0 ? -off : off;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600,
                 (a % 3600) / 60);
}

// One sink for the life of the process; Setup swaps its destination under
// the sink's own mutex, so a reopen never races a writer.
class Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Takes ownership of `file` unless it is stdout or stderr.
  void Switch(std::FILE* file, bool console) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The standard streams belong to the process and stay open. A file handed over by Setup is
    // closed here, and its descriptor with it.
    if (file_ != nullptr && file_ != stdout && file_ != stderr) std::fclose(file_);
    file_ = file;
    console_ = console;
  }

 protected:
  // base_sink calls this with mutex_ held, so file_ and console_ cannot change halfway through a
  // line.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    const std::string_view message(msg.payload.data(), msg.payload.size());
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(msg.time.time_since_epoch());
    if (console_) {
      AppendRfc3339(static_cast<std::time_t>(secs.count()), line);
      line.push_back(' ');
      line.append(LevelShort(msg.level));
      line.push_back(' ');
      line.append(message);
      if (!current_error.empty()) {
        line.append(std::string_view(" error="));
        line.append(current_error);
      }
    } else {
      // Escaping turns a newline inside the message into two characters, which keeps the object on
      // one line; the console form above writes it raw.
      line.append(std::string_view("{\"level\":\""));
      line.append(LevelName(msg.level));
      line.push_back('"');
      if (!current_error.empty()) {
        line.append(std::string_view(",\"error\":"));
        AppendJsonString(current_error, line);
      }
      fmt::format_to(std::back_inserter(line), ",\"time\":{},\"message\":", secs.count());
      AppendJsonString(message, line);
      line.push_back('}');
    }
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), file_);
    // Without this a line could sit in the stdio buffer until later lines fill it.
    std::fflush(file_);
  }

  void flush_() override { std::fflush(file_); }

 private:
  std::FILE* file_ = stderr;
  bool console_ = true;
};

// sink must stay declared before logger: members are initialised in that order, and logger takes
// the sink.
struct Process {
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  spdlog::logger logger{"reverse-proxy", sink};
  Process() { logger.set_level(spdlog::level::info); }
};

// Never destroyed: threads may log while the process ends.
Process& Get() {
  static Process* p = new Process();
  return *p;
}

spdlog::level::level_enum ToSpd(Level l) {
  switch (l) {
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kError:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

}  // namespace

futils::Result<> Setup(bool debug) {
  Process& p = Get();
  if (debug) {
    p.sink->Switch(stdout, true);
    p.logger.set_level(spdlog::level::debug);
    return {};
  }
  const std::string path = futils::Root("/var/log/reverse-proxy.log");
  std::error_code ec;
  // An error here is not reported by itself: without the directory, open fails as well and gives
  // the one error text callers see.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // Never through a link: root's lines would land wherever it points.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return futils::Fail("Failed to open log file");
  // On success the stream owns fd; on failure nothing does, so it is closed by hand.
  std::FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) {
    ::close(fd);
    return futils::Fail("Failed to open log file");
  }
  ::fchmod(fd, 0644);
  p.sink->Switch(f, false);
  p.logger.set_level(spdlog::level::info);
  return {};
}

// The templates in log.h ask this first, so a suppressed line is never formatted.
bool Enabled(Level level) { return Get().logger.should_log(ToSpd(level)); }

std::string Cut(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // text[keep] is the first byte left out; it exists because max < text.size() here. For the bytes
  // 61 c3 a9 62 and max 2, text[2] = a9 is a continuation byte, so keep drops to 1, where c3 ends
  // the loop, and 4 - 1 = 3 bytes are reported as cut.
  std::size_t keep = max;
  // Back to the first byte of a UTF-8 character.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return fmt::format("{}...[{} bytes cut]", text.substr(0, keep), text.size() - keep);
}

void Write(Level level, std::string_view message, std::string_view error) {
  // These own the shortened texts. message and error become views into them, so they must outlive
  // the log call below.
  std::string cut_message, cut_error;
  if (message.size() > kMaxMessageBytes) message = cut_message = Cut(message, kMaxMessageBytes);
  if (error.size() > kMaxMessageBytes) error = cut_error = Cut(error, kMaxMessageBytes);
  current_error = error;
  Get().logger.log(ToSpd(level), message);
  current_error = {};
}

void Flush() { Get().logger.flush(); }

}  // namespace rplog
