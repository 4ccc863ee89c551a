// ModSecurity's configuration of nginx. The global half, called by the main
// configuration build (and the WAF routes): "conf.d/modsecurity.conf", which
// switches the engine on at http level and names the global loader, and the
// files under the tree's "modsecurities": the engine file, the rule-set
// settings (crs.conf), the loader and the code-page table. The per-site
// half, called by the site writers under the site's lock: the lines of each
// server block and the texts of the site's own four files, which the site
// writer writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/result.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"
#include "sites/nginxsites/sidefiles.h"

namespace ConfiguratorModSecurity {

// True when the module is installed (NginxHTTPModSecurity) and the WAF is
// switched on (EnableModSecurityIngix).
bool Status();

// Writes the tree's "conf.d/modsecurity.conf"; while the WAF is on, also
// every global file through Global.
void Build(bool staging);

// Writes the tree's modsecurities/modsecurity.conf, crs.conf, loader.conf and
// unicode.mapping, in that order. One call per tree at a time.
void Global(bool staging);

// Creates today's audit directory under "/home/zelmar/modsecurity" and gives
// it and its parent to www-data.
void ModSecurityCreateCurDir();

// The WAF lines of one server block of the site and, for the writer, the
// site loader they name: a "#Empty" placeholder when the tree lacks it, only
// a comment while the WAF is off for the site. Writes no file itself.
nginxsites::SectionTexts InConfig(const NginxStructs::NginxSingleMainConf& site);

// The comment line of the server block and, while the site's WAF is on, the
// files the writer puts below the tree: empty rule-set placeholders the tree
// lacks, the removal of the site's old white-list and location files, then
// modsecurities/nginx-<id>.conf, crs-<id>.conf, modsecurity-<id>.conf and
// loader-<id>.conf. Writes no file itself.
nginxsites::SectionTexts BySite(bool staging, const NginxStructs::NginxSingleMainConf& site);

// --- texts, exposed for tests ----------------------------------------------

// The 45 lines of the engine file from ModSecurityAction and
// ModSecurityDebug, joined by line feeds.
std::string EngineText(std::string_view action, std::int64_t debug);

// The settings crs.conf is made of.
struct CRSSettings {
  std::string action;  // ModSecurityAction
  std::int64_t paranoia = 0, enforce_urlencoded = 0;
  std::int64_t max_args = 0, max_arg_name = 0, max_arg_value = 0;
  std::int64_t httpbl = 0;
  std::string httpbl_key;
  std::int64_t httpbl_se = 0, httpbl_sus = 0, httpbl_har = 0, httpbl_spam = 0;
  std::int64_t dos = 0, dos_tt = 0, dos_rqs = 0, dos_bk = 0;
  std::int64_t validate_utf8 = 0, reput_block = 0, reput_duration = 0;
};
CRSSettings ReadCRSSettings();

// The text of the global crs.conf; reads and writes nothing. `with_key`
// tells whether the http:BL block (and its key) is in it.
std::string GlobalCRSText(const CRSSettings& s, bool* with_key = nullptr);

// Writes crs.conf: to `target` when it has 6 characters or more, else to the
// tree's modsecurities/crs.conf. A file holding the http:BL key gets mode
// 0640, any other 0644.
[[nodiscard]] futils::Result<> modSecurityGlobalCRS(bool staging, const std::string& target);

// Writes the tree's loader.conf (and has the administrator's rules and
// white lists rebuilt).
void modSecurityGlobalLoader(bool staging);

// The rule files of the rule set in `dir` that the loader includes, in load
// order: every REQUEST-*.conf, then every RESPONSE-*.conf, by name, but the
// initialisation (REQUEST-901-...) and method enforcement (REQUEST-911-...)
// that each site's settings file carries.
std::vector<std::string> RuleSetFiles(const std::string& dir);

// Everything a site's crs-<id>.conf depends on besides the record.
struct SiteCRSSettings {
  // The global settings; httpbl_key without blanks, emptied when refused.
  CRSSettings settings;
  std::string global_action;  // ModSecurityAction when accepted, else "auditlog,pass"
  std::string action;         // the site's action (its parameter, else global_action)
  std::string version;        // the rule set's version, checked, else a fallback
  // The version read from the placed rule file because the setting had
  // none: the caller stores it in ModSecurityPatternVersion.
  std::string found_version;
  std::int64_t threshold = 5;  // parameter inbound_anomaly_score_threshold; 0 gives 5
  std::string methods;         // ModSecurityProtocols without the items that are no method
};

// Reads the settings, the site's parameters and, when the setting names no
// version, the placed rule file; refused values are logged here.
SiteCRSSettings ReadSiteCRSSettings(const NginxStructs::NginxSingleMainConf& site);

// The text of a site's crs-<id>.conf; reads and writes nothing.
std::string SiteCRSText(const NginxStructs::NginxSingleMainConf& site, const SiteCRSSettings& in);

// The site's modsecurities/crs-<id>.conf (mode 0640 when it holds the
// http:BL key, else 0644) for the writer; stores a version found in the
// rule file.
nginxsites::NamedText cRSByServiceID(const NginxStructs::NginxSingleMainConf& site);

// The method list of the rule set: cleanProtos("get, post,,put") == "GET POST PUT";
// a list of fewer than 3 characters gives "POST GET HEAD OPTIONS PUT".
std::string cleanProtos(std::string_view list);

// The rule-set version of the installed REQUEST-901-INITIALIZATION.conf
// (stored in ModSecurityPatternVersion), or empty.
std::string patternVersion();

// The quoted value of the first SecComponentSignature line of the file at
// `path` ("OWASP_CRS/3.3.4"), or empty (a missing file is logged).
std::string RuleSetSignature(const std::string& path);

// True for the name of one of the rule set's rule files, e.g.
// "REQUEST-942-APPLICATION-ATTACK-SQLI.conf".
bool IsRuleSetFile(std::string_view name);

// The published code-page table, byte for byte.
std::string_view UnicodeMapping();

}  // namespace ConfiguratorModSecurity
