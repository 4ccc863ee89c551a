// One ModSecurity audit report into WAF event records: read line by line,
// one record per transaction from its header line, Host and User-Agent lines
// and first message line; the records wait as JSON files for the loader, the
// report as a base64 copy for the report dictionary.
#include <date/date.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/futils/base64.h"
#include "core/futils/bytepattern.h"
#include "core/futils/caller.h"
#include "core/futils/oserror.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "storage/PrepareDatabase/PrepareDatabase.h"
#include "waf/modsecurity/ModSecurityParser/internal.h"

namespace ModSecurityParser {
namespace {

// Longest line ReadReport accepts from the two public entry points; the tests pass smaller values
// to reach the skipping branch.
constexpr std::size_t kLineLimit = 65536;
// What one report may bring in: a request body at ModSecurity's own limit
// and the rest of a transaction. A larger file is read that far.
constexpr std::size_t kReportLimit = 16 << 20;
constexpr int kLoadCheckEvery = 50;

// Both header patterns capture the same six groups in the same order: time, transaction id, client
// address, client port, server address, server port. MatchHeader depends on that order. Only
// dotted IPv4 addresses match, so a transaction between IPv6 hosts starts no record.
struct Patterns {
  RE2 strict{
      R"re(^\[(\d{2}/[A-Za-z]{3}/\d{4}:\d{2}:\d{2}:\d{2} [+-]\d{4})\] (\d+) (\d+\.\d+\.\d+\.\d+) (\d+) (\d+\.\d+\.\d+\.\d+) (\d+)$)re",
      futils::BytePatternOptions()};
  // libmodsecurity 3 writes unique ids with a dot, which only this one reads;
  // hosts west of UTC write a "-" offset.
  RE2 loose{
      R"re(^\[(\d+/[A-Za-z]+/\d+:\d+:\d+:\d+ [+-]\d{4})\] (\d+\.\d+) (\d+\.\d+\.\d+\.\d+) (\d+) (\d+\.\d+\.\d+\.\d+) (\d+)$)re",
      futils::BytePatternOptions()};
  // The value is matched non-greedily up to the first quote followed by "]", so quotes and
  // brackets inside it survive: [tag "a]b"] gives a]b.
  RE2 field{R"re(\[(\w+) "(.*?)"\])re", futils::BytePatternOptions()};
};

// The patterns are compiled once, on first use. Initialisation of a function-local static is
// thread-safe, so parallel report workers can share them.
const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

// `port` is the server's port, the last group of the line, and not the client's.
struct HeaderLine {
  std::string time;
  std::string client;
  std::string port;
};

std::optional<HeaderLine> MatchHeader(const RE2& re, std::string_view line) {
  // Most lines of a report are request and response text.
  if (!line.starts_with('[')) return std::nullopt;
  HeaderLine h;
  // The id, client port and server address are captured only because RE2 fills its arguments by
  // position; they are then dropped.
  std::string id, client_port, server;
  if (!RE2::FullMatch(line, re, &h.time, &id, &h.client, &client_port, &server, &h.port)) {
    return std::nullopt;
  }
  return h;
}

// The cast to unsigned char matters: std::tolower is undefined for the negative values that bytes
// above 0x7F have where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// `prefix` is lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Values from the caller's header win over those of the report. The port is the exception and is
// always read from the report's own line. A header time shorter than 3 characters counts as
// absent.
MoSecTags StartRecord(const HeaderLine& line, const MoSecHeader& header) {
  MoSecTags r;
  r.Timestamp =
      header.Timestamp.size() >= 3 ? header.Timestamp : WebTimeStampToPostgreTimeStamp(line.time);
  r.SourceIP = header.SourceIP.empty() ? line.client : header.SourceIP;
  r.WebHost = header.WebHost;
  r.DstPort = futils::StrToInt(line.port);
  return r;
}

// What a message line completes in its record.
void FinishRecord(MoSecTags& r) {
  // The fallback comes before the colon is looked for, so a port inside the hostname field is
  // handled like one from a Host line.
  if (r.WebHost.empty() && !r.hostname.empty()) r.WebHost = r.hostname;
  if (const std::size_t colon = r.WebHost.find(':'); colon != std::string::npos) {
    // The port after the host is used only if the header line gave 0. With port 0 and the host
    // "h.example:81:x", the port becomes 81 and the host h.example; with port 443, 443 stays and
    // only the host is cut.
    if (r.DstPort == 0) {
      const std::string_view rest = std::string_view(r.WebHost).substr(colon + 1);
      r.DstPort = futils::StrToInt(rest.substr(0, rest.find(':')));
    }
    r.WebHost.resize(colon);
  }
  if (r.Path.empty()) r.Path = "/";
}

// Applies one report line (trimmed, at least 2 characters) to the state of
// the reading.
class Reader {
 public:
  // Keeps a reference, so the header must outlive the reader.
  explicit Reader(const MoSecHeader& header) : header_(header) {}

