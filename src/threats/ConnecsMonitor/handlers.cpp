// The REST handlers of the monitor: the live window's clients, the ASN
// metrics, the flood-block configuration and the exporter's restart. The
// daemon's router calls them after its access check; each builds its whole
// reply under the read side of one lock.
#include <date/tz.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "core/futils/jsonwriter.h"
#include "core/futils/root.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"
#include "core/sockets/tempcache.h"
#include "threats/ConnecsMonitor/internal.h"

namespace ConnecsMonitor {

namespace {

// The same 10 minutes as kWindow in internal.h, in seconds for the replies; a change to one needs
// the other.
constexpr std::int64_t kWindowSeconds = 600;

// RFC 3339 with whole seconds in the daemon's zone: 2024-05-01T12:10:00+02:00.
std::string LocalRFC3339(TimePoint t) {
  // Floors rather than truncates, so a time before the epoch also goes to the earlier second.
  const auto secs = date::floor<std::chrono::seconds>(t);
  const date::time_zone* zone = futils::LocalTimeZone();
  // Without a zone the text is plain UTC, and a zone whose offset is zero at that moment gets the
  // same "Z" form instead of "+00:00".
  if (zone == nullptr) return date::format("%FT%TZ", secs);
  const auto info = zone->get_info(secs);
  if (info.offset.count() == 0) return date::format("%FT%TZ", secs);
  const std::string local = date::format("%FT%T", secs + info.offset);
  const auto off = info.offset.count();
  // The sign comes off before the division, since C++ would otherwise yield negative hours and
  // minutes. An offset of -12600 s gives a = 12600, hours 3, minutes 1800 / 60 = 30, hence
  // "-03:30".
  const auto a = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", local, off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
}

// Drops the fraction, so a window started 0.9 s ago reports 0. The callers pass a copy of the
// start and need no lock here.
std::int64_t ElapsedSeconds(TimePoint start) {
  return std::chrono::duration_cast<std::chrono::seconds>(futils::Now() - start).count();
}

// A decimal integer with an optional sign, as the path argument must be.
std::optional<std::int64_t> ParseServiceID(std::string_view text) {
  // from_chars takes a leading minus but no plus, so the plus is removed by hand. A lone "+"
  // becomes empty and is refused below.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up: "12a" stops at "a" and is refused, and a number beyond 64 bits
  // fails with an error code. A value such as "-7" passes, and the callers treat it as every site.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The members after "status" of the two live-window replies, and the reply.
Reply WindowReplyEnd(futils::JsonWriter& w, TimePoint start) {
  // The caller has opened the object and written its earlier members. The outer keys of the
  // replies are written in alphabetical order, so a new one belongs at its sorted place.
  w.Key("status");
  w.Bool(true);
  w.Key("window_duration_sec");
  w.Int(kWindowSeconds);
  w.Key("window_start");
  w.String(LocalRFC3339(start));
  w.EndObject();
  return {200, w.Take()};
}

Reply InvalidServiceID() { return {400, R"({"error":"invalid serviceid","status":false})"}; }

// Status keys sort as texts, as an encoder of a map keyed by integers does.
template <typename Map, typename Write>
void StatusObject(futils::JsonWriter& w, const Map& statuses, Write write) {
  // Holds iterators instead of copies of the values, which is valid because the map is not changed
  // while the object is written. `write` must emit exactly one value per key.
  std::vector<std::pair<std::string, typename Map::const_iterator>> keys;
  for (auto it = statuses.begin(); it != statuses.end(); ++it) {
    keys.emplace_back(std::to_string(it->first), it);
  }
  // Text order differs from number order: "1000" comes before "200".
  std::sort(keys.begin(), keys.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  w.BeginObject();
  for (const auto& [key, it] : keys) {
    w.Key(key);
    write(it->first, it->second);
  }
  w.EndObject();
}

// Points into the live window's map, so an entry may be used only while the window's lock is held.
struct clientEntry {
  const metricKey* key;
  const ipMetrics* m;
};

// The clients reply of one site or (negative id) every site.
Reply Clients(std::int64_t service_id) {
  futils::JsonWriter w;
  LiveWindow& live = Live();
  TimePoint start;
  {
    // The shared side is held until the array is written, because the entries point into the map.
    // The start is copied out, so the members after the array need no lock.
    std::shared_lock lk(live.mu);
    start = live.start;
    double elapsed = std::chrono::duration<double>(futils::Now() - start).count();
    // Keeps the rate finite and sensible just after a window opens or when the clock steps back:
    // 50 requests after 0.2 s count as 50 per second, not 250.
    if (elapsed < 1) elapsed = 1;
    std::vector<clientEntry> entries;
    for (const auto& [key, m] : live.data) {
      if (service_id < 0 || key.ServiceID == service_id) entries.push_back({&key, &m});
    }
    // Busiest first. Clients with equal totals come in no fixed order, since neither the hash map
    // nor std::sort gives one.
    std::sort(entries.begin(), entries.end(),
              [](const clientEntry& a, const clientEntry& b) { return a.m->Total > b.m->Total; });
    w.BeginObject();
    w.Key("clients");
    w.BeginArray();
    for (const clientEntry& e : entries) {
      w.BeginObject();
      w.Key("ip");
      w.String(e.key->IP);
      w.Key("service_id");
      w.Int(e.key->ServiceID);
      w.Key("total");
      w.Int(e.m->Total);
      w.Key("req_per_sec");
      w.Double(static_cast<double>(e.m->Total) / elapsed);
      w.Key("status_codes");
      StatusObject(w, e.m->StatusMap, [&](std::int64_t, std::int64_t n) { w.Int(n); });
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("elapsed_sec");
  w.Int(ElapsedSeconds(start));
  return WindowReplyEnd(w, start);
}

// The sum of one AS over several sites. Addresses are kept as sets, not as counts, so that an
// address seen on two sites counts once: {a, b} on one site and {b, c} on another give 3 unique
// addresses, while the request counts simply add up.
struct asnAgg {
  std::unordered_set<std::string> IPs;
  std::map<std::int64_t, std::unordered_set<std::string>> ByStatus;
  std::map<std::int64_t, std::int64_t> Counts;
  std::int64_t Total = 0;
};

// Writes the entries of one site or (negative id) every site, merged per AS;
// the caller holds the read side of the table's lock.
void buildASNMetricEntries(futils::JsonWriter& w, std::int64_t service_id) {
  std::unordered_map<std::string, asnAgg> per_asn;
  for (const auto& [key, m] : ASNMetrics().table) {
    if (service_id >= 0 && key.ServiceID != service_id) continue;
    // The first entry of an AS creates an empty sum; later sites of that AS add to it.
    asnAgg& a = per_asn[key.ASN];
    a.Total += m.Total;
    for (const auto& [s, n] : m.Counts) a.Counts[s] += n;
    a.IPs.insert(m.IPs.begin(), m.IPs.end());
    for (const auto& [s, ips] : m.ByStatus) a.ByStatus[s].insert(ips.begin(), ips.end());
  }
  // Sorts pointers to the merged entries so that the address sets are not copied; per_asn must not
  // change from here on.
  std::vector<std::pair<const std::string*, const asnAgg*>> order;
  for (const auto& [asn, a] : per_asn) order.emplace_back(&asn, &a);
  std::sort(order.begin(), order.end(),
            [](const auto& x, const auto& y) { return x.second->Total > y.second->Total; });
  w.BeginArray();
  for (const auto& [asn, a] : order) {
    w.BeginObject();
    w.Key("asn");
    w.String(*asn);
    w.Key("unique_ips");
    w.Int(static_cast<std::int64_t>(a->IPs.size()));
    w.Key("total_requests");
    w.Int(a->Total);
    w.Key("statuses");
    // The init-capture gives the lambda a reference of its own to the structured binding `a`.
    StatusObject(w, a->Counts, [&w, &a = a](std::int64_t status, std::int64_t n) {
      const auto ips = a->ByStatus.find(status);
      w.BeginObject();
      w.Key("requests");
      w.Int(n);
      w.Key("unique_ips");
      // A status that has requests but no address set reports 0 addresses.
      w.Int(ips == a->ByStatus.end() ? 0 : static_cast<std::int64_t>(ips->second.size()));
      w.EndObject();
    });
    w.EndObject();
  }
  w.EndArray();
}

// `with_id` adds the requested id to the reply. The entries and the start are read under one hold
// of the lock, so a reset cannot fall between them and pair old counts with a new window.
Reply ASN(std::int64_t service_id, bool with_id) {
  futils::JsonWriter w;
  TimePoint start;
  w.BeginObject();
  w.Key("asns");
  {
    ASNTable& t = ASNMetrics();
    std::shared_lock lk(t.mu);
    buildASNMetricEntries(w, service_id);
    start = t.start;
  }
  w.Key("elapsed_sec");
  w.Int(ElapsedSeconds(start));
  if (with_id) {
    w.Key("service_id");
    w.Int(service_id);
  }
  w.Key("status");
  w.Bool(true);
  w.Key("window_start");
  w.String(LocalRFC3339(start));
  w.EndObject();
  return {200, w.Take()};
}

std::string ServicesReply(const std::optional<floodBlockConfig>& config,
                          const std::string* message) {
  futils::JsonWriter w;
  w.BeginObject();
  // Only the reload route passes a message; the plain read passes null and the member is left out.
  if (message != nullptr) {
    w.Key("message");
    w.String(*message);
  }
  w.Key("services");
  // Ordered: each site's members keep "Enable", "ASNsToblock", "TTL".
  w.Raw(FloodBlockConfigJSON(config));
  w.Key("status");
  w.Bool(true);
  w.EndObject();
  return w.Take();
}

}  // namespace

void InitHandlers(std::string_view) { rplog::Info("ConnecsMonitor: API handlers initialized"); }

// Any negative id selects every site; -1 is the one used here.
Reply apiRealtimeClients() { return Clients(-1); }

Reply apiRealtimeClientsByService(std::string_view serviceid) {
  const auto id = ParseServiceID(serviceid);
  return id ? Clients(*id) : InvalidServiceID();
}

Reply apiRealtimeClientsCounts() {
  std::unordered_map<std::int64_t, std::int64_t> counts;
  TimePoint start;
  {
    // Only the counting needs the lock. Sorting and writing work on the local counts, so writers
    // of the window wait no longer than one walk over it.
    LiveWindow& live = Live();
    std::shared_lock lk(live.mu);
    start = live.start;
    // Each address and site pair occurs once in the window.
    for (const auto& [key, m] : live.data) ++counts[key.ServiceID];
  }
  // A hash map cannot be sorted, so its pairs are copied out and ordered by client count, largest
  // first.
  std::vector<std::pair<std::int64_t, std::int64_t>> order(counts.begin(), counts.end());
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  futils::JsonWriter w;
  w.BeginObject();
  w.Key("elapsed_sec");
  w.Int(ElapsedSeconds(start));
  w.Key("services");
  w.BeginArray();
  for (const auto& [id, n] : order) {
    w.BeginObject();
    w.Key("service_id");
    w.Int(id);
    w.Key("clients_count");
    w.Int(n);
    w.EndObject();
  }
  w.EndArray();
  return WindowReplyEnd(w, start);
}

Reply apiASNMetrics() { return ASN(-1, false); }

Reply apiASNMetricsByService(std::string_view serviceid) {
  const auto id = ParseServiceID(serviceid);
  return id ? ASN(*id, true) : InvalidServiceID();
}

Reply apiFloodBlockReload() {
  // A non-text entry sends the next read of the setting past the temp cache.
  sockets::SetTemp("SET:FloodBlockASNs", 0);
  // The order matters: both caches are passed over before the load, or the load could return the
  // old configuration and the reload would change nothing.
  ForgetFloodBlockConfig();
  const auto config = loadFloodBlockConfig();
  std::size_t asns = 0;
  if (config) {
    for (const auto& [site, entry] : *config) {
      // Null entries and sites whose Enable is not 1 add nothing, and an AS listed for two enabled
      // sites counts twice. With 3 numbers on an enabled site and 5 on a disabled one the message
      // says 3; with no configuration it says 0.
      if (entry && entry->Enable == 1) asns += entry->ASNsToblock.size();
    }
  }
  const std::string message = fmt::format("flood block config reloaded ({} ASNs)", asns);
  Reply reply{200, ServicesReply(config, &message)};
  rplog::Info("ConnecsMonitor: flood block config reloaded via API ({} ASNs)", asns);
  return reply;
}

Reply apiFloodBlockConfig() { return {200, ServicesReply(loadFloodBlockConfig(), nullptr)}; }

Reply apiPrometheusServerRestart() {
  // Returns without waiting for the exporter, so the 200 means that the restart was requested, not
  // that the exporter is serving again.
  RestartExporter();
  return {200, ""};
}

}  // namespace ConnecsMonitor
