#include "control/classcerts/certinfo.h"

#include <nlohmann/json.hpp>

namespace classcerts {

namespace {
// The console reads lists nobody filled as null.
nlohmann::ordered_json ListOrNull(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  return list;
}
}  // namespace

// The web console reads this exact form: "Error" is null when there is no
// error and an empty object when there is one (its text travels in the
// reply's own "Error"); empty lists are null.
void to_json(nlohmann::ordered_json& j, const CertificateInfo& info) {
  j = nlohmann::ordered_json::object();
  j["Error"] = info.Error ? nlohmann::ordered_json::object() : nlohmann::ordered_json(nullptr);
  j["DNSNames"] = ListOrNull(info.DNSNames);
  j["ExpireDate"] = info.ExpireDate;
  j["isCA"] = info.IsCA;
  j["ExtendedUsages"] = ListOrNull(info.ExtendedUsages);
  j["selfSigned"] = info.SelfSigned;
  j["Subject"] = info.Subject;
  j["CommonName"] = info.CommonName;
  j["AIAURLs"] = ListOrNull(info.AIAURLs);
}

CertificateInfo CertificateInfoError(std::string text) {
  CertificateInfo info;
  info.Error = futils::Fail(std::move(text));
  return info;
}

}  // namespace classcerts