  // A small state machine. Without a current record only a header line has an effect; with one,
  // Host, User-Agent and message lines fill it. The first message line completes the record and
  // clears it, so further messages of the same transaction are ignored until the next header.
  void Line(std::string_view trimmed) {
    if (auto h = MatchHeader(P().strict, trimmed)) {
      // A transaction overtaken by the next strict header before any message is stored as it is,
      // with rule id 0. ParseModSecurityReport logs and skips such records.
      if (current_) records_.push_back(std::move(*current_));
      current_ = StartRecord(*h, header_);
      return;
    }
    if (!current_) {
      // The loose pattern is tried only while no record is open. A dotted-id header arriving in
      // the middle of a transaction therefore does not interrupt it.
      if (auto h = MatchHeader(P().loose, trimmed)) current_ = StartRecord(*h, header_);
      return;
    }
    MoSecTags& r = *current_;
    if (StartsWithNoCase(trimmed, "host:")) {
      // The first Host value stays, and so does one given by the caller's header. User-Agent
      // behaves the other way round: a later line overwrites an earlier one.
      if (!r.WebHost.empty()) return;
      const std::string words = futils::TrimAllSpaces(trimmed);
      const std::size_t blank = words.find(' ');
      // The name must be a separate word: "Host:a.example" has no blank and leaves the host empty,
      // to be filled from the message's hostname field.
      if (blank == std::string::npos) return;
      const std::string_view second = std::string_view(words).substr(blank + 1);
      r.WebHost = Lower(futils::Trim(second.substr(0, second.find(' '))));
    } else if (StartsWithNoCase(trimmed, "user-agent:")) {
      // 11 is the length of "user-agent:".
      r.UserAgent = std::string(futils::Trim(trimmed.substr(11)));
    } else if (StartsWithNoCase(trimmed, "modsecurity:")) {
      // The record is moved in and comes back with the message fields added, so the time, client
      // and host collected so far are kept. FinishRecord has to follow, as it needs the hostname
      // field just parsed.
      r = ParseModSecurityLine(trimmed, std::move(r));
      FinishRecord(r);
      records_.push_back(std::move(r));
      current_.reset();
    }
  }

  // A transaction that met no message line is dropped.
  std::vector<MoSecTags> Records() { return std::move(records_); }

