// ModSecurity audit reports turned into WAF events: reading one report into
// records, storing the records in the statistics database through a batch
// writer, the passes that pick up reports whose index line never reached the
// daemon, and the clean-up of the audit storage.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/result.h"
#include "core/futils/root.h"
#include "storage/apostgres/apostgres.h"

namespace ModSecurityParser {

using apostgres::HandlePtr;

// Where ModSecurity writes reports, where records wait, where report copies
// wait for their dictionary row.
inline std::string AuditDir() { return futils::Root("/home/zelmar/modsecurity"); }
inline std::string JsonDir() { return futils::Root("/home/zelmar/modsecurity-json"); }
inline std::string CopyDir() { return futils::Root("/home/zelmar/modsecurity-ReportsBase64"); }

// Facts of the audit index line; every field may be empty.
struct MoSecHeader {
  std::string WebHost;
  std::string SourceIP;
  std::string Path;
  std::string Timestamp;
};

// One WAF event: a transaction with the first rule that matched in it.
struct MoSecTags {
  std::string RulePath;
  std::int64_t LineNumber = 0;
  std::int64_t Id = 0;
  std::string Rev;
  std::string Msg;
  std::string RuleExplain;
  std::int64_t Severity = 0;
  std::string Version;
  std::vector<std::string> Tags;
  std::string hostname;  // in memory only
  std::string WebHost;
  std::string Timestamp;
  std::string SourceIP;
  std::string Path;
  std::string UniqueID;
  std::int64_t DstPort = 0;
  std::string UserAgent;
  std::string ReportBase64;
};

// The record's JSON text as stored in the JSON directory.
[[nodiscard]] futils::Result<std::string> EncodeTags(const MoSecTags& record);
[[nodiscard]] futils::Result<MoSecTags> DecodeTags(std::string_view text);

// ---- one report ----
void ParseModSecurityReport(HandlePtr db, const std::string& reportPath, const MoSecHeader& header);
std::vector<MoSecTags> ParseScanModSecurityReport(const std::string& reportPath,
                                                  const MoSecHeader& header);
MoSecTags ParseModSecurityLine(std::string_view line, MoSecTags record);
std::string WebTimeStampToPostgreTimeStamp(std::string_view text);
MoSecTags ParseHeaderFromStructReport(MoSecTags record);
void CleanupTagCacheIfNeeded();

// ---- storing records ----
[[nodiscard]] futils::Result<> ParseModSecurityJsonFileBatched(HandlePtr db,
                                                               const std::string& jsonPath,
                                                               bool storeUnknownSites);
[[nodiscard]] futils::Result<> ParseModSecurityJsonFile(HandlePtr db, const std::string& jsonPath,
                                                        bool storeUnknownSites);
void InitBatchProcessor();
// Rows committed by the batch writer, records that found its queue full, and
// records waiting in the queue now (0 before it exists).
std::int64_t BatchInserted();
std::int64_t BatchDropped();
int BatchQueueLen();
inline constexpr int kBatchQueueCap = 500;
void BackgroundToDatabase();
void Maintenance();
// Stores what waits in the batch queue and the writer's buffer, waiting at
// most `bound`.
void Drain(std::chrono::milliseconds bound);
// The orderly stop: Drain, then the writer's thread stops and is joined,
// all within `bound`; false when the thread outlasted it. The queue then
// refuses rows: their loader stores each itself.
bool StopBatchProcessor(std::chrono::milliseconds bound);

// ---- background job and periodic scan ----
struct ProcessingStatus {
  bool IsProcessing = false;
  std::int64_t StartTime = 0;
  std::int64_t EndTime = 0;
  std::int64_t DurationSeconds = 0;
  std::int64_t FilesTotal = 0;
  std::int64_t FilesProcessed = 0;
  std::int64_t FilesErrors = 0;
  std::int64_t FilesRemaining = 0;
  double ProgressPercent = 0;
  std::string LastFile;
  std::string Error;
  std::int64_t BatchDropped = 0;
  std::int64_t BatchInserted = 0;
  std::int64_t BatchQueueLen = 0;
  std::int64_t BatchQueueCap = 0;
  double FilesPerSecond = 0;
};
void to_json(nlohmann::ordered_json& j, const ProcessingStatus& s);

struct PeriodicScanStatus {
  std::int64_t LastScanTime = 0;
  std::int64_t LastScanFiles = 0;
  std::int64_t LastScanDuration = 0;
  std::int64_t TotalScans = 0;
  std::int64_t TotalFilesScanned = 0;
  bool IsScanning = false;
};
void to_json(nlohmann::ordered_json& j, const PeriodicScanStatus& s);

bool StartBackgroundProcessing();
bool StopBackgroundProcessing();
ProcessingStatus GetProcessingStatus();
std::int64_t GetPendingFileCount();
std::int64_t PeriodicScan();
PeriodicScanStatus GetPeriodicScanStatus();

// ---- storage clean-up and command-line passes ----
void CleanupOldFiles(const std::string& root);
void ParseModSecuritySourcePath();
void ModSecurityBackgroundTojson();
void ParseModSecurityReportManual(const std::string& reportPath);

}  // namespace ModSecurityParser
