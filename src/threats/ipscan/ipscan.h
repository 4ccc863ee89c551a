// Facts about client addresses and the scan set. Lookups go to the local
// GeoLite2 databases first and to the IP-information service (setting
// IPInfoHost, over HTTPS) when those cannot answer; every looked-up address
// is recorded in the statistics table hotstinfos and its answer kept 60
// seconds in the lookup cache. The scan set holds the client addresses
// that the audit road and the statistics dump hand over; it is written to
// its file when the daemon stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/result.h"
#include "storage/pgpool/pgpool.h"

namespace ipscan {

inline constexpr const char* kScanFile = "/etc/zelmar-core/ScanTheseIPs.gob";
// Beyond this many addresses further adds are dropped and counted.
inline constexpr std::size_t kScanSetLimit = 1000000;

struct IPLocationInfo {
  std::string IP;
  std::int64_t Hton = 0;
  std::string Continent;
  std::string ContinentCode;
  std::string Country;
  std::string CountryName;
  std::string Hostname;
  std::vector<std::string> Subdivisions;
  std::string City;
  std::string Timezone;
  double Latitude = 0;
  double Longitude = 0;
  std::string ISP;
  std::int64_t ASNNumber = 0;
  std::string ASNOrganization;
  std::string Organization;
  std::string PostalCode;
  bool Error = false;
  bool IsPrivate = false;
  std::string LocalError;   // empty: none
  std::string RemoteError;  // empty: none
};

void to_json(nlohmann::json& j, const IPLocationInfo& r);
// Fills the fields whose JSON names appear in `j` (any letter case); the
// others stay. Fails on a value of the wrong type, after filling the rest.
[[nodiscard]] futils::Result<> DecodeInto(const nlohmann::json& j, IPLocationInfo& r);

// The local lookup: an empty record and an error when GeoLite2-Country.mmdb
// is missing or the city lookup fails.
[[nodiscard]] futils::Result<IPLocationInfo> LocalGeoIP(std::string_view address);
// Local lookup, else the IP-information service.
IPLocationInfo IpInfos(std::string_view address);
// The cached, table-backed lookup; `db` is the caller's read-write pool.
IPLocationInfo GetIPInfo(const pgpool::HandlePtr& db, std::string_view address);
// Looks the address up (unless `record` is private) and records it.
IPLocationInfo CreateNewHostInfo(std::string_view address, IPLocationInfo record);

// Creates the scan set (room for 4096 addresses), once; later calls do
// nothing.
void ensureQueue();

// Adds one address to the scan set under the set's lock, creating the set
// when needed; an address already there changes nothing. A full set drops
// the address and counts it.
void AddToQueue(std::string_view address);

// The addresses of the set, sorted, read under its lock (empty before the
// set exists).
std::vector<std::string> ScanTheseIPs();
// Adds refused because the set was full, since the process started.
std::uint64_t DroppedScanAdds();

// Writes the scan set to kScanFile (a CBOR map from address to true), or
// deletes that file when the set is empty or was never created.
void DumpMemoryToDisk();

}  // namespace ipscan
