/*
 * Compares the whole ACME location block with its expected text, once for a default site and once
 * with ModSecurity on, so a changed header, tab or line break fails the test.
 */
#include "tls/aLetsEncrypt/aLetsEncrypt.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace aLetsEncrypt {
namespace {

TEST(AcmeLocation, GoldenWithAndWithoutModSecurity) {
  testsupport::TempRoot root;
  const std::string body =
      "\t\tdefault_type \"text/plain\";\n"
      "\t\tproxy_set_header Accept-Encoding \"\";\n"
      "\t\tproxy_set_header X-Real-IP $remote_addr;\n"
      "\t\tproxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
      "\t\tproxy_set_header X-Forwarded-Proto $scheme;\n"
      "\t\tproxy_set_header Host $http_host;\n"
      "\t\tproxy_pass http://127.0.0.1:2232;\n"
      "\t}\n";
  NginxStructs::NginxSingleMainConf site;
  EXPECT_EQ(Path(site), "\n\tlocation ^~ /.well-known/acme-challenge/ {\n" + body);
  testsupport::WafOn();
  // Both the WAF setting and the module flag are on here; the single expected difference is the
  // "modsecurity off;" line before the unchanged body.
  site.ModuleModSecurity = true;
  EXPECT_EQ(Path(site),
            "\n\tlocation ^~ /.well-known/acme-challenge/ {\n\t\tmodsecurity off;\n" + body);
}

}  // namespace
}  // namespace aLetsEncrypt
