/*
 * Fetches the traffic-status JSON from the local server and decodes it into records, which are
 * either returned for encoding or sampled into PostgreSQL. One list of keys and member pointers
 * per record type drives both decoding and encoding, so a key entered there is read and written
 * alike. The sampling pass goes zone by zone: read the counters saved last time, save the new
 * ones, insert the difference. The state files are its only memory between passes.
 */
#include "stats/RealtimeStatistics/RealtimeStatistics.h"

#include <nlohmann/json.hpp>
#include <tuple>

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
// The placeholders are filled by position, so the argument list in InfraStatistics has to keep
// this column order. id and zdate are left to their defaults.
constexpr const char* kInsert =
    "INSERT INTO nginx_stats ( serviceid,RequestCounter,OutBytes ,Hit, Miss,FiveXX ,FourXX) "
    "VALUES ($1,$2,$3,$4,$5,$6,$7)";
// These names are also the keys inside the state files and must match those ZoneCounters produces.
// After a rename the old saved value is no longer found, reads as 0, and the next pass treats the
// counter as a first sample.
constexpr const char* kCounterNames[] = {"RequestCounter", "OutBytes", "Hit",
                                         "Miss",           "FiveXX",   "FourXX"};

// ---- the members of each record, in the document's order ----

template <typename S, typename T>
struct Member {
  const char* key;
  T S::*ptr;
};
// Lets the compiler deduce record and value type from the member pointer, so the lists below need
// not spell them out.
template <typename S, typename T>
constexpr Member<S, T> M(const char* key, T S::*ptr) {
  return {key, ptr};
}

// Left undefined on purpose of the Described concept: only a record with its own specialization
// has a list, and every other type falls through to the plain overloads of Get and Value.
template <typename S>
struct Fields;

// The thirteen response keys, shared by StatsResponses and StatsOverCounts.
template <typename R>
constexpr auto ResponseFields() {
  // A template because both records use the same member names but are distinct types. The members
  // carry an r in front since an identifier cannot begin with a digit.
  return std::make_tuple(M("1xx", &R::r1xx), M("2xx", &R::r2xx), M("3xx", &R::r3xx),
                         M("4xx", &R::r4xx), M("5xx", &R::r5xx), M("miss", &R::miss),
                         M("bypass", &R::bypass), M("expired", &R::expired), M("stale", &R::stale),
                         M("updating", &R::updating), M("revalidated", &R::revalidated),
                         M("hit", &R::hit), M("scarce", &R::scarce));
}

