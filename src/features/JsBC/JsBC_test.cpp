/*
 * Checks the generated text of Head and bdExemptIps by comparing whole strings, so a moved blank
 * or a changed order fails as well. Site makes the record each case starts from, and cases then
 * change single fields. Cases that look at warnings first set up a temporary root and the logger,
 * call the generator, and read the result back through Log. The WAF case compares two outputs of
 * Head with each other, so it needs no second copy of the whole text.
 */
#include "features/JsBC/JsBC.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/futils/root.h"
#include "core/log/log.h"
#include "support/support.h"

namespace JsBC {
namespace {

using NginxStructs::JSBCWhite;

// Switches the challenge on, so a case that wants it off has to clear JsBC afterwards.
NginxStructs::NginxSingleMainConf Site(std::int64_t id, std::vector<JSBCWhite> white) {
  NginxStructs::NginxSingleMainConf s;
  s.ID = id;
  s.JsBC = 1;
  s.JSBCWhite = std::move(white);
  return s;
}

// Flushes before reading, so that a warning the logger still holds isn't missed.
std::string Log(const testsupport::TempRoot& root) {
  rplog::Flush();
  return testsupport::ReadFile(root("/var/log/reverse-proxy.log"));
}

// The enabled exempt entry is there to show that the off form ignores the list. The single line
// has no line end.
TEST(JsBC, OffSiteGetsOneLineAndNoLocation) {
  NginxStructs::NginxSingleMainConf s = Site(3, {{"10.0.0.5", "", 1, 3}});
  s.JsBC = 0;
  EXPECT_EQ(Head(s), "\tset $bd_enable         0;");
}

TEST(JsBC, HeadSetsTheVariablesAndOpensBothLocations) {
  testsupport::TempRoot root;
  // The script directory goes through futils::Root here too, so the expected text follows the
  // temporary root instead of a fixed path.
  const std::string lua = futils::Root("/etc/nginx/lua");
  EXPECT_EQ(Head(Site(42, {})),
            "\tset $bd_enable         1;\n"
            "\tset $bd_cookie_name    \"bdpassed42_docs\";\n"
            "\tset $bd_max_age        7200;                         # 2 hours\n"
            "\tset $bd_skip_ext       \"js,css,svg,png,jpg,jpeg,gif,ico,webp,woff,woff2,pdf\";\n"
            "\tset $bd_safe_prefixes  \"/health,/sitemap.xml,/robots.txt,/public/\";\n"
            "\tset $bd_skip_methods   \"OPTIONS,HEAD\";\n"
            "\tset $bd_exempt_ips     \"127.0.0.1\";\n"
            "\tset $bd_digest_relaxed 1;\n"
            "\n"
            "\tlocation = /challenge.html {\n"
            "\t\texpires -1;\n"
            "\t\tadd_header Cache-Control \"no-store\";\n"
            "\t\tdefault_type text/html;\n"
            "\t\tcontent_by_lua_file " +
                lua +
                "/challenge.lua;\n"
                "\t}\n"
                "\tlocation = /challenge-verify.html {\n"
                "\t\tif ($request_method != POST) { return 405; }\n"
                "\t\tdefault_type text/plain;\n"
                "\t\texpires -1;\n"
                "\t\tadd_header Cache-Control \"no-store\";\n"
                "\t\tcontent_by_lua_file " +
                lua +
                "/challenge_verify.lua;\n"
                "\t}\n");
}

// With the site's WAF on, the verifier's body (its Lua script's only
// input) is kept from the rules in that exact location; nothing else is
// exempt, and nothing at all without the WAF.
TEST(JsBC, WafSiteKeepsOnlyTheVerifiersBodyFromTheRules) {
  testsupport::TempRoot root;
  auto site = Site(42, {});
  // The baseline is taken while the WAF is still off; both later comparisons build on it.
  const std::string plain = Head(site);
  testsupport::WafOn();
  site.ModuleModSecurity = true;
  EXPECT_EQ(Head(site), plain);  // the site's WAF is off
  site.EnableModSecurity = 1;
  // This pair of neighbouring lines picks out the verifier: in the challenge page's location a
  // default_type line stands between the two.
  const std::string verifier =
      "\t\tadd_header Cache-Control \"no-store\";\n\t\tcontent_by_lua_file ";
  const std::size_t at = plain.rfind(verifier);
  ASSERT_NE(at, std::string::npos);
  std::string want = plain;
  // The offset of the second line within the pair is added, so the rule lands after add_header and
  // directly before content_by_lua_file. Comparing the whole text then shows that no other
  // location changed.
  want.insert(at + verifier.find("\t\tcontent_by_lua_file "),
              "\t\tmodsecurity_rules 'SecAction \"id:399992,phase:1,pass,nolog,"
              "ctl:requestBodyAccess=Off,ctl:forceRequestBodyVariable=Off\"';\n");
  EXPECT_EQ(Head(site), want);
}

// Items reach the quoted value only when nginx would read them as written;
// entries switched off stay out; a word that is no address is kept.
TEST(JsBC, ExemptListKeepsSafeEnabledItemsInOrder) {
  testsupport::TempRoot root;
  ASSERT_TRUE(rplog::Setup(false));
  const struct {
    const char* name;
    std::vector<JSBCWhite> white;
    std::string want;
    // Holds the value as the log shows it: a quote gets a backslash, a backslash is doubled and a
    // line break becomes a blank. Empty means the log isn't looked at.
    std::string logged;
  } cases[] = {
      {"no entries", {}, "127.0.0.1", ""},
      {"address and network, duplicates kept",
       {{"10.0.0.5", "", 1, 7}, {"192.168.0.0/16", "", 1, 7}, {"10.0.0.5", "", 1, 7}},
       "127.0.0.1,10.0.0.5,192.168.0.0/16,10.0.0.5",
       ""},
      {"switched off", {{"10.0.0.6", "", 0, 7}, {"10.0.0.7", "", 1, 7}}, "127.0.0.1,10.0.0.7", ""},
      {"no address", {{"localhost", "", 1, 7}}, "127.0.0.1,localhost", "Invalid IP [localhost]"},
      {"the probe",
       {{"x\";", "", 1, 7}, {"10.0.0.8", "", 1, 7}},
       "127.0.0.1,10.0.0.8",
       "Invalid IP [x\\\";]: left out"},
      {"variable",
       {{"$remote_addr", "", 1, 7}},
       "127.0.0.1",
       "Invalid IP [$remote_addr]: left out"},
      {"blank",
       {{"10.0.0.1 10.0.0.2", "", 1, 7}},
       "127.0.0.1",
       "Invalid IP [10.0.0.1 10.0.0.2]: left out"},
      {"line break", {{"10.0.0.1\n}", "", 1, 7}}, "127.0.0.1", "Invalid IP [10.0.0.1 }]: left out"},
      {"brace, semicolon, backslash",
       {{"a{", "", 1, 7}, {"a}", "", 1, 7}, {"a;", "", 1, 7}, {"a\\", "", 1, 7}},
       "127.0.0.1",
       "Invalid IP [a\\\\]: left out"},
  };
  // The cases share one log that keeps growing, so each expected fragment names its own value to
  // stay distinguishable.
  for (const auto& c : cases) {
    EXPECT_EQ(bdExemptIps(Site(7, c.white)), c.want) << c.name;
    if (!c.logged.empty()) {
      EXPECT_NE(Log(root).find(c.logged), std::string::npos) << c.name;
    }
  }
}

// A list too long for one nginx value stops growing; the head stays valid.
TEST(JsBC, LongExemptListStaysUnderTheTokenLimit) {
  testsupport::TempRoot root;
  ASSERT_TRUE(rplog::Setup(false));
  std::vector<JSBCWhite> white(400, JSBCWhite{"10.100.200.250", "", 1, 7});
  const std::string list = bdExemptIps(Site(7, white));
  // The 2 stands for the surrounding quotes. With 15 characters per item, the two bounds allow
  // between 260 items (3909 characters) and 265 (3984), so cutting the list far too early fails as
  // well.
  EXPECT_LT(list.size() + 2, 4000u);
  EXPECT_GT(list.size(), 3900u);
  EXPECT_NE(Log(root).find("the exempt list is too long"), std::string::npos);
  EXPECT_NE(Head(Site(7, white)).find("\tset $bd_exempt_ips     \"" + list + "\";"),
            std::string::npos);
}

}  // namespace
}  // namespace JsBC
