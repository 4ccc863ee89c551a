/*
 * Checks the exact nginx text that ProxyPass gives for each kind of site, and the names that
 * GetDomains keeps. The records are built in memory, and only the console site also depends on
 * stored settings. Tables of cases cover the precedence between site type, dispatch, port map and
 * plain upstream.
 */
#include "sites/ReverseProxyTools/ReverseProxyTools.h"

#include <gtest/gtest.h>

#include "core/sockets/settings.h"
#include "support/support.h"

namespace ReverseProxyTools {
namespace {

using NginxStructs::NginxSingleMainConf;

// Derives the split flag from the two counts: Site(2, 1, 1) is split, Site(2, 0, 2) is not. The
// fixed ID 12 is what shows up in the expected texts.
NginxSingleMainConf Site(std::int64_t type, std::int64_t ssl, std::int64_t plain) {
  NginxSingleMainConf r;
  r.ID = 12;
  r.Type = type;
  r.BackendsCountOfSSL = ssl;
  r.BackendsCountOfHTP = plain;
  r.BackendsMustSplitted = ssl > 0 && plain > 0;
  return r;
}

const char* kDispatch =
    "\taccess_by_lua_block {\n\t\tif ngx.var.scheme == \"https\" then\n"
    "\t\t\tngx.exec(\"@https_backend12\")\n\t\telse\n\t\t\tngx.exec(\"@http_backend12\")\n"
    "\t\tend\n\t}";

TEST(ProxyPassTest, Rules) {
  testsupport::TempRoot root;
  struct Case {
    const char* name;
    NginxSingleMainConf site;
    const char* want;
  };
  // Takes the record by value and returns the edited copy, so a table row can change single fields
  // inside one expression.
  auto with = [](NginxSingleMainConf r, auto f) {
    f(r);
    return r;
  };
  const Case cases[] = {
      {"plain backends", Site(2, 0, 2), "\tproxy_pass http://backends12;"},
      {"TLS backends", Site(2, 2, 0), "\tproxy_pass https://backends12;"},
      {"cloud capabilities and remote path",
       with(Site(2, 0, 1),
            [](auto& r) {
              r.EnableBrenikacloudCapabilites = 1;
              r.RemotePath = "/app";
            }),
       "\tproxy_pass http://backends12/app/;"},
      {"port map", with(Site(2, 1, 0), [](auto& r) { r.MapBackendsByPort = 1; }),
       "\tproxy_pass https://$backend_upstream_12;"},
      {"split wins over the port map",
       with(Site(2, 1, 1), [](auto& r) { r.MapBackendsByPort = 1; }), kDispatch},
      {"dynamic wins over the port map",
       with(Site(2, 0, 1),
            [](auto& r) {
              r.MapBackendsByPort = 1;
              r.ForwardServersDynamics = 1;
            }),
       kDispatch},
      {"PHP site", Site(1, 1, 1), ""},
      {"DNS over HTTPS", Site(15, 0, 2), ""},
      {"console site", Site(4, 0, 0), "\tproxy_pass http://127.0.0.1:9000;"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProxyPass(c.site), c.want) << c.name;

  // Set only after the table has run, because its console row expects the defaults, http and port
  // 9000.
  sockets::SET_INFO_INT("ZelmarHttpsPort", 9443);
  sockets::SET_INFO_INT("ZelmarHttpUseSSL", 1);
  EXPECT_EQ(ProxyPass(Site(4, 0, 0)), "\tproxy_pass https://127.0.0.1:9443;");
}

TEST(ProxyPassTest, RemotePathThatBreaksTheDirectiveIsLeftOut) {
  testsupport::TempRoot root;
  auto r = Site(2, 0, 1);
  r.RemotePath = "/a; return 200 x";
  const std::string text = ProxyPass(r);
  EXPECT_EQ(text.substr(0, 2), "#\t");
  // The leading line break matters: on the comment's own line the directive would be commented out
  // too.
  EXPECT_NE(text.find("\n\tproxy_pass http://backends12;"), std::string::npos) << text;
  // Pasted into the directive, the path would be followed by its closing semicolon and give
  // exactly this text.
  EXPECT_EQ(text.find("return 200 x;"), std::string::npos);
}

TEST(GetDomainsTest, ServedNamesOnly) {
  struct Case {
    const char* hosts;
    std::vector<std::string> want;
  };
  // In the first row the outer and inner blanks are trimmed, the redirect pair is dropped and "xy"
  // fails the length test, which leaves two of four entries.
  const Case cases[] = {
      {"  www.example.com || old.example>www.example.com || xy || api.example.com  ",
       {"www.example.com", "api.example.com"}},
      {"a.example||a.example", {"a.example", "a.example"}},
      {"", {}},
      {"   ", {}},
      {"x>", {}},  // not a redirect pair, and shorter than 3
      {"abc>", {"abc>"}},
  };
  for (const auto& c : cases) {
    NginxSingleMainConf r;
    r.Hosts = c.hosts;
    EXPECT_EQ(GetDomains(r), c.want) << c.hosts;
  }
}

}  // namespace
}  // namespace ReverseProxyTools
