// What Start installs and Uninstall removes: folders, program, Lua modules,
// nginx include file, monitoring rule, configuration file.
#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "control/activeHealthCheckDaemon/activeHealthCheckDaemon.h"
#include "control/activeHealthCheckDaemon/internal.h"
#include "control/zelmarunix/status.h"
#include "core/futils/caller.h"
#include "core/futils/exec.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "storage/httpclient/rest.h"
#include "storage/notifs/notifs.h"

namespace activeHealthCheckDaemon {
namespace {

// Puts in place what the daemon and nginx need, describes the service to the init system and the
// monitor, and takes the installation away again. During a start the folders come first, then
// copyFiles brings program, Lua modules and include file in line with the source folder, and
// buildConfFile writes the settings out as YAML. copyFiles and Uninstall report whether files
// changed, which their callers use to decide on rebuilding nginx. ServiceConfig is the common
// description behind registering, removing and showing the service. The setting
// ACTIVE_HEALTH_CHECK_WEB_LOCATION is shared with the start code, which sets it to 1 while
// Uninstall sets it to 0.
constexpr std::string_view kEnabledFile =
    "/etc/zelmar-core/settings/Daemons/NginxActiveHealthCheckDaemonEnabled";
constexpr std::string_view kLuaDir = "/usr/share/nginx/lualib/resty";
constexpr std::string_view kConfDir = "/etc/nginx/conf.d";

// Each name is relative to the source folder and to the Lua folder alike, so "balancer/utils.lua"
// sits in a balancer subfolder on both sides.
const std::vector<std::string_view>& LuaModules() {
  static const std::vector<std::string_view> names = {"backend_metrics.lua",
                                                      "balancer_sticky.lua",
                                                      "healthcheck_active.lua",
                                                      "balancer.lua",
                                                      "balancer_sticky_optimized.lua",
                                                      "healthcheck.lua",
                                                      "sticky.lua",
                                                      "balancer_adaptive.lua",
                                                      "sticky_response.lua",
                                                      "librestychash.so",
                                                      "chash.lua",
                                                      "balancer/utils.lua"};
  return names;
}

std::string Source(std::string_view name) {
  return futils::Root(kSourceDir) + "/" + std::string(name);
}

// Compares content only; dates, owners and modes play no part in deciding on an update.
bool SameContent(const std::string& a, const std::string& b) {
  return futils::MD5File(a) == futils::MD5File(b);
}

// Settings read as 0 take the default.
std::int64_t OrDefault(std::string_view key, std::int64_t fallback) {
  // Zero cannot be chosen as a value: a worker count of 0 comes out as 4.
  const std::int64_t v = sockets::GET_INFO_INT(key);
  return v == 0 ? fallback : v;
}

// A setting read as 0 already means "info", which is why ConfigText passes this one on without
// OrDefault.
std::string LogLevel(std::int64_t level) {
  switch (level) {
    case 0:
      return "info";
    case 1:
      return "debug";
    case 2:
      return "warn";
    case 3:
      return "error";
    default:
      return "";
  }
}

}  // namespace

// The daemon never reads half a configuration, and a link that www-data
// left in its own folders is replaced, not followed.
futils::Result<> WriteFileAtomic(const std::string& path, std::string_view text, mode_t mode) {
  // The temporary file lies in the same folder, hence on the same filesystem, as rename needs to
  // be atomic. Its name is fixed, so two writers of one path must not overlap; doStart and
  // buildConfFile both run under OperationLock.
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return futils::Fail(fmt::format("open {}: {}", tmp, std::strerror(errno)));
  // The mode given to open is cut by the umask and ignored for a file that already exists. Under
  // umask 077 a 0644 file would come out as 0600, and www-data could not read its configuration.
  bool ok = ::fchmod(fd, mode) == 0;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    // write may take less than it was offered: of 100 bytes it may accept 60, and the next turn
    // sends the remaining 40 from offset 60.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  const int saved = errno;
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // empty or partial file.
  if (ok) ok = ::fsync(fd) == 0;
  ::close(fd);
  // Until the rename succeeds the previous file stays untouched; on failure only the temporary one
  // is removed.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string reason = std::strerror(ok ? errno : saved);
    ::unlink(tmp.c_str());
    return futils::Fail(fmt::format("write {}: {}", path, reason));
  }
  return {};
}

// Used by the service definition and by the monitoring rule, so both start the daemon through the
// same command and the same lock.
std::string StartCommand() { return "/usr/local/sbin/reverse-proxy -start-active-health-check"; }

// Empty or any other text counts as disabled. That weighs more than a refused start, since
// StopLocked uninstalls a disabled daemon.
bool IsDaemonEnabled() { return futils::FileGetContents(futils::Root(kEnabledFile)) == "1"; }

