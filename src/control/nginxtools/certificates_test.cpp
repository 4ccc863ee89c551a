/*
 * Checks how a site's certificate path is picked from its server file and how CertificateInfo
 * passes it to the replaceable certificate hook. The server files are written below a temporary
 * root, and a hook set by the test notes the paths it receives and returns fixed details.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "control/nginxtools/nginxtools.h"
#include "support/support.h"

namespace nginxtools {
namespace {

namespace fs = std::filesystem;

TEST(SiteCertificate, PathOfTheFirstActiveLine) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no server file
    const char* want;
  };
  // In the commented case the first line is ignored and the search stops at a.pem, so b.pem is not
  // reached; the short path "/a" has two characters and is passed over for "/b/c.pem".
  const std::vector<Case> cases = {
      {"no server file", nullptr, ""},
      {"no certificate line", "server {\n  listen 80;\n}\n", ""},
      {"commented line is skipped",
       "# ssl_certificate \"/old/cert.pem\";\n  ssl_certificate   \"/etc/nginx/ssl/a.pem\";\n"
       "ssl_certificate \"/etc/nginx/ssl/b.pem\";\n",
       "/etc/nginx/ssl/a.pem"},
      {"too short a path", "ssl_certificate \"/a\";\nssl_certificate \"/b/c.pem\";\n", "/b/c.pem"},
      {"unquoted path", "ssl_certificate /etc/nginx/ssl/a.pem;\n", ""},
      {"key line is not the certificate", "ssl_certificate_key \"/k.pem\";\n", ""},
  };
  for (const Case& c : cases) {
    // A fresh root per case keeps the 0-5.conf of one case from being found by the next.
    testsupport::TempRoot root;
    if (c.file != nullptr) {
      fs::create_directories(root("/etc/nginx/reverse.d"));
      testsupport::WriteFile(root("/etc/nginx/reverse.d/0-5.conf"), c.file);
    }
    EXPECT_EQ(certificatePath(5), c.want) << c.name;
  }
}

TEST(SiteCertificate, FactsComeFromTheTLSHook) {
  testsupport::TempRoot root;
  fs::create_directories(root("/etc/nginx/reverse.d"));
  testsupport::WriteFile(root("/etc/nginx/reverse.d/0-9.conf"),
                         "ssl_certificate \"/etc/nginx/ssl/9.pem\";\n");

  // Off: the certificate reads as unreadable.
  EXPECT_EQ(CertificateInfo(9).Error->text(),
            "failed to read certificate file: certificates are not available");

  // Collects each path the hook is asked for, which shows later that a site without a server file
  // does not reach it.
  std::vector<std::string> asked;
  classcerts::ExtractInfosFromCertHook.Set([&](const std::string& path) {
    asked.push_back(path);
    classcerts::CertificateInfo info;
    info.CommonName = "www.example.com";
    info.DNSNames = {"www.example.com"};
    return info;
  });
  const classcerts::CertificateInfo info = CertificateInfo(9);
  EXPECT_FALSE(info.Error.has_value());
  EXPECT_EQ(info.CommonName, "www.example.com");
  EXPECT_EQ(asked, std::vector<std::string>{"/etc/nginx/ssl/9.pem"});

  const classcerts::CertificateInfo missing = CertificateInfo(10);
  ASSERT_TRUE(missing.Error.has_value());
  EXPECT_EQ(missing.Error->text(),
            "Certificate path not found in " + root("/etc/nginx/reverse.d/0-10.conf"));
  EXPECT_EQ(asked.size(), 1u);
  // The hook refers to the local vector, so it is reset before that goes out of scope.
  classcerts::ExtractInfosFromCertHook.Reset();

  // Error becomes an empty object when set and null when not; its text does not reach the JSON. An
  // empty DNSNames list becomes null.
  nlohmann::ordered_json j = missing;
  EXPECT_EQ(j.dump(),
            "{\"Error\":{},\"DNSNames\":null,\"ExpireDate\":0,\"isCA\":false,"
            "\"ExtendedUsages\":null,\"selfSigned\":false,\"Subject\":\"\",\"CommonName\":\"\","
            "\"AIAURLs\":null}");
  nlohmann::ordered_json ok = info;
  EXPECT_EQ(ok["Error"], nullptr);
  EXPECT_EQ(ok["DNSNames"], nlohmann::ordered_json::array({"www.example.com"}));
}

}  // namespace
}  // namespace nginxtools