template <>
struct Fields<StatsConnections> {
  using S = StatsConnections;
  // The order here is the order of the keys in the encoded object. A member missing from its list
  // is neither read nor written.
  static constexpr auto list =
      std::make_tuple(M("active", &S::active), M("reading", &S::reading), M("writing", &S::writing),
                      M("waiting", &S::waiting), M("accepted", &S::accepted),
                      M("handled", &S::handled), M("requests", &S::requests));
};
template <>
struct Fields<StatsSharedZones> {
  using S = StatsSharedZones;
  static constexpr auto list =
      std::make_tuple(M("name", &S::name), M("maxSize", &S::maxSize), M("usedSize", &S::usedSize),
                      M("usedNode", &S::usedNode));
};
template <>
struct Fields<StatsResponses> {
  static constexpr auto list = ResponseFields<StatsResponses>();
};
template <>
struct Fields<StatsMsecs> {
  using S = StatsMsecs;
  static constexpr auto list = std::make_tuple(M("times", &S::times), M("msecs", &S::msecs));
};
template <>
struct Fields<StatsBuckets> {
  using S = StatsBuckets;
  static constexpr auto list = std::make_tuple(M("msecs", &S::msecs), M("counters", &S::counters));
};
template <>
struct Fields<StatsOverCounts> {
  using S = StatsOverCounts;
  // The response counters lie flat among the others here, while a zone nests them under
  // "responses". The three parts give 4 + 13 + 2 = 19 keys.
  static constexpr auto list =
      std::tuple_cat(std::make_tuple(M("maxIntegerSize", &S::maxIntegerSize),
                                     M("requestCounter", &S::requestCounter),
                                     M("inBytes", &S::inBytes), M("outBytes", &S::outBytes)),
                     ResponseFields<S>(),
                     std::make_tuple(M("requestMsecCounter", &S::requestMsecCounter),
                                     M("responseMsecCounter", &S::responseMsecCounter)));
};
template <>
struct Fields<StatsServerZone> {
  using S = StatsServerZone;
  static constexpr auto list =
      std::make_tuple(M("requestCounter", &S::requestCounter), M("inBytes", &S::inBytes),
                      M("outBytes", &S::outBytes), M("responses", &S::responses),
                      M("requestMsecCounter", &S::requestMsecCounter),
                      M("requestMsec", &S::requestMsec), M("requestMsecs", &S::requestMsecs),
                      M("requestBuckets", &S::requestBuckets), M("overCounts", &S::overCounts));
};
template <>
struct Fields<StatsUpstreamZone> {
  using S = StatsUpstreamZone;
  // Entries may be numbers, strings, flags, lists or further records; the overloads of Get and
  // Value pick the handling from the member's type, and records recurse into their own list.
  static constexpr auto list = std::make_tuple(
      M("server", &S::server), M("requestCounter", &S::requestCounter), M("inBytes", &S::inBytes),
      M("outBytes", &S::outBytes), M("responses", &S::responses),
      M("requestMsecCounter", &S::requestMsecCounter), M("requestMsec", &S::requestMsec),
      M("requestMsecs", &S::requestMsecs), M("requestBuckets", &S::requestBuckets),
      M("responseMsecCounter", &S::responseMsecCounter), M("responseMsec", &S::responseMsec),
      M("responseMsecs", &S::responseMsecs), M("responseBuckets", &S::responseBuckets),
      M("weight", &S::weight), M("maxFails", &S::maxFails), M("failTimeout", &S::failTimeout),
      M("backup", &S::backup), M("down", &S::down), M("overCounts", &S::overCounts));
};

// Overload resolution prefers the constrained template, so a record takes the Described version
// although the plain one would match too.
template <typename S>
concept Described = requires {
  Fields<S>::list;
};

// ---- decoding ----

// A key that is absent or null leaves the field as it is; a value of another
// type is a decoding error (thrown), as it is for the document's own decoder.
template <typename T>
void Get(const json& j, const char* key, T& out) {
  // On a value that is no object, find() returns end(), so the field is left alone there as well.
  const auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

// Declared ahead because Get for records and Decode call each other.
template <Described S>
void Decode(const json& j, S& s);

// A record member must be an object.
template <Described T>
void Get(const json& j, const char* key, T& out) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // Without this check a number or list in place of a record would pass as a record with no keys
  // and leave zeros behind. The exception derives from json::exception, so DecodeStatus catches
  // it; 302 is the library's own id for a wrong type.
  if (!it->is_object()) throw json::type_error::create(302, std::string(key) + " is no object", &j);
  Decode(*it, out);
}

template <Described S>
void Decode(const json& j, S& s) {
  // The fold over the comma operator visits the members from left to right, and the first one that
  // throws ends the decoding.
  std::apply([&](const auto&... m) { (Get(j, m.key, s.*(m.ptr)), ...); }, Fields<S>::list);
}

// ---- encoding ----

