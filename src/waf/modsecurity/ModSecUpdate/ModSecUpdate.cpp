#include "waf/modsecurity/ModSecUpdate/ModSecUpdate.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>

#include "control/logsink/logsink.h"
#include "control/nginx/nginx.h"
#include "control/nginxtools/NginxService/NginxService.h"
#include "control/nginxtools/NginxService/inturn.h"
#include "core/compressor/compressor.h"
#include "core/futils/base64.h"
#include "core/futils/caller.h"
#include "core/futils/exec.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/futils/serialize.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "storage/httpclient/requests.h"
#include "storage/notifs/notifs.h"
#include "waf/ConfiguratorModSecurity/ConfiguratorModSecurity.h"
#include "waf/modsecurity/ModSecParseRules/ModSecParseRules.h"

namespace ModSecUpdate {

const std::array<std::string_view, 22> kExpectedRuleFiles = {
    "REQUEST-900-EXCLUSION-RULES-BEFORE-CRS.conf",
    "REQUEST-905-COMMON-EXCEPTIONS.conf",
    "REQUEST-913-SCANNER-DETECTION.conf",
    "REQUEST-920-PROTOCOL-ENFORCEMENT.conf",
    "REQUEST-921-PROTOCOL-ATTACK.conf",
    "REQUEST-930-APPLICATION-ATTACK-LFI.conf",
    "REQUEST-931-APPLICATION-ATTACK-RFI.conf",
    "REQUEST-932-APPLICATION-ATTACK-RCE.conf",
    "REQUEST-933-APPLICATION-ATTACK-PHP.conf",
    "REQUEST-941-APPLICATION-ATTACK-XSS.conf",
    "REQUEST-942-APPLICATION-ATTACK-SQLI.conf",
    "REQUEST-943-APPLICATION-ATTACK-SESSION-FIXATION.conf",
    "REQUEST-944-APPLICATION-ATTACK-JAVA.conf",
    "REQUEST-949-BLOCKING-EVALUATION.conf",
    "RESPONSE-950-DATA-LEAKAGES.conf",
    "RESPONSE-951-DATA-LEAKAGES-SQL.conf",
    "RESPONSE-952-DATA-LEAKAGES-JAVA.conf",
    "RESPONSE-953-DATA-LEAKAGES-PHP.conf",
    "RESPONSE-954-DATA-LEAKAGES-IIS.conf",
    "RESPONSE-959-BLOCKING-EVALUATION.conf",
    "RESPONSE-980-CORRELATION.conf",
    "RESPONSE-999-EXCLUSION-RULES-AFTER-CRS.conf",
};

namespace {

namespace fs = std::filesystem;

// Held by the run for its whole length: two runs would unpack into one
// directory and restore each other's copies.
std::mutex g_run_mu;

void Syslog(std::string_view text) { (void)notifs::TosyslogGen(text, kSyslogTag); }

// "[ERROR]: <tag> <text>" and its kin.
void Event(std::string_view kind, const std::string& tag, std::string_view text) {
  Syslog(fmt::format("[{}]: {} {}", kind, tag, text));
}

void Progress(int percent, std::string_view text) {
  (void)notifs::BuildProgress(percent, text, kProgressFile);
}

std::string Crs() { return futils::Root(kCrsDir); }

// The path of the first expected rule file that is missing, or empty.
std::string MissingTarget() {
  for (std::string_view name : kExpectedRuleFiles) {
    std::string path = fmt::format("{}/{}", Crs(), name);
    if (!futils::FileExists(path)) return path;
  }
  return {};
}

// The CRS directory as it was before unpacking, kept outside the nginx
// trees (the rule count reads every file under "/etc/nginx") until the new
// rule set has passed the staging test.
class CrsCopy {
 public:
  // Fails when the directory could not be copied whole.
  [[nodiscard]] futils::Result<> Save() {
    std::error_code ec;
    had_crs_ = fs::is_directory(Crs(), ec);
    if (!had_crs_) return {};
    aside_ = futils::TempFileName() + ".crs";
    fs::create_directories(fs::path(aside_).parent_path(), ec);
    fs::copy(Crs(), aside_, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
      const std::string why = fmt::format("copy of {} to {}: {}", Crs(), aside_, ec.message());
      Drop();
      return futils::Fail(why);
    }
    return {};
  }