// EnableService, ServiceUninstall and Status all work from this definition, so a changed name or
// path reaches them together. The paths are passed without futils::Root, unlike those this code
// opens itself.
zelmarunix::ServiceDefinition ServiceConfig() {
  constexpr std::string_view kMe = "/usr/local/sbin/reverse-proxy";
  zelmarunix::ServiceDefinition d;
  d.StartCmd = StartCommand();
  d.DaemonCmd = StartCommand();
  d.StopCmd = fmt::format("{} -stop-active-health-check", kMe);
  d.RestartCmd = fmt::format("{} -restart-active-health-check", kMe);
  // The command line has no reload flag: the init script's reload restarts.
  d.ReloadCmd = fmt::format("{} -restart-active-health-check", kMe);
  d.InitPath = std::string(kInitPath);
  d.PidPath = std::string(kPidFile);
  d.SyslogConf = "/etc/rsyslog.d/monit.conf";
  d.AppName = "APP_ACTIVE_HEALTH_CHECK";
  d.NoMonit = true;
  d.Description = "ACTIVE HEALTH CHECK";
  d.EnableKey = "NginxActiveHealthCheckDaemonEnabled";
  return d;
}

std::string Status(bool watchdog) {
  const zelmarunix::ServiceDefinition def = ServiceConfig();
  zelmarunix::StatusIniSpec spec;
  spec.AppName = def.AppName;
  spec.EnableKey = def.EnableKey;
  spec.PidPath = def.PidPath;
  spec.InitPath = def.InitPath;
  spec.ServiceCmd = def.StartCmd;
  // Installed follows the enable switch, not the presence of the program on disk.
  spec.Installed = IsDaemonEnabled() ? 1 : 0;
  spec.Watchdog = watchdog;
  return zelmarunix::BuildIni(std::move(spec));
}

bool ValidInterfaceName(std::string_view name) {
  // The value ends up unquoted in the YAML text, so spaces, line breaks and "#" must not pass:
  // "eth0.100" is accepted, "eth0 #x" is not. Linux limits interface names to 15 characters. The
  // expression is compiled once and shared by later calls.
  static const RE2 re(R"(^[A-Za-z0-9_.:@-]{1,15}$)");
  return RE2::FullMatch(name, re);
}

// Monit runs the start command when the process named in the pid file is gone. If the daemon is in
// fact running, doStart answers AlreadyRunning and launches no second one.
std::string MonitRule() {
  return fmt::format("check process {} with pidfile {}\n\tstart program = \"{}\"\n",
                     "APP_ACTIVE_HEALTH_CHECK", futils::Root(kPidFile), StartCommand());
}

void createMonit() {
  const std::string path = futils::Root(kMonitFile);
  // Taken before the write, so that the monitor is reloaded only if the rule really changed.
  const std::string before = futils::MD5File(path);
  futils::CreateDir(futils::Root("/etc/monit/conf.d"));
  if (auto r = futils::FilePutContents(path, MonitRule()); !r) {
    rplog::Error("{} {}", futils::GetCalleRuntime(), r.error().text());
    return;
  }
  if (futils::MD5File(path) == before) return;
  notifs::MonitSyslog(fmt::format("{} Starting [RELOADING MONITOR]", futils::GetCalleRuntime()),
                      "APP_ACTIVE_HEALTH_CHECK", "Active Health Check");
  (void)httpclient::RestAPIUnix("/system/monit/reload");
}

// Parents are listed before their subfolders. The folders go to www-data because the daemon runs
// under that account and keeps its state, metrics and logs there.
void createFolders() {
  for (std::string_view dir :
       {"/opt/nginx-healthcheck", "/opt/nginx-healthcheck/bin",
        "/var/lib/nginx-active-health-check", "/var/log/nginx-active-health-check",
        "/var/run/nginx-healthcheck"}) {
    const std::string path = futils::Root(dir);
    futils::CreateDir(path);
    futils::ChownFolder(path, "www-data", "www-data");
  }
}

