// Placeholder bodies until the background job, the periodic scan and the
// storage clean-up land.
#include <nlohmann/json.hpp>

#include "waf/modsecurity/ModSecurityParser/ModSecurityParser.h"

namespace ModSecurityParser {

// Answers calls for background work, scanning and clean-up as if there were nothing to do: start
// and stop return false, counts are 0, and a status is a default-built struct. The two to_json
// overloads write a single flag each and are found by nlohmann through argument-dependent lookup.
void to_json(nlohmann::ordered_json& j, const ProcessingStatus& s) {
  j = {{"is_processing", s.IsProcessing}};
}
void to_json(nlohmann::ordered_json& j, const PeriodicScanStatus& s) {
  j = {{"is_scanning", s.IsScanning}};
}
bool StartBackgroundProcessing() { return false; }
bool StopBackgroundProcessing() { return false; }
ProcessingStatus GetProcessingStatus() { return {}; }
std::int64_t GetPendingFileCount() { return 0; }
std::int64_t PeriodicScan() { return 0; }
PeriodicScanStatus GetPeriodicScanStatus() { return {}; }
void CleanupOldFiles(const std::string&) {}
void ParseModSecuritySourcePath() {}
void ModSecurityBackgroundTojson() {}
void ParseModSecurityReportManual(const std::string&) {}

}  // namespace ModSecurityParser
