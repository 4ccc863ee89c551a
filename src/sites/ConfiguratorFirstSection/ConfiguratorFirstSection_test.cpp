/*
 * Checks the generated nginx text against literal directives, from single lines such as the
 * upstream tag up to the whole head. The plain tests fill a NginxSingleMainConf by hand and call
 * one function; the fixture tests call Build with hooks set for the case at hand. HeadSite
 * supplies the shared starting record, which each test then changes. Tags first replaces the
 * caller tags in the output, so that expectations do not depend on line numbers. Hooks are shared
 * by the whole process, so the fixture sets them before and clears them after each of its tests.
 */
#include "sites/ConfiguratorFirstSection/ConfiguratorFirstSection.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/futils/base64.h"
#include "core/futils/serialize.h"
#include "core/futils/text.h"
#include "sites/sitehooks/head.h"
#include "storage/ipclass/interfaces.h"
#include "support/support.h"

namespace ConfiguratorFirstSection {
namespace {

using futils::PhpValue;

// Turns a caller tag such as "head.cpp[ConfiguratorFirstSection.Build:40]" into "TAG". The pattern
// accepts lower-case file names and this namespace alone, so tags from other code stay visible in
// the text.
std::string Tags(std::string text) {
  static const re2::RE2 kTag(R"([a-z]+\.cpp\[ConfiguratorFirstSection\.[A-Za-z0-9_]+:[0-9]+\])");
  RE2::GlobalReplace(&text, kTag, "TAG");
  return text;
}

bool Has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// Builds the stored form that hideHeaders decodes: PHP serialization inside, base64 outside.
std::string Rules(PhpValue::Map rules) {
  return futils::Base64Encode(futils::PhpEncode(PhpValue(std::move(rules))));
}

// One rule as hideHeaders reads it. A bonly of 1 asks for proxy_hide_header without
// more_clear_headers.
PhpValue::Map RuleOf(const char* header, int enable, int bonly, const char* description = "") {
  return {{"header", header}, {"enable", enable}, {"bonly", bonly}, {"description", description}};
}

// The Server line and the first four default headers, in output order. It stops before
// X-Powered-By because the backend-only case handles that header itself, which leaves it out of
// the defaults there.
constexpr const char* kDefaults =
    "\tmore_clear_headers Server;\n"
    "\tproxy_hide_header X-Host;\n\tmore_clear_headers X-Host;\n"
    "\tproxy_hide_header X-Config-id;\n\tmore_clear_headers X-Config-id;\n"
    "\tproxy_hide_header X-CDN;\n\tmore_clear_headers X-CDN;\n"
    "\tproxy_hide_header X-Cache-status;\n\tmore_clear_headers X-Cache-status;\n";

TEST(HideHeadersTest, Rules) {
  // The disable_defaults value goes into DisableHideHeadersDefault, so 0 asks for the default list
  // and 1 leaves it out. Since want_prefix covers just the beginning of the text, absent lists
  // what must not turn up anywhere in it. A prefix that starts with a line break means that no
  // rule produced a comment line.
  struct Case {
    const char* name;
    std::string rules;
    std::int64_t disable_defaults;
    std::string want_prefix;  // the text begins with this
    std::vector<std::string> absent;
  } cases[] = {
      {"no_rules_no_defaults", "", 0, "#\tProxy Hide headers is empty", {"more_clear_headers"}},
      {"undecodable",
       futils::Base64Encode("a:1:{broken"),
       0,
       "#\tError decoding proxy_hide_headers",
       {"more_clear_headers"}},
      {"backend_only_rule_then_defaults",
       Rules({{"0", RuleOf("X-Powered-By", 1, 1, "hide php")}}),
       0,
       "#\thide php [ADDED]\n#\t1 proxy_hide_headers\n\tproxy_hide_header X-Powered-By;\n" +
           std::string(kDefaults),
       {"more_clear_headers X-Powered-By",
        "proxy_hide_header X-Powered-By;\n\tproxy_hide_header X-Powered-By"}},
      {"disabled_rule_keeps_default_away",
       Rules({{"3", RuleOf("Via", 0, 0)}}),
       0,
       "#\tVia [DISABLED]\n#\t1 proxy_hide_headers\n" + std::string(kDefaults),
       {"header Via;"}},
      {"same_header_other_case_once",
       Rules({{"1", RuleOf("X-Runtime", 1, 0)}, {"2", RuleOf("x-runtime", 1, 1)}}),
       1,
       "\n#\t2 proxy_hide_headers\n\tproxy_hide_header X-Runtime;\n\tmore_clear_headers X-Runtime;",
       {"x-runtime", "Server"}},
      {"three_characters_kept_two_ignored",
       Rules({{"1", RuleOf("Abc", 1, 0)}, {"2", RuleOf("Ab", 1, 0)}}),
       1,
       "\n#\t2 proxy_hide_headers\n\tproxy_hide_header Abc;\n\tmore_clear_headers Abc;",
       {"Ab;", "Ab [", "Server"}},
      {"header_name_cannot_add_directives",
       Rules({{"1", RuleOf("X-A;add_header Y", 1, 0)}}),
       1,
       "#\tX-A;add_header Y [REFUSED: not a header name]\n#\t1 proxy_hide_headers",
       {"\tproxy_hide_header X-A", "\tmore_clear_headers X-A"}},
  };
  for (auto& c : cases) {
    NginxSingleMainConf s;
    s.Proxy_hide_headers = c.rules;
    s.DisableHideHeadersDefault = c.disable_defaults;
    const std::string got = hideHeaders(s);
    EXPECT_TRUE(got.starts_with(c.want_prefix)) << c.name << "\n" << got;
    for (const auto& a : c.absent) EXPECT_FALSE(Has(got, a)) << c.name << ": " << a << "\n" << got;
  }
}

// With DisableHideHeadersDefault at 1 the file carries the site's identity lines: upstream tag, id
// and time. The rules are left empty, so the hiding part shrinks to its one comment.
TEST(HeadersTest, WritesTheFile) {
  testsupport::TempRoot root;
  NginxSingleMainConf s;
  s.ID = 12;
  s.Servicename = "www";
  s.BasePath = root("/etc/nginx-temp/builder");
  s.VitrificationEnabled = 1;
  s.DisableHideHeadersDefault = 1;
  s.TimeTempString = "1700000000";
  // Headers runs first, as an argument, and creates root-directives; WriteSideFiles then writes
  // the returned text below the same base path.
  nginxsites::WriteSideFiles(s.BasePath, {Headers(s)});
  const std::string file =
      testsupport::ReadFile(root("/etc/nginx-temp/builder/root-directives/RemoveHeaders.12.conf"));
  EXPECT_EQ(Tags(file),
            "#\tTAG\n\tadd_header X-Config-footprint \"" + futils::Md5String("www") +
                "\";\n\tadd_header X-Vitrification \"Y\";\n"
                "\tset $proxy_upstream_name \"www-12\";\n\tadd_header X-Config-ID 12;\n"
                "\tadd_header X-Config-Time 1700000000;\n#\tProxy Hide headers is empty");
}

TEST(UpstreamNameTagTest, EndsWithTheSiteId) {
  NginxSingleMainConf s;
  s.ID = 4;
  s.Servicename = "my site";
  EXPECT_EQ(UpstreamNameTag(s), "\tset $proxy_upstream_name \"my site-4\";");
  s.Servicename = "a\"b\\c";
  // The quote and the backslash each gain a backslash, so the name cannot end the quoted value
  // early.
  EXPECT_EQ(UpstreamNameTag(s), "\tset $proxy_upstream_name \"a\\\"b\\\\c-4\";");
  s.Servicename = "cost$5";
  // A "$" drops the name but keeps "-4". The check looks at the end of the text because a comment
  // with the reason comes before the directive.
  EXPECT_TRUE(UpstreamNameTag(s).ends_with("\n\tset $proxy_upstream_name \"-4\";"));
}

// A site with one main name and one more name in ServerNamesAll, so a test can tell which list a
// server block used. The base path starts with the REVERSE_PROXY_ROOT environment variable.
NginxSingleMainConf HeadSite() {
  NginxSingleMainConf s;
  s.ID = 9;
  s.Type = 1;  // no upstream pools
  s.Servicename = "shop";
  s.BasePath = futils::Trim(testsupport::Capture("printenv REVERSE_PROXY_ROOT")).data();
  s.BasePath += "/etc/nginx-temp/builder";
  s.ServerNames = "\tserver_name shop.example;";
  s.ServerNamesAll = "\tserver_name shop.example old.example;";
  s.Listen_port_directive = "\tlisten 8080 ;";
  return s;
}

// The main configuration package fills the port-80 name hook; here a
// stand-in with its behaviour.
class HeadBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sitehooks::Redirect80To443ServerNames.Set(
        [](const sitehooks::Site& s) -> futils::Result<std::string> {
          // This error text comes back in the head as "ERROR X No ServerNames", which the test
          // without server names looks for.
          if (s.ServerNamesAll.empty()) return futils::Fail("X No ServerNames");
          return s.ServerNamesAll;
        });
  }
  // Also resets the hooks that single tests set themselves, so a test that fails halfway leaves
  // nothing behind for the next one.
  void TearDown() override {
    sitehooks::Redirect80To443ServerNames.Reset();
    sitehooks::RedirectUri.Reset();
    sitehooks::DebugServer.Reset();
  }
  testsupport::TempRoot root;
};

