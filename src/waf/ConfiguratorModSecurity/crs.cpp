// crs.conf: the transaction variables the core rule set reads before its
// rules run, at http level.
#include <fmt/format.h>
#include <re2/re2.h>

#include <tuple>
#include <vector>

#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "waf/ConfiguratorModSecurity/ConfiguratorModSecurity.h"
#include "waf/ConfiguratorModSecurity/internal.h"

namespace ConfiguratorModSecurity {

namespace {

// The commented examples of the rule set's own setup file: what the rule set
// assumes when nothing sets the variable.
constexpr std::string_view kSetupExamples[] = {
    "# Content-Types that a client is allowed to send in a request.\n"
    "# The rule set checks the Content-Type header of every request with a body.\n"
    "# Default: |application/x-www-form-urlencoded| |multipart/form-data| |multipart/related|\n"
    "# |text/xml| |application/xml| |application/soap+xml| |application/json| ...\n"
    "# Uncomment this rule to change the default.\n"
    "#SecAction \"id:900220,phase:1,nolog,pass,t:none,setvar:'tx.allowed_request_content_type="
    "|application/x-www-form-urlencoded| |multipart/form-data| |multipart/related| |text/xml| "
    "|application/xml| |application/soap+xml| |application/x-amf| |application/json| "
    "|application/octet-stream| |application/csp-report| |application/xss-auditor-report| "
    "|text/plain|'\"",
    "# Allowed HTTP versions.\n"
    "# Requests of another protocol version are refused.\n"
    "# Default: HTTP/1.0 HTTP/1.1 HTTP/2 HTTP/2.0\n"
    "# Example for legacy clients: HTTP/0.9 HTTP/1.0 HTTP/1.1\n"
    "# Note that some web servers do not support HTTP/0.9.\n"
    "# Uncomment this rule to change the default.\n"
    "#SecAction \"id:900230,phase:1,nolog,pass,t:none,setvar:'tx.allowed_http_versions=HTTP/1.0 "
    "HTTP/1.1 HTTP/2 HTTP/2.0'\"",
    "# Forbidden file extensions.\n"
    "# Guards against unintended exposure of development or configuration files.\n"
    "# Default: .asa/ .asax/ .ascx/ .axd/ .backup/ .bak/ .bat/ .cdx/ .cer/ .cfg/ .cmd/ .com/ ...\n"
    "#\n"
    "# Uncomment this rule to change the default.\n"
    "#SecAction \"id:900240,phase:1,nolog,pass,t:none,setvar:'tx.restricted_extensions=.asa/ "
    ".asax/ .ascx/ .axd/ .backup/ .bak/ .bat/ .cdx/ .cer/ .cfg/ .cmd/ .com/ .config/ .conf/ .cs/ "
    ".csproj/ .csr/ .dat/ .db/ .dbf/ .dll/ .dos/ .htr/ .htw/ .ida/ .idc/ .idq/ .inc/ .ini/ .key/ "
    ".licx/ .lnk/ .log/ .mdb/ .old/ .pass/ .pdb/ .pol/ .printer/ .pwd/ .rdb/ .resources/ .resx/ "
    ".sql/ .swp/ .sys/ .vb/ .vbs/ .vbproj/ .vsdisco/ .webinfo/ .xsd/ .xsx/'\"",
    "# Forbidden request headers.\n"
    "# The Proxy header opens the httpoxy vulnerability (https://httpoxy.org).\n"
    "# Default: /proxy/ /lock-token/ /content-range/ /if/\n"
    "#\n"
    "# Uncomment this rule to change the default.\n"
    "#SecAction \"id:900250,phase:1,nolog,pass,t:none,setvar:'tx.restricted_headers=/proxy/ "
    "/lock-token/ /content-range/ /if/'\"",
    "# File extensions considered static files.\n"
    "# Requests for them may skip checks that only dynamic pages need.\n"
    "# Default: /.jpg/ /.jpeg/ /.png/ /.gif/ /.js/ /.css/ /.ico/ /.svg/ /.webp/\n"
    "#\n"
    "# Uncomment this rule to change the default.\n"
    "#SecAction \"id:900260,phase:1,nolog,pass,t:none,setvar:'tx.static_extensions=/.jpg/ "
    "/.jpeg/ /.png/ /.gif/ /.js/ /.css/ /.ico/ /.svg/ /.webp/'\"",
    "# Content-Types charsets that a client is allowed to send in a request.\n"
    "# The charset parameter of the Content-Type header is checked against this list.\n"
    "# Default: utf-8|iso-8859-1|iso-8859-15|windows-1252\n"
    "#\n"
    "# Uncomment this rule to change the default.\n"
    "#SecAction \"id:900280,phase:1,nolog,pass,t:none,setvar:'tx.allowed_request_content_type_"
    "charset=utf-8|iso-8859-1|iso-8859-15|windows-1252'\"",
};

// http:BL is on and a key of more than 3 characters is set.
bool HttpBlKeyWanted(const CRSSettings& s) { return s.httpbl == 1 && s.httpbl_key.size() > 3; }

}  // namespace

std::string SetupExamplesForSite() {
  std::vector<std::string> l;
  for (std::size_t i = 0; i < std::size(kSetupExamples); ++i) {
    const std::string_view block = kSetupExamples[i];
    // The first two as their directives only.
    l.emplace_back(i < 2 ? block.substr(block.rfind('\n') + 1) : block);
    if (i >= 1) l.emplace_back();
  }
  for (std::string_view line :
       {"#", "#SecAction \"id:900330,phase:1,nolog,pass,t:none,setvar:tx.total_arg_length=64000\"",
        "#SecAction \"id:900340,phase:1,nolog,pass,t:none,setvar:tx.max_file_size=1048576\"",
        "#SecAction \"id:900350,phase:1,nolog,pass,t:none,setvar:tx.combined_file_sizes=1048576\"",
        "#SecAction \"id:900400,phase:1,pass,nolog,setvar:tx.sampling_percentage=100\"", ""}) {
    l.emplace_back(line);
  }
  return fmt::format("{}", fmt::join(l, "\n"));
}

std::string ShownAction(std::string_view action) {
  std::string out;
  for (const char c : action) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) out.push_back(c);
  }
  return futils::CommentSafe(out);
}

