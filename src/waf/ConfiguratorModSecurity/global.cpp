// The http-level files: conf.d/modsecurity.conf, the engine file, the loader
// and the code-page table of a tree.
#include <fmt/format.h>

#include <array>
#include <iterator>
#include <mutex>
#include <vector>

#include "control/nginxtools/nginxtools.h"
#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "sites/nginxsites/pieces.h"
#include "waf/ConfiguratorModSecurity/ConfiguratorModSecurity.h"
#include "waf/ConfiguratorModSecurity/internal.h"
#include "waf/ModSecZelmarRules/ModSecZelmarRules.h"

namespace ConfiguratorModSecurity {
namespace {

constexpr std::string_view kBlocking = "auditlog,deny,status:405";
constexpr std::string_view kCrsDir = "/etc/nginx/owasp-modsecurity-crs";

constexpr std::array<std::string_view, 7> kPlugins = {"cpanel", "dokuwiki",  "drupal", "nextcloud",
                                                      "phpbb",  "wordpress", "xenforo"};

constexpr std::array<std::string_view, 32> kRuleFiles = {
    "REQUEST-900-EXCLUSION-RULES-BEFORE-CRS.conf",
    "REQUEST-903.9001-DRUPAL-EXCLUSION-RULES.conf",
    "REQUEST-903.9002-WORDPRESS-EXCLUSION-RULES.conf",
    "REQUEST-903.9003-NEXTCLOUD-EXCLUSION-RULES.conf",
    "REQUEST-903.9004-DOKUWIKI-EXCLUSION-RULES.conf",
    "REQUEST-903.9005-CPANEL-EXCLUSION-RULES.conf",
    "REQUEST-903.9006-XENFORO-EXCLUSION-RULES.conf",
    "REQUEST-905-COMMON-EXCEPTIONS.conf",
    "REQUEST-910-IP-REPUTATION.conf",
    "REQUEST-912-DOS-PROTECTION.conf",
    "REQUEST-913-SCANNER-DETECTION.conf",
    "REQUEST-920-PROTOCOL-ENFORCEMENT.conf",
    "REQUEST-921-PROTOCOL-ATTACK.conf",
    "REQUEST-930-APPLICATION-ATTACK-LFI.conf",
    "REQUEST-931-APPLICATION-ATTACK-RFI.conf",
    "REQUEST-932-APPLICATION-ATTACK-RCE.conf",
    "REQUEST-933-APPLICATION-ATTACK-PHP.conf",
    "REQUEST-934-APPLICATION-ATTACK-GENERIC.conf",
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
    "RESPONSE-955-WEB-SHELLS.conf",
    "RESPONSE-959-BLOCKING-EVALUATION.conf",
    "RESPONSE-980-CORRELATION.conf",
    "RESPONSE-999-EXCLUSION-RULES-AFTER-CRS.conf",
};

void Put(const std::string& path, std::string_view text) {
  if (auto r = futils::ReplaceFile(path, text); !r) {
    rplog::Error("{} {} {}", futils::GetCalleRuntime(), path, r.error().text());
  } else {
    rplog::Info("{} {} [OK]", futils::GetCalleRuntime(), path);
  }
}

std::string Joined(const std::vector<std::string>& lines) {
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// One writer per tree: the main build and the WAF route may both call Global.
std::mutex& TreeLock(bool staging) {
  static std::mutex staging_lock, live_lock;
  return staging ? staging_lock : live_lock;
}

void modSecurityUnicodeMapping(bool staging) {
  const std::string path = TreeFile(staging, "unicode.mapping");
  if (auto r = futils::ReplaceFileIfChanged(path, UnicodeMapping()); !r) {
    rplog::Error("{} {} {}", futils::GetCalleRuntime(), path, r.error().text());
    return;
  }
  rplog::Debug("{} {}", futils::GetCalleRuntime(), path);
}

}  // namespace

void WorkDirectories() {
  for (const char* dir : {"/home/nginx/tmp", "/home/nginx/uploads"}) {
    futils::CreateDir(futils::Root(dir));
    futils::ChownFolder(futils::Root(dir), "www-data", "www-data");
  }
}

std::vector<std::string> WorkDirectoryLines() {
  return {"SecTmpDir " + futils::Root("/home/nginx/tmp"),
          "SecDataDir " + futils::Root("/home/nginx/tmp"),
          "SecUploadDir " + futils::Root("/home/nginx/uploads")};
}

std::vector<std::string> AuditLines() {
  return {"SecAuditLogParts KABJFHZ", "SecAuditLogType  Concurrent",
          "SecAuditLog " + futils::Root("/var/log/nginx/modsec_audit.log"),
          "SecAuditLogStorageDir " + futils::Root("/home/zelmar/modsecurity")};
}

std::string TreeBase(bool staging) {
  return futils::Root(staging ? "/etc/nginx-temp/builder" : "/etc/nginx");
}

std::string TreeFile(bool staging, std::string_view name) {
  return fmt::format("{}/modsecurities/{}", TreeBase(staging), name);
}

bool Status() {
  return sockets::GET_INFO_INT("NginxHTTPModSecurity") != 0 &&
         sockets::GET_INFO_INT("EnableModSecurityIngix") != 0;
}

void ModSecurityCreateCurDir() { nginxsites::ModSecurityCreateCurDir(); }

std::string EngineText(std::string_view action, std::int64_t debug) {
  const std::int64_t level = debug == 0 ? 1 : debug;
  std::vector<std::string> l = {
      fmt::format("SecRuleEngine {}", action == kBlocking ? "On" : "DetectionOnly"),
      "SecRequestBodyAccess On",
      "",
      "SecRule REQUEST_HEADERS:Content-Type \"(?:application(?:/soap\\+|/)|text/)xml\" "
      "\"id:'200000',phase:1,t:none,t:lowercase,pass,nolog,ctl:requestBodyProcessor=XML\"",
      "SecRule REQUEST_HEADERS:Content-Type \"application/json\" "
      "\"id:'200001',phase:1,t:none,t:lowercase,pass,nolog,ctl:requestBodyProcessor=JSON\"",
      "",
      "SecRequestBodyLimit 13107200",
      "SecRequestBodyNoFilesLimit 131072",
      "SecRequestBodyLimitAction ProcessPartial",
      "",
      "SecRule REQBODY_ERROR \"!@eq 0\" \"id:'200002', phase:2,t:none,nolog,pass,msg:'Failed to "
      "parse request body.',logdata:'%{reqbody_error_msg}',severity:2\"",
      "SecRule MULTIPART_STRICT_ERROR \"!@eq 0\" \"id:'200003',phase:2,t:none,nolog,allow, "
      "msg:'Multipart request body failed strict validation: PE %{REQBODY_PROCESSOR_ERROR}, BQ "
      "%{MULTIPART_BOUNDARY_QUOTED}, BW %{MULTIPART_BOUNDARY_WHITESPACE}, DB "
      "%{MULTIPART_DATA_BEFORE}, DA %{MULTIPART_DATA_AFTER}, HF %{MULTIPART_HEADER_FOLDING}, LF "
      "%{MULTIPART_LF_LINE}, SM %{MULTIPART_MISSING_SEMICOLON}, IQ %{MULTIPART_INVALID_QUOTING}, "
      "IP %{MULTIPART_INVALID_PART}, IH %{MULTIPART_INVALID_HEADER_FOLDING}, FL "
      "%{MULTIPART_FILE_LIMIT_EXCEEDED}'\"",
      "SecRule MULTIPART_UNMATCHED_BOUNDARY \"@eq 1\" "
      "\"id:'200004',phase:2,t:none,nolog,allow,msg:'Multipart parser detected a possible "
      "unmatched boundary.'\"",
      "",
      "",
      "SecPcreMatchLimit 1000000",
      "SecPcreMatchLimitRecursion 1000000",
      "",
      "SecRule TX:/^MSC_/ \"!@streq 0\" \"id:'200005',phase:2,t:none,log,allow,msg:'ModSecurity "
      "internal error flagged: %{MATCHED_VAR_NAME}'\"",
      "",
      "",
      "SecResponseBodyAccess On",
      "SecResponseBodyMimeType text/plain text/html text/xml",
      "SecResponseBodyLimit 524288",
      "SecResponseBodyLimitAction ProcessPartial",
  };
  const auto append = [&](std::vector<std::string> more) {
    l.insert(l.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  };
  append(WorkDirectoryLines());
  append({
      "#SecUploadKeepFiles RelevantOnly",
      "#SecUploadFileMode 0600",
      "SecDebugLog " + futils::Root("/var/log/nginx/modsecurity.log"),
      fmt::format("SecDebugLogLevel {}", level),
      fmt::format("SecAuditEngine {}", level > 5 ? "On" : "RelevantOnly"),
      "SecAuditLogRelevantStatus \"^(?:5|4(?!04))\"",
  });
  append(AuditLines());
  append({
      "SecArgumentSeparator &",
      "SecCookieFormat 0",
      "SecUnicodeMapFile unicode.mapping 20127",
      "SecStatusEngine Off",
      "",
      "",
      "",
  });
  return Joined(l);
}

void modSecurityGlobalLoader(bool staging) {
  const std::string tag = futils::GetCalleRuntime();
  const std::int64_t disable = sockets::GET_INFO_INT("ModSecurityDisableOWASP");
  // A staging build leaves the live administrator files alone: nginx has
  // not tested them yet. The live build that follows a passing test
  // writes them.
  if (!staging) {
    rplog::Info("{}:Buiding user's specific rules ZELMAR-RULES.conf", tag);
    ModSecZelmarRules::Build(false);
    rplog::Info("{}:Buiding user's specific whitelists", tag);
    ModSecZelmarRules::GlobalWhiteList(false);
  }
  std::vector<std::string> l = {
      fmt::format("#\tModSecurityDisableOWASP={}", disable),
      "# --------- modSecurityGlobalLoader()/440",
      "include " + TreeFile(staging, "modsecurity.conf"),
      "include " + TreeFile(staging, "crs.conf"),
      "include " + TreeFile(staging, "white-useragent.conf"),
  };
  const std::string crs = futils::Root(kCrsDir);
  for (std::string_view name : {kRuleFiles.front(), kRuleFiles.back()}) {
    const std::string example = fmt::format("{}/{}.example", crs, name);
    if (!futils::FileExists(example)) continue;
    const std::string active = fmt::format("{}/{}", crs, name);
    if (auto r = futils::ReplaceFileWithCopy(example, active); !r) {
      rplog::Error("{} {} {}", tag, active, r.error().text());
      continue;
    }
    futils::DeleteFile(example);
  }
  rplog::Info("{}:Buiding user's specific rules", tag);
  ModSecZelmarRules::Build(staging);
  ModSecZelmarRules::GlobalWhiteList(staging);
  const std::string rules = ModSecZelmarRules::TargetFilePath(staging);
  l.emplace_back("# Plugins Configurations");
  const auto plugins = [&](std::string_view when) {
    for (std::string_view plugin : kPlugins) {
      const std::string path =
          fmt::format("{}/plugins/{}-rule-exclusions-{}.conf", crs, plugin, when);
      l.push_back(futils::FileExists(path) ? "include " + path : "#" + path + " [NOT FOUND]");
    }
  };
  plugins("before");
  l.push_back("include " + rules);
  if (disable == 0) {
    for (std::string_view name : kRuleFiles) {
      const std::string path = fmt::format("{}/{}", crs, name);
      l.push_back(futils::FileExists(path) ? "include " + path : "# " + path + " [NOT FOUND]");
    }
  }
  plugins("after");
  l.emplace_back();
  l.push_back("include " + TreeFile(staging, "whiterules.conf"));
  l.emplace_back();
  l.emplace_back();
  Put(TreeFile(staging, "loader.conf"), Joined(l));
  rplog::Debug("{} {} [OK] [{} lines]", tag, rules, futils::CountLinesOfFile(rules));
}

void Global(bool staging) {
  std::lock_guard lock(TreeLock(staging));
  // A first build must find the directory: its loader is what makes the
  // http-level rules load at all.
  futils::CreateDir(TreeBase(staging) + "/modsecurities");
  const std::int64_t debug = sockets::GET_INFO_INT("ModSecurityDebug");
  const std::string action = sockets::GET_INFO_STR("ModSecurityAction");
  WorkDirectories();
  ModSecurityCreateCurDir();
  Put(TreeFile(staging, "modsecurity.conf"), EngineText(action, debug));
  (void)modSecurityGlobalCRS(staging, "");
  modSecurityGlobalLoader(staging);
  modSecurityUnicodeMapping(staging);
}

void Build(bool staging) {
  futils::CreateDir(futils::Root("/etc/nginx/conf.d"));
  if (staging) futils::CreateDir(futils::Root("/etc/nginx-temp/builder/conf.d"));
  const std::int64_t enabled = sockets::GET_INFO_INT("EnableModSecurityIngix");
  const std::int64_t installed = sockets::GET_INFO_INT("NginxHTTPModSecurity");
  std::vector<std::string> l = {
      "#\tModSecurity:",
      fmt::format("#\tFeature installed: EnableModSecurityIngix = {}", enabled),
      fmt::format("#\tInstalled        : NginxHTTPModSecurity   = {}", installed),
  };
  const std::string path = TreeBase(staging) + "/conf.d/modsecurity.conf";
  if (enabled == 0 || installed == 0) {
    Put(path, Joined(l));
    return;
  }
  if (nginxtools::IsModuleGeoIP()) {
    l.emplace_back("\tproxy_set_header X-Country-Code $geoip2_data_country_code;");
  }
  l.emplace_back("modsecurity on;");
  l.push_back(fmt::format("modsecurity_rules_file {};", TreeFile(staging, "loader.conf")));
  Put(path, Joined(l));
  const std::string rules = ModSecZelmarRules::TargetFilePath(staging);
  rplog::Debug("{} {} [OK] [{} lines] (ModSecurityGlobalCRS)", futils::GetCalleRuntime(), rules,
               futils::CountLinesOfFile(rules));
  Global(staging);
}

}  // namespace ConfiguratorModSecurity