constexpr std::string_view kRule = "\t\treturn 302 https://$host$request_uri;";

// Follows one redirect rule through three builds: no rule, a rule with the port-80 server on, and
// the same rule with it off. Build takes the record by value, so s can be changed and used again.
TEST_F(HeadBuildTest, PortEightyServerAndRedirectRule) {
  auto s = HeadSite();
  s.Redirect80To443 = 1;
  s.DenyAccess = 1;
  s.Limit_conn = 0;
  auto head = Build(s);
  ASSERT_TRUE(head.ok());
  std::string t = Tags(head.text);
  // Off hooks: no redirect rule, so the 301 with the error before it.
  EXPECT_TRUE(Has(t, "\tlocation / {\n\tinclude " + s.BasePath +
                         "/root-directives/RemoveHeaders.9.conf;\n\t\tdeny all;\n"
                         "#\tNo  redirect queries () \n#\tReturn the redirect TAG;\n"
                         "\t\treturn 301 https://$host$request_uri;\n\t}\n}\n"))
      << t;
  // Without a rule the reported length is 0, although the port-80 server does send its 301.
  EXPECT_TRUE(Has(t, "TAG GlobalRedirect=0, Redirect80To443=1")) << t;
  EXPECT_FALSE(Has(t, "limit_conn"));
  EXPECT_FALSE(Has(t, "proxy_bind"));  // type 1 has no binding
  EXPECT_TRUE(t.ends_with("#\t ----------------- TAG ----------------- END ------------")) << t;

  // With a rule: the port-80 server uses it and the main block leaves it out.
  sitehooks::RedirectUri.Set([](const sitehooks::Site&) -> futils::Result<std::string> {
    return std::string("\t\treturn 302 https://$host$request_uri;");
  });
  s.Limit_conn = 20;
  t = Tags(Build(s).text);
  EXPECT_TRUE(
      Has(t, "#\tReturn the redirect TAG;\n\t\treturn 302 https://$host$request_uri;\n\t}"));
  // The comment in the main block reports the length of the rule, 39 characters here, even when
  // the rule itself went into the port-80 server.
  EXPECT_TRUE(Has(t, "TAG GlobalRedirect=" + std::to_string(kRule.size()) + ", Redirect80To443=1"));
  // The first and the last match being the same place proves that the rule appears once, in the
  // port-80 server.
  EXPECT_EQ(t.find("return 302"), t.rfind("return 302"));
  EXPECT_TRUE(Has(t, "\tlimit_conn\taddr 20;\n\tlimit_conn_log_level error;\n"));

  s.Redirect80To443 = 0;
  t = Tags(Build(s).text);
  EXPECT_FALSE(Has(t, "Return a 301"));
  // With the port-80 server off, the rule moves to the main block, directly before the length
  // comment.
  EXPECT_TRUE(Has(t, "\n\t\treturn 302 https://$host$request_uri;\n#\tTAG GlobalRedirect=" +
                         std::to_string(kRule.size()) +
                         ", "
                         "Redirect80To443=0\n"))
      << t;
}

