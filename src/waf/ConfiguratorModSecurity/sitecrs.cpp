// crs-<id>.conf: a site's own rule-set settings, the rule set's
// initialisation and its method enforcement, inside the site's server
// blocks.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <span>
#include <vector>

#include "core/futils/caller.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "sites/Params/Params.h"
#include "waf/ConfiguratorModSecurity/ConfiguratorModSecurity.h"
#include "waf/ConfiguratorModSecurity/internal.h"

namespace ConfiguratorModSecurity {
namespace {

// Used when neither the setting nor the placed rule file gives a usable version. Since its major
// number is 4, a site in that state gets the 4.x variables and lists.
constexpr std::string_view kFallbackVersion = "OWASP_CRS/4.19.0-dev";

// A version as the signature line and every ver:'...' take it.
bool IsVersion(std::string_view v) {
  // The version lands inside double quotes in the signature line and inside single quotes in the
  // rules, so quotes, commas and line breaks are excluded. The hyphen stands last in the class and
  // is thus literal.
  static const re2::RE2 re("^[A-Za-z0-9_./ -]+$");
  return re2::RE2::FullMatch(v, re);
}

// What differs between the rule-set releases this file is written for: the
// 3.x sets (Debian's 3.3) read other variables, lists and forms than 4.x.
struct Release {
  // True for major versions 1 to 3; anything else, an unreadable version included, takes the 4.x
  // branch.
  bool v3;
};

// Reads the digits between "OWASP_CRS/" and the first dot: "OWASP_CRS/3.3.4" gives 3 and so v3,
// "OWASP_CRS/4.19.0-dev" gives 4 and so not. When the pattern does not match, major stays 0 and
// the result is the 4.x form, in line with the fallback version.
Release ReleaseOf(std::string_view version) {
  static const re2::RE2 re("^OWASP_CRS/([0-9]+)\\.");
  int major = 0;
  re2::RE2::PartialMatch(version, re, &major);
  return Release{major > 0 && major < 4};
}

// A letter first, then letters, underscores and hyphens. Blanks, quotes, colons and equals signs
// fail, so an item cannot close the quoted action it is written into or add an action of its own.
bool IsMethod(std::string_view m) {
  static const re2::RE2 re("^[A-Za-z][A-Za-z_-]*$");
  return re2::RE2::FullMatch(m, re);
}

// A default rule: sets the variable when nothing set it before.
std::string Default(std::string_view name, int id, std::string_view value, std::string_view v) {
  // The & operator counts the variable, so "@eq 0" holds when nothing has set it yet. That makes
  // position matter: a default has to come after the setup rule whose value it must not replace.
  // The last two parameters are value and then version, but the version fills slot 2 and the value
  // slot 3; the value stands in single quotes and must not contain one.
  return fmt::format(
      "SecRule &TX:{0} \"@eq 0\" \"id:{1},phase:1,pass,nolog,tag:'OWASP_CRS',ver:'{2}',setvar:'tx."
      "{0}={3}'\"",
      name, id, v, value);
}

// Prints the version to standard output and saves it as the setting that ReadSiteCRSSettings looks
// at first, so later runs no longer need to open the rule file.
void StorePatternVersion(const std::string& version) {
  std::printf("Pattern stores %s signatures\n", version.c_str());
  sockets::SET_INFO_STR("ModSecurityPatternVersion", version);
}

}  // namespace

// Turns a comma list into the upper-case, blank-separated form that the @within operator is given.
// "get, post,,put" becomes "GET POST PUT": items are trimmed and empty ones dropped, while order
// and duplicates are kept.
std::string cleanProtos(std::string_view list) {
  // Three characters is the length of the shortest usual method names, so a shorter list counts as
  // not set.
  const std::string_view use = list.size() < 3 ? "POST,GET,HEAD,OPTIONS,PUT" : list;
  std::vector<std::string> items;
  std::size_t from = 0;
  while (from <= use.size()) {
    // find returns npos for the last item; the min clamps it to the end of the list, so from
    // becomes size + 1 and the loop ends.
    const std::size_t at = std::min(use.find(',', from), use.size());
    std::string item(futils::Trim(use.substr(from, at - from)));
    // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
    // the cast to unsigned char.
    for (char& c : item) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!item.empty()) items.push_back(std::move(item));
    from = at + 1;
  }
  // Reached by a list of three or more characters that has separators and blanks but no item, such
  // as ",,,". An empty result would give rule 911100 nothing to match, and so no method would be
  // accepted.
  if (items.empty()) return "POST GET HEAD OPTIONS PUT";
  return futils::Join(items, " ");
}

// Filters the site's list without reformatting it: accepted items keep their case and their
// blanks, and the commas are put back. For "get,post,GET,POST\",ctl:ruleEngine=Off" the last two
// items are dropped with a warning and "get,post,GET" is returned. The result feeds both
// cleanProtos and rule 900012.
std::string MethodList(std::string_view protocols, std::int64_t site) {
  std::vector<std::string> kept;
  std::size_t from = 0;
  while (from <= protocols.size()) {
    const std::size_t at = std::min(protocols.find(',', from), protocols.size());
    const std::string_view item = protocols.substr(from, at - from);
    // An empty item passes without a warning, as cleanProtos drops it later. An item of blanks
    // alone is not empty here, but is empty once trimmed, so it fails the test and is logged. The
    // name is tested in its trimmed form and stored untrimmed.
    if (item.empty() || IsMethod(futils::Trim(item))) {
      kept.emplace_back(item);
    } else {
      rplog::Warn("{} site {}: ModSecurityProtocols item {} is no method, left out",
                  futils::GetCalleRuntime(), site, futils::CommentSafe(item));
    }
    from = at + 1;
  }
  return futils::Join(kept, ",");
}