// A nil list encodes as null, as the console knows it.
ordered_json Value(const std::vector<std::int64_t>& v) {
  // A list that arrived as [], as null or not at all is empty after decoding, so each of these is
  // written back as null.
  return v.empty() ? ordered_json(nullptr) : ordered_json(v);
}
template <typename T>
ordered_json Value(const T& v) {
  return ordered_json(v);
}
template <Described S>
ordered_json Value(const S& s) {
  // ordered_json keeps insertion order, where plain json would sort the keys by name.
  ordered_json j = ordered_json::object();
  std::apply([&](const auto&... m) { ((j[m.key] = Value(s.*(m.ptr))), ...); }, Fields<S>::list);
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

// The zone goes into the path as it is, so it must have passed ZoneNameUsable. The zone default
// gives default.stats.gob; whatever the extension suggests, the content is CBOR.
std::string StatePath(const std::string& zone) {
  return futils::Root(std::string(kStateDir) + "/" + zone + ".stats.gob");
}

// DDL takes no bound parameter: the zone name goes in as a quoted literal.
std::string SqlLiteral(std::string_view text) {
  // A quote inside the text is doubled, so a'b becomes 'a''b' and cannot end the literal early.
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Decides by the wording of the error. A loss phrased in another way counts as an ordinary
// failure, and ensureDBConnection then returns it without reconnecting.
bool LostConnection(const futils::Error& e) {
  const std::string& t = e.text();
  return t.find("database is closed") != std::string::npos ||
         t.find("bad connection") != std::string::npos ||
         t.find(pgpool::kBadConnection) != std::string::npos;
}

// Adds requests and bytes together, so the result serves only as a test for zero. Deltas are never
// negative, hence a sum of 0 means that each of them is 0.
std::int64_t Sum(const Counters& c) {
  std::int64_t s = 0;
  for (const auto& [k, v] : c) s += v;
  return s;
}

// A missing key reads as 0, which ZoneDeltas in turn takes for a first sample.
std::int64_t At(const Counters& c, const char* key) {
  const auto it = c.find(key);
  return it == c.end() ? 0 : it->second;
}

}  // namespace

// Decodes into a local record, so a failure halfway yields only the error and no partly filled
// status. Absent keys are no error and keep their defaults.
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
    Get(j, "connections", s.connections);
    Get(j, "sharedZones", s.sharedZones);
    if (const auto it = j.find("serverZones"); it != j.end() && !it->is_null()) {
      for (const auto& [name, zone] : it->items()) Decode(zone, s.serverZones[name]);
    }
    if (const auto it = j.find("upstreamZones"); it != j.end() && !it->is_null()) {
      for (const auto& [name, list] : it->items()) {
        // The entry is created before the loop, so an upstream without servers is kept and later
        // encoded as an empty list.
        auto& out = s.upstreamZones[name];
        for (const auto& u : list) Decode(u, out.emplace_back());
      }
    }
    // Set only after everything has been decoded. A document without any zones therefore encodes
    // them as empty objects and not as null.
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
    // Starts as an array so that an upstream without servers gives [] and not null, unlike the
    // number lists handled by Value.
    ordered_json l = ordered_json::array();
    for (const auto& u : list) l.push_back(Value(u));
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
  j["connections"] = Value(s.connections);
  j["sharedZones"] = Value(s.sharedZones);
  if (s.empty) {
    j["serverZones"] = nullptr;
    j["upstreamZones"] = nullptr;
  } else {
    ordered_json zones = ordered_json::object();
    for (const auto& [name, zone] : s.serverZones) zones[name] = Value(zone);
    j["serverZones"] = std::move(zones);
    j["upstreamZones"] = UpstreamZonesJson(s);
  }
  return j;
}

StatsStatus GlobalStats() {
  auto s = Fetch(futils::GetCalleRuntime());
  return s ? std::move(*s) : StatsStatus{};
}

// Of the cache results only hit and miss are carried; bypass, expired, stale and the rest are not,
// so Hit and Miss need not add up to RequestCounter.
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
    // A saved 0 makes the current value its own base. With 150 now, a saved 100 gives 50 and a
    // saved 0 gives 0; with 30 now and 100 saved, as after a restart of nginx, the result is 0 and
    // the next pass counts from 30.
    const std::int64_t base = p == 0 ? c : p;
    out[key] = c > base ? c - base : 0;
  }
  return out;
}

