/*
 * Records an event as a database row, or as a file in the queue directory when the database cannot
 * take it. SquidAdminMysql runs the whole path: it settles the severity from uptime and production
 * hours, opens the database, adds a footer with host facts, inserts the row, and for failures and
 * warnings calls the local REST service. Dates and clock times are handled as local text with no
 * time zone. The one changeable state kept here is the path of the uptime file, guarded by a
 * mutex.
 */
#include <date/date.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "core/futils/files.h"
#include "core/futils/host.h"
#include "core/futils/oserror.h"
#include "core/futils/root.h"
#include "core/futils/serialize.h"
#include "core/futils/text.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "core/zelmarsys/zelmarsys.h"
#include "storage/httpclient/rest.h"
#include "storage/notifs/notifs.h"

namespace notifs {

namespace {

constexpr std::string_view kSubjectPrefix = "Zelmar Reverse-Proxy: ";
// The eight placeholders must stay in the order of the arguments in InsertRow. With OR IGNORE, a
// row that breaks a uniqueness rule is dropped without an error, and the insert still counts as
// done.
constexpr std::string_view kInsert =
    "INSERT OR IGNORE INTO squid_admin_mysql\n"
    "\t(zDate,content,subject,function,filename,line,severity,removeafter) VALUES "
    "(?,?,?,?,?,?,?,?)";

// Never destroyed: a notification may still be sent while the process
// exits.
struct UptimeSource {
  std::mutex mu;  // guards file
  std::string file = "/proc/uptime";
};
// The first call creates the object, and the language makes that initialization happen once even
// with several threads. Callers must hold mu while they touch file.
UptimeSource& UptimeFileState() {
  static auto* s = new UptimeSource();
  return *s;
}

// Reads "H:MM" or "HH:MM" (hour 0-23, minutes 00-59) as minutes of the day.
std::optional<int> ParseClock(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 2) return std::nullopt;
  // The colon must be followed by exactly two characters: "6:05" gives 6*60 + 5 = 365, while "6:5"
  // is refused.
  if (text.size() != colon + 3) return std::nullopt;
  auto digits = [](std::string_view s) {
    int v = 0;
    for (char c : s) {
      // -1 marks a character that is no digit. The range check below turns it into an empty
      // result.
      if (c < '0' || c > '9') return -1;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  const int hour = digits(text.substr(0, colon));
  const int minute = digits(text.substr(colon + 1));
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return std::nullopt;
  return hour * 60 + minute;
}

// The local date and wall-clock seconds of a "YYYY-MM-DD HH:MM:SS" text.
struct LocalMoment {
  date::year_month_day day;
  int seconds = 0;
};
std::optional<LocalMoment> ParseDateTime(std::string_view text) {
  int y = 0;
  unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0;
  const std::string t(text);
  char tail = 0;
  if (t.size() != 19 ||
      std::sscanf(t.c_str(), "%4d-%2u-%2u %2u:%2u:%2u%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6) {
    return std::nullopt;
  }
  const date::year_month_day ymd{date::year{y}, date::month{mo}, date::day{d}};
  // ok() refuses days that do not exist, such as February 30. A second of 60 is allowed, as in a
  // leap second.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  return LocalMoment{ymd, static_cast<int>(h * 3600 + mi * 60 + s)};
}

std::int64_t NotifsMaxDays() {
  const std::int64_t days = sockets::GET_INFO_INT("ZelmarNotifsMaxTime");
  // GET_INFO_INT giving 0 means the default of 7 days, so 0 cannot be used to ask for immediate
  // removal.
  return days == 0 ? 7 : days;
}

// The content followed by the server-status footer.
std::string WithFooter(std::string_view content, std::string_view function) {
  // The arguments fill the braces in order. If the uptime cannot be read, its text is empty and
  // the minutes show 0, so the notification still goes out.
  return fmt::format(
      "{}\n-------------------------------------\nfunction: {}\nServer Load: {} (5min)\n"
      "Uptime: {} since ({} minutes)\nTime: {}\nServer: {}\nHardware: {} CPU(s) {}MB of "
      "memory\nKernel: {}\nInterfaces: {}",
      content, function, zelmarsys::LoadAvg5min(), UptimeReadable(), MinutesSinceBoot(),
      futils::CurrentTimeStr(), futils::CurrentHostname(), UsableCpus(), zelmarsys::TotalMemorymb(),
      zelmarsys::KernelVersion(), zelmarsys::InterfacesReport());
}

// Qualified name out of a compiler's function signature:
// "virtual bool a::B::f(int) const" gives "a::B::f".
std::string QualifiedName(std::string_view sig) {
  // For templates GCC appends the parameters as " [with T = int]". That part goes first, because
  // it can hold blanks and brackets that would mislead the steps below.
  if (const auto with = sig.find(" [with "); with != std::string_view::npos) {
    sig = sig.substr(0, with);
  }
  // Drop the parameter list: the parentheses that close the signature.
  const auto close = sig.rfind(')');
  // A '>' after the last ')' means that the parentheses belong to a template argument, as in "void
  // f<void()>". Nothing is cut then.
  if (close != std::string_view::npos && sig.find('>', close) == std::string_view::npos) {
    int depth = 0;
    // Walks back from the last ')' and counts depth, so that a parameter which itself contains
    // parentheses does not end the cut too early.
    for (std::size_t i = close + 1; i-- > 0;) {
      if (sig[i] == ')') ++depth;
      if (sig[i] == '(' && --depth == 0) {
        sig = sig.substr(0, i);
        break;
      }
    }
  }
  // Drop the return type: everything up to the last blank outside brackets.
  int depth = 0;
  std::size_t start = 0;
  // "virtual bool a::B::f" has its last outer blank before "a::B::f", so that is kept. Blanks
  // inside brackets, as in "f<unsigned int>", do not count.
  for (std::size_t i = 0; i < sig.size(); ++i) {
    const char c = sig[i];
    if (c == '<' || c == '(' || c == '[') ++depth;
    if ((c == '>' || c == ')' || c == ']') && depth > 0) --depth;
    if (c == ' ' && depth == 0) start = i + 1;
  }
  return std::string(futils::Trim(sig.substr(start)));
}

}  // namespace

std::string Md5(std::string_view text) { return futils::Md5String(text); }

std::string GetFunctionName(futils::SourceLocation caller) {
  const char* sig = caller.function_name();
  if (sig == nullptr || *sig == '\0') return "unknown";
  std::string name = QualifiedName(sig);
  return name.empty() ? "unknown" : name;
}

// --- host facts of the footer ------------------------------------------------

void SetUptimeFileForTest(std::string path) {
  std::lock_guard lock(UptimeFileState().mu);
  UptimeFileState().file = path.empty() ? "/proc/uptime" : std::move(path);
}

std::optional<double> UptimeSeconds() {
  std::string path;
  {
    // The lock covers only the copy of the path, so reading the file does not hold up other
    // threads.
    std::lock_guard lock(UptimeFileState().mu);
    path = UptimeFileState().file;
  }
  std::ifstream in(path);
  std::string first;
  if (!(in >> first)) return std::nullopt;
  double seconds = 0;
  const auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), seconds);
  // The whole first word must be a number that is not negative. Anything else counts as unknown
  // instead of as 0 seconds.
  if (ec != std::errc() || end != first.data() + first.size() || seconds < 0) return std::nullopt;
  return seconds;
}

std::int64_t MinutesSinceBoot() {
  const auto up = UptimeSeconds();
  // Rounds down: 179.9 seconds give 2 minutes. An unknown uptime gives 0, which SquidAdminMysql
  // treats like a host that has just started.
  return up ? static_cast<std::int64_t>(*up) / 60 : 0;
}

std::string UptimeReadable() {
  const auto up = UptimeSeconds();
  if (!up) return "";
  const auto total = static_cast<std::int64_t>(*up);
  // Each unit is taken from what the larger one leaves over: 93784 seconds give 1 day, 2 hours and
  // 3 minutes.
  const std::int64_t days = total / 86400;
  const std::int64_t hours = total % 86400 / 3600;
  const std::int64_t minutes = total % 3600 / 60;
  std::string out;
  if (days > 0) out += fmt::format("{} days, ", days);
  // Zero hours are shown once there are days, as in "1 days, 0 hours, 5 minutes".
  if (hours > 0 || days > 0) out += fmt::format("{} hours, ", hours);
  out += fmt::format("{} minutes", minutes);
  return out;
}

int UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs this thread may run on, which can be fewer than the machine has. The fallback
  // below may return 0 if the number is unknown.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

std::string AddDaysToDateTime(std::string_view date_time, std::int64_t days) {
  const auto m = ParseDateTime(date_time);
  // Text that cannot be read comes back unchanged, so callers get no sign of the failure.
  if (!m) return std::string(date_time);
  // Counting in days since a fixed date handles month ends and leap years: 2024-02-28 plus 2 days
  // is 2024-03-01. The clock time is carried over as it was.
  const date::year_month_day ymd{date::sys_days(m->day) + date::days(days)};
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     m->seconds / 3600, m->seconds % 3600 / 60, m->seconds % 60);
}

