#include "logs/SyslogUnix/accessroad.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "core/futils/caller.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "logs/SyslogUnix/consumers.h"
#include "logs/SyslogUnix/internal.h"
#include "logs/SyslogUnix/ratelimit.h"
#include "logs/SyslogUnix/repairscan.h"
#include "logs/SyslogUnix/road.h"
#include "logs/nginx/NginxLogging/NginxLogging.h"
#include "threats/VerdictIP/VerdictIP.h"

namespace SyslogUnix {
namespace {

using nginxtools::LogEntry;

constexpr std::string_view kAccessMarker = "nginxaccess:";

// Compiled once, when the package is loaded.
const re2::RE2 kPrintableRe(R"re([\p{L}\p{M}\p{N}\p{P}\p{S}])re");

using internal::GreedyGroup;
using internal::kNone;
using internal::LazyGroup;
using internal::MethodTarget;

using internal::Find;

// Every occurrence, like the repairs ask, of `from` (not empty) in `text`,
// into `out`; false, with `out` untouched, when there is none.
bool ReplaceInto(std::string_view text, std::string_view from, std::string_view to,
                 std::string& out) {
  std::size_t pos = Find(text, from);
  if (pos == kNone) return false;
  out.clear();
  out.reserve(text.size());
  std::size_t start = 0;
  while (pos != kNone) {
    out.append(text, start, pos - start);
    out.append(to);
    start = pos + from.size();
    pos = Find(text, from, start);
  }
  out.append(text, start, std::string_view::npos);
  return true;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  if (ReplaceInto(text, from, to, out)) text = std::move(out);
}

// The access text under repair: a view of the datagram until a repair
// changes something, then of one of two buffers of the worker, which keep
// their capacity from record to record. Most records need no repair.
class Repairing {
 public:
  Repairing(std::string_view cut, std::string (&buffers)[2]) : buffers_(buffers), text_(cut) {}
  std::string_view text() const { return text_; }
  void ReplaceAll(std::string_view from, std::string_view to) {
    if (from.empty()) return;
    std::string& next = buffers_[current_ == 0 ? 1 : 0];
    if (!ReplaceInto(text_, from, to, next)) return;
    current_ = current_ == 0 ? 1 : 0;
    text_ = next;
  }
  void RemoveAll(std::string_view what) { ReplaceAll(what, ""); }

 private:
  std::string (&buffers_)[2];
  std::string_view text_;
  int current_ = -1;  // the buffer text_ lies in, -1 for the datagram
};

void RemoveAll(std::string& text, std::string_view what) { ReplaceAll(text, what, ""); }

// Double quotes become single quotes and pairs of backslashes go: the
// repair of a value whose quotes broke the JSON text.
std::string QuotesToSingle(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '"') c = '\'';
  }
  RemoveAll(out, "\\\\");
  return out;
}