bool ZoneNameUsable(std::string_view zone) {
  if (zone.empty() || zone == "." || zone == "..") return false;
  for (const char c : zone) {
    // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20 test. The
    // cast keeps them above it, so names in UTF-8 pass.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

// An empty result makes all saved counters 0 for ZoneDeltas, so a lost or unreadable file costs
// one interval and the pass goes on.
Counters infraStatisticsImport(const std::string& path) {
  auto bytes = futils::ReadWholeFile(path);
  if (!bytes) return {};
  Counters out;
  try {
    const json j = json::from_cbor(*bytes);
    if (!j.is_object()) return {};
    for (const auto& [k, v] : j.items()) {
      // The test holds for signed and unsigned integers alike, which is needed because CBOR gives
      // non-negative numbers back as unsigned. Values of other types are passed over.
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
  // CBOR is binary and may contain zero bytes; building the string from iterators keeps the full
  // length.
  const std::vector<std::uint8_t> cbor = json::to_cbor(j);
  return futils::ReplaceFile(path, std::string(cbor.begin(), cbor.end()), 0644);
}

// A null handle skips the ping and connects at once, which is how a zone recovers after the one
// before it failed to reconnect.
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

// The database is made ready before the document is fetched and before a state file is touched. A
// failure up to that point leaves the saved counters as they were, and the next pass still
// measures from them.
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
  // zdate has no time zone and the insert leaves it out, so this default alone decides the stored
  // local time. Running it on each pass lets a changed system zone take effect.
  if (auto r = db->Exec("ALTER TABLE nginx_stats ALTER COLUMN zdate SET DEFAULT (now() AT TIME "
                        "ZONE " +
                        SqlLiteral(zone_name) + ");");
      !r) {
    rplog::Error("{} {}", tag, r.error().text());
    return;
  }
  // PostgreSQL folds unquoted names to lower case, so this is the requestMsecs column of
  // kCreateTable.
  apostgres::CreateFieldBigInt(db, "nginx_stats", "requestmsecs");
  auto status = Fetch(tag);
  if (!status) return;
  rplog::Debug("{} Parsing {} Servers", tag, status->serverZones.size());
  futils::CreateDir(futils::Root(kStateDir));

  for (const auto& [zone, figures] : status->serverZones) {
    // The zone * is the module's total over all server zones; storing it too would count each
    // request twice.
    if (zone == "*") continue;
    const auto site = hosts.find(zone);
    // Zones whose name is not among the known hosts are stored under service 0. The lookup uses
    // the raw zone name, before _ is turned into default.
    const std::int64_t service_id = site == hosts.end() ? 0 : site->second;
    const std::string name = zone == "_" ? "default" : zone;
    if (!ZoneNameUsable(name)) {
      rplog::Warn("{} zone {:?} cannot name a state file, skipped", tag, name);
      continue;
    }
    const Counters current = ZoneCounters(figures);
    const std::string path = StatePath(name);
    const Counters saved = infraStatisticsImport(path);
    // Leaves before the export, so a zone without counts keeps the state file it had.
    if (Sum(current) == 0) {
      rplog::Debug("{} {} == 0 SKIP", tag, name);
      continue;
    }
    // Has to follow the import, since it replaces the same file. It precedes the insert, so after
    // a failed insert the next pass measures from these new figures. A failed write is logged and
    // the delta still goes in.
    if (auto w = infraStatisticsExportToFile(path, current); !w) {
      rplog::Error("{} error {}", tag, w.error().text());
    }
    const Counters delta = ZoneDeltas(current, saved);
    // A zone's first sample ends here: its state file now exists, but no row is stored.
    if (Sum(delta) == 0) {
      rplog::Debug("{} {} == 0 SKIP", tag, name);
      continue;
    }
    rplog::Debug("{} {}({}) Requests:{} Bytes:{}", tag, name, service_id,
                 At(delta, "RequestCounter"), At(delta, "OutBytes"));
    auto usable = ensureDBConnection(db);
    if (!usable) {
      rplog::Error("{} DB reconnect failed: {}", tag, usable.error().text());
      // Dropping the handle makes the next zone try a fresh connection instead of giving up the
      // whole pass.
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
