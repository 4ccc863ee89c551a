/*
 * Turns one forwarded audit line into a queued report job. The text is matched against a pattern,
 * the report path it names is checked against the storage directory, and only then is the event
 * counted, the client address given to the IP scanner and the job offered to the report workers. A
 * line that fails either check goes to modSecError.log and reaches neither counter nor queue. The
 * functions in `internal` work on a Road passed in by the caller; the public ones fetch it through
 * Hold.
 */
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>

#include "core/futils/caller.h"
#include "core/log/log.h"
#include "logs/SyslogUnix/audit.h"
#include "logs/SyslogUnix/reportqueue.h"
#include "logs/SyslogUnix/road.h"
#include "logs/nginx/NginxLogging/NginxLogging.h"
#include "stats/NginxStatsMem/NginxStatsMem.h"
#include "threats/ipscan/ipscan.h"
#include "waf/modsecurity/ModSecurityParser/ModSecurityParser.h"

namespace SyslogUnix {
namespace {

// Groups: host[:port], client, time, method, target with protocol, status,
// report path. The report path is the last field before the two numbers and
// "md5:", without white space: a lazy "(.+?)" there starts after the first
// blank past a "5.0 " of the user agent ("Mozilla/5.0 (X11; ...") and takes
// the rest of the line with it.
const re2::RE2 kAuditRe(
    R"re(ModSecAudit\s+(.+?)\s+([0-9\.]+).*?\[(.+?)\]\s+"([A-Z]+)\s+(.+?)"\s+([0-9]+).*?[0-9+]\.[0-9]+\s+.*?\s+(\S+)\s+[0-9]+\s+[0-9\.]+\s+md5:)re");

using ModSecurityParser::MoSecHeader;

// The search starts from the front after each erase, so a match formed by the joined ends goes
// too. `what` must not be empty: an empty one is found every time and the loop would not end.
std::string RemoveAll(std::string text, std::string_view what) {
  for (std::size_t at; (at = text.find(what)) != std::string::npos;) text.erase(at, what.size());
  return text;
}

// The resolved directory, or "" when it does not resolve.
std::string RealDir(const std::string& path) {
  // With a null buffer realpath allocates the result with malloc, so free has to release it.
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

// Empty text is refused as well, so a caller may pass the result on to Number.
bool Digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return !text.empty();
}

// Expects digits only and few enough for an int, since nothing here stops an overflow; callers
// limit the length first.
int Number(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

// Keeps each refused line in modSecError.log but warns only for refusals 1, 101, 201 and so on, so
// a flood of bad lines does not flood the daemon log.
void Refuse(internal::Road& road, std::string_view text, std::string_view path) {
  NginxLogging::LogToModSecError(std::string(text));
  const auto total = road.refused_audit_paths.fetch_add(1, std::memory_order_relaxed) + 1;
  if (total % 100 != 1) return;
  rplog::Warn(
      "{} audit index line refused: report path {} is not a regular file inside {}; refused {} "
      "total",
      futils::GetCalleRuntime(), path, ModSecurityParser::AuditDir(), total);
}

}  // namespace

std::optional<std::string> AuditReportPath(std::string_view path) {
  // A NUL byte would end the C string given to lstat early, so the file checked would not be the
  // path returned.
  if (path.empty() || path.find('\0') != std::string_view::npos ||
      path.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string base = ModSecurityParser::AuditDir();
  std::string full = path.front() == '/' ? std::string(path) : base + "/" + std::string(path);
  struct stat st {};
  // lstat does not follow a link in the last component, so a link is refused even when it points
  // to a regular file inside the storage.
  if (lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const std::size_t slash = full.rfind('/');
  // The directory is resolved apart from the file name, which shows where linked directories
  // really lead. A file directly under the root has its slash at 0 and needs "/" spelled out.
  const std::string parent = RealDir(slash == 0 ? "/" : full.substr(0, slash));
  const std::string real_base = RealDir(base);
  if (parent.empty() || real_base.empty()) return std::nullopt;
  // The added slash stops a sibling from passing by prefix: with base /a/audit, the directory
  // /a/audit2 is outside.
  if (parent != real_base && !parent.starts_with(real_base + "/")) return std::nullopt;
  // Spelled under the storage directory's own name, whatever route the
  // line took: the report step opens it beneath that directory.
  return base + parent.substr(real_base.size()) + full.substr(slash);
}

std::int64_t RefusedAuditPaths() { return internal::Hold()->refused_audit_paths.load(); }

std::string dateToTimeUS(std::string_view text) {
  // 13/Dec/2026:20:18:22 +0000
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The size test comes first, so the fixed positions read after it exist.
  if (text.size() != 26 || text[2] != '/' || text[6] != '/' || text[11] != ':' || text[14] != ':' ||
      text[17] != ':' || text[20] != ' ' || (text[21] != '+' && text[21] != '-')) {
    return "";
  }
  const std::string_view day = text.substr(0, 2), mon = text.substr(3, 3), year = text.substr(7, 4),
                         hh = text.substr(12, 2), mm = text.substr(15, 2), ss = text.substr(18, 2),
                         zone = text.substr(22, 4);
  int month = 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == mon) month = static_cast<int>(i) + 1;
  }
  if (month == 0 || !Digits(day) || !Digits(year) || !Digits(hh) || !Digits(mm) || !Digits(ss) ||
      !Digits(zone)) {
    return "";
  }
  // February has 29 days here; the `leap` test then refuses the 29th in a common year.
  static constexpr std::array<int, 12> kDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int y = Number(year), d = Number(day);
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d < 1 || d > kDays[month - 1] || (month == 2 && d == 29 && !leap) || Number(hh) > 23 ||
      Number(mm) > 59 || Number(ss) > 59 || Number(zone.substr(2)) > 59) {
    return "";
  }
  // Only the month is formatted as a number; the other parts keep their checked digits and so
  // their leading zeros.
  return fmt::format("{}-{:02}-{} {}:{}:{}", year, month, day, hh, mm, ss);
}

void addIPToScan(std::string_view address) { ipscan::AddToQueue(address); }

namespace internal {

// PartialMatch finds the pattern anywhere, so the syslog prefix needs no parsing. Client and
// report path are captured straight into the job, the rest is refined below.
std::optional<AuditLine> MatchAuditLine(std::string_view text) {
  std::string host_port, when, status;
  AuditLine line;
  MoSecHeader& h = line.job.header;
  if (!re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), kAuditRe, &host_port,
                              &h.SourceIP, &when, &line.method, &line.target, &status,
                              &line.job.filepath)) {
    return std::nullopt;
  }
  // Without a port, find gives npos and substr keeps the whole name.
  h.WebHost = host_port.substr(0, host_port.find(':'));
  h.Timestamp = dateToTimeUS(when);
  line.target = RemoveAll(RemoveAll(std::move(line.target), " HTTP/1.1"), " HTTP/1.0");
  // The path loses " HTTP/1.2" too, while the target used for the debug line keeps it.
  h.Path = RemoveAll(line.target, " HTTP/1.2");
  // A status too long for an int is logged as 0.
  line.status = status.size() < 10 ? Number(status) : 0;
  return line;
}

