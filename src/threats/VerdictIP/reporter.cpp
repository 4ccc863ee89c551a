// The reporter's runs: one report per buffered address to the reputation
// webhook, retries, age-outs, and the post log's trail of each of them.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "core/futils/caller.h"
#include "core/futils/formescape.h"
#include "core/futils/root.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "storage/httpclient/httpclient.h"
#include "threats/VerdictIP/VerdictIP.h"
#include "threats/VerdictIP/internal.h"

namespace VerdictIP {
namespace {

constexpr std::int64_t kMaxAgeMinutes = 240;
constexpr std::int64_t kMaxFailedAttempts = 50;
// Entries beyond this stay in the buffer for a later run.
constexpr std::int64_t kMaxPerRun = 1000;
constexpr auto kRunTimeLimit = std::chrono::seconds(45);

std::mutex& PostLogMutex() { return internal::Shared().post_log_mu; }
std::mutex& RunMutex() { return internal::Shared().run_mu; }
std::atomic<bool>& Stopping() { return internal::Shared().stopping; }

// Tells whether a buffer entry is still the one that was copied out. A field added to IPDesc
// belongs here too, or a replaced entry could pass for the one that was sent.
bool SameEntry(const IPDesc& a, const IPDesc& b) {
  return a.Category == b.Category && a.Timestamp == b.Timestamp &&
         a.FailedAttempts == b.FailedAttempts && a.UserAgent == b.UserAgent && a.Report == b.Report;
}

// Both log and post log get the same line.
void Trail(rplog::Level level, const std::string& line) {
  writeEvents(line);
  switch (level) {
    case rplog::Level::kWarn:
      // The line goes in as an argument, not as the format, because a user agent in it may contain
      // braces.
      rplog::Warn("{}", line);
      break;
    case rplog::Level::kError:
      rplog::Error("{}", line);
      break;
    default:
      rplog::Debug("{}", line);
  }
}

}  // namespace

std::string EventQuery(std::string_view ip, std::string_view category, std::string_view user_agent,
                       std::int64_t report) {
  std::string q = "IP=";
  // Escaping keeps a value inside its parameter: a user agent "a&b" would otherwise end "ua" at
  // "a" and start a new one.
  q += futils::FormEscape(ip);
  q += "&Reason=";
  q += futils::FormEscape(category);
  q += "&ua=";
  q += futils::FormEscape(user_agent);
  q += "&wr=";
  q += std::to_string(report);
  return q;
}

void writeEvents(std::string_view message) {
  std::string line = futils::CurrentTimeStr();
  line += ' ';
  for (const char c : message) {
    const auto u = static_cast<unsigned char>(c);
    // Control bytes become blanks so that one message stays one line: "a\nb" is written as "a b".
    // The unsigned copy matters, since with a signed char the bytes of UTF-8 text from 0x80 up
    // would be negative and count as below 0x20.
    line += (u < 0x20 || u == 0x7F) ? ' ' : c;
  }
  line += '\n';
  std::lock_guard lk(PostLogMutex());
  const std::string path = futils::Root("/var/log/verdictip-post.log");
  // Opened anew for each line, so a log that was moved or removed is simply created again.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  // The trail is best effort: a log that cannot be opened costs the line and does not fail the
  // report.
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

futils::Result<> sendEvent(std::string_view ip, std::string_view category,
                           std::string_view user_agent, std::int64_t report) {
  const std::string tag = futils::GetCalleRuntime();
  const std::string query = EventQuery(ip, category, user_agent, report);
  // Written before the request, so the attempt leaves a line whatever becomes of it.
  writeEvents(fmt::format("{} Post IP:{}, Reason [{}] UA: [{}]", tag, ip, category, user_agent));
  httpclient::ProxySettings settings = httpclient::LoadProxySettings();
  settings.TargetURL = fmt::format("https://{}/webhook/vip-add-event?{}",
                                   sockets::GET_INFO_STR("VerdictIPWebhookHost"), query);
  settings.TimeOut = 5;
  auto body = httpclient::GetContent(settings);
  // Success means that GetContent returned a body; what the body says is not looked at.
  if (!body) return body.error();
  return {};
}

// A report under way is finished; the flag is looked at before the next one. It stays set, so a
// later EmptyBuffer copies its batch but reports nothing and returns 0.
void StopRuns() { Stopping().store(true); }

void internal::ResumeRunsForTest() { Stopping().store(false); }

// Copies a batch under the buffer lock, reports it without the lock, and takes the lock again
// briefly for each outcome. Returns the entries dealt with, whether posted, failed or aged out; 0
// also stands for switched off, no host or nothing buffered.
std::int64_t EmptyBuffer() {
  const std::string tag = futils::GetCalleRuntime();
  // Two runs must not report the same entries: they take turns, without
  // making the buffer's readers wait.
  std::lock_guard run(RunMutex());
  const bool on = sockets::GET_INFO_INT("VerdictIPCheck") != 0;
  const bool host = !sockets::GET_INFO_STR("VerdictIPWebhookHost").empty();
  // The batch leaves the buffer as a copy: what is in flight stays in the
  // buffer (and in its save) until its outcome is known.
  std::vector<std::pair<std::string, IPDesc>> batch;
  bool more = false;
  {
    std::lock_guard lk(internal::BufferMutex());
    Buffer& buffer = internal::LiveBuffer();
    if (!on) {
      // Verdicts gathered while reporting is off are discarded, so they do not go out when it is
      // switched on again.
      buffer.clear();
      return 0;
    }
    if (!host) {
      // exchange returns the previous value, so the warning is logged by the first run that finds
      // no host and not repeated on later ones.
      if (!internal::Shared().host_missing_logged.exchange(true))
        rplog::Warn("{} reputation webhook host not set", tag);
      buffer.clear();
      return 0;
    }
    for (const auto& entry : buffer) {
      // Checked before the push, so more means that at least one entry was left over: with 1000
      // entries it stays false, with 1001 it becomes true.
      if (batch.size() == static_cast<std::size_t>(kMaxPerRun)) {
        more = true;
        break;
      }
      batch.push_back(entry);
    }
  }
  if (batch.empty()) return 0;

  // What each report came to, applied to the buffer at once. A verdict
  // that replaced the entry meanwhile is a new entry: kept as it is.
  struct Outcome {
    // Both pointers point into batch, which must not change while the outcomes are applied.
    const std::string* ip;
    const IPDesc* sent;  // the entry as it was copied out
    bool remove;
    std::int64_t attempts;
  };
  const auto apply = [](const Outcome& o) {
    std::lock_guard lk(internal::BufferMutex());
    Buffer& buffer = internal::LiveBuffer();
    const auto it = buffer.find(*o.ip);
    if (it == buffer.end() || !SameEntry(it->second, *o.sent)) return;
    if (o.remove) {
      buffer.erase(it);
    } else {
      it->second.FailedAttempts = o.attempts;
    }
  };
  const auto start = futils::Now();
  std::int64_t handled = 0;
  std::int64_t failed = 0;
  std::int64_t posted = 0;
  for (const auto& [ip, desc] : batch) {
    // Entries not reached here or at the time limit are still in the buffer, and a later run picks
    // them up.
    if (Stopping().load()) break;  // the daemon stops: no new report begins
    if (futils::Now() - start > kRunTimeLimit) {
      rplog::Warn("{} EmptyBuffer: Reached time limit ({}s), stopping with {} IPs remaining", tag,
                  kRunTimeLimit.count(), BufferCount());
      break;
    }
    const std::int64_t age = futils::DiffMins(desc.Timestamp);
    Outcome o{&ip, &desc, false, desc.FailedAttempts};
    // An age of 240 minutes is still reported; at 241 the entry is dropped without a request.
    if (age > kMaxAgeMinutes) {
      Trail(rplog::Level::kWarn,
            fmt::format("{} Removing {} from buffer, exceed {}min (category: {})", tag, ip,
                        kMaxAgeMinutes, desc.Category));
      RecordEvent("TIMEOUT-" + desc.Category, false);
      o.remove = true;
      ++failed;
    } else if (auto sent = sendEvent(ip, desc.Category, desc.UserAgent, desc.Report)) {
      RecordEvent(desc.Category, true);
      o.remove = true;
      ++posted;
    } else {
      RecordEvent(desc.Category, false);
      o.attempts = desc.FailedAttempts + 1;
      Trail(rplog::Level::kError, fmt::format("{}:{} {} failed,since {}min Error {}", tag, ip,
                                              o.attempts, age, sent.error().text()));
      ++failed;
      // An entry with 49 failures that fails again has 50 and stays; the next failure makes 51 and
      // removes it. That last failure is recorded twice, under the category and under "MAXRETRY-",
      // but adds one to failed.
      if (o.attempts > kMaxFailedAttempts) {
        Trail(rplog::Level::kWarn,
              fmt::format("{} Removing {} from buffer, exceed {} failed attempts (category: {})",
                          tag, ip, kMaxFailedAttempts, desc.Category));
        RecordEvent("MAXRETRY-" + desc.Category, false);
        o.remove = true;
      }
    }
    // Applied after each report and not at the end, so a run cut short does not leave finished
    // entries to be reported again.
    apply(o);
    ++handled;
  }
  // Both conditions are needed: more alone would also hold when a stop or the time limit ended the
  // run early.
  if (more && handled == kMaxPerRun) {
    rplog::Debug("{} EmptyBuffer: Reached IP limit ({}), stopping with {} IPs remaining", tag,
                 kMaxPerRun, BufferCount());
  }
  if (failed > 0 || posted > 0) {
    Trail(rplog::Level::kDebug,
          fmt::format("{} {} Failed attempts, {} Ip addresses posted to cloud server", tag, failed,
                      posted));
  }
  return handled;
}

}  // namespace VerdictIP
