// The report parser's own pieces, for its units and tests: the descriptor
// walk that confines report access to the audit storage, the writer of the
// files the web console reads as www-data, the report reader with its line
// limit, and the batch writer's flush.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/futils/result.h"
#include "waf/modsecurity/ModSecurityParser/ModSecurityParser.h"

namespace ModSecurityParser::internal {

// ---- audit storage: only beneath AuditDir(), never through a link ----

// How a report turned out to be when opened.
enum class ReportState { kOpened, kMissing, kRefused };

// A read-only descriptor of the regular file `path` (absolute, or relative
// to AuditDir()), reached component by component without following any link
// and without "..": kMissing when an entry on the way is absent, kRefused
// for anything outside the audit storage, a link, a directory or another
// non-regular file, or a failed open. `fd` is -1 unless kOpened; `why` says
// what went wrong.
struct OpenedReport {
  ReportState state = ReportState::kRefused;
  int fd = -1;
  std::string why;
};
OpenedReport OpenReport(const std::string& path);

// Unlinks the regular file `path` under the same rules; a link or anything
// else is left where it is.
[[nodiscard]] futils::Result<> DeleteReport(const std::string& path);

// ---- files the web console reads: root, group www-data ----

// Creates `dir` (its parents 0755) as mode 0750, group www-data; an existing
// one is narrowed to that. A link in its place is refused.
[[nodiscard]] futils::Result<> EnsureProtectedDir(const std::string& dir);
// Writes `bytes` to `path` whole (temporary name beginning with "." in the
// same directory, then a rename), created 0640, group www-data.
[[nodiscard]] futils::Result<> WriteProtectedFile(const std::string& path, std::string_view bytes);
// Names the writer uses for its temporary files; the loaders skip them.
bool IsTemporaryName(std::string_view name);

// ---- reports ----

// What reading a report gave: whether it could be opened and the records,
// each with the path of the copy in ReportBase64.
struct ReportRead {
  ReportState state = ReportState::kRefused;
  std::vector<MoSecTags> records;
};
// Algorithm of ParseScanModSecurityReport with the longest line as a
// parameter: a longer line is skipped (logged) and reading goes on.
ReportRead ReadReport(const std::string& reportPath, const MoSecHeader& header,
                      std::size_t lineLimit);

// The tag cache clean-up with its limit as a parameter.
void cleanupTagCacheIfNeeded(std::size_t limit);

// ---- storing ----

struct BatchRecord {
  std::string mainurl;
  std::string created;
  std::int64_t msgid = 0;
  std::int64_t ruleid = 0;
  std::int64_t explainid = 0;
  std::int64_t serviceid = 0;
  std::int64_t severity = 0;
  std::string ipaddr;
  std::int64_t reportid = 0;
  std::string useragent;
};

// Stores `records` in one transaction, each row under a savepoint of its
// own, so a refused row costs only itself; a failed connection, begin or
// commit is tried once more on a fresh connection. Returns the rows stored.
std::int64_t flushBatch(const std::vector<BatchRecord>& records);

// The longest prefix of at most `limit` bytes that does not end inside a
// UTF-8 character.
std::string CutBytes(std::string_view text, std::size_t limit);

// Maintenance with the WAF switch given.
void maintenance(bool wafOn);

// The source clean-up pass's flag and clock.
struct SourcePass {
  std::mutex mu;  // guards running
  bool running = false;
  // Only the source pass that holds running touches it.
  std::int64_t last_clean = 0;
};
SourcePass& SourcePassState();

// The tag cache; mu guards tags, count is read without it first.
struct TagCache {
  std::mutex mu;
  std::unordered_map<std::string, std::int64_t> tags;
  std::atomic<std::size_t> count{0};
};
TagCache& TagCacheState();

}  // namespace ModSecurityParser::internal
