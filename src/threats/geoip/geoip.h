// Where a client address comes from, after the local GeoLite2 City and ASN
// databases under /usr/local/share/GeoIP. Every lookup opens the files it
// needs and closes them before it returns, so calls share no reader.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace geoip {

inline constexpr const char* kCityDatabase = "/usr/local/share/GeoIP/GeoLite2-City.mmdb";
inline constexpr const char* kASNDatabase = "/usr/local/share/GeoIP/GeoLite2-ASN.mmdb";
inline constexpr const char* kCountryDatabase = "/usr/local/share/GeoIP/GeoLite2-Country.mmdb";

struct ASNRecord {
  std::uint64_t AutonomousSystemNumber = 0;
  std::string AutonomousSystemOrganization;
};

struct GeoipJson {
  bool Status = false;
  std::string Error;
  // The city record with the database's own keys ("city", "country",
  // "continent", "location", ...); an empty object when the address is not
  // in the database.
  nlohmann::json Info = nlohmann::json::object();
  ASNRecord ASN;
};

void to_json(nlohmann::json& j, const GeoipJson& g);

GeoipJson CheckCountry(std::string_view address);

// The English name of a record's "names" ("en"), empty when absent:
// EnglishName(info["country"]).
std::string EnglishName(const nlohmann::json& record);

}  // namespace geoip
