// The per-site half: the WAF lines of a server block and the site's own
// files (switch file, loader, engine file, rule-set settings), which BySite
// returns for the site writer to write.
#include <fmt/format.h>

#include <vector>

#include "control/nginxtools/nginxtools.h"
#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "waf/ConfiguratorModSecurity/ConfiguratorModSecurity.h"
#include "waf/ConfiguratorModSecurity/internal.h"

namespace ConfiguratorModSecurity {
namespace {

using Site = NginxStructs::NginxSingleMainConf;

// ScannerReady checks this path and UploadBlock writes it into the rule, both through Root, so the
// file checked is the file run.
constexpr std::string_view kScanner = "/usr/share/zelmar-core/bin/scanav";
// Spliced into the middle of an action list, between commas supplied by the caller. It must not
// begin or end with a comma.
constexpr std::string_view kWordpressRemovals =
    "ctl:ruleRemoveById=300015,ctl:ruleRemoveById=300016,ctl:ruleRemoveById=300017,ctl:"
    "ruleRemoveById=950907,ctl:ruleRemoveById=950005,ctl:ruleRemoveById=950006,ctl:ruleRemoveById="
    "960008,ctl:ruleRemoveById=960011,ctl:ruleRemoveById=960904,ctl:ruleRemoveById=959006";

// Relative to the site's BasePath: for site 12, "loader" gives "modsecurities/loader-12.conf".
// Files handed to the writer carry this form, while include lines and nginx directives need the
// full path from SiteFile.
std::string SiteName(const Site& site, std::string_view name) {
  return fmt::format("modsecurities/{}-{}.conf", name, site.ID);
}

std::string SiteFile(const Site& site, std::string_view name) {
  return fmt::format("{}/{}", site.BasePath, SiteName(site, name));
}

// A site file for the writer, logged under this tag.
nginxsites::NamedText SideFile(std::string name, std::string text) {
  return {std::move(name), std::move(text), 0644, futils::GetCalleRuntime()};
}

// Joins the words of the flags that equal 1, in table order: IMAGES and ISO give "IMAGES_ISO".
// With no flag set the result is empty, which the loader takes as "no ban wanted". The separator
// is an underscore because the text ends up inside an action list, where a comma would start a new
// action.
std::string BanWords(const Site& s) {
  const std::pair<std::int64_t, std::string_view> bans[] = {
      {s.ModSecurityScanAvIMAGES, "IMAGES"}, {s.ModSecurityScanAvZIP, "ZIP"},
      {s.ModSecurityScanAvZIPENC, "ZIPENC"}, {s.ModSecurityScanAvGZIP, "GZIP"},
      {s.ModSecurityScanAvRAR, "RAR"},       {s.ModSecurityScanAv7ZIP, "ZIP"},
      {s.ModSecurityScanAvBIN, "BIN"},       {s.ModSecurityScanAvSCRIPT, "SCRIPT"},
      {s.ModSecurityScanAvLIBS, "LIBS"},     {s.ModSecurityScanAvOFFICE, "OFFICE"},
      {s.ModSecurityScanAvISO, "ISO"},       {s.ModSecurityScanAvMUSIC, "AUDIO"},
      {s.ModSecurityScanAvVIDEO, "VIDEO"},
  };
  std::vector<std::string> words;
  for (const auto& [on, word] : bans) {
    if (on == 1) words.emplace_back(word);
  }
  return fmt::format("{}", fmt::join(words, "_"));
}

// nginx refuses an @inspectFile program that does not exist, which would
// fail every site's test: without the scanner its blocks are left out.
bool ScannerReady(const Site& site, std::vector<std::string>& items, std::string_view what) {
  // When the scanner is missing, the reason goes both to the log and into the loader as a comment,
  // so the generated file itself explains why the rules are absent. The caller must then skip its
  // block.
  const std::string scanner = futils::Root(kScanner);
  if (!futils::FileExists(scanner)) {
    rplog::Warn("{} site {}: upload scanner {} is missing: {} left out", futils::GetCalleRuntime(),
                site.ID, scanner, what);
    items.push_back(fmt::format("# upload scanner {} is missing: {} left out", scanner, what));
    return false;
  }
  // nginx has to be able to execute the program, so its mode is set again before a rule refers to
  // it.
  futils::Chmod(scanner, 0755);
  return true;
}

void UploadBlock(std::vector<std::string>& items, int setenv_id, std::string_view unzip,
                 std::string_view types, std::int64_t site, std::string_view begin, int scan_id,
                 std::string_view msg, std::string_view tag, std::string_view end) {
  // The first rule matches any URI and just sets environment variables for the inspection after
  // it, so it must stay ahead of that rule. Doubled braces are fmt escapes: "%{{REMOTE_ADDR}}" is
  // written as "%{REMOTE_ADDR}", which the engine expands per request.
  items.push_back(fmt::format(
      "SecRule REQUEST_URI \"@beginsWith /\" \"id:{},phase:2,t:none,nolog,pass,setenv:modsec_"
      "unzip={},setenv:modsec_ftypes={},setenv:modsec_client_ip=%{{REMOTE_ADDR}},setenv:modsec_"
      "posted_uri=%{{REQUEST_URI}},setenv:modsec_serverid={}\"",
      setenv_id, unzip, types, site));
  items.emplace_back();
  items.push_back(fmt::format("SecMarker {}", begin));
  // Runs the scanner on the temporary file of each upload and denies the request when it reports a
  // match. File names are known once the body has been read, hence phase 2.
  items.push_back(fmt::format(
      "SecRule FILES_TMPNAMES  \"@inspectFile {}\" \"id:{},phase:2,t:none,severity:2,log,auditlog,"
      "deny,msg:'{}', tag:'{}'\"",
      futils::Root(kScanner), scan_id, msg, tag));
  items.push_back(fmt::format("SecMarker \"{}\"", end));
}

// Builds the site's engine file, with the site's own action and body limits in place of the
// http-level ones. It returns the text for the writer, but the work directories are prepared on
// the spot.
nginxsites::NamedText byServiceID(const Site& site) {
  const std::string action = EffectiveAction(site, nullptr);
  // The site's value is in MiB and 0 selects the default of 12 MiB: a value of 20 gives 20971520
  // bytes.
  const std::int64_t body =
      site.SecRequestBodyLimit == 0 ? 12582912 : site.SecRequestBodyLimit * 1048576;
  // This one is in KiB, with 0 meaning 512 KiB: a value of 256 gives 262144 bytes.
  const std::int64_t nofiles =
      site.SecRequestBodyNoFilesLimit == 0 ? 524288 : site.SecRequestBodyNoFilesLimit * 1024;
  WorkDirectories();
  // Blocking needs exactly this action list; any other effective action leaves the site in
  // detection mode.
  std::vector<std::string> l = {
      fmt::format("SecRuleEngine {}",
                  action == "auditlog,deny,status:405" ? "On" : "DetectionOnly"),
      "SecRequestBodyAccess On",
      "SecResponseBodyAccess On",
      fmt::format("SecRequestBodyLimit {}", body),
      fmt::format("SecRequestBodyNoFilesLimit {}", nofiles),
      "SecResponseBodyMimeType text/plain text/html text/xml",
      "SecResponseBodyLimit 524288",
      "SecResponseBodyLimitAction ProcessPartial",
      "SecTmpSaveUploadedFiles On",
  };
  for (auto lines : {WorkDirectoryLines(), AuditLines()}) {
    l.insert(l.end(), lines.begin(), lines.end());
  }
  l.emplace_back();
  l.emplace_back();
  return SideFile(SiteName(site, "modsecurity"), futils::Join(l));
}

// Assembles the site's loader and appends three files to the list: rule-set settings, engine file,
// then the loader that includes both. Include lines come first, followed by the WordPress
// exceptions, the upload checks and the global whitelist text.
void buildModSecurityLoaderForSite(const Site& site, std::vector<nginxsites::NamedText>& files) {
  const bool clamav = sockets::GET_INFO_INT("EnableClamavDaemon") == 1;
  std::vector<std::string> items = {
      "# NginxBuildModSecurityLoaderForSite/2115",
      "include " + SiteFile(site, "modsecurity"),
      "include " + SiteFile(site, "crs"),
  };
  // These exceptions apply per request, to URIs beginning with the given path. They run in phase 1
  // so that the listed rules are already removed when phase 2 examines the body.
  if (site.CrsExclusionsWordpress == 1) {
    items.push_back(fmt::format(
        "SecRule REQUEST_URI \"@beginsWith /wp-admin/admin-ajax.php\" "
        "\"id:399996,phase:1,nolog,pass,{},ctl:ruleRemoveById=981173,ctl:ruleRemoveById=980130\"",
        kWordpressRemovals));
    items.push_back(
        fmt::format("SecRule REQUEST_URI \"@beginsWith /wp-admin/theme-editor.php\" "
                    "\"id:399997,phase:1,nolog,pass,{},ctl:ruleRemoveById=980130\"",
                    kWordpressRemovals));
  }
  const std::string words = BanWords(site);
  // The order of the tests matters: ScannerReady logs and adds a comment when the scanner is
  // missing, so it is asked last, once a ban is really wanted.
  if (!words.empty() && ScannerReady(site, items, "file-type bans (rules 399999, 399998)")) {
    UploadBlock(items, 399999, site.ModSecurityScanAvUnZIP == 1 ? "YES" : "N", words, site.ID,
                "BEGIN_REQUEST_BLOCKFILETYPES", 399998, "Banned file by file type",
                "FILE_TYPE/DENIED", "END-REQUEST-949-BLOCK_FILE_TYPES-EVALUATION");
  }
  // Needs both the ClamAV daemon setting and the site's own flag to be 1. This block sets the same
  // environment variables as the file-type block; as it follows that block's scan, its "N" values
  // replace the ban words without affecting the earlier check.
  if (clamav && site.ModSecurityScanAvPost == 1 &&
      ScannerReady(site, items, "antivirus scan (rules 400000, 400001)")) {
    UploadBlock(items, 400000, "N", "N", site.ID, "BEGIN_REQUEST_CLAMAV_SCAN_EVAL", 400001,
                "Infected File upload detected", "MALICIOUS_SOFTWARE/VIRUS",
                "END-REQUEST-949-CLAMAV_SCAN-EVALUATION");
  }
  // Inserted as stored, without any check here; an empty value just adds a blank line.
  items.push_back(site.ModSecWhiteGlobal.GlobalWhiteRules);
  files.push_back(cRSByServiceID(site));
  files.push_back(byServiceID(site));
  items.emplace_back("\n");
  files.push_back(SideFile(SiteName(site, "loader"), futils::Join(items)));
}

// Collects the site's files for the writer, in addition to those the loader step adds. The staging
// flag appears in a log line and does not choose a path: the tree comes from the site's BasePath.
std::vector<nginxsites::NamedText> buildModSecurityForSite(bool staging, const Site& site) {
  std::vector<nginxsites::NamedText> files;
  for (const char* name : {"windows-powershell-commands.data", "ZELMAR-RULES.conf"}) {
    const std::string rule_file = fmt::format("owasp-modsecurity-crs/{}", name);
    const std::string path = site.BasePath + "/" + rule_file;
    // An existing file is left alone, so a placeholder never replaces real rules or data.
    if (futils::FileExists(path)) continue;
    rplog::Warn("{} {} ({}) not found, create an empty one", futils::GetCalleRuntime(), path,
                staging);
    files.push_back(SideFile(rule_file, "\n"));
  }
  // Asks the writer to remove these two files of the site, which this build does not generate.
  for (const char* gone : {"whiterules", "locations"}) {
    files.push_back(nginxsites::NamedText::Removal(SiteName(site, gone)));
  }
  std::vector<std::string> sw = {
      "# ModSecurity :", fmt::format("#\t{}", futils::GetCalleRuntime()), {}};
  if (nginxtools::IsModuleGeoIP()) {
    sw.emplace_back("\tproxy_set_header X-Country-Code $geoip2_data_country_code;");
  }
  sw.emplace_back("\tmodsecurity on;");
  sw.push_back(fmt::format("\tmodsecurity_rules_file {};", SiteFile(site, "loader")));
  files.push_back(SideFile(SiteName(site, "nginx"), futils::Join(sw)));
  buildModSecurityLoaderForSite(site, files);
  return files;
}

}  // namespace

// Returns the lines for the server block together with the files they depend on. The checks go
// from the widest to the narrowest: installed, enabled globally, enabled for the site.
nginxsites::SectionTexts InConfig(const Site& site) {
  const std::string loader = SiteFile(site, "loader");
  // Each "off" answer also replaces the site's loader with a lone comment: the file still exists
  // for anything that names it, but holds no rules.
  const auto off = [&](std::string answer) {
    return nginxsites::SectionTexts{std::move(answer),
                                    {SideFile(SiteName(site, "loader"), "#ModSecurity OFF\n")}};
  };
  if (sockets::GET_INFO_INT("NginxHTTPModSecurity") == 0) {
    return off("#\tModSecurity not installed");
  }
  if (sockets::GET_INFO_INT("EnableModSecurityIngix") == 0) {
    return off("#\tModSecurity globally not enabled");
  }
  // Here a real directive is needed, not a comment: Build has put "modsecurity on;" at the http
  // level, and the server block would inherit it. In the two cases above, Build leaves that line
  // out.
  if (site.EnableModSecurity == 0) return off("\tmodsecurity off;");
  std::vector<nginxsites::NamedText> files;
  // nginx fails its test when the rules file is missing, so a placeholder is supplied. A loader
  // that exists already is kept with its rules.
  if (!futils::FileExists(loader)) files.push_back(SideFile(SiteName(site, "loader"), "#Empty\n"));
  std::vector<std::string> l = {fmt::format("#\t{}", futils::GetCalleRuntime()), {}};
  if (nginxtools::IsModuleGeoIP()) {
    l.emplace_back("\tproxy_set_header X-Country-Code $geoip2_data_country_code;");
  }
  l.emplace_back("\tmodsecurity on;");
  l.push_back(fmt::format("\tmodsecurity_rules_file {};\n", loader));
  return {futils::Join(l), std::move(files)};
}

// Returns a status comment and, when all four switches are on, the site's full set of files. In
// the other cases the file list is empty, so this call neither rewrites nor removes anything;
// emptying the loader is left to InConfig.
nginxsites::SectionTexts BySite(bool staging, const Site& site) {
  if (!site.ModuleModSecurity) return {"# ----------------------- ModuleModSecurity FALSE", {}};
  if (sockets::GET_INFO_INT("NginxHTTPModSecurity") == 0) {
    return {"# ----------------------- ModSecurity feature not installed", {}};
  }
  if (sockets::GET_INFO_INT("EnableModSecurityIngix") == 0) {
    return {"#\t ----------------------- ModSecurity is disabled", {}};
  }
  if (site.EnableModSecurity == 0) {
    return {fmt::format("#\t ----------------------- {} ModSecurity is disabled for this site",
                        futils::GetCalleRuntime()),
            {}};
  }
  auto files = buildModSecurityForSite(staging, site);
  return {fmt::format("#\t # # # # # # {} ModSecurity is Active for this site # # # # # #",
                      futils::GetCalleRuntime()),
          std::move(files)};
}

}  // namespace ConfiguratorModSecurity