 private:
  // The open transaction is kept apart from the finished records, which is why a report ending
  // before a message line yields nothing for its last header.
  const MoSecHeader& header_;
  std::optional<MoSecTags> current_;
  std::vector<MoSecTags> records_;
};

// Keeps the base64 copy of the kept lines; its path whether or not the
// write succeeded.
std::string WriteCopy(const std::vector<std::string>& kept) {
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += kept[i];
  }
  const std::string encoded = futils::Base64Encode(joined);
  // Named after the MD5 of its own content, so reading the same report again arrives at the same
  // file instead of adding another.
  const std::string path = CopyDir() + "/" + futils::Md5String(encoded);
  if (auto dir = internal::EnsureProtectedDir(CopyDir()); !dir) {
    rplog::Error("{} {}", futils::GetCalleRuntime(), dir.error().text());
    return path;
  }
  if (auto w = internal::WriteProtectedFile(path, encoded); !w) {
    rplog::Debug("{} {}", futils::GetCalleRuntime(), w.error().text());
  }
  return path;
}

// Compares the one-minute load average with the number of hardware threads. hardware_concurrency()
// may return 0, hence the minimum of 1. If the load cannot be read the system counts as not
// overloaded.
bool Overloaded() {
  double load[1] = {0};
  if (::getloadavg(load, 1) != 1) return false;
  return load[0] > static_cast<double>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

// Walks through the [key "value"] fields from left to right; FindAndConsume advances past each
// match and skips the text between. Fields not present keep the value passed in, a repeated key
// keeps its last value, and tags accumulate. Unknown keys are ignored.
MoSecTags ParseModSecurityLine(std::string_view line, MoSecTags r) {
  re2::StringPiece input(line.data(), line.size());
  std::string key, value;
  while (RE2::FindAndConsume(&input, P().field, &key, &value)) {
    if (key == "file")
      r.RulePath = value;
    else if (key == "line")
      r.LineNumber = futils::StrToInt(value);
    else if (key == "id")
      r.Id = futils::StrToInt(value);
    else if (key == "rev")
      r.Rev = value;
    else if (key == "msg")
      r.Msg = value;
    else if (key == "data")
      r.RuleExplain = value;
    else if (key == "severity")
      r.Severity = futils::StrToInt(value);
    else if (key == "ver")
      r.Version = value;
    else if (key == "tag")
      r.Tags.push_back(value);
    else if (key == "hostname")
      r.hostname = value;
    else if (key == "uri")
      r.Path = value;
    else if (key == "unique_id")
      r.UniqueID = value;
  }
  return r;
}

// Keeps the wall-clock time as written. The offset is checked for form but not applied, so
// 13/Dec/2026:20:18:20 +0100 becomes 2026-12-13 20:18:20. Input that does not fit gives the epoch
// text instead of an error.
std::string WebTimeStampToPostgreTimeStamp(std::string_view text) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string kZero = "1970-01-01 00:00:00";
  // 13/Dec/2026:20:18:20 +0100
  if (text.size() != 26) return kZero;
  // Relies on the length check above: every position it is called with lies within the 26
  // characters.
  auto digits = [&](std::size_t at, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  // Left uninitialised on purpose of order: digits() sets each one, and they are read only after
  // the whole condition below has passed.
  int day, year, hour, minute, second, zh, zm;
  if (!digits(0, 2, day) || text[2] != '/' || text[6] != '/' || !digits(7, 4, year) ||
      text[11] != ':' || !digits(12, 2, hour) || text[14] != ':' || !digits(15, 2, minute) ||
      text[17] != ':' || !digits(18, 2, second) || text[20] != ' ' ||
      (text[21] != '+' && text[21] != '-') || !digits(22, 2, zh) || !digits(24, 2, zm)) {
    return kZero;
  }
  const auto month = std::find(std::begin(kMonths), std::end(kMonths), text.substr(3, 3));
  if (month == std::end(kMonths)) return kZero;
  const unsigned m = static_cast<unsigned>(month - std::begin(kMonths)) + 1;
  const date::year_month_day ymd{date::year(year), date::month(m),
                                 date::day(static_cast<unsigned>(day))};
  // ymd.ok() rejects days the month does not have, such as 31 February. A leap second written as
  // 60 is rejected as well.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59 || zh > 23 || zm > 59) return kZero;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year, m, day, hour, minute, second);
}

// Expects ReportBase64 to hold the encoded text itself, not the path ReadReport stores there. The
// first line matching either pattern sets time, client and port. Without one, or if decoding
// fails, the record comes back unchanged.
MoSecTags ParseHeaderFromStructReport(MoSecTags r) {
  const std::string decoded = futils::Base64Decode(r.ReportBase64).value_or(std::string());
  for (std::string_view line : futils::SplitLines(decoded)) {
    line = futils::Trim(line);
    auto h = MatchHeader(P().strict, line);
    if (!h) h = MatchHeader(P().loose, line);
    if (!h) continue;
    r.Timestamp = WebTimeStampToPostgreTimeStamp(h->time);
    r.SourceIP = h->client;
    r.DstPort = futils::StrToInt(h->port);
    return r;
  }
  rplog::Debug("{}: No header lines matches!", futils::GetCalleRuntime());
  return r;
}

namespace internal {

// Reads the file in blocks, joins lines across block boundaries, and feeds each to the Reader
// while collecting it for the copy. The copy is written even if no record was found. A read error
// ends the loop, and what was read up to then is still used.
ReportRead ReadReport(const std::string& reportPath, const MoSecHeader& header,
                      std::size_t lineLimit) {
  const std::string tag = futils::GetCalleRuntime();
  ReportRead out;
  OpenedReport opened = OpenReport(reportPath);
  out.state = opened.state;
  if (opened.state != ReportState::kOpened) {
    rplog::Debug("{} cannot open {}: {}", tag, reportPath, opened.why);
    return out;
  }
  Reader reader(header);
  std::vector<std::string> kept;
  // `trimmed` points into `line`, so the reader must be done with it before the line is moved
  // away. The copy keeps the line untrimmed apart from its carriage return.
  auto take = [&](std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string_view trimmed = futils::Trim(line);
    if (trimmed.size() < 2) return;
    reader.Line(trimmed);
    kept.push_back(std::move(line));
  };
  std::string line;
  bool skipping = false;
  std::size_t skipped = 0;
  char buf[65536];
  std::size_t total = 0;
  for (;;) {
    // Tested before each read, so a short read can take the total past the cap, but by less than
    // one buffer.
    if (total >= kReportLimit) {
      rplog::Warn("{} {}: read up to its first {} bytes", tag, reportPath, kReportLimit);
      break;
    }
    const ssize_t n = ::read(opened.fd, buf, sizeof buf);
    // A read interrupted by a signal has delivered nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rplog::Debug("{} scanner error: {}", tag, futils::ErrnoText(errno));
      break;
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      if (!skipping) {
        // Measured on the joined line, not the block. With a limit of 100, 60 bytes from one block
        // and 50 from the next exceed it. What was collected is dropped, and the rest is ignored
        // up to the next newline.
        if (line.size() + part.size() > lineLimit) {
          skipping = true;
          ++skipped;
          line.clear();
        } else {
          line.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!skipping) take(line);
      skipping = false;
      // Also restores the string to a known empty state after take() has moved it away.
      line.clear();
    }
  }
  ::close(opened.fd);
  // A last line without a newline still counts, and so does a line cut off by the size cap.
  if (!skipping && !line.empty()) take(line);
  if (skipped > 0) {
    rplog::Debug("{} {}: {} lines over {} bytes skipped", tag, reportPath, skipped, lineLimit);
  }
  out.records = reader.Records();
  const std::string copy = WriteCopy(kept);
  // All records of one report share the same copy.
  for (auto& r : out.records) r.ReportBase64 = copy;
  return out;
}

}  // namespace internal

std::vector<MoSecTags> ParseScanModSecurityReport(const std::string& reportPath,
                                                  const MoSecHeader& header) {
  return internal::ReadReport(reportPath, header, kLineLimit).records;
}

// Turns a report into JSON files, deletes it, then loads the files. The order protects the data:
// an encoding or write failure returns before the deletion, so the report is still there for
// another attempt. For a missing or refused report `db` is not touched.
void ParseModSecurityReport(HandlePtr db, const std::string& reportPath,
                            const MoSecHeader& header) {
  const std::string tag = futils::GetCalleRuntime();
  auto read = internal::ReadReport(reportPath, header, kLineLimit);
  if (read.state == internal::ReportState::kMissing) return;
  if (read.state == internal::ReportState::kRefused) {
    // Kept: a report we may not open is no proof that it holds no rule.
    rplog::Warn("{} refusing report {}", tag, reportPath);
    return;
  }
  // Only logged at this point; a report without records needs no JSON directory, and otherwise the
  // write below reports its own failure.
  if (auto dir = internal::EnsureProtectedDir(JsonDir()); !dir) {
    rplog::Error("{} {}", tag, dir.error().text());
  }
  rplog::Debug("{}: Parsing {}", tag, reportPath);
  if (read.records.empty()) {
    rplog::Debug("{} no rule as been found {}", tag, reportPath);
    if (auto del = internal::DeleteReport(reportPath); !del) {
      rplog::Error("{} {}", tag, del.error().text());
    }
    return;
  }
  std::vector<std::string> written;
  for (const auto& record : read.records) {
    if (record.Id == 0) {
      rplog::Error("{} {} report 0 Id", tag, reportPath);
      // Only this record is left out. If every record has id 0, no file is written but the report
      // is still deleted.
      continue;
    }
    auto json = EncodeTags(record);
    if (!json) {
      rplog::Error("{}: Unable to export to json {} {}", tag, reportPath, json.error().text());
      return;
    }
    // Named by content, so a repeated attempt replaces the files of an earlier one instead of
    // adding duplicates.
    const std::string path = JsonDir() + "/" + futils::Md5String(*json) + ".json";
    rplog::Debug("{}: Saving {} {} bytes", tag, path, json->size());
    if (auto w = internal::WriteProtectedFile(path, *json); !w) {
      rplog::Error("Unable to save json file to {} {}", reportPath, w.error().text());
      return;
    }
    written.push_back(path);
  }
  if (auto del = internal::DeleteReport(reportPath); !del) {
    rplog::Error("{} {}", tag, del.error().text());
  }
  InitBatchProcessor();
  const auto start = std::chrono::steady_clock::now();
  int since_check = 0;
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (++since_check > kLoadCheckEvery) {
      since_check = 1;
      if (Overloaded()) {
        rplog::Debug("{}: Overloaded system, aborting after {} scanned files", tag, i);
      }
    }
    rplog::Debug("{}: Analyze Json file '{}'", tag, written[i]);
    // A failure ends the loading; the JSON files not reached stay in JsonDir().
    if (auto loaded = ParseModSecurityJsonFileBatched(db, written[i], false); !loaded) {
      const std::string err = loaded.error().text();
      rplog::Error("{} {} [ABORTING TASK]", tag, err);
      // PostgreSQL's wording for a missing table. The schema is prepared, but this file is not
      // tried again here.
      if (err.find("relation ") != std::string::npos &&
          err.find("does not exist") != std::string::npos) {
        PrepareDatabase::Run();
      }
      return;
    }
  }
  if (written.size() >= 2) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    rplog::Info("{}: Finished {} files in {}ms", tag, written.size(), ms.count());
  }
}

}  // namespace ModSecurityParser