bool IsHttpBlKey(std::string_view key) {
  static const re2::RE2 re("^[A-Za-z0-9]+$");
  return re2::RE2::FullMatch(key, re);
}

CRSSettings ReadCRSSettings() {
  using sockets::GET_INFO_INT;
  CRSSettings s;
  s.action = sockets::GET_INFO_STR("ModSecurityAction");
  s.paranoia = GET_INFO_INT("ModSecurityParanoiaLevel");
  s.enforce_urlencoded = GET_INFO_INT("enforce_bodyproc_urlencoded");
  s.max_args = GET_INFO_INT("ModSecurityMaxArgs");
  s.max_arg_name = GET_INFO_INT("ModSecurityMaxArgName");
  s.max_arg_value = GET_INFO_INT("ModSecurityMaxArgValue");
  s.httpbl = GET_INFO_INT("ModSecurityHTTPBL");
  s.httpbl_key = sockets::GET_INFO_STR("SecHttpBlKey");
  s.httpbl_se = GET_INFO_INT("SecHttpBlSE");
  s.httpbl_sus = GET_INFO_INT("SecHttpBlSus");
  s.httpbl_har = GET_INFO_INT("SecHttpBlHar");
  s.httpbl_spam = GET_INFO_INT("SecHttpBlSpam");
  s.dos = GET_INFO_INT("ModSecurityDoS");
  s.dos_tt = GET_INFO_INT("ModSecurityDoSTT");
  s.dos_rqs = GET_INFO_INT("ModSecurityDoSRqs");
  s.dos_bk = GET_INFO_INT("ModSecurityDoSBK");
  s.validate_utf8 = GET_INFO_INT("crs_validate_utf8_encoding");
  s.reput_block = GET_INFO_INT("do_reput_block");
  s.reput_duration = GET_INFO_INT("reput_block_duration");
  return s;
}