bool AllPrintableAscii(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// The text written to the site logs, into `text`: trimmed, "$" escaped,
// valid UTF-8.
void LogText(std::string_view raw, std::string& text) {
  text.assign(futils::Trim(raw));
  ReplaceAll(text, "$", "%24");
  if (!simdjson::validate_utf8(text.data(), text.size())) text = futils::RepairUtf8(text);
}

bool IsBlocked(const LogEntry& r) {
  return futils::StrToInt(r.block_country) == 1 || futils::StrToInt(r.block_ip) == 1 ||
         futils::StrToInt(r.block_url) == 1 || futils::StrToInt(r.block_ext) == 1;
}

std::string NoSpaces(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

std::vector<std::string> SplitComma(const std::string& value) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = value.find(',', start);
    items.push_back(value.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

void HandOver(ConsumerBatches& batches) {
  for (const Consumer& c : Consumers()) c.hand_over(batches);
  batches.records = 0;
}

// Records gathered at most before a hand-over, so that a long batch does
// not keep the consumers waiting.
constexpr std::size_t kBatchRecords = 64;

// Non-blocking offers: each consumer works in its own threads, and one
// that cannot keep up sheds what its queue has no room for and counts it.
void ToConsumers(ConsumerBatches& b, const AccessFacts& facts) {
  for (const Consumer& c : Consumers()) {
    if (c.accepting()) c.gather(b, facts);
  }
  if (b.open == 0 || ++b.records >= kBatchRecords) HandOver(b);
}

// The fan-out of one decoded record; `text` is what the site logs get.
void FanOut(const internal::Road& road, internal::Scratch& scratch, std::string text, LogEntry& r) {
  if (r.realip_remote_addr == "0.0.0.0") r.realip_remote_addr.clear();
  if (r.http_x_forwarded_for == "0.0.0.0") r.http_x_forwarded_for.clear();
  const std::int64_t body_bytes = futils::StrToInt64(r.body_bytes_sent);
  if (r.proxy_upstream_name.empty()) r.proxy_upstream_name = "server-0";
  const std::string client = ClientAddress(r);
  const std::int64_t site_id = SiteIDFromUpstream(r.proxy_upstream_name);
  const std::int64_t status = futils::StrToInt(r.status);

  ToConsumers(scratch.batches, AccessFacts{client, site_id, status, r});
  if (status == 444) VerdictIP444(client, r);
  if (status == 403) VerdictIP403(client, r);

  const std::int64_t upstream_length = futils::StrToInt(r.upstream_response_length);
  if (r.upstream_response_time.empty()) r.upstream_response_time = "0.0";
  std::int64_t upstream_status = futils::StrToInt(r.upstream_status);
  if (upstream_status == 0) upstream_status = status;

  if (r.http_referer.empty()) r.http_referer = "http://" + r.server_name;

  const internal::Tables& tables = road.tables;
  if (tables.CrowdSecSwitch() == 1 && tables.IsCrowdSecSite(site_id)) {
    logToCrowdSec(
        fmt::format("{} - {} [{}] \"{}\" {} {} \"{}\" \"{}\" {} {} [{}] [{}] {} {} {} {}\n", client,
                    r.remote_user, r.time_local, r.request, r.status,
                    body_bytes == 0 ? 1 : body_bytes, r.http_referer, r.user_agent,
                    r.request.size(), r.request_time, r.proxy_upstream_name, r.server_name,
                    r.upstream_addr, upstream_length, r.upstream_response_time, upstream_status));
  }

  for (std::string* field : {&r.upstream_response_length, &r.upstream_response_time,
                             &r.upstream_status, &r.upstream_bytes_sent, &r.upstream_connect_time,
                             &r.upstream_header_time, &r.upstream_bytes_received}) {
    if (field->empty()) *field = "0";
  }

  internal::LogLatency(road, scratch.latency, text, site_id, r);
  if (tables.FileBeatEnabled()) logToFilebeat(r);

  std::string copy = NginxLogging::SpareText();
  copy.assign(text);
  NginxLogging::LogToTemp(std::move(copy), site_id);
  NginxLogging::LogToLegacy(std::move(text), site_id);
}

// Decodes the repaired access text and fans it out; `original` is the text
// as nginx sent it, or empty.
void Decode(internal::Road& road, internal::Scratch& scratch, std::string_view repaired,
            std::string_view original) {
  // The worker's record is reused, so that its fields keep their capacity
  // from record to record; both texts of a record are written ones coming
  // back: no allocation.
  std::string text = NginxLogging::SpareText();
  auto decoded = internal::DecodeAccessText(repaired, original, text, scratch.record);
  if (decoded) {
    FanOut(road, scratch, std::move(text), scratch.record);
    return;
  }
  if (const auto skipped = road.undecodable_lines.Take()) {
    const std::string tag = futils::GetCalleRuntime();
    if (*skipped > 0) {
      rplog::Error("{}: Error decoding Nginx Json data: {} more records not logged here", tag,
                   *skipped);
    }
    rplog::Error("{}: Error decoding Nginx Json data [{}] {}", tag, text, decoded.error().text());
  }
  errorParsingAccess(text);
}

}  // namespace

namespace internal {

std::string_view CutAccessText(std::string_view datagram) {
  std::string_view cut;
  if (const std::size_t at = Find(datagram, kAccessMarker); at != kNone) {
    cut = datagram.substr(at + kAccessMarker.size());
    if (const std::size_t next = Find(cut, kAccessMarker); next != kNone) {
      cut = cut.substr(0, next);
    }
  }
  return cut;
}

futils::Result<> DecodeAccessText(std::string_view repaired, std::string_view original,
                                  std::string& text, LogEntry& record) {
  LogText(repaired, text);
  auto decoded = nginxtools::DecodeLogEntryInto(text, record);
  if (decoded) return {};
  // The repairs turn every escaped double quote into a bare one and mend
  // only the user agent, the request line and the path, so a quote in any
  // other value (a quoted cookie value, a referer) breaks the text. nginx's
  // own text is valid JSON: decode that rather than lose the request.
  if (!original.empty()) {
    std::string as_sent;
    LogText(original, as_sent);
    if (as_sent != text && nginxtools::DecodeLogEntryInto(as_sent, record)) {
      text = std::move(as_sent);
      return {};
    }
  }
  return decoded;
}

std::string_view RepairAccessText(std::string_view cut, std::string (&buffers)[2]) {
  Repairing text(cut, buffers);
  // These repairs never add a backslash: without one in the datagram the
  // first two have nothing to find.
  if (cut.find('\\') != kNone) {
    text.RemoveAll("\\'");
    text.ReplaceAll("\\\"", "\"");
  }
  text.RemoveAll("'");
  text.ReplaceAll("\"uri_path\":\"/\"ht", "\"uri_path\":\"ht");

  if (auto group = LazyGroup(text.text(), R"("request":")", R"(","status)")) {
    // Printable ASCII without quotes is left as it is.
    if (!AllPrintableAscii(*group) || group->find('"') != kNone) {
      std::string a(*group);
      RemoveAll(a, "\"");
      const std::string b = removeBadCharacters(a);
      if (b != a) text.ReplaceAll(a, b);
    }
  }
  if (auto group = GreedyGroup(text.text(), R"("user_agent":")", R"(","body_bytes_sent)");
      group && group->find('"') != kNone) {
    const std::string ua(*group);
    text.ReplaceAll(ua, QuotesToSingle(ua));
  }
  if (auto line = MethodTarget(text.text()); line && line->target.find('"') != kNone) {
    const std::string full = std::string(line->method) + " " + std::string(line->target);
    text.ReplaceAll(full, QuotesToSingle(full));
  }
  if (auto group = LazyGroup(text.text(), R"("uri_path":")", R"(",)")) {
    // cleanLogs leaves printable ASCII without quotes or backslashes as it is.
    if (!AllPrintableAscii(*group) || group->find_first_of("\"\\") != kNone) {
      const std::string path(*group);
      const std::string clean = cleanLogs(path);
      if (clean != path) text.ReplaceAll(path, clean);
    }
  }
  return text.text();
}

void ParseAccess(Road& road, Scratch& scratch, std::string_view datagram) {
  const std::string_view cut = CutAccessText(datagram);
  Decode(road, scratch, RepairAccessText(cut, scratch.repair), cut);
}

void LogLatency(const Road& road, LatencyView& view, std::string_view text, std::int64_t site_id,
                const LogEntry& record) {
  const std::int64_t threshold = road.tables.LatencyThreshold(site_id, view).value_or(0);
  if (threshold == 0) return;
  if (TimeSecStringFloatToInt(record.response_time) > threshold ||
      TimeSecStringFloatToInt(record.upstream_response_time) > threshold) {
    NginxLogging::LogToLatency(std::string(text), site_id);
  }
}

}  // namespace internal

void parseNginxAccess(std::string_view datagram) {
  const auto road = internal::Hold();
  internal::ParseAccess(*road, internal::ForeignScratch(road), datagram);
}

void toAccessLog(std::string text) {
  const auto road = internal::Hold();
  Decode(*road, internal::ForeignScratch(road), text, {});
}

ConsumerBatch::ConsumerBatch()
    : ConsumerBatch(internal::ForeignScratch(internal::Hold()).batches) {}

ConsumerBatch::ConsumerBatch(ConsumerBatches& batches) : batches_(batches) { ++batches_.open; }

ConsumerBatch::~ConsumerBatch() {
  if (--batches_.open == 0) HandOver(batches_);
}

void errorParsingAccess(std::string_view text) {
  NginxLogging::LogToAccessError(std::string(text));
}

std::string removeBadCharacters(std::string_view text) {
  if (AllPrintableAscii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len = futils::Utf8Length(text, i);
    if (len == 0) {  // not UTF-8: dropped
      ++i;
      continue;
    }
    const std::string_view ch = text.substr(i, len);
    i += len;
    if (len == 1) {
      const auto c = static_cast<unsigned char>(ch[0]);
      if (c >= 0x20 && c <= 0x7E) out.append(ch);
      continue;
    }
    if (ch == "\xEF\xBF\xBD") continue;  // the replacement character
    if (re2::RE2::FullMatch(re2::StringPiece(ch.data(), ch.size()), kPrintableRe)) out.append(ch);
  }
  return out;
}

std::string cleanLogs(std::string_view text) {
  std::string s =
      text.find('"') != std::string_view::npos ? QuotesToSingle(text) : std::string(text);
  auto is_hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  std::string no_escapes;
  no_escapes.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\\' && i + 5 < s.size() && s[i + 1] == 'u' && is_hex(s[i + 2]) &&
        is_hex(s[i + 3]) && is_hex(s[i + 4]) && is_hex(s[i + 5])) {
      i += 6;
      continue;
    }
    no_escapes.push_back(s[i]);
    ++i;
  }
  std::string out;
  out.reserve(no_escapes.size());
  for (char ch : no_escapes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c <= 0x7E) out.push_back(ch);
  }
  return out;
}

