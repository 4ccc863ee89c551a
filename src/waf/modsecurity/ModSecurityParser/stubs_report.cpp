// Placeholder bodies until the report parser and the batch writer land.
#include <filesystem>

#include "waf/modsecurity/ModSecurityParser/ModSecurityParser.h"

namespace ModSecurityParser {

// Lets callers of the parser and the batch writer link and run while getting empty or fixed
// answers: records come back blank or unchanged, loads succeed, and counters stay at 0. Nothing is
// queued and the database handle is not used. The one lasting effect is in ParseModSecurityReport,
// which deletes the report it is given.
futils::Result<std::string> EncodeTags(const MoSecTags&) { return std::string("{}"); }
futils::Result<MoSecTags> DecodeTags(std::string_view) { return MoSecTags(); }
void ParseModSecurityReport(HandlePtr, const std::string& reportPath, const MoSecHeader&) {
  // With an error_code, remove does not throw on a filesystem error; the outcome is ignored.
  std::error_code ec;
  std::filesystem::remove(reportPath, ec);
}
std::vector<MoSecTags> ParseScanModSecurityReport(const std::string&, const MoSecHeader&) {
  return {};
}
MoSecTags ParseModSecurityLine(std::string_view, MoSecTags record) { return record; }
std::string WebTimeStampToPostgreTimeStamp(std::string_view) { return "1970-01-01 00:00:00"; }
MoSecTags ParseHeaderFromStructReport(MoSecTags record) { return record; }
void CleanupTagCacheIfNeeded() {}
futils::Result<> ParseModSecurityJsonFileBatched(HandlePtr, const std::string&, bool) {
  return {};
}
futils::Result<> ParseModSecurityJsonFile(HandlePtr, const std::string&, bool) { return {}; }
void InitBatchProcessor() {}
std::int64_t BatchInserted() { return 0; }
std::int64_t BatchDropped() { return 0; }
int BatchQueueLen() { return 0; }
void BackgroundToDatabase() {}
void Maintenance() {}
void Drain(std::chrono::milliseconds) {}

}  // namespace ModSecurityParser
