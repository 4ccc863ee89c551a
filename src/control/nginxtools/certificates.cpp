/*
 * Finds the certificate a site's nginx server file names and passes its path to the hook that
 * reads the certificate's details. CertificateInfo returns an error of its own, without calling
 * the hook, when certificatePath gives an empty path.
 */
#include <fmt/format.h>
#include <re2/re2.h>

#include <fstream>
#include <string>

#include "control/nginxtools/nginxtools.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/futils/text.h"

namespace nginxtools {

namespace {

std::string ServerFile(std::int64_t id) {
  return futils::Root(fmt::format("/etc/nginx/reverse.d/0-{}.conf", id));
}

}  // namespace

std::string certificatePath(std::int64_t id) {
  const std::string file = ServerFile(id);
  if (!futils::FileExists(file)) return {};
  // The blank required after the name keeps ssl_certificate_key lines out.
  static const RE2 kCertificate("^ssl_certificate\\s+\"(.+?)\"");
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view trimmed = futils::Trim(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    std::string path;
    // A path of three characters or fewer does not end the search, so after "/a" a later line can
    // still supply the path.
    if (RE2::PartialMatch(trimmed, kCertificate, &path) && path.size() > 3) return path;
  }
  return {};
}

classcerts::CertificateInfo CertificateInfo(std::int64_t id) {
  const std::string path = certificatePath(id);
  if (path.empty()) {
    return classcerts::CertificateInfoError("Certificate path not found in " + ServerFile(id));
  }
  return classcerts::ExtractInfosFromCertHook(path);
}

}  // namespace nginxtools
