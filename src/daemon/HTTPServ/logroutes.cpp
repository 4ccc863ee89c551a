/*
 * Turns filter values taken from request paths into searches over log files and answers in JSON.
 * The access and latency handlers decode two forms, have getProxyAccessPattern make one pattern of
 * them, and reply with the path of a file that holds the lines found. The events handlers decode a
 * plain query and put the lines in the reply itself. Both roads meet in SearchConfinedLog, which
 * opens the file and checks it before grep reads it through the open descriptor. The other
 * handlers list the sites that have a latency log and return one site's URI list.
 */
#include "daemon/HTTPServ/logroutes.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "core/futils/atomicfile.h"
#include "core/futils/base64.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/jsonwriter.h"
#include "core/futils/root.h"
#include "core/futils/serialize.h"
#include "core/futils/text.h"
#include "core/futils/urls.h"
#include "core/log/log.h"
#include "daemon/HTTPServ/access.h"
#include "daemon/HTTPServ/replies.h"
#include "logs/grep/grep.h"
#include "stats/nginxWatchdog/latency.h"

namespace HTTPServ {
namespace {

constexpr std::int64_t kMaxLines = 1500;
// Stands in for a count of zero in getProxyAccessPattern. The events routes do not use it and pass
// a zero on as it is.
constexpr std::int64_t kDefaultLines = 300;

constexpr const char* kRealtimeDir = "/var/log/nginx/realtime";
constexpr const char* kLatencyDir = "/var/log/nginx/response_times";
constexpr const char* kSearchFilesDir = "/home/zelmar/squidsearchs";
constexpr const char* kResultsDir = "/usr/share/zelmar-core/ressources/logs";
constexpr const char* kSlaUrisDir = "/home/nginx/slauris";

constexpr std::array<std::string_view, 19> kMethods = {
    "GET",      "HEAD",      "POST",   "OPTIONS", "PUT",        "PATCH", "DELETE",
    "CHECKOUT", "COPY",      "LOCK",   "MERGE",   "MKACTIVITY", "MKCOL", "MOVE",
    "PROPFIND", "PROPPATCH", "UNLOCK", "TRACE",   "CONNECT"};

// The comparison is exact and case-sensitive. Whatever is not in the table counts as a status code
// in accessLogsCodes.
bool IsMethod(std::string_view piece) {
  for (std::string_view m : kMethods) {
    if (m == piece) return true;
  }
  return false;
}

// Empty pieces are kept: "404,,500" gives three pieces with an empty one in the middle, and an
// empty value gives one empty piece. Callers have to skip them.
std::vector<std::string> SplitComma(std::string_view value) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = value.find(',', start);
    pieces.emplace_back(value.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return pieces;
    start = comma + 1;
  }
}

using futils::Join;

// One piece as it stands, several as an alternative.
std::string Alternative(const std::vector<std::string>& pieces) {
  if (pieces.empty()) return {};
  if (pieces.size() == 1) return pieces[0];
  return "(" + Join(pieces, "|") + ")";
}

// The console escapes its digit class; dots are literal in a record.
std::string RewriteValue(const std::string& value) {
  // For example, 10.0.0.\[0-9\] becomes 10\.0\.0\.[0-9]+, which matches a last part of one or more
  // digits.
  return futils::ReplaceAll(futils::ReplaceAll(value, "\\[0-9\\]", "[0-9]+"), ".", "\\.");
}

// nginx's time_local date, in English whatever the locale.
std::string LogDate(std::time_t now) {
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // tm_mon counts from 0 and tm_year from 1900: month 11 and year 126 give "Dec" and "2026".
  return fmt::format("{:02}/{}/{:04}", tm.tm_mday, kMonths[static_cast<std::size_t>(tm.tm_mon)],
                     tm.tm_year + 1900);
}

bool IsHour(std::int64_t h) { return h >= 1 && h <= 23; }

// The rank is the element's place in the joined pattern, and the field is the key as the record
// spells it. A null field means that the form's own key is used.
struct FieldRank {
  int rank;
  const char* field;
};

FieldRank RankOf(const std::string& key) {
  if (key == "remote_addr") return {1, ""};
  if (key == "time_local") return {2, "time_local"};
  if (key == "status") return {3, "status"};
  if (key == "user_agent") return {4, "user_agent"};
  if (key == "request" || key == "uri_path") return {5, "uri_path"};
  if (key == "http_method") return {6, "http_method"};
  if (key == "proxy_upstream_name") return {10, "proxy_upstream_name"};
  return {0, nullptr};
}

// A negative count reads as its absolute value: capped the same way.
std::int64_t CapCount(std::int64_t count) { return std::clamp(count, -kMaxLines, kMaxLines); }

// The search program opens the file again through our descriptor, so a
// name swapped for a link after the check is never read.
std::string DescriptorPath(int fd) { return fmt::format("/proc/{}/fd/{}", ::getpid(), fd); }

// An empty list is written as null and not as [], so a reader of the reply has to accept both null
// and an array.
void WriteStrings(futils::JsonWriter& w, const std::vector<std::string>& list) {
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

// The search reply: no content type of its own, the server's default goes out.
void WriteSearchReply(Context& ctx, const std::string& logpath) {
  futils::JsonWriter w(2);
  w.BeginObject();
  w.Key("Status");
  w.Bool(true);
  w.Key("lines");
  // The rows are not part of this reply; they are in the file that logpath names.
  w.Null();
  w.Key("logpath");
  w.String(logpath);
  w.Key("Error");
  w.String("");
  w.EndObject();
  ctx.status = 200;
  ctx.reply.append(w.str());
}

// Searches `name` in `dir` with the form and writes the lines found into
// the result file `kind`.<md5>.log, which the console reads as www-data.
std::string SearchToResultFile(const std::string& dir, const std::string& name,
                               const std::string& kind, const FormMap& line, const FormMap& opts) {
  const AccessPattern p = getProxyAccessPattern(line, opts);
  // The name hashes the pattern directly followed by the count, so the same pattern and count
  // under one kind lead to the same file, which is replaced and not added to.
  const std::string result =
      futils::Root(fmt::format("{}/{}.{}.log", kResultsDir, kind,
                               futils::Md5String(fmt::format("{}{}", p.pattern, p.count))));
  const std::vector<std::string> lines = SearchConfinedLog(dir, name, p.pattern, p.count);
  // The error code form keeps a failure here from throwing. The code is not read; what gets logged
  // is a failure to write the file itself.
  std::error_code ec;
  std::filesystem::create_directories(futils::Root(kResultsDir), ec);
  if (auto w = futils::ReplaceFileOwned(result, Join(lines, "\n"), 0640, "www-data", "www-data");
      !w) {
    rplog::Error("{} {}: {}", futils::GetCalleRuntime(), result, w.error().text());
  }
  rplog::Info("{} MainSearch=[{}] ==> {} rows", futils::GetCalleRuntime(), p.pattern, lines.size());
  return result;
}

// The serialized text of the "opts" path value.
std::string OptsText(std::string_view value) {
  // The order is the reverse of the encoding: base64 comes off first, then the URL escapes. Text
  // that is not valid base64 gives an empty string.
  const auto raw = futils::Base64Decode(value);
  return raw ? futils::UrlDecode(*raw) : std::string();
}

// "web-12" and "12" both name site 12.
std::int64_t SiteIdOf(const std::string& index) {
  static const re2::RE2 kSuffix("-([0-9]+)$");
  std::string digits;
  // The pattern needs a hyphen and is tied to the end, so "web-12" yields "12", while a bare "12"
  // does not match and is read as a number below.
  if (re2::RE2::PartialMatch(index, kSuffix, &digits)) return futils::StrToInt(digits);
  return futils::StrToInt(index);
}

void reverseProxyAccessLogs(Context& ctx) {
  const std::int64_t site = SiteIdOf(ctx.Param("index"));
  const FormMap line = DecodeLineForm(ctx.Param("line"));
  const FormMap opts = DecodeOptsForm(ctx.Param("opts"));
  const std::int64_t fileid = futils::StrToInt(ctx.Param("fileid"));
  rplog::Debug("{} opts={} fileid={}", futils::GetCalleRuntime(), OptsText(ctx.Param("opts")),
               fileid);
  const std::string result =
      fileid <= 0 ? SearchToResultFile(futils::Root(kRealtimeDir), fmt::format("{}.log", site),
                                       "access", line, opts)
                  : SearchToResultFile(futils::Root(kSearchFilesDir), fmt::format("{}.log", fileid),
                                       "access", line, opts);
  WriteSearchReply(ctx, result);
}

void reverseProxyLatencyLogs(Context& ctx) {
  // The site number comes from the fileid part of the path here; the index part of this route is
  // not read.
  const std::int64_t site = futils::StrToInt(ctx.Param("fileid"));
  const std::string result =
      SearchToResultFile(futils::Root(kLatencyDir), fmt::format("{}.log", site), "latency",
                         DecodeLineForm(ctx.Param("line")), DecodeOptsForm(ctx.Param("opts")));
  WriteSearchReply(ctx, result);
}

void restLatencyLogsList(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  std::vector<std::int64_t> tenants;
  for (std::string name : futils::DirectoryScan(futils::Root(kLatencyDir))) {
    // "17.log" becomes "17". A name without the suffix is parsed as it stands, and one whose
    // number comes out as 0 is left out.
    if (name.size() > 3 && name.ends_with(".log")) name.resize(name.size() - 4);
    if (const std::int64_t id = futils::StrToInt(name); id != 0) tenants.push_back(id);
  }
  futils::JsonWriter w(2);
  w.BeginObject();
  w.Key("Status");
  w.Bool(true);
  w.Key("tenants");
  if (tenants.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (std::int64_t id : tenants) w.Int(id);
    w.EndArray();
  }
  w.Key("Error");
  w.String("");
  w.EndObject();
  WriteJSON(ctx, w.str());
}

// The search text of an events route: URL-encoded base64.
std::string EventsQuery(const std::string& value) {
  // The URL escapes come off before the base64 here, the opposite of OptsText. A value that does
  // not decode becomes an empty query, the same as no filter.
  return futils::Base64Decode(futils::UrlDecode(value)).value_or("");
}

void WriteEventsReply(Context& ctx, const std::vector<std::string>& logs) {
  futils::JsonWriter w(2);
  w.BeginObject();
  w.Key("Status");
  w.Bool(true);
  for (const char* key : {"Error", "Info", "Traces"}) {
    w.Key(key);
    w.String("");
  }
  w.Key("Logs");
  WriteStrings(w, logs);
  w.EndObject();
  WriteJSON(ctx, w.str());
}

// The events of the log `name` in `dir`; the daemon's own log also takes
// "NONE" for no filter, and its searches are logged at debug level only.
void SearchEvents(Context& ctx, const std::string& dir, const std::string& name, bool own_log) {
  std::string query = EventsQuery(ctx.Param("query"));
  if (query == "." || (own_log && query == "NONE")) query.clear();
  // The cap works on both sides of zero: 5000 becomes 1500 and -5000 becomes -1500.
  const std::int64_t max = CapCount(futils::StrToInt(ctx.Param("max")));
  if (own_log) {
    rplog::Debug("{}: {}/{} [{}]", futils::GetCalleRuntime(), dir, name, query);
  } else {
    rplog::Info("{}: {}/{} [{}]", futils::GetCalleRuntime(), dir, name, query);
  }
  WriteEventsReply(ctx, SearchConfinedLog(dir, name, query, max));
}

void reverseProxyEventsLogs(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  SearchEvents(ctx, futils::Root("/var/log/nginx"), "error.log", false);
}

void MyEvents(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  SearchEvents(ctx, futils::Root("/var/log"), "reverse-proxy.log", true);
}

void reverseProxyLatencyUris(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  const std::int64_t site = futils::StrToInt(ctx.Param("siteid"));
  const auto text = futils::ReadWholeFile(futils::Root(fmt::format("{}/{}", kSlaUrisDir, site)));
  futils::JsonWriter w(2);
  w.BeginObject();
  w.Key("Status");
  w.Bool(true);
  w.Key("Urls");
  WriteStrings(w, nginxWatchdog::GetGrabUris(site));
  w.Key("Content");
  // A list file that cannot be read gives an empty Content, and the reply keeps its normal shape.
  w.String(text ? futils::Trim(*text) : std::string_view());
  w.Key("Error");
  w.String("");
  w.EndObject();
  WriteJSON(ctx, w.str());
}

}  // namespace

StatusAndMethod accessLogsCodes(std::string_view value) {
  // A single value is returned untrimmed and without parentheses, as a method if the table has it
  // and as a status otherwise.
  if (value.find(',') == std::string_view::npos) {
    if (IsMethod(value)) return {"", std::string(value)};
    return {std::string(value), ""};
  }
  std::vector<std::string> codes;
  std::vector<std::string> methods;
  for (const std::string& raw : SplitComma(value)) {
    const std::string piece(futils::Trim(raw));
    // Skipping blanks keeps an empty alternative out of the pattern: "404," gives "404" and not
    // "(404|)", which would also match an empty status.
    if (piece.empty()) continue;
    (IsMethod(piece) ? methods : codes).push_back(piece);
  }
  return {Alternative(codes), Alternative(methods)};
}

std::string accessLogsTime(std::string_view value, std::time_t now) {
  const std::string date = LogDate(now);
  if (value.find(',') == std::string_view::npos) {
    // Midnight is recognised by its text before the number is read, because IsHour accepts 1 to
    // 23.
    if (value == "00") return date + ":00:[0-5][0-9]:[0-5][0-9]";
    const std::int64_t hour = futils::StrToInt(value);
    if (!IsHour(hour)) return {};
    return fmt::format("{}:{:02}:[0-9][0-9]:[0-9][0-9]*", date, hour);
  }
  std::vector<std::string> hours;
  for (const std::string& piece : SplitComma(value)) {
    if (piece == "00") continue;
    const std::int64_t hour = futils::StrToInt(piece);
    // The hour is padded to the two digits that a record has: "7,15" gives the alternatives 07 and
    // 15, joined below as (07|15).
    if (IsHour(hour)) hours.push_back(fmt::format("{:02}", hour));
  }
  // With no usable hour the result is empty, and getProxyAccessPattern then leaves the time out of
  // the pattern.
  if (hours.empty()) return {};
  return fmt::format("{}:({}):[0-9][0-9]:[0-9][0-9]*", date, Join(hours, "|"));
}

AccessPattern getProxyAccessPattern(const FormMap& line, FormMap opts) {
  // Reads a key without inserting it, so a missing key and an empty value look the same to the
  // code below.
  const auto at = [](const FormMap& m, const std::string& key) {
    const auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
  };
  const std::string term = at(line, "TERM");
  std::int64_t count = CapCount(futils::StrToInt(at(line, "MAX")));

  // The console sends codes and methods in one field, so it is split before the loop. Both keys
  // are overwritten: "404" alone leaves http_method empty, and the loop then skips it. The changes
  // stay in this function's own copy of the form.
  if (const std::string status = at(opts, "status"); !status.empty()) {
    StatusAndMethod split = accessLogsCodes(status);
    opts["status"] = std::move(split.status);
    opts["http_method"] = std::move(split.method);
  }

  // The map sorts by rank, which sets the order of the elements. The form is walked in key order,
  // where http_method comes before status, yet status has rank 3 and method rank 6, so status
  // stands first in the pattern.
  std::map<int, std::string> elements;
  for (const auto& [key, raw] : opts) {
    std::string value(futils::Trim(raw));
    if (value.empty()) continue;
    // This value takes the place of the form's MAX and is not an element of the pattern.
    if (key == "max_records") {
      count = futils::StrToInt(value);
      continue;
    }
    if (key == "proxy_latency_name") continue;
    FieldRank r = RankOf(key);
    if (key == "time_local") {
      value = accessLogsTime(value);
      if (value.empty()) continue;
    }
    // The time pattern passes through unchanged, since it has neither a dot nor a backslash.
    value = RewriteValue(value);
    // The address may stand under either of two keys in a record. The closing quotes make the
    // whole value match: a uri_path of /a.php becomes "uri_path":"/a\.php", which does not match
    // /a.php5.
    const std::string element =
        key == "remote_addr"
            ? fmt::format("\"(src_ip|remote_addr)\":\"{}\"", value)
            : fmt::format("\"{}\":\"{}\"", r.field != nullptr ? r.field : key.c_str(), value);
    rplog::Debug("{} opts[{}]={}", futils::GetCalleRuntime(), r.rank, element);
    // One rank holds one element, so if a form has both request and uri_path, the later key in map
    // order, uri_path, is the one that stays.
    elements[r.rank] = element;
  }

  // max_records went around the first cap, so the count is capped again before the default is
  // applied: 5000 ends as 1500 and 0 as 300.
  count = CapCount(count);
  if (count == 0) count = kDefaultLines;

  std::vector<std::string> parts;
  for (const auto& [rank, element] : elements) parts.push_back(element);
  rplog::Debug("{} {}", futils::GetCalleRuntime(), Join(parts, " "));
  // The free term goes last and is not rewritten, so its dots and other pattern characters keep
  // their meaning.
  if (!term.empty()) parts.push_back(term);
  // A term that starts with its own star would double the joining one: "status":"404" with the
  // term *php joins to "status":"404"**php, and this makes it "status":"404"*php.
  return {futils::ReplaceAll(Join(parts, "*"), "**", "*"), count};
}

FormMap DecodeLineForm(std::string_view text) {
  const auto raw = futils::Base64Decode(text);
  if (!raw) return {};
  return futils::UnserializeMap1(*raw);
}

FormMap DecodeOptsForm(std::string_view text) { return futils::UnserializeMap1(OptsText(text)); }

std::vector<std::string> SearchConfinedLog(const std::string& dir, const std::string& name,
                                           const std::string& pattern, std::int64_t count) {
  // What the search gives when it finds nothing.
  static const std::vector<std::string> kNothingFound{""};
  // The joined path is for the log messages; the file itself is opened by name relative to the
  // directory's descriptor.
  const std::string path = dir + "/" + name;
  int fd = -1;
  // O_NOFOLLOW refuses a directory whose last component is a link. Holding its descriptor pins it,
  // so the name below is looked up in this very directory even if the path is swapped in between.
  if (const int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      dirfd >= 0) {
    // A link in place of the file fails here. O_NONBLOCK keeps a FIFO without a writer from
    // blocking the open, and O_NOCTTY keeps a terminal from becoming the controlling one.
    fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // close may change errno, and the branch below still needs the reason why openat failed.
    const int err = errno;
    ::close(dirfd);
    errno = err;
  }
  if (fd < 0) {
    if (errno == ENOENT) {
      rplog::Debug("{} {}: no such file", futils::GetCalleRuntime(), path);
    } else {
      rplog::Warn("{} {} not searched: {}", futils::GetCalleRuntime(), path, std::strerror(errno));
    }
    // This is a list with one empty line, not an empty list: a result file comes out empty, and an
    // events reply shows [""] where an empty list would show null.
    return kNothingFound;
  }
  struct stat st {};
  // The check is made on the open descriptor, so it holds for the very file that is read next,
  // whatever the name refers to by then.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    rplog::Warn("{} {} not searched: not a regular file", futils::GetCalleRuntime(), path);
    return kNothingFound;
  }
  // The descriptor has to stay open until the search returns, because the path under /proc exists
  // only as long as it does.
  std::vector<std::string> lines = grep::GrepTail(DescriptorPath(fd), pattern, count);
  ::close(fd);
  return lines;
}

// The names in braces are the ones the handlers pass to ctx.Param, so both have to change
// together. The routes that search a log are marked Cost::kLong, the other two Cost::kQuick.
void RegisterLogSearchRoutes(Router& router) {
  AddRoute(router.GET("/events/latency/scan", &restLatencyLogsList, Cost::kQuick));
  AddRoute(router.GET("/reverse-proxy/access/{line}/{opts}/{index}/{fileid}",
                      &reverseProxyAccessLogs, Cost::kLong));
  AddRoute(router.GET("/reverse-proxy/latencyaccess/{line}/{opts}/{index}/{fileid}",
                      &reverseProxyLatencyLogs, Cost::kLong));
  AddRoute(router.GET("/reverse-proxy/events/{query}/{max}", &reverseProxyEventsLogs, Cost::kLong));
  AddRoute(
      router.GET("/reverse-proxy/latency/urls/{siteid}", &reverseProxyLatencyUris, Cost::kQuick));
  AddRoute(router.GET("/events/{query}/{max}", &MyEvents, Cost::kLong));
}

}  // namespace HTTPServ
