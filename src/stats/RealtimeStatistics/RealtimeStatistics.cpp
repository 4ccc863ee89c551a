#include "stats/RealtimeStatistics/RealtimeStatistics.h"

#include <nlohmann/json.hpp>

#include "control/nginxtools/NginxService/NginxService.h"
#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/host.h"
#include "core/futils/jsondecode.h"
#include "core/futils/jsonwriter.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "stats/HostToID/HostToID.h"
#include "storage/apostgres/apostgres.h"
#include "storage/httpclient/requests.h"

namespace RealtimeStatistics {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kStateDir = "/etc/zelmar-core";
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS nginx_stats ( id SERIAL PRIMARY KEY,zdate timestamp DEFAULT "
    "current_timestamp,serviceid int, RequestCounter BIGINT,OutBytes BIGINT,Hit BIGINT, Miss "
    "BIGINT,FiveXX BIGINT,FourXX BIGINT,requestMsecs BIGINT)";
constexpr const char* kInsert =
    "INSERT INTO nginx_stats ( serviceid,RequestCounter,OutBytes ,Hit, Miss,FiveXX ,FourXX) "
    "VALUES ($1,$2,$3,$4,$5,$6,$7)";
constexpr const char* kCounterNames[] = {"RequestCounter", "OutBytes", "Hit",
                                         "Miss",           "FiveXX",   "FourXX"};

// A key that is absent or null leaves the field as it is; a value of another
// type is a decoding error, as it is for the document's own decoder.
template <typename T>
void Get(const json& j, const char* key, T& out) {
  const auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

void Decode(const json& j, StatsConnections& c) {
  Get(j, "active", c.active);
  Get(j, "reading", c.reading);
  Get(j, "writing", c.writing);
  Get(j, "waiting", c.waiting);
  Get(j, "accepted", c.accepted);
  Get(j, "handled", c.handled);
  Get(j, "requests", c.requests);
}

// The thirteen response keys, shared by StatsResponses and StatsOverCounts.
template <typename R>
void DecodeResponses(const json& j, R& r) {
  Get(j, "1xx", r.r1xx);
  Get(j, "2xx", r.r2xx);
  Get(j, "3xx", r.r3xx);
  Get(j, "4xx", r.r4xx);
  Get(j, "5xx", r.r5xx);
  Get(j, "miss", r.miss);
  Get(j, "bypass", r.bypass);
  Get(j, "expired", r.expired);
  Get(j, "stale", r.stale);
  Get(j, "updating", r.updating);
  Get(j, "revalidated", r.revalidated);
  Get(j, "hit", r.hit);
  Get(j, "scarce", r.scarce);
}

void Decode(const json& j, StatsOverCounts& o) {
  Get(j, "maxIntegerSize", o.maxIntegerSize);
  Get(j, "requestCounter", o.requestCounter);
  Get(j, "inBytes", o.inBytes);
  Get(j, "outBytes", o.outBytes);
  DecodeResponses(j, o);
  Get(j, "requestMsecCounter", o.requestMsecCounter);
  Get(j, "responseMsecCounter", o.responseMsecCounter);
}

void Decode(const json& j, StatsMsecs& m) {
  Get(j, "times", m.times);
  Get(j, "msecs", m.msecs);
}

void Decode(const json& j, StatsBuckets& b) {
  Get(j, "msecs", b.msecs);
  Get(j, "counters", b.counters);
}

void Decode(const json& j, StatsResponses& r);
void Decode(const json& j, StatsSharedZones& s);

template <typename T>
void GetObject(const json& j, const char* key, T& out) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_object()) throw json::type_error::create(302, std::string(key) + " is no object", &j);
  Decode(*it, out);
}

void Decode(const json& j, StatsResponses& r) { DecodeResponses(j, r); }

void Decode(const json& j, StatsServerZone& z) {
  Get(j, "requestCounter", z.requestCounter);
  Get(j, "inBytes", z.inBytes);
  Get(j, "outBytes", z.outBytes);
  GetObject(j, "responses", z.responses);
  Get(j, "requestMsecCounter", z.requestMsecCounter);
  Get(j, "requestMsec", z.requestMsec);
  GetObject(j, "requestMsecs", z.requestMsecs);
  GetObject(j, "requestBuckets", z.requestBuckets);
  GetObject(j, "overCounts", z.overCounts);
}

void Decode(const json& j, StatsUpstreamZone& u) {
  Get(j, "server", u.server);
  Get(j, "requestCounter", u.requestCounter);
  Get(j, "inBytes", u.inBytes);
  Get(j, "outBytes", u.outBytes);
  GetObject(j, "responses", u.responses);
  Get(j, "requestMsecCounter", u.requestMsecCounter);
  Get(j, "requestMsec", u.requestMsec);
  GetObject(j, "requestMsecs", u.requestMsecs);
  GetObject(j, "requestBuckets", u.requestBuckets);
  Get(j, "responseMsecCounter", u.responseMsecCounter);
  Get(j, "responseMsec", u.responseMsec);
  GetObject(j, "responseMsecs", u.responseMsecs);
  GetObject(j, "responseBuckets", u.responseBuckets);
  Get(j, "weight", u.weight);
  Get(j, "maxFails", u.maxFails);
  Get(j, "failTimeout", u.failTimeout);
  Get(j, "backup", u.backup);
  Get(j, "down", u.down);
  GetObject(j, "overCounts", u.overCounts);
}

void Decode(const json& j, StatsSharedZones& s) {
  Get(j, "name", s.name);
  Get(j, "maxSize", s.maxSize);
  Get(j, "usedSize", s.usedSize);
  Get(j, "usedNode", s.usedNode);
}

template <typename R>
void EncodeResponses(ordered_json& j, const R& r) {
  j["1xx"] = r.r1xx;
  j["2xx"] = r.r2xx;
  j["3xx"] = r.r3xx;
  j["4xx"] = r.r4xx;
  j["5xx"] = r.r5xx;
  j["miss"] = r.miss;
  j["bypass"] = r.bypass;
  j["expired"] = r.expired;
  j["stale"] = r.stale;
  j["updating"] = r.updating;
  j["revalidated"] = r.revalidated;
  j["hit"] = r.hit;
  j["scarce"] = r.scarce;
}

ordered_json Encode(const StatsResponses& r) {
  ordered_json j = ordered_json::object();
  EncodeResponses(j, r);
  return j;
}

ordered_json Encode(const StatsOverCounts& o) {
  ordered_json j = ordered_json::object();
  j["maxIntegerSize"] = o.maxIntegerSize;
  j["requestCounter"] = o.requestCounter;
  j["inBytes"] = o.inBytes;
  j["outBytes"] = o.outBytes;
  EncodeResponses(j, o);
  j["requestMsecCounter"] = o.requestMsecCounter;
  j["responseMsecCounter"] = o.responseMsecCounter;
  return j;
}

// A nil list encodes as null, as the console knows it.
ordered_json List(const std::vector<std::int64_t>& v) {
  return v.empty() ? ordered_json(nullptr) : ordered_json(v);
}

ordered_json Encode(const StatsMsecs& m) {
  return ordered_json{{"times", List(m.times)}, {"msecs", List(m.msecs)}};
}
ordered_json Encode(const StatsBuckets& b) {
  return ordered_json{{"msecs", List(b.msecs)}, {"counters", List(b.counters)}};
}

ordered_json Encode(const StatsServerZone& z) {
  ordered_json j = ordered_json::object();
  j["requestCounter"] = z.requestCounter;
  j["inBytes"] = z.inBytes;
  j["outBytes"] = z.outBytes;
  j["responses"] = Encode(z.responses);
  j["requestMsecCounter"] = z.requestMsecCounter;
  j["requestMsec"] = z.requestMsec;
  j["requestMsecs"] = Encode(z.requestMsecs);
  j["requestBuckets"] = Encode(z.requestBuckets);
  j["overCounts"] = Encode(z.overCounts);
  return j;
}

ordered_json Encode(const StatsUpstreamZone& u) {
  ordered_json j = ordered_json::object();
  j["server"] = u.server;
  j["requestCounter"] = u.requestCounter;
  j["inBytes"] = u.inBytes;
  j["outBytes"] = u.outBytes;
  j["responses"] = Encode(u.responses);
  j["requestMsecCounter"] = u.requestMsecCounter;
  j["requestMsec"] = u.requestMsec;
  j["requestMsecs"] = Encode(u.requestMsecs);
  j["requestBuckets"] = Encode(u.requestBuckets);
  j["responseMsecCounter"] = u.responseMsecCounter;
  j["responseMsec"] = u.responseMsec;
  j["responseMsecs"] = Encode(u.responseMsecs);
  j["responseBuckets"] = Encode(u.responseBuckets);
  j["weight"] = u.weight;
  j["maxFails"] = u.maxFails;
  j["failTimeout"] = u.failTimeout;
  j["backup"] = u.backup;
  j["down"] = u.down;
  j["overCounts"] = Encode(u.overCounts);
  return j;
}

// Fetches and decodes the document, logging as GlobalStats does.
std::optional<StatsStatus> Fetch(const std::string& tag) {
  auto body = httpclient::GetData("127.0.0.1", kStatusURL, false);
  if (!body) {
    rplog::Error("{} {} {}", tag, kStatusURL, body.error().text());
    return std::nullopt;
  }
  auto status = DecodeStatus(*body);
  if (!status) {
    rplog::Error("{} {} Error parsing JSON: {}", tag, kStatusURL, status.error().text());
    return std::nullopt;
  }
  return std::move(*status);
}

std::string StatePath(const std::string& zone) {
  return futils::Root(std::string(kStateDir) + "/" + zone + ".stats.gob");
}

// DDL takes no bound parameter: the zone name goes in as a quoted literal.
std::string SqlLiteral(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

bool LostConnection(const futils::Error& e) {
  const std::string& t = e.text();
  return t.find("database is closed") != std::string::npos ||
         t.find("bad connection") != std::string::npos ||
         t.find(pgpool::kBadConnection) != std::string::npos;
}

std::int64_t Sum(const Counters& c) {
  std::int64_t s = 0;
  for (const auto& [k, v] : c) s += v;
  return s;
}

std::int64_t At(const Counters& c, const char* key) {
  const auto it = c.find(key);
  return it == c.end() ? 0 : it->second;
}

}  // namespace

futils::Result<StatsStatus> DecodeStatus(std::string_view body) {
  auto decoded = futils::DecodeJson(body);
  if (!decoded) return decoded.error();
  try {
    const json& j = *decoded;
    if (!j.is_object()) return futils::Fail("the document is no JSON object");
    StatsStatus s;
    Get(j, "hostName", s.hostName);
    Get(j, "moduleVersion", s.moduleVersion);
    Get(j, "nginxVersion", s.nginxVersion);
    Get(j, "loadMsec", s.loadMsec);
    Get(j, "nowMsec", s.nowMsec);
    GetObject(j, "connections", s.connections);
    GetObject(j, "sharedZones", s.sharedZones);
    if (const auto it = j.find("serverZones"); it != j.end() && !it->is_null()) {
      for (const auto& [name, zone] : it->items()) Decode(zone, s.serverZones[name]);
    }
    if (const auto it = j.find("upstreamZones"); it != j.end() && !it->is_null()) {
      for (const auto& [name, list] : it->items()) {
        auto& out = s.upstreamZones[name];
        for (const auto& u : list) Decode(u, out.emplace_back());
      }
    }
    s.empty = false;
    return s;
  } catch (const json::exception& e) {
    return futils::Fail(e.what());
  }
}

namespace {

ordered_json UpstreamZonesJson(const StatsStatus& s) {
  ordered_json ups = ordered_json::object();
  for (const auto& [name, list] : s.upstreamZones) {
    ordered_json l = ordered_json::array();
    for (const auto& u : list) l.push_back(Encode(u));
    ups[name] = std::move(l);
  }
  return ups;
}

}  // namespace

std::string EncodeStatus(const StatsStatus& s) { return futils::JsonText(StatusJson(s)); }

std::string EncodeUpstreamZones(const StatsStatus& s) {
  return futils::JsonText(UpstreamZonesJson(s));
}

ordered_json StatusJson(const StatsStatus& s) {
  ordered_json j = ordered_json::object();
  j["hostName"] = s.hostName;
  j["moduleVersion"] = s.moduleVersion;
  j["nginxVersion"] = s.nginxVersion;
  j["loadMsec"] = s.loadMsec;
  j["nowMsec"] = s.nowMsec;
  const auto& c = s.connections;
  j["connections"] =
      ordered_json{{"active", c.active},    {"reading", c.reading},   {"writing", c.writing},
                   {"waiting", c.waiting},  {"accepted", c.accepted}, {"handled", c.handled},
                   {"requests", c.requests}};
  const auto& z = s.sharedZones;
  j["sharedZones"] = ordered_json{
      {"name", z.name}, {"maxSize", z.maxSize}, {"usedSize", z.usedSize}, {"usedNode", z.usedNode}};
  if (s.empty) {
    j["serverZones"] = nullptr;
    j["upstreamZones"] = nullptr;
  } else {
    ordered_json zones = ordered_json::object();
    for (const auto& [name, zone] : s.serverZones) zones[name] = Encode(zone);
    j["serverZones"] = std::move(zones);
    j["upstreamZones"] = UpstreamZonesJson(s);
  }
  return j;
}

StatsStatus GlobalStats() {
  auto s = Fetch(futils::GetCalleRuntime());
  return s ? std::move(*s) : StatsStatus{};
}

Counters ZoneCounters(const StatsServerZone& zone) {
  return {{"RequestCounter", zone.requestCounter},
          {"OutBytes", zone.outBytes},
          {"Hit", zone.responses.hit},
          {"Miss", zone.responses.miss},
          {"FiveXX", zone.responses.r5xx},
          {"FourXX", zone.responses.r4xx}};
}

Counters ZoneDeltas(const Counters& current, const Counters& saved) {
  Counters out;
  for (const char* key : kCounterNames) {
    const std::int64_t c = At(current, key);
    const std::int64_t p = At(saved, key);
    const std::int64_t base = p == 0 ? c : p;
    out[key] = c > base ? c - base : 0;
  }
  return out;
}

bool ZoneNameUsable(std::string_view zone) {
  if (zone.empty() || zone == "." || zone == "..") return false;
  for (const char c : zone) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

Counters infraStatisticsImport(const std::string& path) {
  auto bytes = futils::ReadWholeFile(path);
  if (!bytes) return {};
  Counters out;
  try {
    const json j = json::from_cbor(*bytes);
    if (!j.is_object()) return {};
    for (const auto& [k, v] : j.items()) {
      if (v.is_number_integer()) out[k] = v.get<std::int64_t>();
    }
  } catch (const json::exception& e) {
    rplog::Error("{}: {} {}", futils::GetCalleRuntime(), path, e.what());
  }
  return out;
}

futils::Result<> infraStatisticsExportToFile(const std::string& path, const Counters& values) {
  json j = json::object();
  for (const auto& [k, v] : values) j[k] = v;
  const std::vector<std::uint8_t> cbor = json::to_cbor(j);
  return futils::ReplaceFile(path, std::string(cbor.begin(), cbor.end()), 0644);
}

futils::Result<pgpool::HandlePtr> ensureDBConnection(pgpool::HandlePtr pool) {
  if (pool) {
    auto ping = pool->Ping();
    if (ping) return pool;
    if (!LostConnection(ping.error())) return ping.error();
    rplog::Warn("{} DB connection lost, reconnecting: {}", futils::GetCalleRuntime(),
                ping.error().text());
  }
  return apostgres::SQLConnect();
}

void InfraStatistics() {
  const std::string tag = futils::GetCalleRuntime();
  if (sockets::GET_INFO_INT("DisablePostGres") == 1) return;
  if (NginxService::GetPID() <= 0) {
    rplog::Warn("{} Reverse-Proxy service not running, aborting", tag);
    return;
  }
  const HostToID::HostMap hosts = HostToID::GetCached();
  auto connected = apostgres::SQLConnect();
  if (!connected) {
    rplog::Error("{} Connection to PostreSQL failed with error {}", tag, connected.error().text());
    return;
  }
  pgpool::HandlePtr db = *connected;
  if (auto r = db->Exec(kCreateTable); !r) {
    rplog::Error("{} {} {}", tag, kCreateTable, r.error().text());
    return;
  }
  const std::string zone_name = futils::GetTimeZone();
  if (auto r = db->Exec("ALTER TABLE nginx_stats ALTER COLUMN zdate SET DEFAULT (now() AT TIME "
                        "ZONE " +
                        SqlLiteral(zone_name) + ");");
      !r) {
    rplog::Error("{} {}", tag, r.error().text());
    return;
  }
  apostgres::CreateFieldBigInt(db, "nginx_stats", "requestmsecs");
  auto status = Fetch(tag);
  if (!status) return;
  rplog::Debug("{} Parsing {} Servers", tag, status->serverZones.size());
  futils::CreateDir(futils::Root(kStateDir));

  for (const auto& [zone, figures] : status->serverZones) {
    if (zone == "*") continue;
    const auto site = hosts.find(zone);
    const std::int64_t service_id = site == hosts.end() ? 0 : site->second;
    const std::string name = zone == "_" ? "default" : zone;
    if (!ZoneNameUsable(name)) {
      rplog::Warn("{} zone {:?} cannot name a state file, skipped", tag, name);
      continue;
    }
    const Counters current = ZoneCounters(figures);
    const std::string path = StatePath(name);
    const Counters saved = infraStatisticsImport(path);
    if (Sum(current) == 0) {
      rplog::Debug("{} {} == 0 SKIP", tag, name);
      continue;
    }
    if (auto w = infraStatisticsExportToFile(path, current); !w) {
      rplog::Error("{} error {}", tag, w.error().text());
    }
    const Counters delta = ZoneDeltas(current, saved);
    if (Sum(delta) == 0) {
      rplog::Debug("{} {} == 0 SKIP", tag, name);
      continue;
    }
    rplog::Debug("{} {}({}) Requests:{} Bytes:{}", tag, name, service_id,
                 At(delta, "RequestCounter"), At(delta, "OutBytes"));
    auto usable = ensureDBConnection(db);
    if (!usable) {
      rplog::Error("{} DB reconnect failed: {}", tag, usable.error().text());
      db = nullptr;
      continue;
    }
    db = *usable;
    if (auto r =
            db->Exec(kInsert, service_id, At(delta, "RequestCounter"), At(delta, "OutBytes"),
                     At(delta, "Hit"), At(delta, "Miss"), At(delta, "FiveXX"), At(delta, "FourXX"));
        !r) {
      rplog::Error("{} TimeZone:={} `INSERT INTO nginx_stats (... error {}", tag, zone_name,
                   r.error().text());
    }
  }
}

}  // namespace RealtimeStatistics