// Returns the quoted text of the first SecComponentSignature line. An empty string stands for a
// file that cannot be opened, a file with no such line and a file with an overlong line alike; the
// first and last of these are also logged as errors.
std::string RuleSetSignature(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    rplog::Error("{} open {}: no such file", futils::GetCalleRuntime(), path);
    return {};
  }
  // The anchor is applied to the trimmed line, so an indented directive is found and one behind a
  // comment sign is not. Both parts are lazy, so the capture ends at the first closing quote and
  // ignores what follows.
  static const re2::RE2 re("^SecComponentSignature.*?\"(.+?)\"");
  std::string line, version;
  while (std::getline(in, line)) {
    // A line above 65536 bytes ends the search with no version, even if a signature line would
    // come after it.
    if (line.size() > 65536) {
      rplog::Error("{} reading file {}: line too long", futils::GetCalleRuntime(), path);
      return {};
    }
    if (re2::RE2::PartialMatch(std::string(futils::Trim(line)), re, &version)) return version;
  }
  return {};
}

namespace {

// The version of the rule set placed in the live tree, or empty.
std::string InstalledRuleSetVersion() {
  // Root places the path below the configured root directory, which lets the tests supply a rule
  // file of their own.
  return RuleSetSignature(
      futils::Root("/etc/nginx/owasp-modsecurity-crs/REQUEST-901-INITIALIZATION.conf"));
}

}  // namespace

// Reads the version from the rule file without looking at the stored setting, then overwrites that
// setting. If no version is found the setting stays as it was and the result is empty.
std::string patternVersion() {
  const std::string version = InstalledRuleSetVersion();
  if (version.empty()) return {};
  StorePatternVersion(version);
  return version;
}

// Picks the action list for a site: its own parameter if that is usable, otherwise the global
// setting, otherwise "auditlog,pass". When global is given it receives the global choice after its
// check, even if the site's own action wins, so that the file can show both.
std::string EffectiveAction(const NginxStructs::NginxSingleMainConf& site, std::string* global) {
  std::string g = sockets::GET_INFO_STR("ModSecurityAction");
  if (!g.empty()) {
    // The list is later written between double quotes in SecDefaultAction, so a value that fails
    // the check is logged and treated as if it were not set.
    if (auto ok = futils::CheckModSecActionList(g); !ok) {
      rplog::Warn("{} setting ModSecurityAction refused: {}", futils::GetCalleRuntime(),
                  ok.error().text());
      g.clear();
    }
  }
  if (g.empty()) g = "auditlog,pass";
  if (global != nullptr) *global = g;
  std::string a;
  // Blanks and tabs are removed ahead of the comparison and the check, so "
  // auditlog,deny,status:405 " is accepted and " DEFAULT " still means the global action. The
  // global setting gets no such treatment.
  for (const char c : Params::GETinfo("ModSecurityAction", site.ID)) {
    if (c != ' ' && c != '\t') a.push_back(c);
  }
  if (a.empty() || a == "DEFAULT") return g;
  if (auto ok = futils::CheckModSecActionList(a); !ok) {
    rplog::Warn("{} site {}: ModSecurityAction refused: {}", futils::GetCalleRuntime(), site.ID,
                ok.error().text());
    // A refused site action falls back to the global one, not to "auditlog,pass", so a bad
    // parameter does not loosen a site whose global action denies.
    return g;
  }
  return a;
}

// Gathers what SiteCRSText takes from stored settings and parameters, and does the checks that log
// a warning. It changes no setting: a version taken from the rule file is handed back in
// found_version, and cRSByServiceID decides to store it.
SiteCRSSettings ReadSiteCRSSettings(const NginxStructs::NginxSingleMainConf& site) {
  SiteCRSSettings in;
  in.action = EffectiveAction(site, &in.global_action);
  in.settings = ReadCRSSettings();
  std::string version = sockets::GET_INFO_STR("ModSecurityPatternVersion");
  // Fewer than two characters counts as not set, and then the placed rule file is asked.
  // found_version is filled in this branch alone; empty, it tells the caller that there is nothing
  // to store.
  if (version.size() < 2) {
    version = InstalledRuleSetVersion();
    in.found_version = version;
  }
  // Catches both a version that is still too short and one with characters that the quoted places
  // cannot take.
  in.version = version.size() < 2 || !IsVersion(version) ? std::string(kFallbackVersion) : version;
  in.threshold = futils::StrToInt(Params::GETinfo("inbound_anomaly_score_threshold", site.ID));
  // Zero stands for not set, so a threshold of 0 cannot be asked for. "7.5" is read as 7 and is
  // kept.
  if (in.threshold == 0) in.threshold = 5;
  in.methods = MethodList(site.ModSecurityProtocols, site.ID);
  // The site's key loses its blanks; one that could be read as more
  // directives is left out, and said so here rather than in the text.
  std::string key;
  for (const char c : in.settings.httpbl_key) {
    if (c != ' ' && c != '\t') key.push_back(c);
  }
  // The warning is limited to sites that would use the key. With http:BL switched off a malformed
  // key stays in the struct without a word, which is one reason why SiteCRSText tests it again
  // before writing it.
  if (in.settings.httpbl == 1 && key.size() > 1 && !IsHttpBlKey(key)) {
    rplog::Warn(
        "{} site {}: SecHttpBlKey holds characters other than letters and digits: "
        "http:BL left out",
        futils::GetCalleRuntime(), site.ID);
    key.clear();
  }
  in.settings.httpbl_key = std::move(key);
  return in;
}

