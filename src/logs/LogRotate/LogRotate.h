// Log rotation: the rotation settings and, on them, the hourly pass that keeps
// the proxy's logs within bounds.
#pragma once

#include <cstdint>
#include <string>

namespace LogRotate {

// Every setting of rotation and archiving, with its defaults applied.
struct BackupSettings {
  std::int64_t SquidRotateOnlySchedule = 0;
  std::string LogRotatePath;
  std::string BackupMaxDaysDir;
  std::int64_t LogsRotateDefaultSizeRotation = 0;
  std::int64_t BackupMaxDays = 0;
  std::string LogRotateH;
  std::string LogRotateM;
  std::int64_t BackupSquidLogsUseNas = 0;
  std::string BackupSquidLogsNASFolder2;
  std::string NasMountPoint;
  std::int64_t SquidLogRotateFreq = 0;
  std::int64_t BackupSquidLogsNASRetry = 0;
  std::int64_t LegalLogZelmarClient = 0;
  std::int64_t UseAutomount = 0;
  std::string SquidRotateAutomountRes;
  std::string SquidRotateAutomountFolder;
  std::int64_t Enablehacluster = 0;
  std::int64_t HaClusterRemoveLogsEnabled = 0;
  std::int64_t SQUIDEnable = 0;
};

// Reads the settings of the moment; nothing is cached. Writes back the
// defaults of the work directory, the archive root and SquidLogsExceptions
// when they are short or empty.
BackupSettings LoadSettings();

// Moves path to path.1 once it reaches limit_mb whole megabytes, after
// shifting the older copies up and dropping copy number keep. True when the
// file was moved. A symbolic link is never moved.
bool RotateFileNumbered(const std::string& path, std::int64_t limit_mb, std::int64_t keep);

}  // namespace LogRotate