// --- production time -----------------------------------------------------------

bool IsProductionTime() {
  std::string start = sockets::GET_INFO_STR("ProductionTimeStart");
  std::string end = sockets::GET_INFO_STR("ProductionTimeEnd");
  // Two characters or fewer cannot be a clock time. This covers a setting that was never filled.
  if (start.size() <= 2) start = "06:00";
  if (end.size() <= 2) end = "22:00";
  // Both ends at midnight stand for the whole day. Without this line the range would be empty.
  if (start == "00:00" && end == "00:00") return true;
  const auto from = ParseClock(start);
  const auto to = ParseClock(end);
  // When a time cannot be read the answer is true, so a broken setting does not lower the severity
  // of failures.
  if (!from || !to) return true;
  const auto now = ParseDateTime(futils::CurrentTimeStr());
  if (!now) return true;
  const int at = now->seconds;
  // The start belongs to the range and the end does not: with 06:00 and 22:00, second 21600 is
  // inside and second 79200 is outside.
  return at >= *from * 60 && at < *to * 60;
}

// --- database --------------------------------------------------------------

futils::Result<std::shared_ptr<dbpool::Handle>> OpenNotificationDatabase() {
  auto db = dbpool::Handle::Open(futils::Root(kDatabasePath));
  if (!db) return db.error();
  // The ping brings a database that does not answer to light here, where the caller can still turn
  // to the queue.
  if (auto ping = (*db)->Ping(); !ping) return ping.error();
  return *db;
}

