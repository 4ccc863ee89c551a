#include "control/classcerts/certinfo.h"

#include <nlohmann/json.hpp>

namespace classcerts {

void to_json(nlohmann::ordered_json& j, const CertificateInfo& info) {
  j = nlohmann::ordered_json::object();
  j["Error"] = info.Error ? nlohmann::ordered_json(info.Error->text()) : nullptr;
  j["DNSNames"] = info.DNSNames;
  j["ExpireDate"] = info.ExpireDate;
  j["isCA"] = info.IsCA;
  j["ExtendedUsages"] = info.ExtendedUsages;
  j["selfSigned"] = info.SelfSigned;
  j["Subject"] = info.Subject;
  j["CommonName"] = info.CommonName;
  j["AIAURLs"] = info.AIAURLs;
}

CertificateInfo CertificateInfoError(std::string text) {
  CertificateInfo info;
  info.Error = futils::Fail(std::move(text));
  return info;
}

}  // namespace classcerts
