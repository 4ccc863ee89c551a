// Debian's core rule set placed as the rule-set update leaves it: the rule
// files of modsecurity-crs plus its two exclusion files as ".example".
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

inline void PlaceDebianCrs(const std::string& crs_dir) {
  namespace fs = std::filesystem;
  fs::create_directories(crs_dir);
  for (const auto& e : fs::directory_iterator("/usr/share/modsecurity-crs/rules")) {
    fs::copy(e.path(), crs_dir + "/" + e.path().filename().string());
  }
  for (const char* name : {"REQUEST-900-EXCLUSION-RULES-BEFORE-CRS.conf",
                           "RESPONSE-999-EXCLUSION-RULES-AFTER-CRS.conf"}) {
    fs::copy(std::string("/etc/modsecurity/crs/") + name, crs_dir + "/" + name + ".example");
  }
}

}  // namespace testsupport