void VerdictIP403(std::string_view client, const LogEntry& record) {
  if (IsBlocked(record)) return;
  VerdictIP::AddBuffer(client, "NGINX-403", record.user_agent, 0);
}

void VerdictIP444(std::string_view client, const LogEntry& record) {
  if (IsBlocked(record)) return;
  VerdictIP::AddBuffer(client, "NGINX-444", record.user_agent, 0);
}

void logToCrowdSec(std::string line) { NginxLogging::LogToCrowdSec(std::move(line)); }

void logToFilebeat(const LogEntry& r) {
  const std::string upstream_addr = NoSpaces(r.upstream_addr);
  // Positions 16, 21 and 26 to 33 carry one item per upstream tried.
  const std::string* per_upstream[] = {&r.bytes_in,
                                       &r.response_time,
                                       &r.upstream_response_length,
                                       &r.upstream_response_time,
                                       &r.upstream_status,
                                       &upstream_addr,
                                       &r.upstream_bytes_sent,
                                       &r.upstream_connect_time,
                                       &r.upstream_header_time,
                                       &r.upstream_bytes_received};
  auto line = [&](const std::vector<std::string>& up) {
    std::string out = "nginx";
    auto add = [&out](std::string_view v) {
      out.push_back(' ');
      out.append(v);
    };
    add(r.timestamp);
    add(r.remote_addr);
    add(r.src_ip);
    add(r.remote_user);
    add(r.time_local);
    add(r.request);
    add(r.status);
    add(r.user_agent);
    add(NoSpaces(r.body_bytes_sent));
    add(r.http_referer);
    add(r.http_x_forwarded_for);
    add(r.cache_status);
    add(r.realip_remote_addr);
    add(r.protocol);
    add(NoSpaces(r.bytes_out));
    add(up[0]);  // bytes_in
    add(r.nginx_version);
    add(r.http_x_header);
    add(r.uri_path);
    add(r.http_method);
    add(up[1]);  // response_time
    add(NoSpaces(r.request_time));
    add(NoSpaces(r.category));
    add(r.proxy_upstream_name);
    add(r.server_name);
    for (std::size_t k = 2; k < up.size(); ++k) add(up[k]);
    return out;
  };

  std::vector<std::string> up;
  up.reserve(std::size(per_upstream));
  if (upstream_addr.find(',') == std::string::npos) {
    for (const std::string* f : per_upstream) up.push_back(NoSpaces(*f));
    NginxLogging::LogToFilebeat(line(up));
    return;
  }
  std::vector<std::vector<std::string>> lists;
  lists.reserve(std::size(per_upstream));
  for (const std::string* f : per_upstream) lists.push_back(SplitComma(NoSpaces(*f)));
  const std::size_t upstreams = lists[5].size();
  for (std::size_t i = 0; i < upstreams; ++i) {
    up.clear();
    // A list shorter than the upstream addresses (a stream record's single
    // bytes_in) is not read past its end: nginx's "-" for no value.
    for (const auto& list : lists) up.push_back(i < list.size() ? list[i] : "-");
    NginxLogging::LogToFilebeat(line(up));
  }
}

