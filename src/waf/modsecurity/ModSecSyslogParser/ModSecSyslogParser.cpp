/*
 * Turns a ModSecurity alert from nginx's error log into a ModSecEntry and then into a JSON record
 * for the site it concerns. ParseSyslogMessage drives this: it parses the text, refuses alerts
 * without host, client or known site, drops repeats, offers the client to the reputation buffer
 * and writes the record to two logs. parseModSec chooses among three parsers, falling back from
 * the most exact to the most tolerant. The compiled patterns and the memory of recent alerts are
 * shared by all calls; the latter has its own lock.
 */
#include "waf/modsecurity/ModSecSyslogParser/ModSecSyslogParser.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "control/nginxtools/logentry.h"
#include "core/futils/bytepattern.h"
#include "core/futils/caller.h"
#include "core/futils/jsonwriter.h"
#include "core/futils/nginxtime.h"
#include "core/futils/text.h"
#include "core/futils/timeutil.h"

namespace ModSecSyslogParser {

namespace {

// The raw strings need the "re" delimiter because several patterns contain )" themselves. There is
// no p13: ForEachTag does that work by hand.
struct Patterns {
  // Takes the text up to the first period as the level and then the quoted match, in which a
  // backslash may escape a quote.
  RE2 p1{R"re(ModSecurity:\s*([^.]+?)\.\s*Matched\s+"((?:[^"\\]|\\.)+)")re",
         futils::BytePatternOptions()};
  RE2 p2{
      R"re(Matched\s+"(Operator\s+.+?)"\s+against\s+variable\s+`([^`]+)`\s+\(Value:\s+`([^`]+)`\))re",
      futils::BytePatternOptions()};
  // Needs nginx's time, level and connection prefix. The message ends at the first known tag, at
  // ", client:" or at the end of the text, whichever comes first; (?s) lets it run over line
  // feeds.
  RE2 p3{
      R"re((?s)\d{4}/\d{2}/\d{2}\s+\d{2}:\d{2}:\d{2}\s+\[(\w+)\]\s+\d+#\d+:\s+\*\d+\s+(?:\[client\s+([^\]]+)\]\s+)?ModSecurity:\s*(.+?)\s*(?:\[(?:file|line|id|rev|msg|data|severity|ver|maturity|accuracy|tag|hostname|uri|unique_id|ref|referrer)\s+"|,\s*client:|$))re",
      futils::BytePatternOptions()};
  RE2 p4{
      R"re(ModSecurity:\s*(.+?)\s*(?:\[(?:file|line|id|rev|msg|data|severity|ver|maturity|accuracy|tag|hostname|uri|unique_id|ref|referrer)\s+"|,\s*client:|$))re",
      futils::BytePatternOptions()};
  // Accepts more key characters than ForEachTag, and its value may hold a line feed but no double
  // quote.
  RE2 p5{R"re(\[(?i)([A-Za-z0-9_/\-:\.]+)\s+"([^"]*)"\])re", futils::BytePatternOptions()};
  RE2 p6{
      R"re(client:\s*([^,]+),\s*server:\s*([^,]*),\s*request:\s*"([^"]*)",\s*host:\s*"([^"]*)",\s*referrer:\s*"([^"]*)"(?:\s+\S.*)?$)re",
      futils::BytePatternOptions()};
  RE2 p7{
      R"re(client:\s*([^,]+),\s*server:\s*([^,]*),\s*request:\s*"([^"]*)",\s*host:\s*"([^"]*)"(?:\s+\S.*)?$)re",
      futils::BytePatternOptions()};
  RE2 p8{
      R"re((?s)\[client\s+([^\]]+)\]\s+.*?ModSecurity:\s*(?:Access denied\b.*?|Warning\.\s*Matched\s+"(?:[^"\\]|\\.)+")\s*.*?\[msg\s+"([^"]+)"\]\s*.*?\[uri\s+"([^"]+)"\]\s*,\s*client:\s*([^,]+),\s*server:\s*([^,]*),\s*request:\s*"([^"]+)",\s*host:\s*"([^"]+)")re",
      futils::BytePatternOptions()};
  RE2 p9{R"re(", referrer: "(.+?)")re", futils::BytePatternOptions()};
  RE2 p10{
      R"re(Operator\s+`([^']+)`\s+with parameter\s+`([^']+)`\s+against variable\s+`([^']+)`\s+\(Value:\s+`([^']+)`\))re",
      futils::BytePatternOptions()};
  RE2 p11{R"re(([^\.]+?)\s*(?:\(|\.))re", futils::BytePatternOptions()};
  RE2 p12{R"re(Operator\s+`([^`]+)`\s+with\s+parameter\s+`([^`]+)`)re",
          futils::BytePatternOptions()};
  // The key must stand at the start of the text or after a comma and a space, so a word inside a
  // bracketed tag is not mistaken for a field.
  RE2 p14{R"re((?:^|,\s)(request|referrer):\s*"([^"]*)")re", futils::BytePatternOptions()};
  RE2 p15{R"re((?:^|,\s)(client|server|host):\s*([^,]+))re", futils::BytePatternOptions()};
};

// Compiled on the first call, which C++ makes safe between threads, and constant afterwards, so
// parsing needs no lock.
const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

// The engine writes one rule's match of one transaction more than once: a
// multi-match rule logs a warning before its refusal repeats the same
// message. One alert is one record: the rule and the transaction's unique
// id, remembered for the last few thousand alerts, tell the repeats.
class RecentAlerts {
 public:
  // True when the pair was not among the remembered ones; remembers it.
  bool First(const std::string& unique_id, const std::string& rule) {
    std::string key = unique_id + '/' + rule;
    const std::lock_guard lock(mu_);
    // A repeat does not move its key to the back, so keys age from their first sighting.
    if (!seen_.insert(key).second) return false;
    order_.push_back(std::move(key));
    // The 4097th key pushes out the oldest one, which would then count as new again. The set entry
    // is erased first, because front() is a reference into the deque.
    if (order_.size() > kKept) {
      seen_.erase(order_.front());
      order_.pop_front();
    }
    return true;
  }

 private:
  static constexpr std::size_t kKept = 4096;
  std::mutex mu_;  // guards seen_ and order_
  std::unordered_set<std::string> seen_;
  std::deque<std::string> order_;
};

RecentAlerts& Recent() {
  static RecentAlerts recent;
  return recent;
}

// p8 has the most groups, seven. Search cuts off groups beyond this limit, so a larger pattern
// needs a larger value.
constexpr int kMaxGroups = 8;
using Groups = std::array<re2::StringPiece, kMaxGroups + 1>;

// The first match anywhere in `text`; groups[0] is the whole match, a group
// that took no part is empty.
bool Search(const RE2& re, std::string_view text, Groups& g, std::size_t from = 0) {
  const int n = std::min(re.NumberOfCapturingGroups() + 1, kMaxGroups + 1);
  // Cleared first so that a failed search leaves no views from an earlier one. The groups point
  // into `text`, which must stay alive and unchanged while they are used.
  for (auto& s : g) s = re2::StringPiece();
  return re.Match(re2::StringPiece(text.data(), text.size()), from, text.size(), RE2::UNANCHORED,
                  g.data(), n);
}

// Calls `f` on every match, left to right, without overlaps. "^" keeps
// meaning the start of the whole text.
template <typename F>
void ForEachMatch(const RE2& re, std::string_view text, F f) {
  Groups g;
  std::size_t pos = 0;
  while (pos <= text.size() && Search(re, text, g, pos)) {
    f(g);
    const std::size_t end = static_cast<std::size_t>(g[0].data() - text.data()) + g[0].size();
    // An empty match moves on by one byte; without that the same spot would match forever.
    pos = g[0].empty() ? end + 1 : end;
  }
}

std::string Str(re2::StringPiece s) { return std::string(s.data(), s.size()); }
std::string Trimmed(re2::StringPiece s) {
  return std::string(futils::Trim(std::string_view(s.data(), s.size())));
}

std::string Lower(re2::StringPiece s) {
  std::string out(s.data(), s.size());
  // The cast is needed because tolower is undefined for negative values, which bytes above 0x7F
  // may have as plain char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool Contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// One bracketed tag into its field; other keys are ignored.
void SetTag(ModSecEntry& e, const std::string& key, re2::StringPiece value, bool with_referrer) {
  // Tags add up, while for the other keys the last occurrence wins. parseModSec accepts a referrer
  // tag; parseModSec3 does not and reads that field from nginx's closing part instead.
  std::string v = Str(value);
  if (key == "id")
    e.ID = std::move(v);
  else if (key == "tag")
    e.Tags.push_back(std::move(v));
  else if (key == "uri")
    e.URI = std::move(v);
  else if (key == "ver")
    e.Ver = std::move(v);
  else if (key == "msg")
    e.Msg = std::move(v);
  else if (key == "rev")
    e.Rev = std::move(v);
  else if (key == "data")
    e.Data = std::move(v);
  else if (key == "file")
    e.File = std::move(v);
  else if (key == "line")
    e.Line = std::move(v);
  else if (key == "maturity")
    e.Maturity = std::move(v);
  else if (key == "severity")
    e.Severity = std::move(v);
  else if (key == "accuracy")
    e.Accuracy = std::move(v);
  else if (key == "hostname")
    e.Hostname = std::move(v);
  else if (key == "unique_id")
    e.UniqueID = std::move(v);
  else if (with_referrer && key == "referrer")
    e.Referrer = std::move(v);
}

bool IsWordByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
// The same set as RE2's \s, which leaves out the vertical tab.
bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Every match of P13 (\[(\w+)\s+"(.*?)"\], leftmost first, no overlaps),
// scanned by hand: an alert carries twenty tags or more, and one pattern
// search per tag was most of the parse.
template <typename F>
void ForEachTag(std::string_view text, F f) {
  // In [id "942100"] [tag "x"] the key ends at 3, the value runs from 5 to 11, and the search for
  // the next bracket starts at 13, after the closing pair. Both views passed to `f` point into
  // `text`.
  std::size_t i = text.find('[');
  while (i != std::string_view::npos) {
    std::size_t j = i + 1;
    while (j < text.size() && IsWordByte(text[j])) ++j;
    const std::size_t key_end = j;
    std::size_t k = j;
    while (k < text.size() && IsSpaceByte(text[k])) ++k;
    // At least one key byte, at least one space and an opening quote are required, as the two plus
    // signs of the pattern demand.
    if (key_end > i + 1 && k > key_end && k < text.size() && text[k] == '"') {
      // The shortest value up to `"]` that holds no line feed.
      const std::size_t value = k + 1;
      const std::size_t close = text.find("\"]", value);
      const std::size_t nl = text.find('\n', value);
      // The pattern's dot does not match a line feed, so a value with one before its closing pair
      // is no match.
      if (close != std::string_view::npos && (nl == std::string_view::npos || nl > close)) {
        f(text.substr(i + 1, key_end - i - 1), text.substr(value, close - value));
        i = text.find('[', close + 2);
        continue;
      }
    }
    // After a failure the scan resumes just behind this bracket, so a tag that starts inside the
    // rejected stretch is still found.
    i = text.find('[', i + 1);
  }
}

// The record's keys in its declared order (nullptr: the number waf_id);
// written straight to text, since a JSON tree of 41 members was the larger
// part of an alert's cost. The test holds it to the record's own encoding.
struct RecordKey {
  const char* name;
  std::string nginxtools::LogEntry::*field;
};
// The order here is the key order of the JSON, and a member of LogEntry that is not listed does
// not reach the output.
constexpr RecordKey kRecordKeys[] = {
    {"http_x_forwarded_for", &nginxtools::LogEntry::http_x_forwarded_for},
    {"realip_remote_addr", &nginxtools::LogEntry::realip_remote_addr},
    {"nginx_version", &nginxtools::LogEntry::nginx_version},
    {"cookie", &nginxtools::LogEntry::cookie},
    {"request_time", &nginxtools::LogEntry::request_time},
    {"category", &nginxtools::LogEntry::category},
    {"source", &nginxtools::LogEntry::source},
    {"remote_user", &nginxtools::LogEntry::remote_user},
    {"cache_status", &nginxtools::LogEntry::cache_status},
    {"protocol", &nginxtools::LogEntry::protocol},
    {"timestamp", &nginxtools::LogEntry::timestamp},
    {"time_local", &nginxtools::LogEntry::time_local},
    {"request", &nginxtools::LogEntry::request},
    {"http_referer", &nginxtools::LogEntry::http_referer},
    {"bytes_in", &nginxtools::LogEntry::bytes_in},
    {"body_bytes_sent", &nginxtools::LogEntry::body_bytes_sent},
    {"uri_path", &nginxtools::LogEntry::uri_path},
    {"remote_addr", &nginxtools::LogEntry::remote_addr},
    {"response_time", &nginxtools::LogEntry::response_time},
    {"src_ip", &nginxtools::LogEntry::src_ip},
    {"status", &nginxtools::LogEntry::status},
    {"http_method", &nginxtools::LogEntry::http_method},
    {"user_agent", &nginxtools::LogEntry::user_agent},
    {"bytes_out", &nginxtools::LogEntry::bytes_out},
    {"http_x_header", &nginxtools::LogEntry::http_x_header},
    {"proxy_upstream_name", &nginxtools::LogEntry::proxy_upstream_name},
    {"server_name", &nginxtools::LogEntry::server_name},
    {"upstream_addr", &nginxtools::LogEntry::upstream_addr},
    {"upstream_response_length", &nginxtools::LogEntry::upstream_response_length},
    {"upstream_response_time", &nginxtools::LogEntry::upstream_response_time},
    {"upstream_status", &nginxtools::LogEntry::upstream_status},
    {"upstream_bytes_sent", &nginxtools::LogEntry::upstream_bytes_sent},
    {"upstream_connect_time", &nginxtools::LogEntry::upstream_connect_time},
    {"upstream_header_time", &nginxtools::LogEntry::upstream_header_time},
    {"upstream_bytes_received", &nginxtools::LogEntry::upstream_bytes_received},
    {"waf_id", nullptr},
    {"error", &nginxtools::LogEntry::error},
    {"block_country", &nginxtools::LogEntry::block_country},
    {"block_ip", &nginxtools::LogEntry::block_ip},
    {"block_url", &nginxtools::LogEntry::block_url},
    {"block_ext", &nginxtools::LogEntry::block_ext},
};

bool IsBlockKey(std::string_view key) { return key.starts_with("block_"); }

std::string EncodeRecord(const nginxtools::LogEntry& r) {
  futils::JsonWriter w;
  w.BeginObject();
  for (const RecordKey& k : kRecordKeys) {
    if (k.field == nullptr) {
      w.Key(k.name);
      w.Int(r.waf_id);
      continue;
    }
    const std::string& v = r.*(k.field);
    // Empty block_ fields are left out entirely, while the other keys are written even when empty.
    if (IsBlockKey(k.name) && v.empty()) continue;
    w.Key(k.name);
    w.String(v);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

std::optional<std::string_view> AlertText(std::string_view line) {
  // nginx's prefix: time, level, pid#tid, then "*<connection> " for a
  // request; libmodsecurity puts the client in brackets before its marker.
  static const RE2 kEnginePrefix(R"re(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[[a-z]+\] \d+#\d+: )re"
                                 R"re((?:\*\d+ )?(?:\[client [^\]]+\] )?ModSecurity: )re",
                                 futils::BytePatternOptions());
  // Consume matches at the start only and moves `rest` past the prefix, so what remains begins
  // with, say, "Access denied". The result is a view into `line` and lives no longer than it does.
  re2::StringPiece rest(line.data(), line.size());
  if (!RE2::Consume(&rest, kEnginePrefix)) return std::nullopt;
  return std::string_view(rest.data(), rest.size());
}

std::string deriveLevel(std::string_view text) {
  text = futils::Trim(text);
  if (StartsWith(text, "Access denied")) return "Access denied";
  if (StartsWith(text, "Warning")) return "Warning";
  if (StartsWith(text, "Notice")) return "Notice";
  // For other messages the text before the first period is the level: "Rule failed. Details" gives
  // "Rule failed". With no period, or with one in first place, the whole text is returned.
  const std::size_t dot = text.find('.');
  if (dot != std::string_view::npos && dot > 0)
    return std::string(futils::Trim(text.substr(0, dot)));
  return std::string(text);
}

ModSecEntry parseModSec(std::string_view text) {
  const Patterns& p = P();
  // P1, P3, P4 and P8 need the word; the dispatch's bare alert text lacks it,
  // and a failed search over the whole text is the costly part.
  if (!Contains(text, "ModSecurity:")) return parseModSec3(text);
  ModSecEntry e;
  Groups g;
  // Tried from strict to loose. P1 keeps the whole phrase as the level, such as "Access denied
  // with code 403 (phase 2)", whereas the two branches below shorten it through deriveLevel.
  if (Search(p.p1, text, g)) {
    e.Level = Trimmed(g[1]);
    e.Matched = Str(g[2]);
  } else if (Search(p.p3, text, g)) {
    e.Matched = Trimmed(g[3]);
    e.Level = deriveLevel(e.Matched);
    if (!g[2].empty()) e.Client = Trimmed(g[2]);
  } else if (Search(p.p4, text, g)) {
    e.Matched = Trimmed(g[1]);
    e.Level = deriveLevel(e.Matched);
  } else {
    return parseModSec2(text);
  }
  // The plain word search spares most messages without an operator the pattern. The groups point
  // into e.Matched, so it must not change until they are copied.
  if (Contains(e.Matched, "Operator") && Search(p.p10, e.Matched, g)) {
    e.Operator = Str(g[1]);
    e.Parameter = Str(g[2]);
    e.Variable = Str(g[3]);
    e.Value = Str(g[4]);
  }
  ForEachMatch(p.p5, text, [&](const Groups& m) { SetTag(e, Lower(m[1]), m[2], true); });
  // Runs after the tags on purpose: nginx's closing part overrides the client found by P3 and a
  // referrer taken from a tag. nginx adds the referrer only when the request had one, and P7
  // covers lines without it.
  if (Search(p.p6, text, g)) {
    e.Client = Trimmed(g[1]);
    e.Server = Trimmed(g[2]);
    e.Request = Str(g[3]);
    e.Host = Str(g[4]);
    e.Referrer = Str(g[5]);
  } else if (Search(p.p7, text, g)) {
    e.Client = Trimmed(g[1]);
    e.Server = Trimmed(g[2]);
    e.Request = Str(g[3]);
    e.Host = Str(g[4]);
  }
  return e;
}

// Sets no level, rule id or unique id. ParseSyslogMessage therefore files such an alert under rule
// "0" and cannot recognise its repeats.
ModSecEntry parseModSec2(std::string_view text) {
  const Patterns& p = P();
  Groups g;
  if (!Search(p.p8, text, g)) return parseModSec3(text);
  ModSecEntry e;
  e.Client = Trimmed(g[1]);
  e.Msg = Str(g[2]);
  e.URI = Str(g[3]);
  // Group 4 is the client from nginx's closing part; the bracketed one in group 1 is used, so the
  // numbering jumps to 5.
  e.Server = Trimmed(g[5]);
  e.Request = Str(g[6]);
  e.Host = Str(g[7]);
  // This search overwrites the groups, so it has to come after the copies above.
  if (Search(p.p9, text, g) && !g[1].empty()) e.Referrer = Str(g[1]);
  return e;
}

// The end of the fallback chain and the direct route for text without the marker. It calls no
// other parser and does not fail: a field that is not found keeps its default.
ModSecEntry parseModSec3(std::string_view text) {
  const Patterns& p = P();
  ModSecEntry e;
  Groups g;
  // P11 stops at the first period or opening parenthesis. "Access denied with code 403 (phase 2)."
  // gives "Access denied with code 403", which is then shortened to "Access denied".
  if (Search(p.p11, text, g)) {
    const std::string s = Trimmed(g[1]);
    const std::string lower = Lower(s);
    if (StartsWith(lower, "access denied"))
      e.Level = "Access denied";
    else if (StartsWith(lower, "warning"))
      e.Level = "Warning";
    else
      e.Level = s;
  }
  if (Contains(text, "Matched") && Search(p.p2, text, g)) {
    // Rebuilt from its parts, so runs of whitespace between them become single spaces.
    e.Matched = fmt::format("Matched \"{}\" against variable `{}` (Value: `{}`)",
                            std::string_view(g[1].data(), g[1].size()),
                            std::string_view(g[2].data(), g[2].size()),
                            std::string_view(g[3].data(), g[3].size()));
    e.Variable = Str(g[2]);
    e.Value = Str(g[3]);
    const re2::StringPiece op = g[1];
    Groups o;
    if (Search(p.p12, std::string_view(op.data(), op.size()), o)) {
      e.Operator = Str(o[1]);
      e.Parameter = Str(o[2]);
    }
  }
  ForEachTag(text, [&](std::string_view key, std::string_view value) {
    SetTag(e, Lower(re2::StringPiece(key.data(), key.size())),
           re2::StringPiece(value.data(), value.size()), false);
  });
  // Request and referrer are quoted and may contain commas, so they have a pattern of their own;
  // the one below ends a value at the next comma.
  ForEachMatch(p.p14, text, [&](const Groups& m) {
    const std::string key = Lower(m[1]);
    if (key == "request")
      e.Request = Str(m[2]);
    else if (key == "referrer")
      e.Referrer = Str(m[2]);
  });
  ForEachMatch(p.p15, text, [&](const Groups& m) {
    const std::string key = Lower(re2::StringPiece(Trimmed(m[1])));
    // nginx quotes the host; the quotes stay (the site lookup drops them).
    if (key == "host")
      e.Host = Trimmed(m[2]);
    else if (key == "client")
      e.Client = Trimmed(m[2]);
    else if (key == "server")
      e.Server = Trimmed(m[2]);
  });
  return e;
}

std::string RecordJSON(const ModSecEntry& entry) {
  nginxtools::LogEntry r;
  r.source = "WAF";
  r.status = "1024";
  // One reading of the clock feeds both time fields, so they agree. It is the time of this call,
  // not the time in the alert.
  const std::int64_t now = futils::TimeStamp();
  // The clock gives whole numbers, so the fraction is fixed: 1700000000 becomes "1700000000.000".
  r.timestamp = fmt::format("{}.000", now);
  r.remote_addr = entry.Client;
  r.src_ip = entry.Client;
  r.time_local = futils::NginxTimeLocal(now);
  r.request = entry.Request;
  r.http_referer = entry.Referrer;
  r.cache_status = "BLOCKWAF";
  r.realip_remote_addr = "0.0.0.0";
  r.uri_path = entry.URI;
  r.server_name = entry.Host;
  r.error = entry.Msg;
  // The id travels as text until here: "942100" becomes the number 942100, and the "0" set for a
  // missing id becomes 0.
  r.waf_id = futils::StrToInt(entry.ID);
  return EncodeRecord(r);
}

futils::Result<> ParseSyslogMessage(std::string_view text) {
  ModSecEntry e = parseModSec(futils::Trim(text));
  // Three characters is also more than an empty quoted host, as parseModSec3 keeps the quotes and
  // returns "" as two characters.
  if (e.Host.size() < 3) {
    return futils::Fail(fmt::format("{} does not contain host", futils::GetCalleRuntime()));
  }
  if (e.Client.size() < 3) {
    return futils::Fail(fmt::format("{} does not contain client", futils::GetCalleRuntime()));
  }
  const std::int64_t site_id = HostToSiteID(e.Host);
  if (site_id == 0) {
    return futils::Fail(
        fmt::format("{} {} does not contain hostid", futils::GetCalleRuntime(), e.Host));
  }
  // Set before the repeat check, the buffer entry and the record, so all three use the same id.
  if (e.ID.empty()) e.ID = "0";
  // A repeat is a success, not an error. The pair is remembered only after the host, client and
  // site checks, so a refused alert does not suppress a later complete one. Alerts without a
  // unique id are not compared and are all recorded.
  if (!e.UniqueID.empty() && !Recent().First(e.UniqueID, e.ID)) return {};
  // A non-blocking offer to the reputation buffer: no task of its own.
  AddBuffer(e.Client, fmt::format("WAF-{}", e.ID), "", 0);
  // Encoded once, so both logs receive the same text and the same time.
  const std::string json = RecordJSON(e);
  LogToLegacy(json, site_id);
  LogToTemp(json, site_id);
  return {};
}

}  // namespace ModSecSyslogParser