// A line can come before the listener's start created the workers (the
// start-up pass, tests): the workers are created then.
void OfferReport(Road& road, modSecReportJob job) { road.EnsureReports().Offer(std::move(job)); }

void ParseAudit(Road& road, std::string_view text) {
  auto line = MatchAuditLine(text);
  if (!line) {
    NginxLogging::LogToModSecError(std::string(text));
    return;
  }
  modSecReportJob& job = line->job;
  auto path = AuditReportPath(job.filepath);
  if (!path) {
    Refuse(road, text, job.filepath);
    return;
  }
  // Counted before the offer, so an event whose job is dropped by a full queue still counts.
  NginxStatsMem::ModSecCounter();
  // The job carries the checked spelling, not the one from the line.
  job.filepath = std::move(*path);
  addIPToScan(job.header.SourceIP);
  rplog::Debug("{} [{}] FROM: {} ({} {}/{}) --> {}", job.header.Timestamp, job.header.SourceIP,
               line->method, job.header.WebHost, line->target, line->status, job.filepath);
  // Must stay last: `job` refers into `line`, and the debug line above still reads what is moved
  // away here.
  OfferReport(road, std::move(job));
}

}  // namespace internal

void parseModSecAudit(std::string_view text) { internal::ParseAudit(*internal::Hold(), text); }

void modSecurityReport(std::string path, std::string host, std::string client, std::string target,
                       std::string time) {
  internal::modSecReportJob job;
  job.filepath = std::move(path);
  job.header.WebHost = std::move(host);
  job.header.SourceIP = std::move(client);
  job.header.Path = std::move(target);
  job.header.Timestamp = std::move(time);
  internal::OfferReport(*internal::Hold(), std::move(job));
}

}  // namespace SyslogUnix
