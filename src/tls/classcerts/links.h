// Slots through which the store reaches the certificate facts and the
// issued certificates, which live in other source files of this package.
// They keep the store buildable and testable on its own; RegisterHooks
// points them at the real functions. While a slot is empty the store
// reads no facts, finds no chain in a certificate text, takes no
// certificate for an authority and finds no issued certificate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control/classcerts/certinfo.h"
#include "control/classcerts/certstore.h"
#include "core/futils/hook.h"
#include "core/futils/result.h"

namespace classcerts {

// One certificate of a PEM text: "chain" (an authority) or "certificate",
// and its PEM block encoded again.
struct ClassifiedPEM {
  std::string Type;
  std::string CertPEM;
};

// ExtractInfosFromCertString(text).
inline futils::Hook<CertificateInfo(const std::string&)> ExtractInfosFromCertStringHook{
    "classcerts.ExtractInfosFromCertString", [](const std::string&) {
      return CertificateInfoError("certificate facts are not available");
    }};

// ExtractCertsAndClassify(text), reduced to what the store reads.
inline futils::Hook<futils::Result<std::vector<ClassifiedPEM>>(const std::string&)>
    ExtractCertsAndClassifyHook{
        "classcerts.ExtractCertsAndClassify",
        [](const std::string&) -> futils::Result<std::vector<ClassifiedPEM>> {
          return std::vector<ClassifiedPEM>{};
        }};

// IsCertificateAuthority(path, text).
inline futils::Hook<bool(const std::string&, const std::string&)> IsCertificateAuthorityHook{
    "classcerts.IsCertificateAuthority",
    [](const std::string&, const std::string&) { return false; }};

// LoadSubServerCertificate(row id, node id).
inline futils::Hook<SubCertificateServer(std::int64_t, std::int64_t)>
    LoadSubServerCertificateHook{"classcerts.LoadSubServerCertificate",
                                 [](std::int64_t, std::int64_t) {
                                   SubCertificateServer none;
                                   none.Error = "issued certificates are not available";
                                   return none;
                                 }};

}  // namespace classcerts
