// Fixture of the tests that drive the global WAF configuration through a
// running nginx: the site-build root with the ModSecurity writers hooked in,
// Debian's core rule set copied into the root's CRS directory (with the two
// exclusion files the update ships), both main configurations built with
// the WAF on, and nginx started on the live tree.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "integration/sitebuild.h"
#include "mainconf/GlobalConfigs/services.h"
#include "mainconf/GlobalConfigs/statusserver.h"
#include "waf/ConfiguratorModSecurity/ConfiguratorModSecurity.h"

namespace wafnginxtest {

inline constexpr const char* kDebianRules = "/usr/share/modsecurity-crs/rules";
inline constexpr const char* kDebianCrs = "/etc/modsecurity/crs";

// Every file below `dir` (relative name -> content); links as "-> target".
inline std::map<std::string, std::string> Files(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (!it->is_directory()) {
      out[rel] = testsupport::ReadFile(it->path().string());
    }
  }
  return out;
}

class WafNginxTest : public sitebuildtest::SiteBuildTest {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    if (!fs::exists("/usr/lib/nginx/modules/ngx_http_modsecurity_module.so") ||
        !fs::is_directory(kDebianRules)) {
      GTEST_FAIL() << "needs libnginx-mod-http-modsecurity and modsecurity-crs";
    }
    SiteBuildTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string crs = Crs();
    fs::create_directories(crs);
    for (const auto& e : fs::directory_iterator(kDebianRules)) {
      fs::copy(e.path(), crs + "/" + e.path().filename().string());
    }
    for (const char* name : {"REQUEST-900-EXCLUSION-RULES-BEFORE-CRS.conf",
                             "RESPONSE-999-EXCLUSION-RULES-AFTER-CRS.conf"}) {
      fs::copy(std::string(kDebianCrs) + "/" + name, crs + "/" + name);
    }
    sockets::SET_INFO_INT("NginxHTTPModSecurity", 1);
    sockets::SET_INFO_INT("EnableModSecurityIngix", 1);
    GlobalConfigs::ModSecurityBuild.Set(&ConfiguratorModSecurity::Build);
    GlobalConfigs::StatusServerWafActive.Set(&ConfiguratorModSecurity::Status);
    ASSERT_TRUE(GlobalConfigs::Build(true)) << Log();
    ASSERT_TRUE(GlobalConfigs::Build(false)) << Log();
    Start();
  }
  void TearDown() override {
    GlobalConfigs::ModSecurityBuild.Reset();
    GlobalConfigs::StatusServerWafActive.Reset();
    SiteBuildTest::TearDown();
  }

  std::string Crs() const { return t("/etc/nginx/owasp-modsecurity-crs"); }
  std::string Log() const {
    rplog::Flush();
    return testsupport::ReadFile(t("/var/log/reverse-proxy.log"));
  }
  // A progress file of the web console.
  std::string Progress(const std::string& name) const {
    return testsupport::ReadFile(t("/usr/share/zelmar-core/ressources/logs/web/") + name);
  }
};

}  // namespace wafnginxtest
