// The facts of one certificate file, shared by the nginx tools (the
// certificate a site's live server file names) and the REST API. The TLS
// subsystem, which reads certificates, sits above this area and fills
// ExtractInfosFromCertHook at start-up.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/futils/hook.h"
#include "core/futils/result.h"

namespace classcerts {

struct CertificateInfo {
  std::optional<futils::Error> Error;  // JSON "Error": its text, or null
  std::vector<std::string> DNSNames;
  std::int64_t ExpireDate = 0;  // Unix seconds
  bool IsCA = false;            // JSON "isCA"
  std::vector<std::string> ExtendedUsages;
  bool SelfSigned = false;  // JSON "selfSigned"
  std::string Subject;
  std::string CommonName;
  std::vector<std::string> AIAURLs;
};

// Keys in this order: Error, DNSNames, ExpireDate, isCA, ExtendedUsages,
// selfSigned, Subject, CommonName, AIAURLs. Empty lists are [].
void to_json(nlohmann::ordered_json& j, const CertificateInfo& info);

// The record of an error only: CertificateInfoError("x") has Error "x".
CertificateInfo CertificateInfoError(std::string text);

// ExtractInfosFromCert(path) of the TLS subsystem. While it is not filled,
// every file reads as unreadable: "failed to read certificate file:
// certificates are not available".
inline futils::Hook<CertificateInfo(const std::string&)> ExtractInfosFromCertHook{
    "classcerts.ExtractInfosFromCert", [](const std::string&) {
      return CertificateInfoError(
          "failed to read certificate file: certificates are not available");
    }};

}  // namespace classcerts
