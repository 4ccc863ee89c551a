#include "logs/nginx/NginxLogging/errorconverters.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <map>
#include <nlohmann/json.hpp>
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

// Compiled once and shared by every worker (RE2 is safe for concurrent use).
struct Patterns {
  RE2 p1{
      R"re(client:\s+(.+?), server:\s+(.+?), request:\s+"(.+?)", upstream:\s+"(.+?)", host:\s+"(.+?)"\s*$)re",
      futils::BytePatternOptions()};
  RE2 p2{
      R"re(\[(.*?)\]\s+(\d+#\d+):\s+\*(\d+)\s+client canceled stream (\d+) ([^,]+),\s+client: ([^,]+),\s+server: ([^,]+),\s+request: "([^"]+)",\s+upstream: "([^"]+)",\s+host: "([^"]+)",\s+referrer: "([^"]+)")re",
      futils::BytePatternOptions()};
  RE2 p3{R"re( client:\s+(.+?), server: (.+?), request: "(.+?)", host: "(.+?)")re",
         futils::BytePatternOptions()};
  RE2 p4{
      R"re(client: (.*?), server: (.+?), request: "([A-Z]+) (.+?)\s+(.+?)", upstream: "(.+?)", host: "(.+?)")re",
      futils::BytePatternOptions()};
  RE2 p5{
      R"re(client terminated stream.*?client: (.*?), server: (.+), request: "([A-Z]+) (.+?)\s+(.+?)", upstream: "(.+?)", host: "(.+?)", referrer: "(.+?)")re",
      futils::BytePatternOptions()};
  RE2 p6{
      R"re(client sent invalid header.*?client: (.*?), server: (.+?), request: "([A-Z]+) (.+?)\s+(.+?)".*?referrer: "(.+?)")re",
      futils::BytePatternOptions()};
  RE2 p7{
      R"re(client sent invalid header.*?client: (.*?), server: (.+?), request: "([A-Z]+) (.+?)\s+(.+?)")re",
      futils::BytePatternOptions()};
  RE2 p8{
      R"re(^(?P<timestamp>\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) \[(?P<log_level>[^\]]+)\] (?P<process_id>\d+)#(?P<stream_id>\d+): \*(?P<connection_id>\d+) (?P<message>.+?), client: (?P<client_ip>[^,]+), server: (?P<server_name>[^,]+), request: "(?P<request_method>[A-Z]+) (?P<request_path>[^ ]+) (?P<http_version>[^"]+)", host: "(?P<host>[^"]+)")re",
      futils::BytePatternOptions()};
  RE2 p9{R"re(referrer: "([^"]+)")re", futils::BytePatternOptions()};
  RE2 p10{
      R"re(^(?P<timestamp>\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) \[(?P<log_level>[^\]]+)\] (?P<process_id>\d+)#(?P<stream_id>\d+): \*(?P<connection_id>\d+) (?P<message>[^,]+), client: (?P<client_ip>[^,]+), server: (?P<server_name>[^,]+), request: "(?P<request_method>[A-Z]+) (?P<request_path>[^ ]+) (?P<http_version>[^"]+)", upstream: "(?P<upstream>[^"]+)", host: "(?P<host>[^"]+)"(?:, referrer: "(?P<referrer>[^"]+)")?)re",
      futils::BytePatternOptions()};
};

const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

constexpr int kMaxGroups = 16;
using Groups = std::array<re2::StringPiece, kMaxGroups>;

// The leftmost match anywhere in the line; g[0] is the whole match.
bool Search(const RE2& re, std::string_view line, Groups& g) {
  for (auto& s : g) s = re2::StringPiece();
  return re.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED,
                  g.data(), re.NumberOfCapturingGroups() + 1);
}

std::string Str(re2::StringPiece s) { return std::string(s.data(), s.size()); }

// Named group -> captured text; a group that took no part reads empty.
std::map<std::string, std::string> Named(const RE2& re, const Groups& g) {
  std::map<std::string, std::string> out;
  for (const auto& [name, index] : re.NamedCapturingGroups()) out[name] = Str(g[index]);
  return out;
}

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

// `read_level`: the pattern reads nginx's level word itself.
futils::Result<NginxLog> Positional(NginxLog log, bool read_level = false) {
  if (!read_level) log.LogLevel = "info";
  if (auto r = SplitRequest(log); !r) return r.error();
  return log;
}

std::string Join3(re2::StringPiece a, re2::StringPiece b, re2::StringPiece c) {
  return fmt::format("{} {} {}", std::string_view(a.data(), a.size()),
                     std::string_view(b.data(), b.size()), std::string_view(c.data(), c.size()));
}

// Steps shared by every converter once the line is parsed: the host check,
// the site lookup and the two queued copies.
futils::Result<> Queue(futils::Result<NginxLog> parsed, std::string_view status,
                       std::string_view fixed_error, const std::string& caller) {
  if (!parsed) return parsed.error();
  const NginxLog& log = *parsed;
  if (log.Host.size() < 3) return futils::Fail(fmt::format("{} does not contain host", caller));
  const std::int64_t site_id = HostToID::Convert(log.Host);
  if (site_id == 0) {
    return futils::Fail(fmt::format("{} {} does not contain hostid", caller, log.Host));
  }
  const nginxtools::LogEntry record = ErrorLineRecord(
      log, status, fixed_error.empty() ? std::string_view(log.Message) : fixed_error);
  nlohmann::ordered_json j;
  nginxtools::to_json(j, record);
  std::string json = futils::JsonText(j);
  LogToLegacy(json, site_id);
  LogToTemp(std::move(json), site_id);
  return {};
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

futils::Result<NginxLog> parseGenericWithoutUpstream(std::string_view line,
                                                     std::string_view message,
                                                     std::string_view caller) {
  Groups g;
  if (!Search(P().p3, line, g)) return futils::Fail(fmt::format("{} not matched", caller));
  NginxLog log;
  log.ClientIP = Str(g[1]);
  log.ServerName = log.Host = Str(g[2]);
  log.Request = Str(g[3]);
  log.Message = message;
  return Positional(std::move(log));
}

futils::Result<NginxLog> parseGenericUpstream(std::string_view line, std::string_view message,
                                              std::string_view caller) {
  Groups g;
  if (!Search(P().p4, line, g)) return futils::Fail(fmt::format("{} not matched", caller));
  NginxLog log;
  log.ClientIP = Str(g[1]);
  log.ServerName = log.Host = Str(g[2]);
  log.Request = Join3(g[3], g[4], g[5]);
  log.Message = message;
  return Positional(std::move(log));
}

futils::Result<NginxLog> parseMessageSSLWriteFailedBrokenPipe(std::string_view line,
                                                              std::string_view caller) {
  Groups g;
  if (!Search(P().p1, line, g)) return futils::Fail(fmt::format("{} not matched", caller));
  NginxLog log;
  log.ClientIP = Str(g[1]);
  log.ServerName = log.Host = Str(g[2]);
  log.Request = Str(g[3]);
  log.Message = "Broken pipe while reading upstream";
  return Positional(std::move(log));
}

futils::Result<NginxLog> parseMessageClientTerminatedStream(std::string_view line) {
  Groups g;
  if (!Search(P().p5, line, g)) {
    return futils::Fail(fmt::format("failed to parse log line [{}]", line));
  }
  NginxLog log;
  log.ClientIP = Str(g[1]);
  log.ServerName = log.Host = Str(g[2]);
  log.Request = Join3(g[3], g[4], g[5]);
  log.Upstream = Str(g[6]);
  log.Referrer = Str(g[8]);
  log.Message = "client terminated stream";
  return Positional(std::move(log));
}

futils::Result<NginxLog> parseMessageClientSentInvalidHeader(std::string_view line,
                                                             std::string_view caller) {
  Groups g;
  if (!Search(P().p6, line, g)) return parseMessageClientSentInvalidHeaderNoref(line, caller);
  NginxLog log;
  log.ClientIP = Str(g[1]);
  log.ServerName = log.Host = Str(g[2]);
  log.Request = Join3(g[3], g[4], g[5]);
  log.Referrer = Str(g[6]);
  log.Message = "client sent invalid header";
  return Positional(std::move(log));
}

futils::Result<NginxLog> parseMessageClientSentInvalidHeaderNoref(std::string_view line,
                                                                  std::string_view caller) {
  Groups g;
  if (!Search(P().p7, line, g)) {
    return futils::Fail(
        fmt::format("{} failed to parse log line: unexpected format ({})", caller, 0));
  }
  NginxLog log;
  log.ClientIP = Str(g[1]);
  log.ServerName = log.Host = Str(g[2]);
  log.Request = Join3(g[3], g[4], g[5]);
  log.Message = "client sent invalid header";
  return Positional(std::move(log));
}

futils::Result<NginxLog> parseMessageClientCanceled(std::string_view line,
                                                    std::string_view caller) {
  Groups g;
  if (!Search(P().p2, line, g)) return parseMessageClientCanceled2(line, caller);
  NginxLog log;
  log.LogLevel = Str(g[1]);
  log.ProcessID = Str(g[2]);
  log.ConnectionID = Str(g[3]);
  log.StreamID = Str(g[4]);
  log.Message = Str(g[5]);
  log.ClientIP = Str(g[6]);
  log.ServerName = Str(g[7]);
  log.Request = Str(g[8]);
  log.Upstream = Str(g[9]);
  log.Host = Str(g[10]);
  log.Referrer = Str(g[11]);
  return Positional(std::move(log), true);
}

futils::Result<NginxLog> parseMessageClientCanceled2(std::string_view line,
                                                     std::string_view caller) {
  Groups g;
  if (!Search(P().p1, line, g)) return futils::Fail(fmt::format("{} not matched", caller));
  NginxLog log;
  log.ClientIP = Str(g[1]);
  log.ServerName = log.Host = Str(g[2]);
  log.Request = Str(g[3]);
  log.Message = "client canceled stream";
  return Positional(std::move(log));
}

namespace {

NginxLog FromNamed(std::map<std::string, std::string> m) {
  NginxLog log;
  log.LogLevel = std::move(m["log_level"]);
  log.ProcessID = std::move(m["process_id"]);
  log.StreamID = std::move(m["stream_id"]);
  log.ConnectionID = std::move(m["connection_id"]);
  log.Message = std::move(m["message"]);
  log.ClientIP = std::move(m["client_ip"]);
  log.ServerName = std::move(m["server_name"]);
  log.RequestMethod = std::move(m["request_method"]);
  log.RequestPath = std::move(m["request_path"]);
  log.HTTPVersion = std::move(m["http_version"]);
  log.Host = std::move(m["host"]);
  log.Upstream = std::move(m["upstream"]);
  log.Referrer = std::move(m["referrer"]);
  log.Request = fmt::format("{} {} {}", log.RequestMethod, log.RequestPath, log.HTTPVersion);
  return log;
}

}  // namespace

futils::Result<NginxLog> parseMessageClientReputation(std::string_view line) {
  Groups g;
  if (!Search(P().p8, line, g)) return futils::Fail("failed to parse log line");
  NginxLog log = FromNamed(Named(P().p8, g));
  if (line.find("referrer:") != std::string_view::npos && Search(P().p9, line, g)) {
    log.Referrer = Str(g[1]);
  }
  return log;
}

futils::Result<NginxLog> parseMessageClientPrematurelyClosed(std::string_view line) {
  Groups g;
  if (!Search(P().p10, line, g)) return futils::Fail("failed to parse log line");
  return FromNamed(Named(P().p10, g));
}

futils::Result<> ParseAccessForbiddenByRule(std::string_view line) {
  const std::string caller = futils::GetCalleRuntime();
  return Queue(parseGenericWithoutUpstream(line, "access forbidden by rule", caller), "403", {},
               caller);
}

futils::Result<> ParseUpstreamSentDuplicateHeader(std::string_view line) {
  const std::string caller = futils::GetCalleRuntime();
  return Queue(parseGenericUpstream(line, "upstream sent duplicate header", caller), "431", {},
               caller);
}

futils::Result<> ParseSSLWriteFailedBrokenPipe(std::string_view line) {
  const std::string caller = futils::GetCalleRuntime();
  return Queue(parseMessageSSLWriteFailedBrokenPipe(line, caller), "499", {}, caller);
}

futils::Result<> ParseClientSentInvalidHeader(std::string_view line) {
  const std::string caller = futils::GetCalleRuntime();
  return Queue(parseMessageClientSentInvalidHeader(line, caller), "431", {}, caller);
}

futils::Result<> ParseClientTerminatedStream(std::string_view line) {
  const std::string caller = futils::GetCalleRuntime();
  return Queue(parseMessageClientTerminatedStream(line), "499", {}, caller);
}

futils::Result<> ParseClientCanceled(std::string_view line) {
  const std::string caller = futils::GetCalleRuntime();
  return Queue(parseMessageClientCanceled(line, caller), "499", {}, caller);
}

futils::Result<> ParseClientReputation(std::string_view line) {
  const std::string caller = futils::GetCalleRuntime();
  if (line.find("error: ") != std::string_view::npos) {
    return futils::Fail(fmt::format("{} contains error [error:]", caller));
  }
  return Queue(parseMessageClientReputation(line), "403", "Denied by reputation", caller);
}

futils::Result<> ParseClientClientPrematurelyClosed(std::string_view line) {
  const std::string caller = futils::GetCalleRuntime();
  return Queue(parseMessageClientPrematurelyClosed(line), "499",
               "client prematurely closed connection", caller);
}

}  // namespace NginxLogging