futils::Result<> InsertRow(dbpool::Handle& db, const Row& row) {
  const std::string removeafter = AddDaysToDateTime(futils::CurrentTimeStr(), NotifsMaxDays());
  // The function name is passed twice because it fills both the function and the filename column.
  return db.Exec(kInsert, futils::TimeStampToString(), row.content, row.subject, row.function,
                 row.function, row.line, row.severity, removeafter);
}

// --- queue files ------------------------------------------------------------

bool squidAdminMysqlQueue(int severity, std::string_view subject, std::string_view content,
                          std::string_view function, std::int64_t line) {
  const std::string dir = futils::Root(kQueueDir);
  // The directory is not created here. Without it the event is not queued and the caller gets
  // false.
  if (!futils::IsDirDirectory(dir)) return false;
  const std::string text = futils::Serialize({
      {"TASKID", "0"},
      {"file", "zelmarrest"},
      {"function", std::string(function)},
      {"line", std::to_string(line)},
      {"pid", "0"},
      {"severity", std::to_string(severity)},
      {"subject", std::string(subject)},
      {"text", std::string(content)},
      {"zdate", futils::CurrentTimeStr()},
  });
  // The name is a hash of the full text, date included. The same event in the same second gives
  // the same name and overwrites its file instead of adding a second one.
  const std::string path = fmt::format("{}/{}.log", dir, Md5(text));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    rplog::ErrorWith(futils::Fail(futils::OsError("open", path, errno)), "Error creating file:{}",
                     path);
    return false;
  }
  std::string_view rest = text;
  // write may take only part of the text or be interrupted by a signal, so the loop goes on until
  // nothing is left.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      rplog::ErrorWith(futils::Fail(futils::OsError("write", path, errno)),
                       "Error creating file:{}", path);
      ::close(fd);
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only on close, so the result counts here as well.
  if (::close(fd) != 0) {
    rplog::ErrorWith(futils::Fail(futils::OsError("close", path, errno)), "Error creating file:{}",
                     path);
    return false;
  }
  return true;
}

// --- the notification --------------------------------------------------------

bool SquidAdminMysql(int severity, std::string_view subject, std::string_view content,
                     std::string_view function, std::int64_t line, futils::SourceLocation caller) {
  // Read once at the start and used below to decide whether the host has only just booted.
  const std::int64_t minutes = MinutesSinceBoot();
  const std::string prefixed = fmt::format("{}{}", kSubjectPrefix, subject);

  int stored = severity;
  // During the first three minutes every event is stored as information, and the checks for
  // failures are skipped. At 170 seconds the uptime is 2 minutes and this applies; at 180 seconds
  // it no longer does.
  if (minutes < 3) {
    stored = kInformation;
  } else if (severity == kFailure) {
    stored = IsProductionTime() ? kFailure : kInformation;
    // The cluster message goes out for a failure even outside production hours, when the stored
    // severity has been lowered.
    if (sockets::GET_INFO_INT("HaClusterClient") == 1) {
      TosyslogGen(fmt::format("[ERROR]: {}", prefixed), "hacluster-client");
    }
  }

  auto db = OpenNotificationDatabase();
  if (!db) {
    // The row has not been built yet, so the queue gets the content without the footer. False
    // tells the caller that no row was inserted, even if the queue file was written.
    squidAdminMysqlQueue(stored, prefixed, content, function, line);
    return false;
  }

  Row row;
  row.severity = stored;
  row.subject = prefixed;
  // The footer names the function too, so this has to be settled before the content is put
  // together.
  row.function = function.empty() ? GetFunctionName(caller) : std::string(function);
  row.content = WithFooter(content, row.function);
  row.line = line;
  const auto inserted = InsertRow(**db, row);
  (void)(*db)->Close();  // the row is written or queued either way
  if (!inserted) {
    // Unlike the earlier fallback, this one queues the finished row, footer included.
    squidAdminMysqlQueue(row.severity, row.subject, row.content, row.function, row.line);
    return false;
  }
  // Tests the stored severity, not the one passed in, so a failure lowered to information does not
  // start a send. The result of the call is ignored, because the row is already stored.
  if (stored == kFailure || stored == kWarning) {
    (void)httpclient::RestAPIUnixGet("/system/notifications/send");
  }
  return true;
}

}  // namespace notifs
