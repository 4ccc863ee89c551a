#include "core/sockets/settings.h"

#include "LogRotate.h"

namespace LogRotate {

namespace {

// The text setting, or fallback when it is shorter than min_len; with
// write_back the fallback is stored so that the console shows it.
std::string TextOr(const char* key, std::size_t min_len, const char* fallback, bool write_back) {
  std::string value = sockets::GET_INFO_STR(key);
  if (value.size() >= min_len) return value;
  if (write_back) (void)sockets::SET_INFO_STR(key, fallback);
  return fallback;
}

std::int64_t IntOr(const char* key, std::int64_t below, std::int64_t fallback) {
  const std::int64_t value = sockets::GET_INFO_INT(key);
  return value < below ? fallback : value;
}

}  // namespace

BackupSettings LoadSettings() {
  if (sockets::GET_INFO_STR("SquidLogsExceptions").empty()) {
    (void)sockets::SET_INFO_STR("SquidLogsExceptions", "127.0.0.1");
  }
  BackupSettings s;
  s.SquidRotateOnlySchedule = sockets::GET_INFO_INT("SquidRotateOnlySchedule");
  s.LogRotatePath = TextOr("LogRotatePath", 3, "/home/logrotate", true);
  s.BackupMaxDaysDir = TextOr("BackupMaxDaysDir", 3, "/home/logrotate_backup", true);
  s.LogsRotateDefaultSizeRotation = IntOr("LogsRotateDefaultSizeRotation", 5, 100);
  s.BackupMaxDays = sockets::GET_INFO_INT("BackupMaxDays");
  s.LogRotateH = TextOr("LogRotateH", 2, "00", false);
  s.LogRotateM = TextOr("LogRotateM", 2, "05", false);
  s.BackupSquidLogsUseNas = sockets::GET_INFO_INT("BackupSquidLogsUseNas");
  s.BackupSquidLogsNASFolder2 =
      TextOr("BackupSquidLogsNASFolder2", 3, "zelmar-backup-syslog", false);
  s.NasMountPoint = "/mnt/BackupSquidLogsUseNas";
  s.SquidLogRotateFreq = IntOr("SquidLogRotateFreq", 10, 1440);
  s.BackupSquidLogsNASRetry = sockets::GET_INFO_INT("BackupSquidLogsNASRetry");
  s.LegalLogZelmarClient = sockets::GET_INFO_INT("LegalLogZelmarClient");
  // A switch of its own: the rotation frequency key would turn the automount
  // on whenever the frequency happened to be 1.
  s.UseAutomount = sockets::GET_INFO_INT("SquidRotateUseAutomount");
  s.SquidRotateAutomountRes = sockets::GET_INFO_STR("SquidRotateAutomountRes");
  s.SquidRotateAutomountFolder = sockets::GET_INFO_STR("SquidRotateAutomountFolder");
  s.Enablehacluster = sockets::GET_INFO_INT("Enablehacluster");
  s.HaClusterRemoveLogsEnabled = sockets::GET_INFO_INT("HaClusterRemoveLogsEnabled");
  s.SQUIDEnable = sockets::GET_INFO_INT("SQUIDEnable");
  return s;
}

}  // namespace LogRotate
