/*
 * Checks the per-site ModSecurity configuration from stored settings to finished text. The fixture
 * gives each test a temporary root, fresh tables and site 7 with ModSecurity switched on; a test
 * then changes settings, site fields or parameter rows and looks at the result. Two paths are
 * used: Build runs BySite and writes the side files it returns, so that they can be read back from
 * disk, while the rule-set tests call ReadSiteCRSSettings and SiteCRSText directly and look at the
 * string. Settings must be in place before the build or read call, because the text is a snapshot
 * of what was stored at that moment.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "sites/Params/Params.h"
#include "sites/nginxsites/sidefiles.h"
#include "sites/nginxsites/tables.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"
#include "waf/ConfiguratorModSecurity/ConfiguratorModSecurity.h"

namespace ConfiguratorModSecurity {
namespace {

using testsupport::ReadFile;

// Wraps both strings in newlines so that a match has to be a whole line, the first and last lines
// included. "SecRequestBodyLimit 20" is therefore not found in a text whose line is
// "SecRequestBodyLimit 20971520", where a plain find would accept it.
bool Has(const std::string& text, const std::string& line) {
  return ("\n" + text + "\n").find("\n" + line + "\n") != std::string::npos;
}

class SiteWafTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_("/home/zelmar/SQLITE"));
    ASSERT_TRUE(rplog::Setup(false));
    nginxsites::FixTables();
    sockets::SET_INFO_INT("NginxHTTPModSecurity", 1);
    sockets::SET_INFO_INT("EnableModSecurityIngix", 1);
    sockets::SET_INFO_STR("ModSecurityPatternVersion", "OWASP_CRS/3.3.4");
    // The id 7 is repeated as a literal in Param's SQL, in the CleanInfos calls and in the
    // expected "-7.conf" names, so it has to change in all of those places together.
    site_.ID = 7;
    site_.BasePath = root_("/etc/nginx-temp/builder");
    site_.ModuleModSecurity = true;
    site_.EnableModSecurity = 1;
  }
  // gtest runs TearDown before the fixture's members are destroyed, so the database pool is closed
  // while root_ still exists and the next test opens its databases under its own root.
  void TearDown() override { dbpool::CloseAll(); }

  // Inserts the parameter straight into the table, behind the back of the Params module, hence the
  // CleanInfos call before the value is read through GETinfo. An ASSERT that fails here returns
  // from this helper alone, so the calling test goes on and reports its own failures too.
  void Param(const std::string& key, const std::string& value) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    auto st =
        (*db)->Prepare("INSERT INTO service_parameters (serviceid, zkey, zvalue) VALUES (7, ?, ?)");
    ASSERT_TRUE(st && st->BindAll(key, value) && st->Run());
    Params::CleanInfos(7);
  }
  std::string File(const std::string& name) {
    return ReadFile(root_("/etc/nginx-temp/builder/modsecurities/" + name));
  }
  // BySite's text, with its files written as the site writer writes them.
  std::string Build() {
    auto waf = BySite(true, site_);
    nginxsites::WriteSideFiles(site_.BasePath, waf.side_files);
    return waf.text;
  }
  // Flushes first, so that lines the logger still holds are in the file when it is read.
  std::string Log() {
    rplog::Flush();
    return ReadFile(root_("/var/log/reverse-proxy.log"));
  }

  // Maps an absolute path such as "/etc/nginx-temp/builder" to one below the temporary directory;
  // expected texts have to build their paths through it as well.
  testsupport::TempRoot root_;
  NginxStructs::NginxSingleMainConf site_;
};

// Walks the switches from the innermost to the outermost. The site's own switch gives "modsecurity
// off;", the global one overrides it with a comment line, and "not installed" overrides both.
TEST_F(SiteWafTest, ServerBlockLinesFollowTheSwitches) {
  const std::string loader = root_("/etc/nginx-temp/builder/modsecurities/loader-7.conf");
  // The lines, and the loader they name written as the writer would.
  const auto in_config = [&] {
    auto waf = InConfig(site_);
    nginxsites::WriteSideFiles(site_.BasePath, waf.side_files);
    return waf.text;
  };
  std::string lines = in_config();
  EXPECT_TRUE(lines.ends_with("\n\tmodsecurity on;\n\tmodsecurity_rules_file " + loader + ";\n"))
      << lines;
  // The server block names the loader before a full build has made one, so a placeholder is put
  // there; nginx refuses a configuration whose rules file does not exist. The next step shows that
  // a loader already present keeps its content.
  EXPECT_EQ(ReadFile(loader), "#Empty\n");
  testsupport::WriteFile(loader, "full");
  (void)in_config();
  EXPECT_EQ(ReadFile(loader), "full");

  site_.EnableModSecurity = 0;
  EXPECT_EQ(in_config(), "\tmodsecurity off;");
  // Switching the site off does replace an existing loader: the "full" written above is gone.
  EXPECT_EQ(ReadFile(loader), "#ModSecurity OFF\n");
  EXPECT_NE(Build().find("ModSecurity is disabled for this site"), std::string::npos);
  site_.EnableModSecurity = 1;
  sockets::SET_INFO_INT("EnableModSecurityIngix", 0);
  EXPECT_EQ(in_config(), "#\tModSecurity globally not enabled");
  EXPECT_EQ(Build(), "#\t ----------------------- ModSecurity is disabled");
  // EnableModSecurityIngix is still 0 here, so this also proves that the "not installed" answer is
  // given ahead of "globally not enabled".
  sockets::SET_INFO_INT("NginxHTTPModSecurity", 0);
  EXPECT_EQ(in_config(), "#\tModSecurity not installed");
  sockets::SET_INFO_INT("NginxHTTPModSecurity", 1);
  sockets::SET_INFO_INT("EnableModSecurityIngix", 1);
  site_.ModuleModSecurity = false;
  EXPECT_EQ(Build(), "# ----------------------- ModuleModSecurity FALSE");
  // The Build calls in this test all met a switch that was off, so none of them may have left a
  // rule-set file behind.
  EXPECT_FALSE(std::filesystem::exists(root_("/etc/nginx-temp/builder/modsecurities/crs-7.conf")));
}

// The limits are given in different units: 20 becomes 20 * 1024 * 1024 = 20971520 bytes, and the
// no-files limit of 128 becomes 128 * 1024 = 131072 bytes. With no action configured the effective
// one is "auditlog,pass", which is why the engine line reads DetectionOnly.
TEST_F(SiteWafTest, SiteFilesOfAPlainSite) {
  site_.SecRequestBodyLimit = 20;
  site_.SecRequestBodyNoFilesLimit = 128;
  const std::string comment = Build();
  EXPECT_NE(comment.find("ModSecurity is Active for this site"), std::string::npos);
  const std::string base = root_("/etc/nginx-temp/builder/modsecurities/");
  // The comparison is exact, so it also proves that a site without upload scanning gets no further
  // rules in its loader, and that the engine file is included ahead of the rule-set file.
  EXPECT_EQ(File("loader-7.conf"), "# NginxBuildModSecurityLoaderForSite/2115\ninclude " + base +
                                       "modsecurity-7.conf\ninclude " + base + "crs-7.conf\n\n\n");
  const std::string engine = File("modsecurity-7.conf");
  EXPECT_TRUE(engine.starts_with("SecRuleEngine DetectionOnly\n"));
  EXPECT_TRUE(Has(engine, "SecRequestBodyLimit 20971520"));
  EXPECT_TRUE(Has(engine, "SecRequestBodyNoFilesLimit 131072"));
  EXPECT_TRUE(engine.ends_with("/home/zelmar/modsecurity\n\n"));
  EXPECT_TRUE(
      File("nginx-7.conf").ends_with("\tmodsecurity_rules_file " + base + "loader-7.conf;"));
  EXPECT_EQ(ReadFile(root_("/etc/nginx-temp/builder/owasp-modsecurity-crs/ZELMAR-RULES.conf")),
            "\n");
}

// BySite writes nothing: the site's files come back for the writer in the
// order they are written, the one holding the http:BL key readable by
// nginx's group alone.
TEST_F(SiteWafTest, SiteFilesComeBackForTheWriter) {
  sockets::SET_INFO_INT("ModSecurityHTTPBL", 1);
  sockets::SET_INFO_STR("SecHttpBlKey", "abcdefghijkl");
  const auto waf = BySite(true, site_);
  EXPECT_NE(waf.text.find("ModSecurity is Active for this site"), std::string::npos);
  // The base directory does not exist in this test, so any write by BySite would show up here.
  EXPECT_FALSE(std::filesystem::exists(site_.BasePath));
  std::vector<std::string> files;
  for (const auto& f : waf.side_files) {
    // Flattens an entry to one string: a removal becomes "-name", a write becomes the name and its
    // octal mode, as in "modsecurities/crs-7.conf 640".
    files.push_back(f.remove ? "-" + f.name : fmt::format("{} {:o}", f.name, f.mode));
  }
  // Comparing vectors checks the order as well as the content. The loader comes last, after the
  // crs and modsecurity files it includes, so at the time it is written its includes are already
  // there.
  const std::vector<std::string> want = {
      "owasp-modsecurity-crs/windows-powershell-commands.data 644",
      "owasp-modsecurity-crs/ZELMAR-RULES.conf 644",
      "-modsecurities/whiterules-7.conf",
      "-modsecurities/locations-7.conf",
      "modsecurities/nginx-7.conf 644",
      "modsecurities/crs-7.conf 640",
      "modsecurities/modsecurity-7.conf 644",
      "modsecurities/loader-7.conf 644",
  };
  EXPECT_EQ(files, want);
}

// Shows which action a site ends up with, by way of the engine mode. Blanks around a parameter are
// dropped, "DEFAULT" and a refused parameter both fall back to the setting, and
// "auditlog,deny,status:405" turns the engine On while a pass action or status 403 leaves it at
// DetectionOnly.
TEST_F(SiteWafTest, EngineModeFollowsTheEffectiveAction) {
  struct Case {
    const char* name;
    const char* setting;
    const char* param;  // nullptr: no parameter
    const char* mode;
  };
  const Case cases[] = {
      {"parameter with blanks", "", " auditlog,deny,status:405 ", "On"},
      {"default takes the setting", "auditlog,deny,status:405", "DEFAULT", "On"},
      {"setting pass", "auditlog,pass", nullptr, "DetectionOnly"},
      {"other status", "", "auditlog,deny,status:403", "DetectionOnly"},
      {"refused parameter falls back", "auditlog,deny,status:405", "pass\",ctl:ruleEngine=Off",
       "On"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sockets::SET_INFO_STR("ModSecurityAction", c.setting);
    auto db = SqliteConns::NginxConnectRW();
    // The row of the previous case would otherwise still decide the action. The delete bypasses
    // Params just as the insert does, so the site's values are cleaned here too, even when the
    // case adds no parameter.
    ASSERT_TRUE(db && (*db)->Exec("DELETE FROM service_parameters"));
    Params::CleanInfos(7);
    if (c.param != nullptr) Param("ModSecurityAction", c.param);
    (void)Build();
    EXPECT_TRUE(
        File("modsecurity-7.conf").starts_with(std::string("SecRuleEngine ") + c.mode + "\n"))
        << File("modsecurity-7.conf");
  }
}

// Builds twice with the same site. Without the scanner program the upload rules are left out and
// the log says why; once the script exists they appear.
TEST_F(SiteWafTest, UploadBlocksNeedTheScanner) {
  site_.ModSecurityScanAvZIP = 1;
  site_.ModSecurityScanAv7ZIP = 1;
  site_.ModSecurityScanAvMUSIC = 1;
  site_.ModSecurityScanAvBIN = 2;
  site_.ModSecurityScanAvPost = 1;
  sockets::SET_INFO_INT("EnableClamavDaemon", 1);
  (void)Build();
  std::string loader = File("loader-7.conf");
  EXPECT_EQ(loader.find("@inspectFile"), std::string::npos) << loader;
  EXPECT_NE(
      Log().find("upload scanner " + root_("/usr/share/zelmar-core/bin/scanav") + " is missing"),
      std::string::npos);

  const std::string scanner = root_("/usr/share/zelmar-core/bin/scanav");
  std::filesystem::create_directories(root_("/usr/share/zelmar-core/bin"));
  testsupport::WriteFile(scanner, "#!/bin/sh\necho 1\n");
  (void)Build();
  loader = File("loader-7.conf");
  // Traces the flags into the first block: the ZIP, 7ZIP and MUSIC switches at 1 give
  // ZIP_ZIP_AUDIO with the repeated ZIP kept, and the BIN switch at 2 does not show up in that
  // list.
  EXPECT_NE(loader.find("\"id:399999,phase:2,t:none,nolog,pass,setenv:modsec_unzip=N,setenv:"
                        "modsec_ftypes=ZIP_ZIP_AUDIO,setenv:modsec_client_ip=%{REMOTE_ADDR},"
                        "setenv:modsec_posted_uri=%{REQUEST_URI},setenv:modsec_serverid=7\"\n\n"
                        "SecMarker BEGIN_REQUEST_BLOCKFILETYPES\nSecRule FILES_TMPNAMES  "
                        "\"@inspectFile " +
                        scanner + "\" \"id:399998,"),
            std::string::npos)
      << loader;
  // The file-type block has to stand ahead of the block for posts, whose variables are set to N.
  EXPECT_LT(loader.find("id:399998"), loader.find("id:400000"));
  EXPECT_NE(loader.find("setenv:modsec_unzip=N,setenv:modsec_ftypes=N,"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(scanner.c_str(), &st), 0);
  // The rule runs the scanner as a program, so the execute bits must be set after the build.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(SiteWafTest, RuleSetSettingsOfTheSite) {
  // MethodList splits this at the commas into five items. The one ending in a quote and the ctl
  // item are refused and logged, leaving "get,post,GET": rule 900012 shows it as "get post GET",
  // while the upper-cased rule list becomes "GET POST GET" with the duplicate kept.
  site_.ModSecurityProtocols = "get,post,GET,POST\",ctl:ruleEngine=Off";
  site_.CrsExclusionsWordpress = 2;
  Param("inbound_anomaly_score_threshold", "7.5");
  sockets::SET_INFO_INT("ModSecurityParanoiaLevel", 3);
  std::string text = SiteCRSText(site_, ReadSiteCRSSettings(site_));
  EXPECT_NE(text.find("Allowed Protocols [get post GET]\n"), std::string::npos) << text;
  EXPECT_TRUE(Has(text,
                  "SecAction \"id:'900012', phase:1, t:none,nolog,pass, "
                  "setvar:tx.allowed_methods=get post GET\""));
  EXPECT_NE(text.find("setvar:'tx.allowed_methods=GET POST GET'\""), std::string::npos);
  EXPECT_NE(text.find("\"!@within GET POST GET\""), std::string::npos);
  EXPECT_NE(Log().find("is no method, left out"), std::string::npos);
  EXPECT_TRUE(Has(text,
                  "SecAction \"id:900001,phase:1,nolog,pass,t:none,setvar:tx.executing_"
                  "paranoia_level=3\""));
  // The fraction of "7.5" is dropped, so the threshold written is 7.
  EXPECT_NE(text.find("inbound_anomaly_score_threshold=7,"), std::string::npos);
  EXPECT_NE(text.find("setvar:'tx.wordpress-rule-exclusions-plugin_enabled=2'"), std::string::npos);
  EXPECT_NE(text.find("setvar:tx.crs_exclusions_wordpress=2"), std::string::npos);
  // Both searches must stop at the same offset, which means that the first ver: in the file
  // already carries the configured version.
  EXPECT_EQ(text.find("ver:'OWASP_CRS/3.3.4'"), text.find("ver:'"));
  EXPECT_NE(text.find("SecComponentSignature \"OWASP_CRS/3.3.4\""), std::string::npos);
  EXPECT_TRUE(text.ends_with("SecMarker \"END-REQUEST-911-METHOD-ENFORCEMENT\"\n\n#\n\n"));

  // With an empty list the two fallbacks apply, and they differ in order: rule 900012 gets GET
  // HEAD POST OPTIONS PUT, the method rule gets POST GET HEAD OPTIONS PUT.
  site_.ModSecurityProtocols = "";
  text = SiteCRSText(site_, ReadSiteCRSSettings(site_));
  EXPECT_NE(text.find("Allowed Protocols []"), std::string::npos);
  EXPECT_NE(text.find("setvar:'tx.allowed_methods=GET HEAD POST OPTIONS PUT'\"\n"),
            std::string::npos);
  EXPECT_NE(text.find("\"!@within POST GET HEAD OPTIONS PUT\""), std::string::npos);

  sockets::SET_INFO_INT("ModSecurityHTTPBL", 1);
  sockets::SET_INFO_STR("SecHttpBlKey", "abcdefghijkl");
  std::filesystem::create_directories(root_("/etc/nginx-temp/builder/modsecurities"));
  nginxsites::WriteSideFiles(site_.BasePath, {cRSByServiceID(site_)});
  struct stat st {};
  ASSERT_EQ(::stat(root_("/etc/nginx-temp/builder/modsecurities/crs-7.conf").c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits too, so none of them may be set
  // beside 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Blanks around an item and empty items vanish; a list shorter than three characters counts as
  // not set and gives the default.
  EXPECT_EQ(cleanProtos("get, post,,put"), "GET POST PUT");
  EXPECT_EQ(cleanProtos("ab"), "POST GET HEAD OPTIONS PUT");
}

// The read step takes what the text needs (the version from the placed
// rule file when the setting has none, the key checked); the text reads
// nothing, and the writer stores the version found.
TEST_F(SiteWafTest, ReadStepFeedsTheText) {
  sockets::SET_INFO_STR("ModSecurityPatternVersion", "");
  const std::string crs = root_("/etc/nginx/owasp-modsecurity-crs");
  std::filesystem::create_directories(crs);
  testsupport::WriteFile(crs + "/REQUEST-901-INITIALIZATION.conf",
                         "# x\nSecComponentSignature \"OWASP_CRS/3.3.5\"\n");
  sockets::SET_INFO_INT("ModSecurityHTTPBL", 1);
  // Without its blanks this becomes abcd"x, and the quote is what gets it refused. The key field
  // is then empty and the reason is in the log.
  sockets::SET_INFO_STR("SecHttpBlKey", " ab cd\"x ");
  SiteCRSSettings in = ReadSiteCRSSettings(site_);
  EXPECT_EQ(in.found_version, "OWASP_CRS/3.3.5");
  EXPECT_EQ(in.version, "OWASP_CRS/3.3.5");
  EXPECT_EQ(sockets::GET_INFO_STR("ModSecurityPatternVersion"), "");
  EXPECT_EQ(in.settings.httpbl_key, "");
  EXPECT_NE(Log().find("site 7: SecHttpBlKey holds characters other than letters"),
            std::string::npos);

  // Changes the struct by hand without touching the stored settings. That the new key, DoS
  // threshold and action turn up in the text proves that SiteCRSText works from its argument.
  in.settings.httpbl_key = "abcd";
  in.settings.dos = 1;
  in.settings.dos_rqs = 9;
  in.action = "auditlog,deny,status:405";
  const std::string text = SiteCRSText(site_, in);
  EXPECT_TRUE(Has(text, "SecHttpBlKey abcd"));
  EXPECT_NE(text.find("setvar:'tx.dos_counter_threshold=9'"), std::string::npos);
  EXPECT_TRUE(Has(text, "SecDefaultAction \"phase:2,log,auditlog,deny,status:405\""));
  EXPECT_EQ(sockets::GET_INFO_STR("ModSecurityPatternVersion"), "");

  std::filesystem::create_directories(root_("/etc/nginx-temp/builder/modsecurities"));
  // cRSByServiceID is the step that stores the version; the two checks above showed that neither
  // reading nor building the text does.
  nginxsites::WriteSideFiles(site_.BasePath, {cRSByServiceID(site_)});
  EXPECT_EQ(sockets::GET_INFO_STR("ModSecurityPatternVersion"), "OWASP_CRS/3.3.5");
  EXPECT_NE(File("crs-7.conf").find("ver:'OWASP_CRS/3.3.5'"), std::string::npos);
}

// The settings file is written for the release the rule files carry: the
// variables, lists and forms its rules read. A rule that reads a variable
// set under another release's name could never fire.
TEST_F(SiteWafTest, RuleSetSettingsFollowThePlacedRelease) {
  struct Case {
    const char* version;
    std::vector<std::string> lines;      // present, whole
    std::vector<std::string> fragments;  // present
    std::vector<std::string> absent;     // nowhere in the file
  };
  const Case cases[] = {
      {"OWASP_CRS/3.3.4",
       {"SecAction \"id:900001,phase:1,nolog,pass,t:none,setvar:tx.executing_paranoia_level=2\"",
        "SecRule &TX:restricted_headers \"@eq 0\" \"id:901165,phase:1,pass,nolog,tag:'OWASP_CRS',"
        "ver:'OWASP_CRS/3.3.4',setvar:'tx.restricted_headers=/accept-charset/ /content-encoding/ "
        "/proxy/ /lock-token/ /content-range/ /if/'\""},
       {"setvar:'tx.allowed_request_content_type_charset=utf-8|iso-8859-1|iso-8859-15|"
        "windows-1252'\"",
        "|multipart/related| |text/xml|", ".asa/ .asax/ .ascx/ .axd/ .backup/",
        "setvar:'tx.static_extensions=",
        "setvar:'tx.executing_paranoia_level=%{TX.PARANOIA_LEVEL}'",
        "setvar:'tx.anomaly_score_pl1=0'", "initcol:ip=%{remote_addr}_%{tx.ua_hash}",
        "SecRule TX:executing_paranoia_level \"@lt %{tx.paranoia_level}\" \"id:901500,",
        "SecRule TX:EXECUTING_PARANOIA_LEVEL \"@lt 1\" \"id:911011,",
        "severity:'CRITICAL',setvar:'tx.anomaly_score_pl1=+%{tx.critical_anomaly_score}'\""},
       {"restricted_headers_basic", "restricted_headers_extended", "blocking_paranoia_level",
        "detection_paranoia_level", "inbound_anomaly_score_pl1", "|utf-8|", "HTTP/3", ".pem/",
        "ENABLE_DEFAULT_COLLECTIONS", "DETECTION_PARANOIA_LEVEL"}},
      {"OWASP_CRS/4.19.0-dev",
       {"SecAction \"id:900001,phase:1,nolog,pass,t:none,setvar:tx.blocking_paranoia_level=2\""},
       {"setvar:'tx.restricted_headers_basic=/content-encoding/",
        "setvar:'tx.restricted_headers_extended=/accept-charset/'",
        "setvar:'tx.allowed_request_content_type_charset=|utf-8| |iso-8859-1|",
        "HTTP/2 HTTP/2.0 HTTP/3 HTTP/3.0", ".pdb/ .pem/ .pol/",
        "setvar:'tx.inbound_anomaly_score_pl1=0'",
        "SecRule TX:ENABLE_DEFAULT_COLLECTIONS \"@eq 1\" \"id:901320,",
        "SecRule TX:detection_paranoia_level \"@lt %{tx.blocking_paranoia_level}\" \"id:901500,",
        "SecRule TX:DETECTION_PARANOIA_LEVEL \"@lt 1\" \"id:911011,",
        "setvar:'tx.inbound_anomaly_score_pl1=+%{tx.critical_anomaly_score}'\""},
       {"tx.restricted_headers=", "static_extensions", "executing_paranoia_level",
        "tx.anomaly_score_pl1", ".axd/", "EXECUTING_PARANOIA_LEVEL", "id:901321"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    sockets::SET_INFO_STR("ModSecurityPatternVersion", c.version);
    const std::string text = SiteCRSText(site_, ReadSiteCRSSettings(site_));
    // What the engine reads: the commented setup examples are not.
    std::string rules;
    // Drops comment lines before the search, because the setup examples may name variables of
    // either release and would trip the absent list. The signature is checked against the full
    // text further down.
    for (std::string_view line : futils::SplitLines(text)) {
      if (!line.starts_with("#")) rules += std::string(line) + "\n";
    }
    for (const auto& line : c.lines) EXPECT_TRUE(Has(rules, line)) << line;
    for (const auto& part : c.fragments) EXPECT_NE(rules.find(part), std::string::npos) << part;
    for (const auto& part : c.absent) EXPECT_EQ(rules.find(part), std::string::npos) << part;
    EXPECT_NE(text.find("SecComponentSignature \"" + std::string(c.version) + "\""),
              std::string::npos);
  }
}

}  // namespace
}  // namespace ConfiguratorModSecurity
