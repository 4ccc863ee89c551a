// The http-level files: conf.d/modsecurity.conf, the engine file, the loader
// and the code-page table of a tree.
#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <iterator>
#include <mutex>
#include <vector>

#include "control/nginxtools/nginxtools.h"
#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "sites/nginxsites/pieces.h"
#include "waf/ConfiguratorModSecurity/ConfiguratorModSecurity.h"
#include "waf/ConfiguratorModSecurity/internal.h"
#include "waf/ModSecZelmarRules/ModSecZelmarRules.h"

namespace ConfiguratorModSecurity {
namespace {

// The action list that switches blocking on. EngineText compares the whole string, so a reordered
// list, an added space or another status yields DetectionOnly, where rules are evaluated and
// logged but nothing is refused.
constexpr std::string_view kBlocking = "auditlog,deny,status:405";
constexpr std::string_view kCrsDir = "/etc/nginx/owasp-modsecurity-crs";

// Each name gives two candidate files in the rule set's plugins directory, for example
// "drupal-rule-exclusions-before.conf" and "drupal-rule-exclusions-after.conf". The loader
// includes the ones it finds on disk.
constexpr std::array<std::string_view, 7> kPlugins = {"cpanel", "dokuwiki",  "drupal", "nextcloud",
                                                      "phpbb",  "wordpress", "xenforo"};

// The two exclusion files the rule set ships as examples, active once the
// loader has copied them in place.
constexpr std::array<std::string_view, 2> kExclusionFiles = {
    "REQUEST-900-EXCLUSION-RULES-BEFORE-CRS.conf", "RESPONSE-999-EXCLUSION-RULES-AFTER-CRS.conf"};

// A failed write is logged and not reported back, so the calling build carries on with its next
// file. Code that must know whether the file was written cannot use this helper.
void Put(const std::string& path, std::string_view text) {
  if (auto r = futils::ReplaceFile(path, text); !r) {
    rplog::Error("{} {} {}", futils::GetCalleRuntime(), path, r.error().text());
  } else {
    rplog::Info("{} {} [OK]", futils::GetCalleRuntime(), path);
  }
}

// One writer per tree: the main build and the WAF route may both call Global.
std::mutex& TreeLock(bool staging) {
  // Function-local statics are initialised once even when two threads arrive together. With one
  // mutex per tree, a staging build does not wait for a live one.
  static std::mutex staging_lock, live_lock;
  return staging ? staging_lock : live_lock;
}

void modSecurityUnicodeMapping(bool staging) {
  const std::string path = TreeFile(staging, "unicode.mapping");
  // The table seldom differs between builds, so it is written when its content has changed, unlike
  // the generated files that go through Put.
  if (auto r = futils::ReplaceFileIfChanged(path, UnicodeMapping()); !r) {
    rplog::Error("{} {} {}", futils::GetCalleRuntime(), path, r.error().text());
    return;
  }
  rplog::Debug("{} {}", futils::GetCalleRuntime(), path);
}

}  // namespace

// FullMatch anchors the pattern at both ends: "REQUEST-942-APPLICATION-ATTACK-SQLI.conf" passes,
// while the same name with ".example" appended fails. Spaces, quotes, slashes and line breaks are
// outside the allowed characters, so an accepted name cannot break or extend the include line
// built from it.
bool IsRuleSetFile(std::string_view name) {
  // Also keeps the name fit for an include line.
  static const re2::RE2 kName("(?:REQUEST|RESPONSE)-[0-9][0-9.]*-[A-Za-z0-9_.-]+\\.conf");
  return re2::RE2::FullMatch(name, kName);
}

std::vector<std::string> RuleSetFiles(const std::string& dir) {
  // Releases add, split and rename files: the set's own names and order
  // (REQUEST-9xx, then RESPONSE-9xx) are what its rules expect. Every site
  // carries the initialisation and the method enforcement with its own
  // values, so the set's copies would only clash with them.
  std::vector<std::string> out;
  // The order of the scan is kept as it comes and becomes the include order in the loader. Any
  // sorting or regrouping here would change the order in which the rules are evaluated.
  for (std::string& name : futils::DirectoryScan(dir)) {
    if (!IsRuleSetFile(name) || name.starts_with("REQUEST-901-") ||
        name.starts_with("REQUEST-911-")) {
      continue;
    }
    out.push_back(std::move(name));
  }
  return out;
}

// Called by Global and again for a site's engine file, so it has to cope with directories that
// already exist. The paths must stay the same as those in WorkDirectoryLines, otherwise the engine
// is pointed at directories nobody prepared.
void WorkDirectories() {
  for (const char* dir : {"/home/nginx/tmp", "/home/nginx/uploads"}) {
    futils::CreateDir(futils::Root(dir));
    futils::ChownFolder(futils::Root(dir), "www-data", "www-data");
  }
}

// Temporary and persistent data share one directory, while uploads have their own. Both the
// http-level engine file and the site's one take these lines, so a change here reaches both.
std::vector<std::string> WorkDirectoryLines() {
  return {"SecTmpDir " + futils::Root("/home/nginx/tmp"),
          "SecDataDir " + futils::Root("/home/nginx/tmp"),
          "SecUploadDir " + futils::Root("/home/nginx/uploads")};
}

// EngineText and the per-site engine file both append these lines, which keeps the audit format
// and location the same at either level. Changing the parts or the type alters what the reader of
// the log finds.
std::vector<std::string> AuditLines() {
  return {"SecAuditLogParts KABJFHZ", "SecAuditLogType  Concurrent",
          "SecAuditLog " + futils::Root("/var/log/nginx/modsec_audit.log"),
          "SecAuditLogStorageDir " + futils::Root("/home/zelmar/modsecurity")};
}

std::string TreeBase(bool staging) {
  return futils::Root(staging ? "/etc/nginx-temp/builder" : "/etc/nginx");
}

// For example, TreeFile(true, "crs.conf") gives
// "<root>/etc/nginx-temp/builder/modsecurities/crs.conf". As the loader's includes are built this
// way, a staging loader names staging files and not the live ones.
std::string TreeFile(bool staging, std::string_view name) {
  return fmt::format("{}/modsecurities/{}", TreeBase(staging), name);
}

// Both settings must be non-zero: the module is installed and the feature is enabled. Build tests
// the same pair before it turns the engine on.
bool Status() {
  return sockets::GET_INFO_INT("NginxHTTPModSecurity") != 0 &&
         sockets::GET_INFO_INT("EnableModSecurityIngix") != 0;
}

void ModSecurityCreateCurDir() { nginxsites::ModSecurityCreateCurDir(); }

// Builds the text of modsecurity.conf without touching the disk; Global writes it. Rule ids 200000
// to 200005 are taken here, and ModSecurity refuses a configuration in which an id occurs twice,
// so a new rule needs an id of its own.
std::string EngineText(std::string_view action, std::int64_t debug) {
  // The debug level also decides the audit mode further down. A setting of 0 becomes level 1 with
  // RelevantOnly, 5 still gives RelevantOnly, and 9 gives level 9 with every transaction audited.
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
      // A body the engine could not parse was not examined: it is refused,
      // never passed on to the site.
      "SecRule REQBODY_ERROR \"!@eq 0\" \"id:'200002', phase:2,t:none,log,deny,status:400,"
      "msg:'Failed to parse request body.',logdata:'%{reqbody_error_msg}',severity:2\"",
      "SecRule MULTIPART_STRICT_ERROR \"!@eq 0\" \"id:'200003',phase:2,t:none,log,deny,status:400, "
      "msg:'Multipart request body failed strict validation: PE %{REQBODY_PROCESSOR_ERROR}, BQ "
      "%{MULTIPART_BOUNDARY_QUOTED}, BW %{MULTIPART_BOUNDARY_WHITESPACE}, DB "
      "%{MULTIPART_DATA_BEFORE}, DA %{MULTIPART_DATA_AFTER}, HF %{MULTIPART_HEADER_FOLDING}, LF "
      "%{MULTIPART_LF_LINE}, SM %{MULTIPART_MISSING_SEMICOLON}, IQ %{MULTIPART_INVALID_QUOTING}, "
      "IP %{MULTIPART_INVALID_PART}, IH %{MULTIPART_INVALID_HEADER_FOLDING}, FL "
      "%{MULTIPART_FILE_LIMIT_EXCEEDED}'\"",
      "SecRule MULTIPART_UNMATCHED_BOUNDARY \"@eq 1\" "
      "\"id:'200004',phase:2,t:none,log,deny,status:400,msg:'Multipart parser detected a possible "
      "unmatched boundary.'\"",
      "",
      "",
      "SecPcreMatchLimit 1000000",
      "SecPcreMatchLimitRecursion 1000000",
      "",
      // An internal error (a match limit hit) left the request half examined:
      // letting it through would let a crafted input skip every later rule.
      "SecRule TX:/^MSC_/ \"!@streq 0\" "
      "\"id:'200005',phase:2,t:none,log,deny,status:400,msg:'ModSecurity "
      "internal error flagged: %{MATCHED_VAR_NAME}'\"",
      "",
      "",
      "SecResponseBodyAccess On",
      "SecResponseBodyMimeType text/plain text/html text/xml",
      "SecResponseBodyLimit 524288",
      "SecResponseBodyLimitAction ProcessPartial",
  };
  // Takes its argument by value, so the strings can be moved out of it into the list.
  const auto append = [&](std::vector<std::string> more) {
    l.insert(l.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  };
  append(WorkDirectoryLines());
  // With RelevantOnly, the status pattern selects 5xx and 4xx answers except 404: 405 and 500 are
  // audited, 404 and 200 do not match. The negative lookahead keeps plain missing pages from
  // filling the log.
  append({
      "#SecUploadKeepFiles RelevantOnly",
      "#SecUploadFileMode 0600",
      "SecDebugLog " + futils::Root("/var/log/nginx/modsecurity.log"),
      fmt::format("SecDebugLogLevel {}", level),
      fmt::format("SecAuditEngine {}", level > 5 ? "On" : "RelevantOnly"),
      "SecAuditLogRelevantStatus \"^(?:5|4(?!04))\"",
  });
  append(AuditLines());
  // The map file is named without a directory; it is the table modSecurityUnicodeMapping puts
  // beside modsecurity.conf in the same tree.
  append({
      "SecArgumentSeparator &",
      "SecCookieFormat 0",
      "SecUnicodeMapFile unicode.mapping 20127",
      "SecStatusEngine Off",
      "",
      "",
      "",
  });
  return futils::Join(l);
}

// Writes loader.conf, the file nginx is told to read. ModSecurity takes includes from top to
// bottom, so the order is the contract: engine and set-up files, "before" plugins, the user's
// rules, the rule set, "after" plugins, then whiterules.conf. Moving a block changes which rules
// exist when its exclusions are read.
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
  // The rule set is not kept per tree: this path is the same for staging and live.
  const std::string crs = futils::Root(kCrsDir);
  for (std::string_view name : kExclusionFiles) {
    const std::string example = fmt::format("{}/{}.example", crs, name);
    // No example means it was already put in place by an earlier build or is not shipped. The
    // active file is then left as it is, so local edits survive later builds.
    if (!futils::FileExists(example)) continue;
    const std::string active = fmt::format("{}/{}", crs, name);
    // Copy first, delete second: if the copy fails, the example stays and the next build tries
    // again.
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
      // Including a missing file makes the configuration fail to load, so an absent plugin is
      // recorded as a comment ending in "[NOT FOUND]".
      l.push_back(futils::FileExists(path) ? "include " + path : "#" + path + " [NOT FOUND]");
    }
  };
  plugins("before");
  l.push_back("include " + rules);
  // A non-zero ModSecurityDisableOWASP leaves out the rule set's own files and nothing else:
  // crs.conf, the plugins, the user's rules and the whitelist are still included.
  if (disable == 0) {
    for (const std::string& name : RuleSetFiles(crs))
      l.push_back(fmt::format("include {}/{}", crs, name));
  }
  plugins("after");
  l.emplace_back();
  l.push_back("include " + TreeFile(staging, "whiterules.conf"));
  l.emplace_back();
  l.emplace_back();
  Put(TreeFile(staging, "loader.conf"), futils::Join(l));
  rplog::Debug("{} {} [OK] [{} lines]", tag, rules, futils::CountLinesOfFile(rules));
}