std::string GlobalCRSText(const CRSSettings& s, bool* with_key) {
  const auto or_default = [](std::int64_t v, std::int64_t d) { return v == 0 ? d : v; };
  std::string shown = s.action.size() > 3 ? ShownAction(s.action) : "";
  if (shown.empty() || s.action == "auditlog,pass") shown = "auditlog,pass,msg:'AlertPass'";
  std::vector<std::string> l;
  l.push_back(fmt::format("# Global Default Action [{}]", shown));
  l.emplace_back("SecCollectionTimeout 600");
  l.emplace_back(
      "SecAction \"id:900990,phase:1,nolog,pass,t:none,setvar:tx.crs_setup_version=320\"");
  l.push_back(fmt::format(
      "SecAction \"id:900000,phase:1,nolog,auditlog,pass,t:none,setvar:tx.paranoia_level={}\"",
      or_default(s.paranoia, 2)));
  l.push_back(fmt::format(
      "SecAction \"id:900010,phase:1,nolog,auditlog,pass,t:none,setvar:tx.enforce_bodyproc_"
      "urlencoded={}\"",
      s.enforce_urlencoded));
  l.emplace_back(
      "#SecAction \"id:900100,phase:1,nolog,auditlog,pass,t:none,setvar:tx.critical_anomaly_"
      "score=5,setvar:tx.error_anomaly_score=4,setvar:tx.warning_anomaly_score=3,setvar:tx."
      "notice_anomaly_score=2\"");
  l.emplace_back(
      "#SecAction \"id:900110,phase:1,nolog,auditlog,pass,t:none,setvar:tx.inbound_anomaly_score_"
      "threshold=5,setvar:tx.outbound_anomaly_score_threshold=4\"");
  l.emplace_back();
  l.emplace_back("# Limit Methods on HTTP protocol");
  l.emplace_back(
      "SecAction \"id:900200,phase:1,nolog,pass,t:none,setvar:'tx.allowed_methods=GET HEAD POST "
      "OPTIONS PUT'\"");
  l.emplace_back();
  for (std::string_view block : kSetupExamples) {
    l.emplace_back(block);
    l.emplace_back();
  }
  l.emplace_back("#");
  const std::tuple<std::int64_t, int, std::string_view> arg_limits[] = {
      {s.max_args, 900300, "max_num_args"},
      {s.max_arg_name, 900310, "arg_name_length"},
      {s.max_arg_value, 900320, "arg_length"},
  };
  for (const auto& [value, id, name] : arg_limits) {
    if (value <= 0) continue;
    l.push_back(fmt::format("SecAction \"id:{},phase:1,nolog,pass,t:none,setvar:tx.{}={}\"", id,
                            name, value));
  }
  l.emplace_back();
  const std::pair<std::string_view, std::string_view> limits[] = {
      {"the total length of all combined arguments is too high",
       "64000\n# Uncomment this rule to set a limit.\n#SecAction "
       "\"id:900330,phase:1,nolog,pass,t:none,setvar:tx.total_arg_length=64000\""},
      {"the file size of any individual uploaded file is too high",
       "1048576\n# Uncomment this rule to set a limit.\n#SecAction "
       "\"id:900340,phase:1,nolog,pass,t:none,setvar:tx.max_file_size=1048576\""},
      {"the total size of all combined uploaded files is too high",
       "1048576\n# Uncomment this rule to set a limit.\n#SecAction "
       "\"id:900350,phase:1,nolog,pass,t:none,setvar:tx.combined_file_sizes=1048576\""},
  };
  for (std::size_t i = 0; i < std::size(limits); ++i) {
    l.push_back(fmt::format("# Block request if {}\n# Default: unlimited\n# Example: {}",
                            limits[i].first, limits[i].second));
    if (i < 2) l.emplace_back();
  }
  l.emplace_back("# SecRuleUpdateActionById 901150 \"nolog\"");
  l.emplace_back("#SecAction \"id:900400,phase:1,pass,nolog,setvar:tx.sampling_percentage=100\"");
  l.emplace_back();
  l.emplace_back("# Whitelists by Applications..");
  l.emplace_back(
      "SecRule &TX:wordpress-rule-exclusions-plugin_enabled \"@eq 0\" \"id:9507010, "
      "phase:1,pass,nolog,setvar:'tx.wordpress-rule-exclusions-plugin_enabled=0'\"");
  l.emplace_back(
      "SecRule &TX:drupal-rule-exclusions-plugin_enabled \"@eq 0\" "
      "\"id:9506010,phase:1,pass,nolog,setvar:'tx.drupal-rule-exclusions-plugin_enabled=0'\"");
  l.emplace_back(
      "SecRule &TX:dokuwiki-rule-exclusions-plugin_enabled \"@eq 0\" \"id:9509010,phase:1, pass, "
      "nolog,setvar:'tx.dokuwiki-rule-exclusions-plugin_enabled=0'\"");
  l.emplace_back(
      "SecRule &TX:nextcloud-rule-exclusions-plugin_enabled \"@eq 0\" "
      "\"id:9508010,phase:1,pass,nolog,setvar:'tx.nextcloud-rule-exclusions-plugin_enabled=0'\"");
  l.emplace_back(
      "SecRule &TX:xenforo-rule-exclusions-plugin_enabled \"@eq 0\" "
      "\"id:9511010,phase:1,pass,nolog,setvar:'tx.xenforo-rule-exclusions-plugin_enabled=0'\"");
  l.emplace_back(
      "SecRule &TX:phpbb-rule-exclusions-plugin_enabled \"@eq 0\" "
      "\"id:9512010,phase:1,pass,nolog,setvar:'tx.phpbb-rule-exclusions-plugin_enabled=0'\"");
  l.emplace_back(
      "SecRule &TX:cpanel-exclusion-rules-plugin_enabled \"@eq 0\" "
      "\"id:9510010,phase:1,pass,nolog,setvar:'tx.cpanel-exclusion-rules-plugin_enabled=0'\"");
  const bool key = HttpBlKeyWanted(s) && IsHttpBlKey(s.httpbl_key);
  if (key) {
    l.emplace_back(
        "# -- [[ Project Honey Pot HTTP Blacklist ]] ------------------------------------");
    l.push_back(fmt::format("SecHttpBlKey {}", s.httpbl_key));
    l.push_back(fmt::format(
        "SecAction \"id:900500,phase:1,nolog,pass,t:none,setvar:tx.block_search_ip={},setvar:tx."
        "block_suspicious_ip={},setvar:tx.block_harvester_ip={},setvar:tx.block_spammer_ip={}\"",
        s.httpbl_se, s.httpbl_sus, s.httpbl_har, s.httpbl_spam));
    l.emplace_back();
  }
  if (with_key != nullptr) *with_key = key;
  l.emplace_back("#SecGeoLookupDB /usr/share/GeoIP/GeoLite2-Country.mmdb");
  l.emplace_back("#SecGeoLookupDB /usr/share/GeoIP/GeoLiteCountry.dat");
  l.emplace_back("# setvar:'tx.high_risk_country_codes=UA ID YU LT EG RO BG TR RU PK MY CN'\"");
  l.emplace_back(
      "#SecAction \"id:900600,phase:1,nolog,pass,t:none,setvar:'tx.high_risk_country_codes='\"");
  l.emplace_back();
  if (s.dos == 1) {
    l.emplace_back(
        "# -- [[ Anti-Automation / DoS Protection ]] ------------------------------------");
    l.push_back(fmt::format(
        "SecAction \"id:900700,phase:1,nolog,pass,t:none,setvar:'tx.dos_burst_time_slice={}',"
        "setvar:'tx.dos_counter_threshold={}',setvar:'tx.dos_block_timeout={}'\"",
        or_default(s.dos_tt, 60), or_default(s.dos_rqs, 100), or_default(s.dos_bk, 600)));
    l.emplace_back();
  }
  l.push_back(fmt::format(
      "SecAction \"id:900950,phase:1,nolog,pass,t:none,setvar:tx.crs_validate_utf8_encoding={}\"",
      s.validate_utf8));
  l.push_back(
      fmt::format("SecAction \"id:900960,phase:1,nolog,pass,t:none,setvar:tx.do_reput_block={}\"",
                  s.reput_block));
  l.push_back(fmt::format(
      "SecAction \"id:900970,phase:1,nolog,pass,t:none,setvar:tx.reput_block_duration={}\"",
      or_default(s.reput_duration, 300)));
  l.emplace_back("# tx.reput_block_duration (see section \"Blocking Based on IP Reputation\") and");
  l.emplace_back("# tx.dos_block_timeout (see section \"Anti-Automation / DoS Protection\").");
  l.emplace_back();
  return fmt::format("{}", fmt::join(l, "\n"));
}

futils::Result<> modSecurityGlobalCRS(bool staging, const std::string& target) {
  const std::string old = futils::Root("/etc/nginx/modsecurity.conf");
  if (futils::FileExists(old)) futils::DeleteFile(old);
  const std::string path = target.size() >= 6 ? target : TreeFile(staging, "crs.conf");
  const CRSSettings settings = ReadCRSSettings();
  if (HttpBlKeyWanted(settings) && !IsHttpBlKey(settings.httpbl_key)) {
    rplog::Warn(
        "{} SecHttpBlKey holds characters other than letters and digits: http:BL left "
        "out",
        futils::GetCalleRuntime());
  }
  bool key = false;
  const std::string text = GlobalCRSText(settings, &key);
  rplog::Info("{} {} [OK]", futils::GetCalleRuntime(), path);
  // The key is readable by nginx's group only, from its first byte on disk.
  return futils::ReplaceFile(path, text, key ? 0640 : 0644);
}

}  // namespace ConfiguratorModSecurity
