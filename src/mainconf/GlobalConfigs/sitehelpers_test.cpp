/*
 * Pins the exact nginx text that the site helpers generate, including tabs, line breaks and the
 * absence of a final line break. Caller tags are replaced before comparing, because they carry
 * line numbers of the source. The redirect, port-list and server-name tests need only a record or
 * a string, while the binding test creates a real network interface inside a private network so
 * that address lookups have a known answer.
 */
#include "mainconf/GlobalConfigs/sitehelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <string>

#include "support/support.h"

namespace GlobalConfigs {
namespace {

using NginxStructs::NginxPorts;
using NginxStructs::NginxSingleMainConf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The tag has the shape sitehelpers.cpp[GlobalConfigs.<function>:<line>]. Masking it lets code
// move within the source file, or a function be renamed, without breaking the expected texts;
// moving a function to another file would break them.
std::string Tags(std::string text) {
  static const re2::RE2 kTag(R"(sitehelpers\.cpp\[GlobalConfigs\.[A-Za-z0-9_]+:[0-9]+\])");
  RE2::GlobalReplace(&text, kTag, "TAG");
  return text;
}

NginxSingleMainConf Rule(const std::string& rule) {
  NginxSingleMainConf s;
  s.RedirectQueries = rule;
  return s;
}

TEST(RedirectUriTest, Forms) {
  struct Case {
    const char* name;
    const char* rule;
    const char* want;
  } cases[] = {
      {"scheme_form_two_ports_443_dropped", "80, 8080 = https:443",
       "# Ports=[[80 8080]] TAG\n"
       "\tif ($server_port = \"80\") {\n\t\treturn 302 https://$host$request_uri;\n\t}\n"
       "\tif ($server_port = \"8080\") {\n\t\treturn 302 https://$host$request_uri;\n\t}"},
      {"port_form_keeps_scheme", "80=8443",
       "# Ports=[[80]] TAG\n\tif ($server_port = \"80\") {\n"
       "\t\treturn 302 $scheme://$host:8443$request_uri;\n\t}"},
      {"bare_host", "www.example.com", "\treturn 302 $scheme://www.example.com/$request_uri;"},
      {"url_with_path_drops_path_and_uri", "https://new.example.com/landing?x=1",
       "\treturn 302 https://new.example.com;"},
      {"url_without_path_keeps_uri", "https://new.example.com",
       "\treturn 302 https://new.example.com$request_uri;"},
      {"url_with_port", "http://new.example.com:8080",
       "\treturn 302 http://new.example.com:8080$request_uri;"},
      {"conditional_target", "8080=https://a.example",
       "# Ports=[[8080]] TAG\n\tif ($server_port = \"8080\") {\n"
       "\t\treturn 302 https://a.example$request_uri;\n\t}"},
      {"expression_unchanged", "https://$host/maintenance",
       "\treturn 302 https://$host/maintenance;"},
      {"ports_only_zero", "0=https:443", "# Ports=[[]] TAG"},
      {"unparsable_plain_rule", "http://a.example:xx/", ""},
  };
  // ASSERT_TRUE comes first because *got may only be read on success; the case name tells which
  // row failed.
  for (auto& c : cases) {
    auto got = RedirectUri(Rule(c.rule));
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(Tags(*got), c.want) << c.name;
  }
}

TEST(RedirectUriTest, Errors) {
  auto got = RedirectUri(Rule("x"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "No  redirect queries (x)");
  // The port list makes the difference: this target without "80=" is the unparsable_plain_rule
  // case above, which succeeds with empty text. The brackets in the message are empty because it
  // prints the return line, not the rule.
  got = RedirectUri(Rule("80=http://a.example:xx/"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "No NginxConfig.RedirectQueries==0 ()");
}

// A rule is console text: it must not be able to add directives.
TEST(RedirectUriTest, TargetCannotBreakOutOfTheDirective) {
  // The first two rules try to end the directive with a semicolon, the third to close the quotes.
  // Leaving the target out is as acceptable as quoting it, so an empty result skips the remaining
  // checks.
  for (const char* rule : {"a.example;}server{", "$host;deny all", "a\"b.example"}) {
    auto got = RedirectUri(Rule(rule));
    ASSERT_TRUE(got) << rule;
    if (got->empty()) continue;
    // One directive, the value quoted as a single nginx token.
    EXPECT_TRUE(got->starts_with("\treturn 302 \"")) << *got;
    EXPECT_EQ(got->find('\n'), std::string::npos) << *got;
  }
}

// "x", the empty entry and "-1" are skipped without ending the scan, so 8080 after them is still
// found.
TEST(StringToPortsListTest, KeepsPositiveNumbers) {
  EXPECT_THAT(stringToPortsList("80"), ElementsAre(80));
  EXPECT_THAT(stringToPortsList("0"), IsEmpty());
  EXPECT_THAT(stringToPortsList("80,x,,8080,-1"), ElementsAre(80, 8080));
}

TEST(BindTest, TransparentAndInterface) {
  // Has to exist before the ip commands run, so that bnd0 is created in the private network and
  // not on the host.
  testsupport::TempRoot root;  // a private network
  // bnd0 gets the address that the cases below expect in proxy_bind and listen; the prefix length
  // /24 does not appear there.
  ASSERT_EQ(std::system("ip link add bnd0 type veth peer name bnd0p && "
                        "ip addr add 10.8.0.2/24 dev bnd0"),
            0);
  struct Case {
    const char* name;
    const char* iface;
    int transparent;
    const char* want;
  } cases[] = {
      {"nothing", "", 0, "#\tOutGoingInterface = \n#\tOutGoingTransparent = 0"},
      {"client_address", "", 1,
       "#\tOutGoingInterface = \n#\tOutGoingTransparent = 1\n"
       "#\tTAG OutGoingTransparent is enabled: [1]\n\tproxy_bind $remote_addr transparent;"},
      {"interface_transparent", "bnd0", 1,
       "#\tOutGoingInterface = bnd0\n#\tOutGoingTransparent = 1\n"
       "\tproxy_bind 10.8.0.2 transparent;"},
      {"missing_interface_is_loopback", "nosuch0", 0,
       "#\tOutGoingInterface = nosuch0\n#\tOutGoingTransparent = 0\n\tproxy_bind 127.0.0.1;"},
  };
  for (auto& c : cases) {
    NginxSingleMainConf s;
    s.OutGoingInterface = c.iface;
    s.OutGoingTransparent = c.transparent;
    EXPECT_EQ(Tags(Bind(s)), c.want) << c.name;
  }

  // Port 80 entries of the port-80 server.
  NginxSingleMainConf s;
  NginxPorts p80;
  p80.Port = 80;
  NginxPorts p443;
  p443.Port = 443;
  // With only a 443 entry the fallback line is used, and it must still carry default_server from
  // IsDefault.
  s.ListentPorts = std::vector<NginxPorts>{p443};
  s.IsDefault = 1;
  EXPECT_EQ(ListenPortForceHttp(s),
            "#\tNot Port found for the redirect, assume default\n\tlisten 80 default_server;");
  p80.Interface = "bnd0";
  NginxPorts plain;
  plain.Port = 80;
  // The vector holds copies of the entries, so a later change to p80 has no effect until the list
  // is assigned again, as is done below for nosuch0.
  s.ListentPorts = std::vector<NginxPorts>{p80, plain};
  s.IsDefault = 0;
  EXPECT_EQ(ListenPortForceHttp(s), "\tlisten 10.8.0.2:80;\n\tlisten 80;");
  p80.Interface = "nosuch0";
  // The unknown interface resolves to 127.0.0.1. Bind writes that address, as the last table row
  // shows, but here the entry is skipped and the fallback appears.
  s.ListentPorts = std::vector<NginxPorts>{p80};
  EXPECT_EQ(ListenPortForceHttp(s),
            "#\tNot Port found for the redirect, assume default\n\tlisten 80;");
}

TEST(Redirect80To443ServerNamesTest, NeedsServerNames) {
  // A new record has no server names, which is the error case; once set, the text must come back
  // unchanged.
  NginxSingleMainConf s;
  auto got = Redirect80To443ServerNames(s);
  ASSERT_FALSE(got);
  EXPECT_EQ(Tags(got.error().text()), "TAG No ServerNames");
  s.ServerNamesAll = "\tserver_name a.example b.example;";
  EXPECT_EQ(*Redirect80To443ServerNames(s), s.ServerNamesAll);
}

}  // namespace
}  // namespace GlobalConfigs