TEST_F(HeadBuildTest, NoServerNamesEndsAfterStatusServer) {
  auto s = HeadSite();
  s.ServerNames.clear();
  s.ServerNamesAll.clear();
  s.Redirect80To443 = 1;
  // Gives both a text and a side file, so the test can follow each of them through the early
  // return.
  sitehooks::DebugServer.Set([](const sitehooks::Site&) {
    return nginxsites::SectionTexts{"\tinclude status;", {{"root-directives/status", "#"}}};
  });
  auto head = Build(s);
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(Tags(head.error->text()), "TAG No ServerNames for this site");
  // The text stops at the status include: the main server block has not been opened when the error
  // is returned.
  EXPECT_TRUE(head.text.ends_with("\tinclude status;")) << head.text;
  EXPECT_TRUE(Has(Tags(head.text), "--------------------\n#\tTAG ERROR X No ServerNames\n"))
      << head.text;
  // The hiding file and the status server come back all the same, for the
  // writer: the head writes neither.
  std::vector<std::string> names;
  for (const auto& side : head.side_files) names.push_back(side.name);
  // The order matters here: the hiding file is the first entry, and the status server's file is
  // added after it.
  EXPECT_EQ(names, (std::vector<std::string>{"root-directives/RemoveHeaders.9.conf",
                                             "root-directives/status"}));
  EXPECT_FALSE(std::filesystem::exists(s.BasePath + "/root-directives/RemoveHeaders.9.conf"));
}

