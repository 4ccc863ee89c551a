#include "logs/nginx/NginxLogging/errorconverters.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <bit>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "core/futils/bytepattern.h"
#include "core/futils/caller.h"
#include "core/futils/jsonwriter.h"
#include "core/futils/nginxtime.h"
#include "core/futils/text.h"
#include "core/futils/timeutil.h"
#include "core/futils/urls.h"
#include "logs/nginx/NginxLogging/NginxLogging.h"
#include "stats/HostToID/HostToID.h"

namespace NginxLogging {

namespace {

// The fields of NginxLog that a pattern group fills, as bits; a field that
// several groups fill joins them by single spaces, in group order.
using Fields = std::uint16_t;
constexpr Fields kLogLevel = 1 << 0;
constexpr Fields kProcessID = 1 << 1;
constexpr Fields kConnectionID = 1 << 2;
constexpr Fields kStreamID = 1 << 3;
constexpr Fields kMessage = 1 << 4;
constexpr Fields kClientIP = 1 << 5;
constexpr Fields kServerName = 1 << 6;
constexpr Fields kRequest = 1 << 7;
constexpr Fields kRequestMethod = 1 << 8;
constexpr Fields kRequestPath = 1 << 9;
constexpr Fields kHTTPVersion = 1 << 10;
constexpr Fields kUpstream = 1 << 11;
constexpr Fields kHost = 1 << 12;
constexpr Fields kReferrer = 1 << 13;
// The positional forms look the site up by the server name.
constexpr Fields kServerAndHost = kServerName | kHost;

// Indexed by bit number.
constexpr std::array<std::string NginxLog::*, 14> kMembers = {
    &NginxLog::LogLevel,      &NginxLog::ProcessID,   &NginxLog::ConnectionID, &NginxLog::StreamID,
    &NginxLog::Message,       &NginxLog::ClientIP,    &NginxLog::ServerName,   &NginxLog::Request,
    &NginxLog::RequestMethod, &NginxLog::RequestPath, &NginxLog::HTTPVersion,  &NginxLog::Upstream,
    &NginxLog::Host,          &NginxLog::Referrer,
};

// What the named groups fill: each its field, the three words of the
// request line also the request line.
constexpr std::pair<std::string_view, Fields> kGroupNames[] = {
    {"log_level", kLogLevel},
    {"process_id", kProcessID},
    {"stream_id", kStreamID},
    {"connection_id", kConnectionID},
    {"message", kMessage},
    {"client_ip", kClientIP},
    {"server_name", kServerName},
    {"request_method", kRequestMethod | kRequest},
    {"request_path", kRequestPath | kRequest},
    {"http_version", kHTTPVersion | kRequest},
    {"host", kHost},
    {"upstream", kUpstream},
    {"referrer", kReferrer},
};

constexpr int kMaxGroups = 16;
// Entry N: the fields group N fills (entry 0, the whole match, fills none).
using GroupFields = std::array<Fields, kMaxGroups>;

enum class Pattern : std::uint8_t {
  kUpstreamTail,
  kCanceledStream,
  kHostTail,
  kUpstreamRequest,
  kTerminatedStream,
  kInvalidHeaderReferrer,
  kInvalidHeader,
  kReputation,
  kReferrer,
  kPrematurelyClosed,
  kNone,
};

// In the order of Pattern.
constexpr std::array<std::string_view, 10> kPatternTexts = {
    R"re(client:\s+(.+?), server:\s+(.+?), request:\s+"(.+?)", upstream:\s+"(.+?)", host:\s+"(.+?)"\s*$)re",
    R"re(\[(.*?)\]\s+(\d+#\d+):\s+\*(\d+)\s+client canceled stream (\d+) ([^,]+),\s+client: ([^,]+),\s+server: ([^,]+),\s+request: "([^"]+)",\s+upstream: "([^"]+)",\s+host: "([^"]+)",\s+referrer: "([^"]+)")re",
    R"re( client:\s+(.+?), server: (.+?), request: "(.+?)", host: "(.+?)")re",
    R"re(client: (.*?), server: (.+?), request: "([A-Z]+) (.+?)\s+(.+?)", upstream: "(.+?)", host: "(.+?)")re",
    R"re(client terminated stream.*?client: (.*?), server: (.+), request: "([A-Z]+) (.+?)\s+(.+?)", upstream: "(.+?)", host: "(.+?)", referrer: "(.+?)")re",
    R"re(client sent invalid header.*?client: (.*?), server: (.+?), request: "([A-Z]+) (.+?)\s+(.+?)".*?referrer: "(.+?)")re",
    R"re(client sent invalid header.*?client: (.*?), server: (.+?), request: "([A-Z]+) (.+?)\s+(.+?)")re",
    R"re(^(?P<timestamp>\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) \[(?P<log_level>[^\]]+)\] (?P<process_id>\d+)#(?P<stream_id>\d+): \*(?P<connection_id>\d+) (?P<message>.+?), client: (?P<client_ip>[^,]+), server: (?P<server_name>[^,]+), request: "(?P<request_method>[A-Z]+) (?P<request_path>[^ ]+) (?P<http_version>[^"]+)", host: "(?P<host>[^"]+)")re",
    R"re(referrer: "([^"]+)")re",
    R"re(^(?P<timestamp>\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) \[(?P<log_level>[^\]]+)\] (?P<process_id>\d+)#(?P<stream_id>\d+): \*(?P<connection_id>\d+) (?P<message>[^,]+), client: (?P<client_ip>[^,]+), server: (?P<server_name>[^,]+), request: "(?P<request_method>[A-Z]+) (?P<request_path>[^ ]+) (?P<http_version>[^"]+)", upstream: "(?P<upstream>[^"]+)", host: "(?P<host>[^"]+)"(?:, referrer: "(?P<referrer>[^"]+)")?)re",
};

struct CompiledPattern {
  explicit CompiledPattern(std::string_view text)
      : re(re2::StringPiece(text.data(), text.size()), futils::BytePatternOptions()) {
    for (const auto& [name, index] : re.NamedCapturingGroups()) {
      for (const auto& [key, fields] : kGroupNames) {
        if (key == name) by_name[index] = fields;
      }
    }
  }
  RE2 re;
  GroupFields by_name{};  // read by group name
};

template <std::size_t... I>
std::array<CompiledPattern, sizeof...(I)> CompileAll(std::index_sequence<I...>) {
  return {{CompiledPattern(kPatternTexts[I])...}};
}

// Compiled once and shared by every worker (RE2 is safe for concurrent use).
const CompiledPattern& Compiled(Pattern p) {
  static const std::array<CompiledPattern, kPatternTexts.size()> all =
      CompileAll(std::make_index_sequence<kPatternTexts.size()>());
  return all[static_cast<std::size_t>(p)];
}

// A parser: its pattern, which groups fill which fields, its message, and
// what a line the pattern does not match gives.
struct ParserRow {
  Pattern pattern;
  // Fields by group name, the request line taken as it is; otherwise
  // `groups` says them and the request line is split into its words.
  bool by_name = false;
  GroupFields groups = {};
  // Message when no group fills it; empty: the converter's text.
  std::string_view message = {};
  // Tried when the pattern does not match; otherwise the error `miss`,
  // with {caller} the caller tag and {line} the line.
  const ParserRow* fallback = nullptr;
  std::string_view miss = {};
  // A second pattern whose group 1 is the referrer, on lines holding one.
  Pattern referrer = Pattern::kNone;
};

constexpr std::string_view kNotMatched = "{caller} not matched";
constexpr std::string_view kUnparsed = "failed to parse log line";

constexpr ParserRow kGenericWithoutUpstream = {.pattern = Pattern::kHostTail,
                                               .groups = {0, kClientIP, kServerAndHost, kRequest},
                                               .miss = kNotMatched};
constexpr ParserRow kGenericUpstream = {
    .pattern = Pattern::kUpstreamRequest,
    .groups = {0, kClientIP, kServerAndHost, kRequest, kRequest, kRequest},
    .miss = kNotMatched};
constexpr ParserRow kSSLWriteFailedBrokenPipe = {.pattern = Pattern::kUpstreamTail,
                                                 .groups = {0, kClientIP, kServerAndHost, kRequest},
                                                 .message = "Broken pipe while reading upstream",
                                                 .miss = kNotMatched};
constexpr ParserRow kClientCanceled2 = {.pattern = Pattern::kUpstreamTail,
                                        .groups = {0, kClientIP, kServerAndHost, kRequest},
                                        .message = "client canceled stream",
                                        .miss = kNotMatched};
constexpr ParserRow kClientTerminatedStream = {
    .pattern = Pattern::kTerminatedStream,
    .groups = {0, kClientIP, kServerAndHost, kRequest, kRequest, kRequest, kUpstream, 0, kReferrer},
    .message = "client terminated stream",
    .miss = "failed to parse log line [{line}]"};
constexpr ParserRow kClientSentInvalidHeaderNoref = {
    .pattern = Pattern::kInvalidHeader,
    .groups = {0, kClientIP, kServerAndHost, kRequest, kRequest, kRequest},
    .message = "client sent invalid header",
    // Reached only when nothing matched: no part came back.
    .miss = "{caller} failed to parse log line: unexpected format (0)"};
constexpr ParserRow kClientSentInvalidHeader = {
    .pattern = Pattern::kInvalidHeaderReferrer,
    .groups = {0, kClientIP, kServerAndHost, kRequest, kRequest, kRequest, kReferrer},
    .message = "client sent invalid header",
    .fallback = &kClientSentInvalidHeaderNoref};
constexpr ParserRow kClientCanceled = {
    .pattern = Pattern::kCanceledStream,
    .groups = {0, kLogLevel, kProcessID, kConnectionID, kStreamID, kMessage, kClientIP, kServerName,
               kRequest, kUpstream, kHost, kReferrer},
    .fallback = &kClientCanceled2};
constexpr ParserRow kClientReputation = {.pattern = Pattern::kReputation,
                                         .by_name = true,
                                         .miss = kUnparsed,
                                         .referrer = Pattern::kReferrer};
constexpr ParserRow kClientPrematurelyClosed = {
    .pattern = Pattern::kPrematurelyClosed, .by_name = true, .miss = kUnparsed};

// A converter: its parser, the text it hands the generic parsers, and what
// the record says.
struct ConverterRow {
  const ParserRow* parser;
  std::string_view message = {};  // for the parsers that take the converter's text
  std::string_view status;
  std::string_view error = {};      // "error" of the record; empty: the line's message
  bool refuses_error_text = false;  // a line holding "error: " is refused unparsed
};

// The caller tag of the error texts: given, or made from the caller's
// position, only when an error needs it.
class Tag {
 public:
  Tag() = default;
  explicit Tag(std::string_view text) : text_(text) {}
  explicit Tag(const futils::SourceLocation& loc) : loc_(&loc) {}
  std::string Text() const {
    return loc_ != nullptr ? futils::GetCalleRuntime(*loc_) : std::string(text_);
  }

 private:
  std::string_view text_;
  const futils::SourceLocation* loc_ = nullptr;
};

using ParseResult = futils::Result<NginxLog>;
using Groups = std::array<re2::StringPiece, kMaxGroups>;

// The leftmost match anywhere in the line; g[0] is the whole match.
bool Search(const RE2& re, std::string_view line, Groups& g) {
  for (auto& s : g) s = re2::StringPiece();
  return re.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED,
                  g.data(), re.NumberOfCapturingGroups() + 1);
}

std::string_view View(re2::StringPiece s) { return std::string_view(s.data(), s.size()); }

// Method, path and protocol: the first three words of the request line.
futils::Result<> SplitRequest(NginxLog& log) {
  std::vector<std::string_view> words;
  std::string_view rest = log.Request;
  while (true) {
    const std::size_t start = rest.find_first_not_of(" \t\n\r\v\f");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(" \t\n\r\v\f");
    words.push_back(rest.substr(0, end));
    if (words.size() == 3 || end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  if (words.size() < 3) {
    return futils::Fail(fmt::format("failed to parse request field: {}", log.Request));
  }
  log.RequestMethod = words[0];
  log.RequestPath = words[1];
  log.HTTPVersion = words[2];
  return {};
}

// `message`: the converter's text, for the rows that take it.
ParseResult Parse(const ParserRow& row, std::string_view line, const Tag& tag = Tag(),
                  std::string_view message = {}) {
  const CompiledPattern& pattern = Compiled(row.pattern);
  Groups g;
  if (!Search(pattern.re, line, g)) {
    if (row.fallback != nullptr) return Parse(*row.fallback, line, tag, message);
    return futils::Fail(fmt::format(fmt::runtime(row.miss), fmt::arg("caller", tag.Text()),
                                    fmt::arg("line", line)));
  }
  const GroupFields& fields = row.by_name ? pattern.by_name : row.groups;
  NginxLog log;
  Fields filled = 0;
  for (int i = 1; i <= pattern.re.NumberOfCapturingGroups(); ++i) {
    for (Fields rest = fields[i]; rest != 0; rest &= rest - 1) {
      const int bit = std::countr_zero(rest);
      std::string& field = log.*kMembers[bit];
      if ((filled & (1u << bit)) != 0) field += ' ';
      field += View(g[i]);
      filled |= 1u << bit;
    }
  }
  if ((filled & kMessage) == 0) log.Message = row.message.empty() ? message : row.message;
  if ((filled & kLogLevel) == 0) log.LogLevel = "info";
  if (row.referrer != Pattern::kNone && line.find("referrer:") != std::string_view::npos &&
      Search(Compiled(row.referrer).re, line, g)) {
    log.Referrer = View(g[1]);
  }
  if (!row.by_name) {
    if (auto r = SplitRequest(log); !r) return r.error();
  }
  return log;
}

// The converter's steps once the line is parsed: the host check, the site
// lookup and the two queued copies.
futils::Result<> Queue(ParseResult parsed, const ConverterRow& c, const Tag& tag) {
  if (!parsed) return parsed.error();
  const NginxLog& log = *parsed;
  if (log.Host.size() < 3) {
    return futils::Fail(fmt::format("{} does not contain host", tag.Text()));
  }
  const std::int64_t site_id = HostToID::Convert(log.Host);
  if (site_id == 0) {
    return futils::Fail(fmt::format("{} {} does not contain hostid", tag.Text(), log.Host));
  }
  const nginxtools::LogEntry record =
      ErrorLineRecord(log, c.status, c.error.empty() ? std::string_view(log.Message) : c.error);
  nlohmann::ordered_json j;
  nginxtools::to_json(j, record);
  std::string json = futils::JsonText(j);
  LogToLegacy(json, site_id);
  LogToTemp(std::move(json), site_id);
  return {};
}

// `loc` is the converter's own position: its error texts carry its tag.
futils::Result<> Convert(std::string_view line, const ConverterRow& c,
                         const futils::SourceLocation& loc = futils::SourceLocation::current()) {
  const Tag tag(loc);
  if (c.refuses_error_text && line.find("error: ") != std::string_view::npos) {
    return futils::Fail(fmt::format("{} contains error [error:]", tag.Text()));
  }
  return Queue(Parse(*c.parser, line, tag, c.message), c, tag);
}

}  // namespace

nginxtools::LogEntry ErrorLineRecord(const NginxLog& log, std::string_view status,
                                     std::string_view error) {
  nginxtools::LogEntry r;
  const std::int64_t now = futils::TimeStamp();
  r.source = "nginx";
  r.status = status;
  r.timestamp = fmt::format("{}.000", now);
  r.remote_addr = log.ClientIP;
  r.src_ip = log.ClientIP;
  r.time_local = futils::NginxTimeLocal(now);
  r.request = log.Request;
  r.http_referer = log.Referrer;
  r.cache_status = "ERROR";
  r.realip_remote_addr = "0.0.0.0";
  r.uri_path = log.RequestPath;
  r.server_name = log.Host;
  if (!log.Upstream.empty()) r.upstream_addr = futils::ExtractHostnameFromURL(log.Upstream);
  r.error = error;
  r.waf_id = 0;
  return r;
}

ParseResult parseGenericWithoutUpstream(std::string_view line, std::string_view message,
                                        std::string_view caller) {
  return Parse(kGenericWithoutUpstream, line, Tag(caller), message);
}

ParseResult parseGenericUpstream(std::string_view line, std::string_view message,
                                 std::string_view caller) {
  return Parse(kGenericUpstream, line, Tag(caller), message);
}

ParseResult parseMessageSSLWriteFailedBrokenPipe(std::string_view line, std::string_view caller) {
  return Parse(kSSLWriteFailedBrokenPipe, line, Tag(caller));
}

ParseResult parseMessageClientTerminatedStream(std::string_view line) {
  return Parse(kClientTerminatedStream, line);
}

ParseResult parseMessageClientSentInvalidHeader(std::string_view line, std::string_view caller) {
  return Parse(kClientSentInvalidHeader, line, Tag(caller));
}

ParseResult parseMessageClientSentInvalidHeaderNoref(std::string_view line,
                                                     std::string_view caller) {
  return Parse(kClientSentInvalidHeaderNoref, line, Tag(caller));
}

ParseResult parseMessageClientCanceled(std::string_view line, std::string_view caller) {
  return Parse(kClientCanceled, line, Tag(caller));
}

ParseResult parseMessageClientCanceled2(std::string_view line, std::string_view caller) {
  return Parse(kClientCanceled2, line, Tag(caller));
}

ParseResult parseMessageClientReputation(std::string_view line) {
  return Parse(kClientReputation, line);
}

ParseResult parseMessageClientPrematurelyClosed(std::string_view line) {
  return Parse(kClientPrematurelyClosed, line);
}

// Each converter is its row: the parser, the text handed to it, the status
// and the fixed error text of the record.
futils::Result<> ParseAccessForbiddenByRule(std::string_view line) {
  return Convert(
      line,
      {.parser = &kGenericWithoutUpstream, .message = "access forbidden by rule", .status = "403"});
}

futils::Result<> ParseUpstreamSentDuplicateHeader(std::string_view line) {
  return Convert(
      line,
      {.parser = &kGenericUpstream, .message = "upstream sent duplicate header", .status = "431"});
}

futils::Result<> ParseSSLWriteFailedBrokenPipe(std::string_view line) {
  return Convert(line, {.parser = &kSSLWriteFailedBrokenPipe, .status = "499"});
}

futils::Result<> ParseClientSentInvalidHeader(std::string_view line) {
  return Convert(line, {.parser = &kClientSentInvalidHeader, .status = "431"});
}

futils::Result<> ParseClientTerminatedStream(std::string_view line) {
  return Convert(line, {.parser = &kClientTerminatedStream, .status = "499"});
}

futils::Result<> ParseClientCanceled(std::string_view line) {
  return Convert(line, {.parser = &kClientCanceled, .status = "499"});
}

futils::Result<> ParseClientReputation(std::string_view line) {
  return Convert(line, {.parser = &kClientReputation,
                        .status = "403",
                        .error = "Denied by reputation",
                        .refuses_error_text = true});
}

futils::Result<> ParseClientClientPrematurelyClosed(std::string_view line) {
  return Convert(line, {.parser = &kClientPrematurelyClosed,
                        .status = "499",
                        .error = "client prematurely closed connection"});
}

}  // namespace NginxLogging