// Builds the file as a list of lines joined at the end. Order carries meaning, since the engine
// runs the rules of a phase in file order: the signature and default actions, then the setup
// values, then the defaults that fill what is still unset, the score counters, collections,
// sampling, and the method rule last. It works from its two arguments and writes no setting, so
// the same input gives the same rules.
std::string SiteCRSText(const NginxStructs::NginxSingleMainConf& site, const SiteCRSSettings& in) {
  const CRSSettings& set = in.settings;
  // Zero means not set for the values passed through here, so none of them can be configured as 0.
  const auto or_default = [](std::int64_t value, std::int64_t fallback) {
    return value == 0 ? fallback : value;
  };
  const std::int64_t paranoia = or_default(set.paranoia, 2);
  const std::string& version = in.version;  // every ver:'...' of the file
  const Release rel = ReleaseOf(version);
  // The rule set's own method list (upper case, blank-separated), and the
  // site's list as given, blank-separated, for rule 900012.
  const std::string rule_methods = cleanProtos(in.methods);
  std::string allowed = in.methods;
  // Lists shorter than three characters stay as they are, since they are not used as a rule value
  // and appear in the comment line alone.
  if (allowed.size() > 2) std::replace(allowed.begin(), allowed.end(), ',', ' ');
  // The site's list is used in rule 900012 when it is long enough and passes as an action value;
  // otherwise the fixed list there takes its place. "get,post,GET" qualifies and is written as
  // "get post GET".
  const bool own_methods = in.methods.size() > 2 && futils::CheckModSecActionValue(allowed);

  std::vector<std::string> lines;
  // This line and the two action lines below are comments for whoever reads the file. The values
  // come from settings, so they go through ShownAction before being placed there.
  lines.push_back(
      fmt::format("#{} Allowed Protocols [{}]", futils::GetCalleRuntime(), ShownAction(allowed)));
  lines.push_back(fmt::format("SecComponentSignature \"{}\"", version));
  lines.push_back(fmt::format("# Global Default Action [{}]", ShownAction(in.global_action)));
  lines.push_back(fmt::format("# Site {} Default Action [{}]", site.ID, ShownAction(in.action)));
  // The default action is declared per phase, so both phases used here get the same list. Rule
  // 911100 says block, which resolves to the disruptive action declared for its phase: with
  // "auditlog,deny,status:405" it denies, with "auditlog,pass" it lets the request through.
  lines.push_back(fmt::format("SecDefaultAction \"phase:1,log,{}\"", in.action));
  lines.push_back(fmt::format("SecDefaultAction \"phase:2,log,{}\"", in.action));
  // Has to come ahead of rule 901001, which answers a request with status 500 when
  // crs_setup_version is unset.
  lines.emplace_back(
      "SecAction \"id:900990,phase:1,nolog,pass,t:none,setvar:tx.crs_setup_version=320\"");
  lines.push_back(fmt::format(
      "SecAction \"id:900000,phase:1,nolog,pass,t:none,setvar:tx.paranoia_level={}\"", paranoia));
  // The level the placed release reads: 3.x runs the rules up to its
  // executing level, 4.x blocks on its blocking level and ignores the
  // variable of rule 900000.
  lines.push_back(fmt::format("SecAction \"id:900001,phase:1,nolog,pass,t:none,setvar:tx.{}={}\"",
                              rel.v3 ? "executing_paranoia_level" : "blocking_paranoia_level",
                              paranoia));
  // Sets the variable ahead of its default, rule 901167, which therefore does not fire; rule
  // 901350 further down acts on it when it is 1.
  lines.push_back(fmt::format(
      "SecAction \"id:900010,phase:1,nolog,pass,t:none,setvar:tx.enforce_bodyproc_urlencoded={}\"",
      set.enforce_urlencoded));
  // Written as a comment. The scores that take effect come from the defaults 901140 to 901143,
  // which hold the same 5, 4, 3 and 2.
  lines.emplace_back(
      "#SecAction \"id:900100,phase:1,nolog,pass,t:none,setvar:tx.critical_anomaly_score=5,setvar:"
      "tx.error_anomaly_score=4,setvar:tx.warning_anomaly_score=3,setvar:tx.notice_anomaly_score="
      "2\"");
  // The inbound threshold follows the site's parameter and the outbound one is fixed at 4. Both
  // are set here, so the defaults 901100 and 901110 find them present and do nothing.
  lines.push_back(fmt::format(
      "SecAction \"id:900110,phase:1,nolog,pass,t:none,setvar:tx.inbound_anomaly_score_threshold="
      "{},setvar:tx.outbound_anomaly_score_threshold=4\"",
      in.threshold));
  // Both branches set tx.allowed_methods, so default 901160 does not fire after it. Rule 911100
  // does not read this variable: it carries rule_methods as literal text, so a change to the
  // enforced list has to reach both places.
  lines.push_back(fmt::format(
      "SecAction \"id:'900012', phase:1, t:none,nolog,pass, {}\"",
      own_methods ? fmt::format("setvar:tx.allowed_methods={}", allowed)
                  : std::string("setvar:'tx.allowed_methods=GET HEAD POST OPTIONS PUT'")));
  // No exemption of the browser challenge's pages here: a rule sees the
  // path as the engine decodes it, and "/challenge.html%3f/../x" is the
  // challenge page to it and the backend's "/x" to nginx. The challenge's
  // own locations carry what they need.
  lines.push_back(fmt::format(
      "SecRule &TX:crs_setup_version \"@eq 0\" \"id:901001,phase:1,deny,status:500,log,auditlog,"
      "msg:'CRS is deployed without configuration! Please copy the crs-setup.conf.example "
      "template to crs-setup.conf, and include the crs-setup.conf file in your webserver "
      "configuration before including the CRS rules. See the INSTALL file in the CRS directory "
      "for detailed instructions',tag:'OWASP_CRS',ver:'{}',severity:'CRITICAL'\"",
      version));
  // One default rule of the table below. The value owns its text because allowed_methods is put
  // together at run time; the name and comment are views and must refer to string literals, as
  // they do here.
  struct Member {
    std::string_view name;
    int id;
    std::string value;
    // Empty when the rule shares the comment of the one before it, as the lower anomaly scores do
    // with the critical one.
    std::string_view comment;
  };
  // 4.x reads the defaults below; 3.x has its own names, lists and forms
  // (its charset list is a regular expression, its content types and
  // extensions another set).
  const std::vector<Member> members =
      rel.v3
          ? std::vector<Member>{
                {"inbound_anomaly_score_threshold", 901100, "5",
                 "# Default Inbound Anomaly Threshold Level (rule 900110 in crs-setup.conf)"},
                {"outbound_anomaly_score_threshold", 901110, "4",
                 "# Default Outbound Anomaly Threshold Level (rule 900110 in crs-setup.conf)"},
                {"paranoia_level", 901120, "1",
                 "# Default Paranoia Level (rule 900000 in crs-setup.conf)"},
                {"executing_paranoia_level", 901125, "%{TX.PARANOIA_LEVEL}",
                 "# Default Executing Paranoia Level (rule 900001 in crs-setup.conf)"},
                {"sampling_percentage", 901130, "100",
                 "# Default Sampling Percentage (rule 900400 in crs-setup.conf)"},
                {"critical_anomaly_score", 901140, "5",
                 "# Default Anomaly Scores (rule 900100 in crs-setup.conf)"},
                {"error_anomaly_score", 901141, "4", ""},
                {"warning_anomaly_score", 901142, "3", ""},
                {"notice_anomaly_score", 901143, "2", ""},
                {"do_reput_block", 901150, "0",
                 "# Default do_reput_block (rule 900960 in crs-setup.conf)"},
                {"reput_block_duration", 901152, "300",
                 "# Default block duration (rule 900970 in crs-setup.conf)"},
                {"allowed_methods", 901160, rule_methods,
                 "# Default HTTP policy: allowed_methods (rule 900200 in crs-setup.conf)"},
                {"allowed_request_content_type", 901162,
                 "|application/x-www-form-urlencoded| |multipart/form-data| |multipart/related| "
                 "|text/xml| |application/xml| |application/soap+xml| |application/json| "
                 "|application/cloudevents+json| |application/cloudevents-batch+json|",
                 "# Default HTTP policy: allowed_request_content_type (rule 900220 in "
                 "crs-setup.conf)"},
                {"allowed_request_content_type_charset", 901168,
                 "utf-8|iso-8859-1|iso-8859-15|windows-1252",
                 "# Default HTTP policy: allowed_request_content_type_charset (rule 900280 in "
                 "crs-setup.conf)"},
                {"allowed_http_versions", 901163, "HTTP/1.0 HTTP/1.1 HTTP/2 HTTP/2.0",
                 "# Default HTTP policy: allowed_http_versions (rule 900230 in crs-setup.conf)"},
                {"restricted_extensions", 901164,
                 ".asa/ .asax/ .ascx/ .axd/ .backup/ .bak/ .bat/ .cdx/ .cer/ .cfg/ .cmd/ .com/ "
                 ".config/ .conf/ .cs/ .csproj/ .csr/ .dat/ .db/ .dbf/ .dll/ .dos/ .htr/ .htw/ "
                 ".ida/ .idc/ .idq/ .inc/ .ini/ .key/ .licx/ .lnk/ .log/ .mdb/ .old/ .pass/ .pdb/ "
                 ".pol/ .printer/ .pwd/ .rdb/ .resources/ .resx/ .sql/ .swp/ .sys/ .vb/ .vbs/ "
                 ".vbproj/ .vsdisco/ .webinfo/ .xsd/ .xsx/",
                 "# Default HTTP policy: restricted_extensions (rule 900240 in crs-setup.conf)"},
                {"restricted_headers", 901165,
                 "/accept-charset/ /content-encoding/ /proxy/ /lock-token/ /content-range/ /if/",
                 "# Default HTTP policy: restricted_headers (rule 900250 in crs-setup.conf)"},
                {"static_extensions", 901166,
                 "/.jpg/ /.jpeg/ /.png/ /.gif/ /.js/ /.css/ /.ico/ /.svg/ /.webp/",
                 "# Default HTTP policy: static_extensions (rule 900260 in crs-setup.conf)"},
                {"enforce_bodyproc_urlencoded", 901167, "0",
                 "# Default enforcing of body processor URLENCODED (rule 900010 in "
                 "crs-setup.conf)"},
            }
          : std::vector<Member>{
      {"inbound_anomaly_score_threshold", 901100, "5",
       "# Default Inbound Anomaly Threshold Level (rule 900110 in crs-setup.conf)"},
      {"outbound_anomaly_score_threshold", 901110, "4",
       "# Default Outbound Anomaly Threshold Level (rule 900110 in crs-setup.conf)"},
      {"reporting_level", 901111, "4", "# Default Reporting Level (rule 900115 in crs-setup.conf)"},
      {"early_blocking", 901115, "0", "# Default Early Blocking (rule 900120 in crs-setup.conf)"},
      {"blocking_paranoia_level", 901120, "1",
       "# Default Blocking Paranoia Level (rule 900000 in crs-setup.conf)"},
      {"detection_paranoia_level", 901125, "%{TX.blocking_paranoia_level}",
       "# Default Detection Paranoia Level (rule 900001 in crs-setup.conf)"},
      {"sampling_percentage", 901130, "100",
       "# Default Sampling Percentage (rule 900400 in crs-setup.conf)"},
      {"critical_anomaly_score", 901140, "5",
       "# Default Anomaly Scores (rule 900100 in crs-setup.conf)"},
      {"error_anomaly_score", 901141, "4", ""},
      {"warning_anomaly_score", 901142, "3", ""},
      {"notice_anomaly_score", 901143, "2", ""},
      {"allowed_methods", 901160, rule_methods,
       "# Default HTTP policy: allowed_methods (rule 900200 in crs-setup.conf)"},
      {"allowed_request_content_type", 901162,
       "|application/x-www-form-urlencoded| |multipart/form-data| |text/xml| |application/xml| "
       "|application/soap+xml| |application/json|",
       "# Default HTTP policy: allowed_request_content_type (rule 900220 in crs-setup.conf)"},
      {"allowed_request_content_type_charset", 901168,
       "|utf-8| |iso-8859-1| |iso-8859-15| |windows-1252|",
       "# Default HTTP policy: allowed_request_content_type_charset (rule 900280 in "
       "crs-setup.conf)"},
      {"allowed_http_versions", 901163, "HTTP/1.0 HTTP/1.1 HTTP/2 HTTP/2.0 HTTP/3 HTTP/3.0",
       "# Default HTTP policy: allowed_http_versions (rule 900230 in crs-setup.conf)"},
      {"restricted_extensions", 901164,
       ".asa/ .asax/ .ascx/ .backup/ .bak/ .bat/ .cdx/ .cer/ .cfg/ .cmd/ .com/ .config/ .conf/ "
       ".cs/ .csproj/ .csr/ .dat/ .db/ .dbf/ .dll/ .dos/ .htr/ .htw/ .ida/ .idc/ .idq/ .inc/ "
       ".ini/ .key/ .licx/ .lnk/ .log/ .mdb/ .old/ .pass/ .pdb/ .pem/ .pol/ .printer/ .pwd/ "
       ".rdb/ .resources/ .resx/ .sql/ .swp/ .sys/ .vb/ .vbs/ .vbproj/ .vsdisco/ .webinfo/ "
       ".xsd/ .xsx/",
       "# Default HTTP policy: restricted_extensions (rule 900240 in crs-setup.conf)"},
      {"restricted_headers_basic", 901165,
       "/content-encoding/ /proxy/ /lock-token/ /content-range/ /if/ /x-http-method-override/ "
       "/x-http-method/ /x-method-override/",
       "# Default HTTP policy: restricted_headers_basic (rule 900250 in crs-setup.conf)"},
      {"restricted_headers_extended", 901171, "/accept-charset/",
       "# Default HTTP policy: restricted_headers_extended (rule 900255 in crs-setup.conf)"},
      {"enforce_bodyproc_urlencoded", 901167, "0",
       "# Default enforcing of body processor URLENCODED (rule 900010 in crs-setup.conf)"},
      {"crs_validate_utf8_encoding", 901169, "0",
       "# Default check for UTF8 encoding validation (rule 900950 in crs-setup.conf)"},
      {"crs_skip_response_analysis", 901170, "0",
       "# Default check for skipping response analysis (rule 900500 in crs-setup.conf)"},
              };
  // Emits the table in its own order. A variable that an earlier SecAction has set keeps its
  // value, because the count test in Default then fails.
  for (const Member& member : members) {
    if (!member.comment.empty()) lines.emplace_back(member.comment);
    lines.push_back(Default(member.name, member.id, member.value, version));
  }
  lines.emplace_back(
      "# All _score variables start at 0, and are incremented by the various rules upon "
      "detection of a possible attack.");
  // Counters that the 3.x rules add to. Rule 911100 adds to anomaly_score_pl1 in this release, so
  // that name has to stay in the list.
  static constexpr std::string_view kScores3[] = {"anomaly_score",
                                                  "anomaly_score_pl1",
                                                  "anomaly_score_pl2",
                                                  "anomaly_score_pl3",
                                                  "anomaly_score_pl4",
                                                  "sql_injection_score",
                                                  "xss_score",
                                                  "rfi_score",
                                                  "lfi_score",
                                                  "rce_score",
                                                  "php_injection_score",
                                                  "http_violation_score",
                                                  "session_fixation_score",
                                                  "inbound_anomaly_score",
                                                  "outbound_anomaly_score",
                                                  "outbound_anomaly_score_pl1",
                                                  "outbound_anomaly_score_pl2",
                                                  "outbound_anomaly_score_pl3",
                                                  "outbound_anomaly_score_pl4",
                                                  "sql_error_match"};
  // The 4.x counters, which split blocking from detection and name the inbound levels explicitly.
  // Here rule 911100 adds to inbound_anomaly_score_pl1.
  static constexpr std::string_view kScores4[] = {"blocking_inbound_anomaly_score",
                                                  "detection_inbound_anomaly_score",
                                                  "inbound_anomaly_score_pl1",
                                                  "inbound_anomaly_score_pl2",
                                                  "inbound_anomaly_score_pl3",
                                                  "inbound_anomaly_score_pl4",
                                                  "sql_injection_score",
                                                  "xss_score",
                                                  "rfi_score",
                                                  "lfi_score",
                                                  "rce_score",
                                                  "php_injection_score",
                                                  "http_violation_score",
                                                  "session_fixation_score",
                                                  "blocking_outbound_anomaly_score",
                                                  "detection_outbound_anomaly_score",
                                                  "outbound_anomaly_score_pl1",
                                                  "outbound_anomaly_score_pl2",
                                                  "outbound_anomaly_score_pl3",
                                                  "outbound_anomaly_score_pl4",
                                                  "anomaly_score"};
  std::vector<std::string> zero;
  // The two arrays differ in length and so in type; wrapping both in a span of dynamic extent
  // gives the conditional one common type. The arrays are static, so the span stays valid through
  // the loop.
  for (std::string_view name : rel.v3 ? std::span<const std::string_view>(kScores3)
                                      : std::span<const std::string_view>(kScores4)) {
    zero.push_back(fmt::format("setvar:'tx.{}=0'", name));
  }
  // Resets the counters in a single rule, with actions such as setvar:'tx.rfi_score=0' joined by
  // commas. It has to precede the rules that increment them, or their points would be wiped.
  lines.push_back(
      fmt::format("SecAction \"id:901200,phase:1,pass,t:none,nolog,tag:'OWASP_CRS',ver:'{}',{}\"",
                  version, futils::Join(zero, ",")));
  for (std::string_view line :
       {"# -=[ Initialize collections ]=-", "#",
        "# Create both Global and IP collections for rules to use.",
        "# Some plugins assume that these two collections have already been initialized.",
        "# IP collection is initialized with the IP address concatened with the hashed user "
        "agent.",
        "", "# Disable collection initialization by default (see rule 900130 in crs-setup.conf)",
        "# The creation of the IP and the GLOBAL collection is not being tested as",
        "# of this writing due to limits in ftw and our testing setup.",
        "# Proper testing would involve the checking of a variable in the said collections."}) {
    lines.emplace_back(line);
  }
  if (rel.v3) {
    // 3.x always opens both collections: its reputation and DoS rules read
    // the client's.
    lines.push_back(fmt::format(
        "SecRule REQUEST_HEADERS:User-Agent \"@rx ^.*$\" \"id:901318,phase:1,pass,t:none,t:sha1,t:"
        "hexEncode,nolog,tag:'OWASP_CRS',ver:'{}',setvar:'tx.ua_hash=%{{MATCHED_VAR}}'\"",
        version));
    // Must follow rule 901318, because the key of the ip collection contains the tx.ua_hash set
    // there. Two clients behind one address with different user agents thus get separate
    // collections. The doubled braces are fmt's escape: the file receives %{remote_addr}.
    lines.push_back(fmt::format(
        "SecAction \"id:901321,phase:1,pass,t:none,nolog,tag:'OWASP_CRS',ver:'{}',initcol:global="
        "global,initcol:ip=%{{remote_addr}}_%{{tx.ua_hash}},setvar:'tx.real_ip=%{{remote_addr}}'\"",
        version));
  } else {
    // In 4.x the collections are opened only when ENABLE_DEFAULT_COLLECTIONS is 1. This first half
    // stores the raw user agent, and the rule chained to it hashes the value and uses the hash
    // through MATCHED_VAR as part of the key.
    lines.push_back(fmt::format(
        "SecRule TX:ENABLE_DEFAULT_COLLECTIONS \"@eq 1\" \"id:901320,phase:1,pass,nolog,tag:'OWASP_"
        "CRS',ver:'{}',setvar:'tx.ua_hash=%{{REQUEST_HEADERS.User-Agent}}',chain\"",
        version));
    // The second half of the chain has to be the very next directive, so nothing may be inserted
    // between the two. It is a plain string that does not pass through fmt, hence the single
    // braces.
    lines.emplace_back(
        "    SecRule TX:ua_hash \"@unconditionalMatch\" "
        "\"t:none,t:sha1,t:hexEncode,initcol:global=global,initcol:ip=%{remote_addr}_%{MATCHED_VAR}"
        "\"");
  }
  // Makes the request body available as a variable when no known body processor has taken it, so
  // that rules on the body still have something to read.
  lines.push_back(fmt::format(
      "SecRule REQBODY_PROCESSOR \"!@rx (?:URLENCODED|MULTIPART|XML|JSON)\" \"id:901340,phase:1,"
      "pass,nolog,noauditlog,msg:'Enabling body inspection',tag:'OWASP_CRS',ctl:"
      "forceRequestBodyVariable=On,ver:'{}'\"",
      version));
  // First half of a chain: the body is handled as URLENCODED when enforcement is 1 and, by the
  // rule that follows directly, no known processor is active.
  lines.push_back(fmt::format(
      "SecRule TX:enforce_bodyproc_urlencoded \"@eq 1\" \"id:901350,phase:1,pass,t:none,t:"
      "urlDecodeUni,nolog,noauditlog,msg:'Enabling forced body inspection for ASCII content',tag:"
      "'OWASP_CRS',ver:'{}',chain\"",
      version));
  lines.emplace_back(
      "    SecRule REQBODY_PROCESSOR \"!@rx (?:URLENCODED|MULTIPART|XML|JSON)\" "
      "\"ctl:requestBodyProcessor=URLENCODED\"");
  lines.emplace_back();
  lines.emplace_back(
      "# This is used to send only a limited percentage of requests into the Core Rule Set. The "
      "selection is based on TX.sampling_percentage and a pseudo random number calculated "
      "below.");
  lines.emplace_back(
      "# Use this to ease into a new Core Rules installation with an existing productive "
      "service.");
  lines.emplace_back("# See the rule set's documentation on sampling.");
  lines.emplace_back("# handled gracefullly by 901450");
  // At 100 percent, the default of rule 901130, this jumps past the draw and the decision below,
  // so neither runs unless the percentage has been set to something else.
  lines.push_back(fmt::format(
      "SecRule TX:sampling_percentage \"@eq 100\" \"id:901400,phase:1,pass,nolog,tag:'OWASP_CRS',"
      "ver:'{}',skipAfter:END-SAMPLING\"",
      version));
  // Takes the first two decimal digits from the hex SHA-1 of the request's unique id, which gives
  // a number from 00 to 99. A hash starting "a3f7" yields 37.
  lines.push_back(fmt::format(
      "SecRule UNIQUE_ID \"@rx ^[a-f]*([0-9])[a-f]*([0-9])\" \"id:901410,phase:1,pass,capture,t:"
      "sha1,t:hexEncode,nolog,tag:'OWASP_CRS',ver:'{}',setvar:'TX.sampling_rnd100=%{{TX.1}}%{{TX."
      "2}}'\"",
      version));
  lines.emplace_back();
  lines.emplace_back(
      "# If a request is allowed to pass without being checked by the CRS, there is no entry in "
      "the audit log (for performance reasons), but an error log entry is");
  lines.emplace_back(
      "# being written.  If you want to disable the error log entry, then issue the following "
      "directive somewhere after the inclusion of the CRS");
  lines.emplace_back("# SecRuleUpdateActionById 901450 \"nolog\"");
  // Requests whose number is not below the percentage lose the rules tagged OWASP_CRS. At 40
  // percent a request with 37 is checked and one with 58 is not. The tag on the rules is what
  // makes this work, so a rule without it would still run.
  lines.push_back(fmt::format(
      "SecRule TX:sampling_rnd100 \"!@lt %{{tx.sampling_percentage}}\" \"id:901450,phase:1,pass,"
      "log,noauditlog,msg:'Sampling: Disable the rule engine based on sampling_percentage "
      "%{{TX.sampling_percentage}} and random number %{{TX.sampling_rnd100}}',tag:'OWASP_CRS',"
      "ctl:ruleRemoveByTag=OWASP_CRS,ver:'{}'\"",
      version));
  // The target of the skipAfter in rule 901400; the two names have to match exactly.
  lines.emplace_back("SecMarker \"END-SAMPLING\"");
  if (rel.v3) {
    // Answers with status 500 when the executing level is below the paranoia level. Rules 900000
    // and 900001 write the same number to both variables, for instance 2 and 2, so the values set
    // in this text do not trigger it.
    lines.push_back(fmt::format(
        "SecRule TX:executing_paranoia_level \"@lt %{{tx.paranoia_level}}\" \"id:901500,phase:1,"
        "deny,status:500,t:none,log,msg:'Executing paranoia level configured is lower than the "
        "paranoia level itself. This is illegal. Blocking request. Aborting',tag:'OWASP_CRS',"
        "ver:'{}'\"",
        version));
  } else {
    // The 4.x counterpart. Rule 900001 sets the blocking level, and default 901125 copies it to
    // the detection level when nothing else has, so the two are equal and the rule stays quiet.
    lines.push_back(fmt::format(
        "SecRule TX:detection_paranoia_level \"@lt %{{tx.blocking_paranoia_level}}\" \"id:901500,"
        "phase:1,deny,status:500,t:none,log,msg:'Detection paranoia level configured is lower "
        "than the paranoia level itself. This is illegal. Blocking request. Aborting',tag:'OWASP_"
        "CRS',ver:'{}'\"",
        version));
  }
  lines.emplace_back();
  // Builds one switch such as setvar:'tx.wordpress-rule-exclusions-plugin_enabled=2'. The suffix
  // is a parameter because the cpanel name has its words in another order than the rest.
  const auto plugin = [](std::string_view app, std::string_view suffix, std::int64_t on) {
    return fmt::format("setvar:'tx.{}-{}={}'", app, suffix, on);
  };
  const std::vector<std::string> plugins = {
      plugin("cpanel", "exclusion-rules-plugin_enabled", site.CrsExclusionsCpanel),
      plugin("xenforo", "rule-exclusions-plugin_enabled", site.CrsExclusionsXenforo),
      plugin("wordpress", "rule-exclusions-plugin_enabled", site.CrsExclusionsWordpress),
      plugin("drupal", "rule-exclusions-plugin_enabled", site.CrsExclusionsDrupal),
      plugin("nextcloud", "rule-exclusions-plugin_enabled", site.CrsExclusionsNextcloud),
      plugin("dokuwiki", "rule-exclusions-plugin_enabled", site.CrsExclusionsDokuwiki),
  };
  // Writes the same six site values under two naming schemes, the plugin switches and the
  // crs_exclusions variables. The arguments after the joined list are ordered by the placeholders,
  // with drupal and dokuwiki ahead of the others, and not as in the list above.
  lines.push_back(fmt::format(
      "SecAction \"id:900130,phase:1,nolog,pass,t:none,{},setvar:tx.crs_exclusions_cpanel={},"
      "setvar:tx.crs_exclusions_drupal={},setvar:tx.crs_exclusions_dokuwiki={},setvar:tx.crs_"
      "exclusions_nextcloud={},setvar:tx.crs_exclusions_wordpress={},setvar:tx.crs_exclusions_"
      "xenforo={}\"",
      futils::Join(plugins, ","), site.CrsExclusionsCpanel, site.CrsExclusionsDrupal,
      site.CrsExclusionsDokuwiki, site.CrsExclusionsNextcloud, site.CrsExclusionsWordpress,
      site.CrsExclusionsXenforo));
  lines.emplace_back(SetupExamplesForSite());
  // The two limits cap how much work the regular-expression library may spend on a match and how
  // deep it may recurse.
  lines.emplace_back("SecPcreMatchLimit 1000000");
  lines.emplace_back("SecPcreMatchLimitRecursion 1000000");
  const std::string& key = set.httpbl_key;  // blanks removed, refused ones emptied
  // Tested again although the read step has already filtered the key: that step leaves a malformed
  // key in place when http:BL is off, and a caller may fill the struct itself. The key is written
  // without quotes, so a line break in it would start another directive.
  if (set.httpbl == 1 && key.size() > 1 && IsHttpBlKey(key)) {
    lines.emplace_back(
        "# -- [[ Project Honey Pot HTTP Blacklist ]] ------------------------------------");
    // cRSByServiceID searches the finished text for this directive at the start of a line to
    // choose the file mode. If its spelling or indentation changes there, that search has to
    // follow, or the file would become readable by everyone.
    lines.push_back(fmt::format("SecHttpBlKey {}", key));
    lines.push_back(fmt::format(
        "SecAction \"id:900500,phase:1,nolog,auditlog,pass,t:none,setvar:tx.block_search_ip={},"
        "setvar:tx.block_suspicious_ip={},setvar:tx.block_harvester_ip={},setvar:tx.block_"
        "spammer_ip={}\"",
        set.httpbl_se, set.httpbl_sus, set.httpbl_har, set.httpbl_spam));
    lines.emplace_back();
  }
  lines.emplace_back(
      "#SecAction \"id:900600,phase:1,nolog,pass,t:none,setvar:'tx.high_risk_country_codes='\"");
  lines.emplace_back();
  // Without this switch rule 900700 is left out altogether, and its three variables stay unset in
  // this file. With it, a value of 0 turns into 60, 100 or 600 respectively, while a threshold of
  // 9 is written as 9.
  if (set.dos == 1) {
    lines.emplace_back(
        "# -- [[ Anti-Automation / DoS Protection ]] ------------------------------------");
    lines.push_back(fmt::format(
        "SecAction \"id:900700,phase:1,nolog,pass,t:none,setvar:'tx.dos_burst_time_slice={}',"
        "setvar:'tx.dos_counter_threshold={}',setvar:'tx.dos_block_timeout={}'\"",
        or_default(set.dos_tt, 60), or_default(set.dos_rqs, 100), or_default(set.dos_bk, 600)));
    lines.emplace_back();
  }
  // This rule and the two after it set their variables without a count test. They run later than
  // the defaults above, so where a release has a default for the same name, as 4.x does with
  // 901169 and 3.x with 901150 and 901152, the value written here replaces it.
  lines.push_back(fmt::format(
      "SecAction \"id:900950,phase:1,nolog,auditlog,pass,t:none,setvar:tx.crs_validate_utf8_"
      "encoding={}\"",
      set.validate_utf8));
  lines.push_back(fmt::format(
      "SecAction \"id:900960,phase:1,nolog,auditlog,pass,t:none,setvar:tx.do_reput_block={}\"",
      set.reput_block));
  lines.push_back(fmt::format(
      "SecAction \"id:900970,phase:1,nolog,auditlog,pass,t:none,setvar:tx.reput_block_duration={}"
      "\"",
      or_default(set.reput_duration, 300)));
  lines.emplace_back("#\n");
  lines.emplace_back();
  // Builds a rule that jumps to the end marker when the active level is below the given one. The
  // variable differs by release: 3.x compares its executing level, 4.x its detection level.
  const auto skip = [&](int level, int id, int phase) {
    return fmt::format(
        "SecRule TX:{} \"@lt {}\" \"id:{},phase:{},pass,nolog,tag:'OWASP_CRS',ver:'{}',skipAfter:"
        "END-REQUEST-911-METHOD-ENFORCEMENT\"",
        rel.v3 ? "EXECUTING_PARANOIA_LEVEL" : "DETECTION_PARANOIA_LEVEL", level, id, phase,
        version);
  };
  // The level 1 guards, one for each phase, stand ahead of rule 911100, so the method check is
  // skipped when the active level is 0.
  lines.push_back(skip(1, 911011, 1));
  lines.push_back(skip(1, 911012, 2));
  // Fires when the request method is not within the listed ones, then blocks by the phase 1
  // default action and adds the critical score, 5 by default, to the level 1 counter. That counter
  // must be the release's own, or the points would go to a name that its other rules do not read.
  lines.push_back(fmt::format(
      "SecRule REQUEST_METHOD \"!@within {}\" \"id:911100,phase:1,block,msg:'Method is not "
      "allowed by policy',logdata:'%{{MATCHED_VAR}}',tag:'application-multi',tag:'language-multi',"
      "tag:'platform-multi',tag:'attack-generic',tag:'paranoia-level/1',tag:'OWASP_CRS',tag:'capec/"
      "1000/210/272/220/274',tag:'PCI/12.1',ver:'{}',severity:'CRITICAL',setvar:'tx.{}=+%{{tx."
      "critical_anomaly_score}}'\"",
      rule_methods, version, rel.v3 ? "anomaly_score_pl1" : "inbound_anomaly_score_pl1"));
  // Guards for the higher levels, again in pairs. Level 2 gets 911011 + 2 * 1 = 911013 and 911014,
  // level 3 gets 911015 and 911016, level 4 gets 911017 and 911018; ids must be unique, as the
  // engine rejects duplicates.
  for (int level = 2; level <= 4; ++level) {
    lines.push_back(skip(level, 911011 + 2 * (level - 1), 1));
    lines.push_back(skip(level, 911012 + 2 * (level - 1), 2));
  }
  // The target that the guards name in skipAfter; it has to stay behind the last of them.
  lines.emplace_back("SecMarker \"END-REQUEST-911-METHOD-ENFORCEMENT\"");
  lines.emplace_back();
  lines.emplace_back("#\n\n");
  return futils::Join(lines, "\n");
}

// Joins the steps for one site: read the settings, store a version that was found, build the text
// and hand it back with its name and mode. It does not write the file itself; that is left to the
// code that receives the result.
nginxsites::NamedText cRSByServiceID(const NginxStructs::NginxSingleMainConf& site) {
  const SiteCRSSettings in = ReadSiteCRSSettings(site);
  // Filled only when the setting held no version and the rule file gave one. Once stored, the next
  // read takes it from the setting, so a version configured there is not replaced here.
  if (!in.found_version.empty()) StorePatternVersion(in.found_version);
  std::string text = SiteCRSText(site, in);
  // The leading newline ties the match to the start of a line, which keeps a commented example
  // from counting. The file opens with a comment line, so the directive cannot be the first line
  // and escape the search.
  const bool key = text.find("\nSecHttpBlKey ") != std::string::npos;
  // The http:BL key is a secret: only nginx's group reads it.
  return {fmt::format("modsecurities/crs-{}.conf", site.ID), std::move(text),
          static_cast<mode_t>(key ? 0640 : 0644), futils::GetCalleRuntime()};
}

}  // namespace ConfiguratorModSecurity