void logLatency(std::string_view text, std::int64_t site_id, const LogEntry& record) {
  const auto road = internal::Hold();
  internal::LogLatency(*road, internal::ForeignScratch(road).latency, text, site_id, record);
}

std::int64_t TimeSecStringFloatToInt(std::string_view text) {
  // Go-style decimal: one optional sign, which from_chars takes only as "-".
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return 0;
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  const double ms = value * 1000;
  if (!std::isfinite(ms) || ms >= 9.2e18 || ms <= -9.2e18) return 0;
  return static_cast<std::int64_t>(ms);
}

std::string ClientAddress(const LogEntry& r) {
  if (r.realip_remote_addr.size() >= 5) return r.realip_remote_addr;
  if (r.http_x_forwarded_for.size() >= 5) return r.http_x_forwarded_for;
  return r.remote_addr;
}

std::int64_t SiteIDFromUpstream(std::string_view name) {
  // "(.+?)-([0-9]+)$": the last hyphen, digits to the end after it, one
  // character or more before it, and no line end anywhere.
  if (name.find('\n') != std::string_view::npos) return 0;
  const std::size_t hyphen = name.rfind('-');
  if (hyphen == std::string_view::npos || hyphen == 0 || hyphen + 1 == name.size()) return 0;
  const std::string_view digits = name.substr(hyphen + 1);
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  if (hyphen <= 2) return 0;  // the name before the hyphen is too short
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return id;
}

}  // namespace SyslogUnix
