/*
 * Turns an address into a location record, trying the cheapest source first. GetIPInfo asks the
 * lookup cache, then the hotstinfos row, and for an unknown address calls CreateNewHostInfo, which
 * runs IpInfos, inserts the row and fills the cache. IpInfos takes the local databases through
 * LocalGeoIP and turns to the remote service only when that fails. to_json writes the cached
 * records and DecodeInto reads both these and the service's answers, so the two must agree on
 * field names. Lookup failures are reported in the record's Error.
 */
#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/CacheMem/CacheMem.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/formescape.h"
#include "core/futils/jsondecode.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "core/sockets/tempcache.h"
#include "storage/apostgres/apostgres.h"
#include "storage/httpclient/requests.h"
#include "storage/ipclass/addresses.h"
#include "storage/ipclass/interfaces.h"
#include "storage/notifs/notifs.h"
#include "threats/geoip/geoip.h"
#include "threats/ipscan/ipscan.h"

namespace ipscan {
namespace {

constexpr auto kCacheLifetime = std::chrono::seconds(60);
// GetIPInfo and CreateNewHostInfo each build the key from this prefix and the address; the two
// must stay alike, or stored answers would not be found.
constexpr const char* kCachePrefix = "IPINFO_";

// Nothing else creates the table: made once per process, before its first
// use; a failed attempt is tried again at the next use.
// Never destroyed: a lookup may still run while the process exits.
struct TableState {
  std::mutex mu;
  bool ready = false;
};
TableState& LookupTable() {
  static auto* s = new TableState();
  return *s;
}

void EnsureHostInfosTable(const pgpool::HandlePtr& db) {
  // Held during the CREATE too, so concurrent first users wait until the table exists instead of
  // racing to make it.
  std::lock_guard lock(LookupTable().mu);
  if (LookupTable().ready) return;
  // UNIQUE on ipaddr is what the ON CONFLICT DO NOTHING of the insert relies on to keep one row
  // per address.
  auto r = db->Exec(
      "CREATE TABLE IF NOT EXISTS hotstinfos (ipaddr TEXT UNIQUE, hton BIGINT NOT NULL DEFAULT 0, "
      "hostname TEXT NOT NULL DEFAULT '', continent TEXT NOT NULL DEFAULT '', "
      "continent_code TEXT NOT NULL DEFAULT '', country TEXT NOT NULL DEFAULT '', "
      "country_name TEXT NOT NULL DEFAULT '', city TEXT NOT NULL DEFAULT '', "
      "timezone TEXT NOT NULL DEFAULT '', isp TEXT NOT NULL DEFAULT '', "
      "asn_number BIGINT NOT NULL DEFAULT 0, asn_organization TEXT NOT NULL DEFAULT '', "
      "organization TEXT NOT NULL DEFAULT '', is_private SMALLINT NOT NULL DEFAULT 0)");
  // `ready` stays false for the next attempt. The caller is not told and goes on; its own
  // statement then reports the trouble.
  if (!r) {
    rplog::Error("{} {}", futils::GetCalleRuntime(), r.error().text());
    return;
  }
  LookupTable().ready = true;
  sockets::DeleteTemp("PostgresTables");
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // plain char can give for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

IPLocationInfo OnlyError() {
  IPLocationInfo r;
  r.Error = true;
  return r;
}

}  // namespace

void to_json(nlohmann::json& j, const IPLocationInfo& r) {
  // No error is written as null. DecodeInto has no branch for localError or remoteError, so these
  // texts are not restored from a cached record.
  const auto error_value = [](const std::string& e) {
    return e.empty() ? nlohmann::json(nullptr) : nlohmann::json(e);
  };
  j = nlohmann::ordered_json{{"ip", r.IP},
                             {"hton", r.Hton},
                             {"continent", r.Continent},
                             {"continentCode", r.ContinentCode},
                             {"country", r.Country},
                             {"countryName", r.CountryName},
                             {"hostname", r.Hostname},
                             {"subdivisions", r.Subdivisions},
                             {"city", r.City},
                             {"timezone", r.Timezone},
                             {"latitude", r.Latitude},
                             {"longitude", r.Longitude},
                             {"isp", r.ISP},
                             {"asnNumber", r.ASNNumber},
                             {"asnOrganization", r.ASNOrganization},
                             {"organization", r.Organization},
                             {"postalCode", r.PostalCode},
                             {"Error", r.Error},
                             {"isPrivate", r.IsPrivate},
                             {"localError", error_value(r.LocalError)},
                             {"remoteError", error_value(r.RemoteError)}};
}

futils::Result<> DecodeInto(const nlohmann::json& j, IPLocationInfo& r) {
  if (!j.is_object()) return futils::Fail("json: cannot decode a non-object into IPLocationInfo");
  // Only the first mismatch is reported, but decoding goes on: {"city":7,"country":"DE"} sets
  // Country, leaves City and fails naming "city".
  std::string first_error;
  const auto note = [&](const std::string& key) {
    if (first_error.empty()) first_error = "json: wrong type for field \"" + key + "\"";
  };
  for (const auto& item : j.items()) {
    // Plain names: lambdas below capture them (clang 14 cannot capture bindings).
    const std::string& key = item.key();
    const nlohmann::json& value = item.value();
    // Matching uses the lowered name, error texts the original one. If both "COUNTRY" and
    // "country" occur, the latter wins, since the object is walked in byte order and capitals come
    // first.
    const std::string k = Lower(key);
    if (value.is_null()) continue;  // null leaves a field as it is
    const auto text = [&](std::string& field) {
      if (value.is_string()) {
        field = value.get<std::string>();
      } else {
        note(key);
      }
    };
    const auto integer = [&](std::int64_t& field) {
      // Holds for signed and unsigned integers; a fraction, even 7.0, is refused. The helper for
      // doubles below takes integers as well.
      if (value.is_number_integer()) {
        field = value.get<std::int64_t>();
      } else {
        note(key);
      }
    };
    const auto number = [&](double& field) {
      if (value.is_number()) {
        field = value.get<double>();
      } else {
        note(key);
      }
    };
    const auto boolean = [&](bool& field) {
      if (value.is_boolean()) {
        field = value.get<bool>();
      } else {
        note(key);
      }
    };
    if (k == "ip")
      text(r.IP);
    else if (k == "hton")
      integer(r.Hton);
    else if (k == "continent")
      text(r.Continent);
    else if (k == "continentcode")
      text(r.ContinentCode);
    else if (k == "country")
      text(r.Country);
    else if (k == "countryname")
      text(r.CountryName);
    else if (k == "hostname")
      text(r.Hostname);
    else if (k == "subdivisions") {
      if (!value.is_array()) {
        note(key);
        continue;
      }
      // The array replaces the old list rather than extending it. Elements that are not strings
      // are left out and noted.
      r.Subdivisions.clear();
      for (const auto& s : value) {
        if (s.is_string()) {
          r.Subdivisions.push_back(s.get<std::string>());
        } else {
          note(key);
        }
      }
    } else if (k == "city")
      text(r.City);
    else if (k == "timezone")
      text(r.Timezone);
    else if (k == "latitude")
      number(r.Latitude);
    else if (k == "longitude")
      number(r.Longitude);
    else if (k == "isp")
      text(r.ISP);
    else if (k == "asnnumber")
      integer(r.ASNNumber);
    else if (k == "asnorganization")
      text(r.ASNOrganization);
    else if (k == "organization")
      text(r.Organization);
    else if (k == "postalcode")
      text(r.PostalCode);
    else if (k == "error")
      boolean(r.Error);
    else if (k == "isprivate")
      boolean(r.IsPrivate);
  }
  if (!first_error.empty()) return futils::Fail(first_error);
  return {};
}

futils::Result<IPLocationInfo> LocalGeoIP(std::string_view address) {
  const std::string country_path = futils::Root(geoip::kCountryDatabase);
  // The Country file is only tested for presence; the facts come from the City and ASN files that
  // CheckCountry reads.
  if (!futils::FileExists(country_path)) {
    return futils::Fail("GeoIP IP Location not found in " + country_path);
  }
  const geoip::GeoipJson g = geoip::CheckCountry(address);
  if (!g.Status) return futils::Fail(g.Error);
  IPLocationInfo r;
  const nlohmann::json& info = g.Info;
  const auto sub = [&](const char* key) -> const nlohmann::json& {
    static const nlohmann::json kEmpty = nlohmann::json::object();
    const auto it = info.find(key);
    return it != info.end() && it->is_object() ? *it : kEmpty;
  };
  const auto text = [](const nlohmann::json& rec, const char* key) {
    const auto it = rec.find(key);
    return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  r.Continent = geoip::EnglishName(sub("continent"));
  r.ContinentCode = text(sub("continent"), "code");
  r.Country = text(sub("country"), "iso_code");
  r.CountryName = geoip::EnglishName(sub("country"));
  r.City = geoip::EnglishName(sub("city"));
  r.Timezone = text(sub("location"), "time_zone");
  // The ASN organization serves as ISP as well. Hton, the coordinates, the postal code and IP are
  // not set here.
  r.ISP = g.ASN.AutonomousSystemOrganization;
  // AS numbers have at most 32 bits, so the signed type holds them.
  r.ASNNumber = static_cast<std::int64_t>(g.ASN.AutonomousSystemNumber);
  r.ASNOrganization = g.ASN.AutonomousSystemOrganization;
  return r;
}

IPLocationInfo IpInfos(std::string_view address) {
  const std::string tag = futils::GetCalleRuntime();
  auto local = LocalGeoIP(address);
  {
    // When there is a record this makes a copy, because the other branch is a temporary; the
    // reference keeps it alive for the log line.
    const IPLocationInfo& shown = local ? *local : IPLocationInfo{};
    rplog::Debug("{} {} country=[{}] CountryName=[{}]", tag, address, shown.Country,
                 shown.CountryName);
  }
  // Any local success ends the lookup, even one without a country.
  if (local) {
    IPLocationInfo r = std::move(*local);
    r.IP = std::string(address);
    return r;
  }
  IPLocationInfo r;
  r.LocalError = local.error().text();

  // Marks the record failed, reports the error to syslog and the log, and returns a copy that
  // still carries LocalError.
  const auto fail = [&](const std::string& error) {
    r.RemoteError = error;
    r.Error = true;
    const std::string line = fmt::format("{} ({}) Error {}", tag, address, error);
    (void)notifs::TosyslogGen(line, "geoip");
    rplog::Error("{}", line);
    return r;
  };
  const std::string host = sockets::GET_INFO_STR("IPInfoHost");
  if (host.empty()) return fail("IP information host not set");
  // Escaping keeps the address inside its one query parameter: 2001:db8::1 becomes
  // 2001%3Adb8%3A%3A1, and an "&" could not start another.
  const std::string url = "https://" + host + "/v2/info?ip=" + futils::FormEscape(address);
  rplog::Debug("{} {}", tag, url);
  auto body = httpclient::GetData("", url, false);
  if (!body) return fail(body.error().text());
  nlohmann::json answer;
  // A body that is not JSON surfaces as an exception; it must end as an error in the record, not
  // leave the function.
  try {
    answer = futils::DecodeJson(*body).value();
  } catch (const std::exception& e) {
    r.RemoteError = e.what();
    r.Error = true;
    rplog::Error("{}  Error decoding JSON: {}", tag, e.what());
    return r;
  }
  // Decodes over the record begun above, so LocalError stays. On a wrong type the well-formed
  // members are kept beside the error. IP is whatever the answer says, as it is not set on this
  // road.
  if (auto d = DecodeInto(answer, r); !d) {
    r.RemoteError = d.error().text();
    r.Error = true;
    rplog::Error("{}  Error decoding JSON: {}", tag, d.error().text());
  }
  return r;
}

IPLocationInfo GetIPInfo(const pgpool::HandlePtr& db, std::string_view address) {
  const std::string tag = futils::GetCalleRuntime();
  const std::string key = kCachePrefix + std::string(address);
  // A hit returns at once, without touching the table, and does not extend the entry's lifetime.
  if (auto cached = CacheMem::LookupCache().Get(key)) {
    IPLocationInfo r;
    (void)DecodeInto(*cached, r);
    rplog::Debug("{} {} CACHED: {} {}", tag, key, r.Country, r.CountryName);
    return r;
  }
  // A known address answers from its row, with the facts stored there: the
  // country back-fill of the fingerprints needs them.
  IPLocationInfo known;
  // Without a pool the table step is skipped and the address goes on to a fresh lookup. A failed
  // query is logged and has the same effect.
  if (db) {
    EnsureHostInfosTable(db);
    auto rows = db->Query(
        "SELECT hton,hostname,continent,continent_code,country,country_name,city,timezone,isp,"
        "asn_number,asn_organization,organization FROM hotstinfos WHERE ipaddr=$1 LIMIT 1",
        address);
    if (!rows) {
      rplog::Error("{} SELECT hton FROM hotstinfos WHERE ipaddr={} {}", tag, address,
                   rows.error().text());
    } else if (!rows->empty()) {
      // Positions follow the SELECT list, so a column added or moved there must be changed here
      // too.
      known.Hton = rows->Int64(0, 0);
      known.Hostname = rows->Text(0, 1);
      known.Continent = rows->Text(0, 2);
      known.ContinentCode = rows->Text(0, 3);
      known.Country = rows->Text(0, 4);
      known.CountryName = rows->Text(0, 5);
      known.City = rows->Text(0, 6);
      known.Timezone = rows->Text(0, 7);
      known.ISP = rows->Text(0, 8);
      known.ASNNumber = rows->Int64(0, 9);
      known.ASNOrganization = rows->Text(0, 10);
      known.Organization = rows->Text(0, 11);
    }
  }
  // A positive hton marks a usable row; a row holding 0 counts as unknown and the address is
  // looked up again.
  if (known.Hton > 0) {
    CacheMem::LookupCache().Set(key, nlohmann::json(known), kCacheLifetime);
    return known;
  }
  // Reached only after cache and table have both missed. Addresses refused here are neither cached
  // nor recorded, so each call checks them anew.
  auto number = ipclass::Ip2long(address);
  if (!number) {
    rplog::Error("{} ({}) {}", tag, address, number.error().text());
    return OnlyError();
  }
  if (*number == 0) {
    rplog::Error("{} GetIPInfo({}) hton ==  0 ????", tag, address);
    return OnlyError();
  }
  IPLocationInfo seed;
  seed.Hton = *number;
  return CreateNewHostInfo(address, seed);
}

IPLocationInfo CreateNewHostInfo(std::string_view address, IPLocationInfo record) {
  const std::string tag = futils::GetCalleRuntime();
  const std::string key = kCachePrefix + std::string(address);
  // A record marked private skips the lookup and is stored with the facts the caller put in it.
  if (!record.IsPrivate) {
    // The local lookup knows no number: the caller's stays, or the row
    // would hold 0 and the address would be looked up again every minute.
    const std::int64_t hton = record.Hton;
    record = IpInfos(address);
    if (record.Hton == 0) record.Hton = hton;
  }
  // Done before both the insert and the cache, so the row, the cached copy and the returned record
  // agree: "L'Isle" becomes "L`Isle".
  std::replace(record.City.begin(), record.City.end(), '\'', '`');
  std::replace(record.Country.begin(), record.Country.end(), '\'', '`');

  auto db = apostgres::SQLConnect();
  // The facts found are still returned, flagged with Error, but are not cached.
  if (!db) {
    rplog::Error("{}  {}", tag, db.error().text());
    record.Error = true;
    return record;
  }
  EnsureHostInfosTable(*db);
  const std::string hostname = ipclass::Gethostbyaddr(address);
  const auto ip = InterfacesTools::ParseIP(address);
  // An address that does not parse counts as not private.
  const int is_private = ip && ipclass::IsLocalIP(*ip) ? 1 : 0;
  // Two callers may look up the same new address at once. The first row stays and the second
  // insert does nothing, which is no error.
  auto r = (*db)->Exec(
      "INSERT INTO hotstinfos (ipaddr,hton,hostname,continent,continent_code,country,"
      "country_name,city,timezone,isp,asn_number,asn_organization,organization,is_private) "
      "VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14) ON CONFLICT DO NOTHING",
      address, record.Hton, hostname, record.Continent, record.ContinentCode, record.Country,
      record.CountryName, record.City, record.Timezone, record.ISP, record.ASNNumber,
      record.ASNOrganization, record.Organization, is_private);
  if (!r) {
    rplog::Error("{}  {}", tag, r.error().text());
    record.Error = true;
    return record;
  }
  // Filled only after the insert went through, so a record that could not be stored is tried again
  // at the next call.
  CacheMem::LookupCache().Set(key, nlohmann::json(record), kCacheLifetime);
  return record;
}

}  // namespace ipscan
