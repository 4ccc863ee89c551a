/*
 * Fetches the status document of the local server, decodes it, attaches the host-to-site map and
 * turns the result into JSON text. DumStats gathers the record and EncodeStatsRoot writes it; an
 * empty record passes through the encoder too and yields null maps. The order of the keys in the
 * output is kept throughout by using ordered_json.
 */
#include "stats/NginxStatsMem/dumstats.h"

#include <nlohmann/json.hpp>

#include "core/futils/caller.h"
#include "core/futils/jsonwriter.h"
#include "core/log/log.h"
#include "storage/httpclient/requests.h"

namespace NginxStatsMem {
namespace {

using nlohmann::ordered_json;

// The zone's wrap counters in this record's own order: the thirteen
// response keys first, and no "responseMsecCounter".
ordered_json OverCounts(const ordered_json& o) {
  static constexpr const char* kOrder[] = {"1xx",
                                           "2xx",
                                           "3xx",
                                           "4xx",
                                           "5xx",
                                           "miss",
                                           "bypass",
                                           "expired",
                                           "stale",
                                           "updating",
                                           "revalidated",
                                           "hit",
                                           "scarce",
                                           "requestCounter",
                                           "inBytes",
                                           "outBytes",
                                           "requestMsecCounter",
                                           "maxIntegerSize"};
  ordered_json out = ordered_json::object();
  // Keys come out in the order they are inserted, so the array above decides the layout. A counter
  // missing from the zone is written as 0.
  for (const char* key : kOrder) out[key] = o.value(key, ordered_json(0));
  return out;
}

}  // namespace

StatsRoot DumStats() {
  const std::string tag = futils::GetCalleRuntime();
  StatsRoot root;
  auto body = httpclient::GetData("127.0.0.1", RealtimeStatistics::kStatusURL, true);
  if (!body) {
    rplog::Error("{} {}", tag, body.error().text());
    return root;
  }
  HostToID::HostMap rules = HostToID::GetCached();
  auto document = RealtimeStatistics::DecodeStatus(*body);
  if (!document) {
    rplog::Error("{} {}", tag, document.error().text());
    return root;
  }
  // The record is filled only once fetch and decoding have both succeeded, so the early returns
  // hand back an untouched record without rules.
  root.document = std::move(*document);
  root.document.upstreamZones.clear();
  root.rules = std::move(rules);
  return root;
}

std::string EncodeStatsRoot(const StatsRoot& root) {
  ordered_json j = RealtimeStatistics::StatusJson(root.document);
  // DumStats empties the zones, but the key itself has to go as well.
  j.erase("upstreamZones");
  // In an empty record the zones are null, and there is nothing to rewrite.
  if (auto& zones = j["serverZones"]; zones.is_object()) {
    // items() gives access to the elements themselves, so the assignment changes `j` in place.
    for (auto& [name, zone] : zones.items()) zone["overCounts"] = OverCounts(zone["overCounts"]);
  }
  if (root.document.empty) {
    j["rules"] = nullptr;
  } else {
    j["rules"] = ordered_json(root.rules);
  }
  return futils::JsonText(j);
}

}  // namespace NginxStatsMem