// Four entries cover a bare host, a full URL, a name that is refused and a target that needs
// quoting.
TEST(ServersBlockRedirectsTest, Targets) {
  auto s = HeadSite();
  EXPECT_EQ(ServersBlockRedirects(s), "\n#\tNo redirects for shop\n");
  s.RedirectsServerNames =
      std::map<std::string, std::string>{{"a.example", "shop.example"},
                                         {"b.example", "https://shop.example/x"},
                                         {"c;example", "shop.example"},
                                         {"d.example", "x;}server{"}};
  const std::string t = ServersBlockRedirects(s);
  EXPECT_TRUE(Has(t, "\tserver_name a.example;\n\tlisten 8080 ;\n"));
  // A bare host keeps the visitor's scheme and request path, while a full URL is sent as it
  // stands.
  EXPECT_TRUE(Has(t, "\t\treturn 302 $scheme://shop.example$request_uri;\n"));
  EXPECT_TRUE(Has(t, "\t\treturn 302 https://shop.example/x;\n"));
  EXPECT_FALSE(Has(t, "server_name c;example"));
  // The target passes the value check but holds nginx syntax. Quoting keeps the semicolon and the
  // braces inside one argument, so they cannot close the block or open another.
  EXPECT_TRUE(Has(t, "\t\treturn 302 \"$scheme://x;}server{$request_uri\";\n")) << t;
  EXPECT_TRUE(Has(t, "\tlocation ^~ /.well-known/acme-challenge/ {\n\t\tdefault_type"));
}

// The TempRoot's private network is the one that gets the address.
TEST_F(HeadBuildTest, DnsOverHttpsPoolAndLoopbackAddress) {
  // The address has to be missing at the start, otherwise the later check would not show that
  // Build created it.
  ASSERT_FALSE(ipclass::IsLocalIPAddress("127.0.0.223"));
  auto s = HeadSite();
  s.Type = 15;
  s.DNSDOHPort = 5353;
  const auto head = Build(s);
  ASSERT_TRUE(head.ok());
  // Site id 9 and port 5353 both show up in the pool. The empty line after the closing brace is
  // part of the expected text.
  EXPECT_TRUE(Has(head.text,
                  "\nupstream dohloop9{\nzone dohloop9 64k;\nserver 127.0.0.223:5353;\n"
                  "keepalive_timeout 60s;\nkeepalive_requests 100;\nkeepalive 10;\n}\n\n"));
  EXPECT_TRUE(ipclass::IsLocalIPAddress("127.0.0.223"));
  EXPECT_FALSE(Has(head.text, "proxy_bind"));
  // A second build finds the address and leaves it.
  EXPECT_TRUE(Build(s).ok());
}

}  // namespace
}  // namespace ConfiguratorFirstSection