// Rebuilds the "modsecurities" directory of one tree. The lock is held to the end, so two builds
// cannot interleave their files. The mutex is not recursive: nothing called from here may call
// Global again for the same tree, or the thread would wait for itself.
void Global(bool staging) {
  std::lock_guard lock(TreeLock(staging));
  // A first build must find the directory: its loader is what makes the
  // http-level rules load at all.
  futils::CreateDir(TreeBase(staging) + "/modsecurities");
  const std::int64_t debug = sockets::GET_INFO_INT("ModSecurityDebug");
  const std::string action = sockets::GET_INFO_STR("ModSecurityAction");
  WorkDirectories();
  ModSecurityCreateCurDir();
  // The engine file and the rule set's settings are written before the loader that includes them.
  Put(TreeFile(staging, "modsecurity.conf"), EngineText(action, debug));
  (void)modSecurityGlobalCRS(staging, "");
  modSecurityGlobalLoader(staging);
  modSecurityUnicodeMapping(staging);
}

// Entry point for the http level: it writes the switch in conf.d, then lets Global produce what
// the switch points to. Between the two steps loader.conf may be absent or old, so nginx should be
// tested or reloaded after this returns.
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
  // With either setting at 0 the file is still written, holding just the comment lines. That
  // replaces an earlier "modsecurity on;" and so turns the engine off, while the files under
  // "modsecurities" stay untouched.
  if (enabled == 0 || installed == 0) {
    Put(path, futils::Join(l));
    return;
  }
  // The variable comes from the GeoIP module; nginx refuses a configuration that uses an unknown
  // variable, hence the test.
  if (nginxtools::IsModuleGeoIP()) {
    l.emplace_back("\tproxy_set_header X-Country-Code $geoip2_data_country_code;");
  }
  l.emplace_back("modsecurity on;");
  l.push_back(fmt::format("modsecurity_rules_file {};", TreeFile(staging, "loader.conf")));
  Put(path, futils::Join(l));
  const std::string rules = ModSecZelmarRules::TargetFilePath(staging);
  rplog::Debug("{} {} [OK] [{} lines] (ModSecurityGlobalCRS)", futils::GetCalleRuntime(), rules,
               futils::CountLinesOfFile(rules));
  Global(staging);
}

}  // namespace ConfiguratorModSecurity