// Returns true if anything was installed or replaced, the program included; StartLocked then
// rebuilds and restarts nginx.
bool copyFiles() {
  bool changed = false;

  const std::string program = futils::Root(kProgram);
  // Remembered because after a first copy the contents match, and the comparison alone would
  // report no change. Missing before and equal now gives true; present and equal gives false.
  const bool was_missing = !futils::FileExists(program);
  if (was_missing) (void)futils::CopyFile(Source("healthcheck"), program);
  if (SameContent(Source("healthcheck"), program)) {
    changed = was_missing;
  } else {
    rplog::Info("New Active Health Check version availble");
    (void)futils::CopyFile(Source("healthcheck"), program);
    changed = true;
  }

  const std::string lua_dir = futils::Root(kLuaDir);
  for (std::string_view name : LuaModules()) {
    // "balancer/utils.lua" is cut at the slash, and the folder "balancer" is created before the
    // copy. Only the first level is handled, so a deeper name would need more.
    if (name.find('/') != std::string_view::npos) {
      const std::string sub = lua_dir + "/" + std::string(name.substr(0, name.find('/')));
      if (!futils::IsDirDirectory(sub)) futils::CreateDir(sub);
    }
    const std::string target = lua_dir + "/" + std::string(name);
    if (!futils::FileExists(target)) {
      (void)futils::CopyFile(Source(name), target);
      changed = true;
    }
    if (!SameContent(Source(name), target)) {
      rplog::Info("New Active Health Check Lua version availble");
      // Deleting first gives the copy a new inode, so a running nginx that has the old
      // librestychash.so mapped keeps the old content until it restarts.
      futils::DeleteFile(target);
      (void)futils::CopyFile(Source(name), target);
      changed = true;
    }
  }

  const std::string include = futils::Root(kConfDir) + "/healthcheck-api.conf";
  if (!futils::FileExists(include)) {
    (void)futils::CopyFile(Source("healthcheck-api.conf"), include);
    changed = true;
  }
  if (!SameContent(Source("healthcheck-api.conf"), include)) {
    rplog::Info("New Active Health Check configuration version availble");
    (void)futils::CopyFile(Source("healthcheck-api.conf"), include);
    changed = true;
  }
  return changed;
}

// Everything up to "profiling" comes from the emitter; the "network" section is added afterwards
// as plain text. Paths pass through futils::Root, so the daemon is pointed at the same tree the
// installer writes to.
std::string ConfigText() {
  const std::string tag = futils::GetCalleRuntime();
  std::string yaml;
  try {
    YAML::Emitter out;
    out.SetIndent(4);
    out << YAML::BeginMap;
    out << YAML::Key << "nginx" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "config_file" << YAML::Value << futils::Root("/etc/nginx/nginx.conf");
    out << YAML::Key << "watch_interval" << YAML::Value << "500ms";
    out << YAML::Key << "api_endpoint" << YAML::Value << "http://127.0.0.1:9099";
    out << YAML::EndMap;
    out << YAML::Key << "workers" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "count" << YAML::Value
        << OrDefault("NginxActiveHealthCheckWorkersCount", 4);
    out << YAML::Key << "queue_size" << YAML::Value
        << OrDefault("NginxActiveHealthCheckQueueSize", 1000);
    out << YAML::Key << "concurrency_limit" << YAML::Value
        << OrDefault("NginxActiveHealthCheckConcurrency", 100);
    out << YAML::EndMap;
    out << YAML::Key << "state" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "file" << YAML::Value
        << futils::Root("/var/run/nginx-healthcheck/state.json");
    out << YAML::Key << "interval" << YAML::Value << "5s";
    out << YAML::Key << "shared_memory_api" << YAML::Value
        << "http://127.0.0.1:9099/internal/health-state";
    out << YAML::EndMap;
    out << YAML::Key << "metrics" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "enabled" << YAML::Value << true;
    out << YAML::Key << "port" << YAML::Value << 9090;
    out << YAML::Key << "path" << YAML::Value << "/metrics";
    out << YAML::Key << "history" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "enabled" << YAML::Value << true;
    // The setting holds a bare number and the unit is added here: the default 30 becomes "30d".
    out << YAML::Key << "max_age" << YAML::Value
        << fmt::format("{}d", OrDefault("NginxActiveHealthCheckMetricsMaxAge", 30));
    out << YAML::Key << "max_entries" << YAML::Value
        << OrDefault("NginxActiveHealthCheckMetricsMaxEntries", 100000);
    out << YAML::Key << "storage_file" << YAML::Value
        << futils::Root("/var/lib/nginx-active-health-check/metrics-history.json");
    out << YAML::Key << "save_interval" << YAML::Value << "5m";
    // Closes "history" first, then "metrics"; "rotation" and "logging" end the same way below.
    out << YAML::EndMap << YAML::EndMap;
    out << YAML::Key << "logging" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "level" << YAML::Value
        << LogLevel(sockets::GET_INFO_INT("NginxActiveHealthCheckLogLevel"));
    out << YAML::Key << "service_log" << YAML::Value
        << futils::Root("/var/log/nginx-active-health-check/service.log");
    out << YAML::Key << "health_log" << YAML::Value
        << futils::Root("/var/log/nginx-active-health-check/healthcheck.log");
    out << YAML::Key << "rotation" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "max_size" << YAML::Value
        << fmt::format("{}MB", OrDefault("NginxActiveHealthCheckLogMaxSize", 100));
    out << YAML::Key << "max_age" << YAML::Value
        << fmt::format("{}d", OrDefault("NginxActiveHealthCheckLogMaxAge", 7));
    out << YAML::Key << "max_backups" << YAML::Value << 10;
    out << YAML::Key << "compress" << YAML::Value << true;
    out << YAML::EndMap << YAML::EndMap;
    out << YAML::Key << "profiling" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "enabled" << YAML::Value << false;
    out << YAML::Key << "port" << YAML::Value << 6060;
    out << YAML::EndMap;
    out << YAML::EndMap;
    // The emitter records misuse, such as an unbalanced map, in its state instead of throwing, so
    // the catch below would not see it.
    if (!out.good()) {
      rplog::Error("Error marshalling config: {} {}", out.GetLastError(), tag);
    }
    yaml = out.c_str();
  } catch (const std::exception& e) {
    rplog::Error("Error marshalling config: {} {}", e.what(), tag);
  }
  // The emitter does not end its text with a line break; without one the blank line before
  // "network" would be missing.
  if (!yaml.empty() && yaml.back() != '\n') yaml += '\n';

  yaml += "\nnetwork:\n  # Optional: Bind to specific network interface\n";
  const std::string iface = sockets::GET_INFO_STR("NginxActiveHealthCheckOutgoingInterface");
  // Values of up to two characters are treated as not set and pass without a warning. Otherwise
  // the commented example line is written, which leaves "network" without a value.
  if (iface.size() > 2 && ValidInterfaceName(iface)) {
    yaml += "  outgoing_interface: " + iface + "\n";
  } else {
    if (iface.size() > 2) {
      rplog::Warn("{} outgoing interface [{}] is not an interface name: not written", tag, iface);
    }
    yaml += "  # outgoing_interface: eth0\n";
  }
  return yaml;
}