  // Puts the saved directory back in place of whatever the archive left.
  void Restore() {
    const std::string tag = futils::GetCalleRuntime();
    std::error_code ec;
    fs::remove_all(Crs(), ec);
    if (ec) rplog::Error("{} remove {}: {}", tag, Crs(), ec.message());
    if (!had_crs_) return;
    fs::rename(aside_, Crs(), ec);
    if (!ec) {
      aside_.clear();
      return;
    }
    // Another file system: copy it back.
    ec.clear();
    fs::copy(aside_, Crs(), fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) rplog::Error("{} restore {} from {}: {}", tag, Crs(), aside_, ec.message());
    Drop();
  }

  void Drop() {
    if (aside_.empty()) return;
    std::error_code ec;
    fs::remove_all(aside_, ec);
    aside_.clear();
  }

  ~CrsCopy() { Drop(); }

 private:
  bool had_crs_ = false;
  std::string aside_;
};

// The settings a failed run puts back.
struct Installed {
  std::string version = sockets::GET_INFO_STR("ModSecurityPatternVersion");
  std::string count = sockets::GET_INFO_STR("ModSecurityPatternCount");

  void PutBack() const {
    sockets::SET_INFO_STR("ModSecurityPatternVersion", version);
    sockets::SET_INFO_STR("ModSecurityPatternCount", count);
  }
};

// The switch that refuses a run, if any, with its text. The installed
// package needs no Internet access.
const char* Refusal() {
  if (sockets::GET_INFO_INT("NoInternetAccess") == 1 && !NoUpdateServer()) {
    return "Internet Access is banned";
  }
  if (sockets::GET_INFO_INT("EnableNginx") == 0) return "Reverse-Proxy service is disabled";
  if (sockets::GET_INFO_INT("EnableModSecurityIngix") == 0) {
    return "Web Application Firewall service is disabled";
  }
  return nullptr;
}

std::string Lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// How long the placement's builds wait for the builds of other tasks: far
// beyond a build of many sites.
constexpr std::chrono::minutes kBuildWait{5};

// How a placed set reaches nginx: built into both trees and reloaded;
// the same, reloaded only when nginx runs; or not at all while the WAF is
// off, since no tree loads it then.
enum class Load { kReload, kReloadWhenRunning, kNone };

// From the unpacking to the reload: `fill` puts the new set into the CRS
// directory. The previous directory comes back when the set cannot be put
// in place, lacks expected files or fails the staging test. `index` is
// stored as the installed index once the set has passed.
void Place(const std::string& tag, const std::function<futils::Result<>()>& fill,
           const std::string& index, Load load) {
  Progress(70, "{extracting}");
  CrsCopy previous;
  if (auto saved = previous.Save(); !saved) {
    Progress(110, "{extracting} {failed} {corrupted}");
    Event("ERROR", tag, saved.error().text());
    return;
  }
  futils::CreateDir(Crs());
  futils::Result<> filled = fill();
  if (filled && !checkTargets()) filled = futils::Fail("the rule set lacks expected rule files");
  if (!filled) {
    previous.Restore();
    Progress(110, "{extracting} {failed} {corrupted}");
    Event("ERROR", tag, filled.error().text());
    return;
  }
  Progress(80, "{installing}");

  const Installed before;
  patterCount();
  const std::string version = sockets::GET_INFO_STR("ModSecurityPatternVersion");
  Progress(85, "{installing}");
  ModSecParseRules::ParseRules();
  // The loaders name the rule files they found when they were written: the
  // live tree is rebuilt once the staging tree has passed with the new set.
  // A build of another task (a site's) refuses a second one meanwhile: its
  // end is waited for, since that says nothing of the new set.
  using NginxService::MainBuild;
  MainBuild built = MainBuild::kBuilt;
  if (load != Load::kNone) {
    built = NginxService::BuildMainConfigInTurn(true, kBuildWait);
    if (built == MainBuild::kBuilt) built = NginxService::BuildMainConfigInTurn(false, kBuildWait);
  }
  if (built != MainBuild::kBuilt) {
    previous.Restore();
    before.PutBack();
    ModSecParseRules::ParseRules();
    Progress(110, "{reconfigure} {failed}");
    if (built == MainBuild::kBusy) {
      // Untested, the new set may not stay; the next run places it again.
      Event("WARNING", tag, "Reconfigure reverse-proxy postponed: another build kept running");
    } else {
      Event("ERROR", tag, "Reconfigure reverse-proxy failed");
    }
    return;
  }
  previous.Drop();
  // Stored only now: a rule set that failed the test is tried again by the
  // next daily run.
  sockets::SET_INFO_STR("ModSecurityPattern", index);
  Event("SUCCESS", tag, fmt::format("Update Web application Firewall rules v{}", version));
  notifs::SquidAdminMysql(notifs::kInformation, "Success update new Web application Firewall rules",
                          "", "", 0);

  if (load == Load::kNone || (load == Load::kReloadWhenRunning && NginxService::GetPID() == 0)) {
    Progress(100, "{success}");
    return;
  }
  (void)notifs::TosyslogGen(
      "Reloading Reverse-proxy after updating Web application Firewall patterns", "nginx");
  if (!nginx::Reload()) {
    Progress(110, "{reloading} {failed}");
    Event("ERROR", tag, "Reloading reverse-proxy failed");
    return;
  }
  Progress(100, "{success}");
}

// Steps 7 to the end, once the index names another rule set.
void Install(const std::string& tag, const std::string& base, const std::string& body,
             const std::map<std::string, std::string>& remote) {
  Progress(50, "{downloading}...");
  const std::string archive = futils::TempFileName();
  struct Cleanup {
    const std::string& path;
    ~Cleanup() { futils::DeleteFile(path); }
  } cleanup{archive};
  futils::CreateDir(futils::TEMPDIR());
  if (!httpclient::DownloadBigFile(base + std::string(kArchivePath), archive)) {
    Progress(110, "{downloading} {failed}");
    Event("ERROR", tag, "Error downloading package");
    return;
  }
  const auto md5 = remote.find("md5");
  const std::string sum = futils::MD5File(archive);
  if (sum.empty() || md5 == remote.end() || md5->second != sum) {
    Progress(110, "{downloading} {failed} {corrupted}");
    Event("ERROR", tag, "Error corrupted package");
    return;
  }
  Place(
      tag, [&] { return compressor::UntarTgz(archive, Crs()); }, body, Load::kReload);
}

// Copies the installed package's rule and data files and its two exclusion
// files into the CRS directory. The package's set is whole: rule files of
// another release are removed first, since the loader includes every rule
// file it finds.
futils::Result<> CopyInstalled() {
  std::error_code ec;
  for (const std::string& name : futils::DirectoryScan(Crs())) {
    if (!ConfiguratorModSecurity::IsRuleSetFile(name)) continue;
    fs::remove(fs::path(Crs()) / name, ec);
    if (ec) return futils::Fail(fmt::format("remove {}/{}: {}", Crs(), name, ec.message()));
  }
  const auto copy = [&](const fs::path& from) -> futils::Result<> {
    fs::copy_file(from, fs::path(Crs()) / from.filename(), fs::copy_options::overwrite_existing,
                  ec);
    if (ec) return futils::Fail(fmt::format("copy of {}: {}", from.string(), ec.message()));
    return {};
  };
  for (const auto& entry : fs::directory_iterator(kInstalledRules, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    if (auto r = copy(entry.path()); !r) return r;
  }
  if (ec) return futils::Fail(fmt::format("{}: {}", kInstalledRules, ec.message()));
  for (std::string_view name : {"REQUEST-900-EXCLUSION-RULES-BEFORE-CRS.conf",
                                "RESPONSE-999-EXCLUSION-RULES-AFTER-CRS.conf"}) {
    const fs::path from = fs::path(kInstalledExclusions) / name;
    if (!fs::is_regular_file(from, ec)) continue;
    if (auto r = copy(from); !r) return r;
  }
  return {};
}

std::string InstalledRelease() {
  return ConfiguratorModSecurity::RuleSetSignature(std::string(kInstalledRules) +
                                                   "/REQUEST-901-INITIALIZATION.conf");
}

std::string PlacedRelease() {
  return ConfiguratorModSecurity::RuleSetSignature(Crs() + "/REQUEST-901-INITIALIZATION.conf");
}

// The installed package as the source: placed when rule files are missing
// or the placed release is another one.
void InstallPackage(const std::string& tag, bool interactive, Load load) {
  const std::string installed = InstalledRelease();
  if (installed.empty()) {
    Progress(110, "{update} {failed}");
    Event("ERROR", tag, fmt::format("no rule set installed in {}", kInstalledRules));
    return;
  }
  if (checkTargets() && PlacedRelease() == installed) {
    if (interactive) Event("INFO", tag, "No new update");
    Progress(100, "{downloading} {nothing_to_do} {success}");
    return;
  }
  // No index of a server: a server set later installs its own set whatever
  // its stamp.
  Place(tag, CopyInstalled, "", load);
}

void Run(bool interactive) {
  const std::string tag = futils::GetCalleRuntime();
  if (const char* refused = Refusal()) {
    if (interactive) {
      Progress(110, "{disabled}");
      Event("ERROR", tag, refused);
    }
    return;
  }
  buildSyslog();
  Progress(10, "{update}");
  if (NoUpdateServer()) {
    InstallPackage(tag, interactive, Load::kReload);
    return;
  }

  bool secure = false;
  std::string why;
  const std::string base = BaseURL(&secure, &why);
  if (base.empty()) {
    rplog::Error("{} {}", tag, why);
    Event("ERROR", tag, why);
    Progress(110, "{update} {failed}");
    return;
  }
  if (!secure) {
    Event("WARNING", tag, "the update server is reached over plain HTTP: " + base);
  }
  httpclient::ProxySettings settings = httpclient::LoadProxySettings();
  // A Host override would turn the certificate check off.
  settings.HostHeader.clear();
  settings.TargetURL = base + std::string(kIndexPath);
  auto body = httpclient::GetContent(settings);
  if (!body) {
    rplog::Error("{} {}", tag, body.error().text());
    Event("ERROR", tag, body.error().text());
    Progress(110, "{update} {failed}");
    return;
  }

  const std::map<std::string, std::string> remote = DecodeIndex(*body);
  std::map<std::string, std::string> local =
      DecodeIndex(sockets::GET_INFO_STR("ModSecurityPattern"));
  if (!checkTargets()) local["zDate"] = "0";
  const auto stamp = [](const std::map<std::string, std::string>& m) {
    const auto it = m.find("zDate");
    return it == m.end() ? std::string() : it->second;
  };
  if (stamp(local) == stamp(remote)) {
    if (interactive) Event("INFO", tag, "No new update");
    Progress(100, "{downloading} {nothing_to_do} {success}");
    return;
  }
  Install(tag, base, *body, remote);
}

}  // namespace

bool NoUpdateServer() {
  return futils::Trim(sockets::GET_INFO_STR("ModSecurityUpdateBaseURL")).empty() &&
         futils::Trim(sockets::GET_INFO_STR("ModSecurityUpdateBaseURLSSL")).empty();
}

std::map<std::string, std::string> DecodeIndex(std::string_view body) {
  const auto text = futils::Base64Decode(futils::Trim(body));
  if (!text) return {};
  return futils::UnserializeMap1(*text);
}

std::string BaseURL(bool* secure, std::string* why) {
  *secure = sockets::GET_INFO_INT("ZelmarRepoSSL") == 1;
  std::string base = std::string(futils::Trim(
      sockets::GET_INFO_STR(*secure ? "ModSecurityUpdateBaseURLSSL" : "ModSecurityUpdateBaseURL")));
  while (base.ends_with("/")) base.pop_back();
  if (base.empty()) {
    *why = "no update server configured";
    return {};
  }
  const std::string scheme = Lowered(base.substr(0, base.find("://") + 3));
  if (*secure ? scheme != "https://" : scheme != "http://" && scheme != "https://") {
    *why = "the update server address " + base + " is not an " + (*secure ? "HTTPS" : "HTTP") +
           " address";
    return {};
  }
  *secure = scheme == "https://";
  return base;
}

bool checkTargets() {
  const std::string tag = futils::GetCalleRuntime();
  const std::string first = MissingTarget();
  if (first.empty()) return true;
  for (std::string_view name : kExpectedRuleFiles) {
    const std::string path = fmt::format("{}/{}", Crs(), name);
    if (!futils::FileExists(path)) Syslog(fmt::format("[WARNING]: {} Missing {}", tag, path));
  }
  rplog::Debug("{} Missing {}", tag, first);
  Syslog(fmt::format("[WARNING]: {} Missing {}", tag, first));
  return false;
}

void patterCount() {
  const std::string tag = futils::GetCalleRuntime();
  const std::string grep = futils::FindProgram("grep");
  const std::string wc = futils::FindProgram("wc");
  if (grep.empty() || wc.empty()) {
    Syslog(fmt::format("[ERROR] {} Required programs (grep, wc) are not available.", tag));
    return;
  }
  const std::string command =
      fmt::format("{} -RE \"id:[0-9]+\" {} | {} -l", futils::ShellQuote(grep),
                  futils::ShellQuote(futils::Root("/etc/nginx")), futils::ShellQuote(wc));
  const futils::ExecResult run = futils::ExecuteShell(command);
  if (!run.ok()) {
    Syslog(fmt::format("[ERROR] {} {} ", tag, run.output));
    return;
  }
  for (std::string_view line : futils::SplitLines(run.output)) {
    line = futils::Trim(line);
    std::size_t digits = 0;
    while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) {
      ++digits;
    }
    if (digits == 0) continue;
    sockets::SET_INFO_STR("ModSecurityPatternCount", line.substr(0, digits));
    break;
  }
  (void)PatternVersion();
}

std::string PatternVersion() { return ConfiguratorModSecurity::patternVersion(); }

std::string SyslogRuleText() {
  logsink::FileLogSpec spec;
  spec.File = futils::Root(kSyslogFile);
  spec.AsyncWriting = true;
  return fmt::format("if  ($programname =='{}') then {{\n{}\n\t& stop\n}}\n", kSyslogTag,
                     logsink::BuildLocalFilelog(spec));
}

void buildSyslog() {
  const std::string tag = futils::GetCalleRuntime();
  const std::string path = futils::Root(kSyslogConf);
  const std::string before = futils::MD5File(path);
  futils::CreateDir(futils::Root("/etc/rsyslog.d"));
  if (auto ok = futils::FilePutContents(path, SyslogRuleText()); !ok) {
    rplog::Error("{} {} {}", tag, path, ok.error().text());
  }
  if (futils::MD5File(path) == before) return;
  rplog::Info("[{}] Restarting syslog service", tag);
  logsink::RestartInBackground();
}

void PlaceInstalled() {
  if (!NoUpdateServer()) return;
  const std::string tag = futils::GetCalleRuntime();
  // The common case, nothing to do, stays quiet: no progress, no syslog.
  if (MissingTarget().empty() && futils::FileExists(Crs() + "/REQUEST-901-INITIALIZATION.conf") &&
      InstalledRelease() == PlacedRelease()) {
    return;
  }
  std::unique_lock run(g_run_mu, std::try_to_lock);
  if (!run.owns_lock()) {
    rplog::Warn("{} a rule-set update is already running", tag);
    return;
  }
  buildSyslog();
  InstallPackage(tag, false,
                 ConfiguratorModSecurity::Status() ? Load::kReloadWhenRunning : Load::kNone);
}

void Update(bool interactive) {
  std::unique_lock run(g_run_mu, std::try_to_lock);
  if (!run.owns_lock()) {
    rplog::Warn("{} a rule-set update is already running", futils::GetCalleRuntime());
    return;
  }
  Run(interactive);
}

}  // namespace ModSecUpdate