// A failed write is logged and the start goes on; WriteFileAtomic has then left the earlier
// configuration in place.
void buildConfFile() {
  const std::string text = ConfigText();
  if (auto r = WriteFileAtomic(futils::Root(kConfigFile), text, 0644); !r) {
    rplog::Error("Error creating config.yaml: {} {}", r.error().text(), futils::GetCalleRuntime());
  }
}

// The result covers the program and the nginx include files; removing the service or the
// monitoring rule alone does not make it true. The Lua modules stay where they are.
bool Uninstall() {
  const std::string tag = futils::GetCalleRuntime();
  bool removed = false;
  // The service removal below also deletes the monitoring rule (it carries
  // our AppName): whether the rule was there is known only beforehand, and
  // the web console must still learn that it went.
  const std::string monit = futils::Root(kMonitFile);
  const bool had_rule = futils::FileExists(monit);
  if (futils::FileExists(futils::Root(kInitPath))) {
    // The doubled braces are format escapes: the text becomes "{uninstalling} Active Health
    // Check".
    notifs::SquidAdminMysql(notifs::kWarning,
                            fmt::format("{{uninstalling}} {}", "Active Health Check"), "", tag,
                            __LINE__);
    rplog::Debug("Removing Service [{}]", kInitPath);
    zelmarunix::ServiceUninstall(ServiceConfig());
  }
  if (const std::string program = futils::Root(kProgram); futils::FileExists(program)) {
    futils::DeleteFile(program);
    removed = true;
  }
  if (had_rule) {
    rplog::Debug("Removing watchdog [{}]", kMonitFile);
    futils::DeleteFile(monit);
    rplog::Info("{} Reloading the Monit service", tag);
    // Set back to 0 so that the next start has the web console reconfigured again.
    sockets::SET_INFO_STR("ACTIVE_HEALTH_CHECK_WEB_LOCATION", "0");
    (void)httpclient::RestAPIUnix("/webconsole/reconfigure");
    (void)httpclient::RestAPIUnix("/system/monit/reload");
  }
  // copyFiles installs only the first of these two; the second is merely cleaned up here if
  // present.
  for (std::string_view name : {"healthcheck-api.conf", "healthcheck-status.conf"}) {
    const std::string path = futils::Root(kConfDir) + "/" + std::string(name);
    if (futils::FileExists(path)) {
      futils::DeleteFile(path);
      removed = true;
    }
  }
  return removed;
}

void getVersion() {
  futils::RunSpec spec;
  spec.argv = {futils::Root(kProgram), "-short-version"};
  spec.fixed_env = false;
  // Only standard output is wanted, since the output is stored as the version; messages on stderr
  // would end up in it.
  spec.capture_stderr = false;
  // Start and Stop wait for this under their lock: a hung program must not
  // keep every later start waiting.
  spec.timeout = std::chrono::seconds(10);
  const futils::RunOutcome run = futils::RunProcess(spec);
  if (!run.ok()) {
    const futils::Error& e = run.start_error ? *run.start_error : *run.wait_error;
    rplog::Error("{} {}", e.text(), futils::GetCalleRuntime());
  }
  sockets::SET_INFO_STR("ACTIVE_HEALTH_CHECK_DAEMON_VER", run.output);
}

}  // namespace activeHealthCheckDaemon
