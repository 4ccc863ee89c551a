// Flood blocking: a 444 answer from a public address whose AS is listed for
// the site becomes one block request to the local blocking service, at most
// once per address in 8 hours. Also the AS lookup (GeoLite2 ASN database,
// else DNS TXT) shared with the ASN metrics.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <maxminddb.h>

#include <boost/algorithm/string/predicate.hpp>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/futils/caller.h"
#include "core/futils/jsondecode.h"
#include "core/futils/jsonwriter.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "storage/dnsclient/resolver.h"
#include "threats/ConnecsMonitor/internal.h"

namespace ConnecsMonitor {

namespace {

// Keys are service numbers in decimal text, the form loadServiceConfig builds with std::to_string.
// AS numbers are compared as whole strings, so "7552" does not cover "17552".
constexpr const char* kDefaultConfig =
    R"({"7":{"Enable":1,"ASNsToblock":["45899","7552","17639","133481","132199","17552"],"TTL":28800}})";
constexpr const char* kGeoIPPath = "/usr/local/share/GeoIP/GeoLite2-ASN.mmdb";
constexpr const char* kBlockSocket = "/run/nfqueue.sock";
// A changed setting is noticed at most this much later, or at the next load after
// ForgetFloodBlockConfig.
constexpr auto kConfigCache = std::chrono::seconds(30);
constexpr auto kASNCacheLife = std::chrono::hours(1);
// Counted from the moment of the block, whatever TTL the site's entry asks for.
constexpr auto kDedupLife = std::chrono::seconds(28800);
constexpr std::int64_t kDefaultTTL = 28800;
// Upper bound on the curl handles BlockClients keeps for reuse; Give frees a handle that comes
// back beyond it.
constexpr std::size_t kIdleClients = 64;

struct ConfigCache {
  std::shared_mutex mu;  // guards config and loaded
  // Empty when the setting was empty or unreadable. fresh() then fails, so the next call reads the
  // setting again instead of waiting out kConfigCache.
  std::optional<floodBlockConfig> config;
  TimePoint loaded{};
} g_config;

struct asnEntry {
  std::string ASN;
  // The entry counts while the clock is before this time. lookupASN checks it itself, so a stale
  // entry does no harm until cleanupFloodCaches erases it.
  TimePoint Expires;
};
struct ASNCache {
  std::shared_mutex mu;  // guards map
  std::unordered_map<std::string, asnEntry> map;
} g_asn_cache;

// Addresses whose lookup found nothing, asked again only after
// kASNMissLife: while DNS is unreachable or has no answer, every refused
// request of such a client would otherwise cost a resolver of its own.
constexpr auto kASNMissLife = std::chrono::minutes(1);
constexpr std::size_t kASNMissCap = 100000;
struct ASNMisses {
  std::mutex mu;                                   // guards map
  std::unordered_map<std::string, TimePoint> map;  // address -> asked again from
} g_asn_misses;

// The value is the time of the block, not an expiry time as in the AS cache and the miss list.
struct Dedup {
  std::shared_mutex mu;  // guards map
  std::unordered_map<std::string, TimePoint> map;
} g_dedup;

// open tells whether db holds a mapped file and so may be read or closed; enabled is the outcome
// of the last refreshGeoIPState. Readers keep the shared lock for as long as they touch db, since
// closing it unmaps the memory they read.
struct GeoIP {
  std::shared_mutex mu;  // guards db, open and enabled
  MMDB_s db{};
  bool open = false;
  bool enabled = false;
} g_geoip;

// The age of the entry is not looked at: an address counts as blocked until cleanupFloodCaches
// removes it.
bool HasBlock(const std::string& address) {
  std::shared_lock lk(g_dedup.mu);
  return g_dedup.map.contains(address);
}

// Case-insensitive key lookup of encoding/json's kind: the exact name wins,
// else the first that matches without regard to case.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view name) {
  if (auto it = obj.find(std::string(name)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (boost::algorithm::iequals(it.key(), name)) return &*it;
  }
  return nullptr;
}

// A missing or null member gives 0, which means "off" for Enable and "use the default" for TTL. A
// string or a number such as 1.0 throws, and with it the whole setting is rejected.
std::int64_t IntMember(const nlohmann::json& obj, std::string_view name) {
  const nlohmann::json* v = Member(obj, name);
  if (v == nullptr || v->is_null()) return 0;
  if (!v->is_number_integer() && !v->is_number_unsigned()) {
    throw std::runtime_error(
        fmt::format("cannot unmarshal {} into field {}", v->type_name(), name));
  }
  return v->get<std::int64_t>();
}

// All or nothing: one malformed site throws out of here, and loadFloodBlockConfig logs it and is
// left without a configuration for the other sites too.
floodBlockConfig ParseConfig(const std::string& text) {
  const auto root = futils::DecodeJson(text).value();
  if (!root.is_object()) {
    throw std::runtime_error(fmt::format("cannot unmarshal {} into a map", root.type_name()));
  }
  floodBlockConfig config;
  for (const auto& [site, entry] : root.items()) {
    // A null site is kept as an empty entry, so that FloodBlockConfigJSON can show it as null;
    // loadServiceConfig treats it as switched off.
    if (entry.is_null()) {
      config[site] = std::nullopt;
      continue;
    }
    if (!entry.is_object()) {
      throw std::runtime_error(
          fmt::format("cannot unmarshal {} for site {}", entry.type_name(), site));
    }
    floodBlockServiceConfig c;
    c.Enable = IntMember(entry, "Enable");
    c.TTL = IntMember(entry, "TTL");
    if (const nlohmann::json* list = Member(entry, "ASNsToblock");
        list != nullptr && !list->is_null()) {
      if (!list->is_array()) throw std::runtime_error("cannot unmarshal ASNsToblock");
      for (const auto& asn : *list) {
        if (!asn.is_string()) throw std::runtime_error("cannot unmarshal ASNsToblock entry");
        c.ASNsToblock.push_back(asn.get<std::string>());
      }
    }
    config[site] = std::move(c);
  }
  return config;
}

bool ParseAddress(std::string_view address, unsigned char (&raw)[16], bool& v4) {
  const std::string text(address);
  v4 = inet_pton(AF_INET, text.c_str(), raw) == 1;
  if (v4) return true;
  if (inet_pton(AF_INET6, text.c_str(), raw) != 1) return false;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(raw, kMapped, sizeof(kMapped)) == 0) {
    std::memmove(raw, raw + 12, 4);
    v4 = true;
  }
  return true;
}

// The path segment with everything but unreserved characters and ":"
// percent-escaped: "a/b" gives "a%2Fb".
std::string EscapeSegment(std::string_view text) {
  std::string out;
  // Unsigned, because std::isalnum is undefined for negative values, which bytes from 0x80 up
  // would be as a signed char.
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || c == ':') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// curl takes a return value other than the size offered as a write error and aborts the transfer.
// Without a callback it would print the body to stdout.
std::size_t Discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

}  // namespace

// Includes entries that have expired but are not cleaned up yet.
std::size_t ASNCacheSize() {
  std::shared_lock lk(g_asn_cache.mu);
  return g_asn_cache.map.size();
}

std::size_t DedupSize() {
  std::shared_lock lk(g_dedup.mu);
  return g_dedup.map.size();
}

void SetDefaultFloodBlockConfig() {
  if (!sockets::GET_INFO_STR("FloodBlockASNs").empty()) return;
  sockets::SET_INFO_STR("FloodBlockASNs", kDefaultConfig);
  rplog::Info("ConnecsMonitor: default flood block config set for service 7");
}

// The usual case needs the shared lock alone. When the copy is stale, one thread reads the setting
// under the exclusive lock while the others wait for its result.
std::optional<floodBlockConfig> loadFloodBlockConfig() {
  const auto fresh = [] {
    return g_config.config && futils::Now() - g_config.loaded < kConfigCache;
  };
  {
    std::shared_lock lk(g_config.mu);
    if (fresh()) return g_config.config;
  }
  std::unique_lock lk(g_config.mu);
  // Checked again, because another thread may have loaded the configuration between the two locks.
  if (fresh()) return g_config.config;
  // The old configuration goes first, so a setting that has become empty or unreadable stops the
  // blocking instead of leaving the previous rules in force.
  g_config.config.reset();
  g_config.loaded = futils::Now();
  const std::string text = sockets::GET_INFO_STR("FloodBlockASNs");
  if (text.empty()) return std::nullopt;
  try {
    g_config.config = ParseConfig(text);
  } catch (const std::exception& e) {
    rplog::Error("ConnecsMonitor: loadFloodBlockConfig JSON parse error: {}", e.what());
  }
  return g_config.config;
}

void ForgetFloodBlockConfig() {
  std::unique_lock lk(g_config.mu);
  g_config.config.reset();
  g_config.loaded = TimePoint{};
}

std::string FloodBlockConfigJSON(const std::optional<floodBlockConfig>& config) {
  futils::JsonWriter w;
  if (!config) {
    w.Null();
    return w.Take();
  }
  w.BeginObject();
  for (const auto& [site, entry] : *config) {
    w.Key(site);
    if (!entry) {
      w.Null();
      continue;
    }
    w.BeginObject();
    w.Key("Enable");
    w.Int(entry->Enable);
    w.Key("ASNsToblock");
    w.BeginArray();
    for (const std::string& a : entry->ASNsToblock) w.String(a);
    w.EndArray();
    w.Key("TTL");
    w.Int(entry->TTL);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

// Returns nothing whenever the site must not block: no configuration, no entry, a null entry, an
// empty list, or Enable other than exactly 1 (2 counts as off).
std::optional<parsedServiceConfig> loadServiceConfig(std::int64_t service_id) {
  const auto config = loadFloodBlockConfig();
  if (!config) return std::nullopt;
  const auto it = config->find(std::to_string(service_id));
  if (it == config->end() || !it->second || it->second->Enable != 1 ||
      it->second->ASNsToblock.empty()) {
    return std::nullopt;
  }
  parsedServiceConfig parsed;
  parsed.TTL = it->second->TTL;
  for (const std::string& a : it->second->ASNsToblock) {
    // Blanks around an entry are dropped, so " 7552 " matches the AS "7552". A prefix stays:
    // "AS7552" does not match the bare number the lookups give.
    std::string t(futils::Trim(a));
    if (!t.empty()) parsed.ASNs.insert(std::move(t));
  }
  return parsed;
}

// Text that is no address gives false, so processFloodBlock carries on with it; lookupASN then
// turns it down.
bool isPrivateIP(std::string_view address) {
  unsigned char raw[16];
  bool v4 = false;
  if (!ParseAddress(address, raw, v4)) return false;
  if (v4) {
    // The mask covers 172.16 to 172.31: 31 & 0xf0 is 16, while 32 & 0xf0 is 32.
    return raw[0] == 127 || raw[0] == 10 || (raw[0] == 172 && (raw[1] & 0xf0) == 16) ||
           (raw[0] == 192 && raw[1] == 168) || (raw[0] == 169 && raw[1] == 254);
  }
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // fc00::/7 is matched by dropping the lowest bit (0xfd & 0xfe is 0xfc), and fe80::/10 by the top
  // two bits of the second byte.
  return std::memcmp(raw, kLoopback, 16) == 0 || (raw[0] & 0xfe) == 0xfc ||
         (raw[0] == 0xfe && (raw[1] & 0xc0) == 0x80);
}

// Asks in order of cost: cached answers, recent misses, the database, then DNS. An empty result
// means that no AS is known. No lock is held during the lookups, so a slow DNS answer does not
// hold up other threads; two of them may look up the same address, and the later one overwrites
// the entry.
std::string lookupASN(std::string_view address) {
  unsigned char raw[16];
  bool v4 = false;
  // Only a single address is asked about: the text goes into a DNS name.
  if (!ParseAddress(address, raw, v4)) return "";
  const std::string key(address);
  {
    std::shared_lock lk(g_asn_cache.mu);
    if (auto it = g_asn_cache.map.find(key);
        it != g_asn_cache.map.end() && futils::Now() < it->second.Expires) {
      return it->second.ASN;
    }
  }
  bool enabled = false;
  {
    // Copied in a scope of its own: lookupASNGeoIP takes the same mutex, and a thread must not
    // lock a shared_mutex it already holds.
    std::shared_lock lk(g_geoip.mu);
    enabled = g_geoip.enabled;
  }
  {
    std::lock_guard lk(g_asn_misses.mu);
    if (auto it = g_asn_misses.map.find(key);
        it != g_asn_misses.map.end() && futils::Now() < it->second) {
      return "";
    }
  }
  std::string asn = enabled ? lookupASNGeoIP(address) : "";
  if (asn.empty()) asn = lookupASNDNS(address);
  if (asn.empty()) {
    std::lock_guard lk(g_asn_misses.mu);
    // Bounded: many distinct clients at once start the list anew.
    if (g_asn_misses.map.size() >= kASNMissCap) g_asn_misses.map.clear();
    g_asn_misses.map[key] = futils::Now() + kASNMissLife;
    return "";
  }
  CacheASN(key, asn);
  return asn;
}

void CacheASN(const std::string& address, const std::string& asn) {
  std::unique_lock lk(g_asn_cache.mu);
  g_asn_cache.map[address] = asnEntry{asn, futils::Now() + kASNCacheLife};
}

// Call it after the blocking service has accepted the address. An entry made earlier would make
// HasBlock suppress the retry after a failed request.
void RememberBlock(const std::string& address) {
  std::unique_lock lk(g_dedup.mu);
  g_dedup.map[address] = futils::Now();
}

// Tests open rather than enabled, so it is harmless to call after CloseGeoIP, which leaves enabled
// as it was.
std::string lookupASNGeoIP(std::string_view address) {
  std::shared_lock lk(g_geoip.mu);
  if (!g_geoip.open) return "";
  const std::string text(address);
  int gai_error = 0, mmdb_error = MMDB_SUCCESS;
  // Two separate error results: gai_error for text that does not parse as an address, mmdb_error
  // for trouble with the database. An address outside its networks is no error but has found_entry
  // unset.
  MMDB_lookup_result_s res = MMDB_lookup_string(&g_geoip.db, text.c_str(), &gai_error, &mmdb_error);
  if (gai_error != 0 || mmdb_error != MMDB_SUCCESS || !res.found_entry) return "";
  MMDB_entry_data_s data{};
  // The nullptr ends the variadic list of path keys.
  if (MMDB_get_value(&res.entry, &data, "autonomous_system_number", nullptr) != MMDB_SUCCESS ||
      !data.has_data) {
    return "";
  }
  std::uint64_t n = 0;
  switch (data.type) {
    case MMDB_DATA_TYPE_UINT16:
      n = data.uint16;
      break;
    case MMDB_DATA_TYPE_UINT32:
      n = data.uint32;
      break;
    case MMDB_DATA_TYPE_UINT64:
      n = data.uint64;
      break;
    case MMDB_DATA_TYPE_INT32:
      // A negative number becomes 0, which the return below turns into "no AS".
      n = data.int32 < 0 ? 0 : static_cast<std::uint64_t>(data.int32);
      break;
    default:
      return "";
  }
  return n == 0 ? "" : std::to_string(n);
}

std::string lookupASNDNS(std::string_view address) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t dot = address.find('.', at);
    parts.push_back(address.substr(at, dot == std::string_view::npos ? dot : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  // An address without dots, such as 2001:db8::7, is a single part and ends here without a query.
  if (parts.size() != 4) return "";
  std::string zone = sockets::GET_INFO_STR("FloodBlockASNZone");
  if (zone.empty()) zone = kDefaultASNZone;
  const std::string name =
      fmt::format("{}.{}.{}.{}.{}", parts[3], parts[2], parts[1], parts[0], zone);
  // The two-second limit runs on the steady clock, so moving futils::Now() in a test does not
  // change it.
  auto texts =
      dnsclient::LookupTXT(name, std::chrono::steady_clock::now() + std::chrono::seconds(2));
  if (!texts || texts->empty()) return "";
  const std::string& first = texts->front();
  return std::string(futils::Trim(std::string_view(first).substr(0, first.find('|'))));
}

void refreshGeoIPState() {
  const std::int64_t update = sockets::GET_INFO_INT("EnableGeoipUpdate");
  const std::string path = futils::Root(kGeoIPPath);
  // Waits for lookups in progress, so MMDB_close below cannot unmap the file under them.
  std::unique_lock lk(g_geoip.mu);
  if (update == 1 && std::filesystem::exists(path)) {
    if (g_geoip.open) {
      g_geoip.enabled = true;
      return;
    }
    // After a failed open the open flag stays false, so the next call tries again and nothing
    // tries to close db.
    if (const int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &g_geoip.db); rc != MMDB_SUCCESS) {
      rplog::Error("{} GeoIP ASN open error: {}", futils::GetCalleRuntime(), MMDB_strerror(rc));
      g_geoip.enabled = false;
      return;
    }
    g_geoip.open = true;
    g_geoip.enabled = true;
    rplog::Info("ConnecsMonitor: GeoIP ASN enabled ({})", path);
    return;
  }
  // Reached when the setting is off or the file is gone; update tells the two apart for the log.
  if (g_geoip.open) {
    MMDB_close(&g_geoip.db);
    g_geoip.open = false;
    if (update == 1) {
      rplog::Warn("ConnecsMonitor: GeoIP ASN file removed, falling back to DNS");
    } else {
      rplog::Info("ConnecsMonitor: GeoIP ASN disabled (EnableGeoipUpdate=0)");
    }
  }
  g_geoip.enabled = false;
}

void CloseGeoIP() {
  std::unique_lock lk(g_geoip.mu);
  if (g_geoip.open) MMDB_close(&g_geoip.db);
  g_geoip.open = false;
}

// An easy handle may serve one thread at a time, so it leaves the list while in use. The one
// returned last goes out first, as its connection is the likeliest to be still alive. May return
// null if curl cannot create one.
void* BlockClients::Take() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      void* c = idle_.back();
      idle_.pop_back();
      return c;
    }
  }
  return curl_easy_init();
}

void BlockClients::Give(void* handle) {
  {
    std::lock_guard lk(mu_);
    if (idle_.size() < kIdleClients) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(handle);
}

// The service accepted the block if it answered exactly 200; 204 counts as refused. The host
// "unix" is a mere filler, since the connection goes to the socket path.
bool blockViaSocket(std::string_view address, std::string_view ttl) {
  const std::string url = fmt::format("http://unix/crowdsec/block/{}/{}/flood-asn-444",
                                      EscapeSegment(address), EscapeSegment(ttl));
  CURL* c = FloodBlockClients().Take();
  if (c == nullptr) return false;
  const std::string socket = futils::Root(kBlockSocket);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
  // Keeps curl from using signals for its timeouts, which is needed with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, 30L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Discard);
  const CURLcode rc = curl_easy_perform(c);
  long code = 0;
  // Read before Give: from then on another thread may be using the handle.
  if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  FloodBlockClients().Give(c);
  if (rc != CURLE_OK) {
    rplog::Error("ConnecsMonitor: blockViaSocket failed {}: Get \"{}\": {}", address, url,
                 curl_easy_strerror(rc));
    return false;
  }
  return code == 200;
}

void processFloodBlock(std::string_view address, std::int64_t service_id, std::int64_t) {
  if (isPrivateIP(address)) return;
  const std::string ip(address);
  // Comes before the site's configuration: an address blocked for one site counts as skipped for
  // another, even one that has no entry.
  if (HasBlock(ip)) {
    Flood().skipped.fetch_add(1);
    return;
  }
  const auto config = loadServiceConfig(service_id);
  if (!config) return;
  const std::string asn = lookupASN(ip);
  // Counts addresses without a known AS for whatever reason, including text that is no address and
  // recent misses answered without a query.
  if (asn.empty()) {
    Flood().dns_fail.fetch_add(1);
    return;
  }
  if (!config->ASNs.contains(asn)) return;
  // The lookup can take seconds, in which another worker may have blocked the same address.
  if (HasBlock(ip)) {
    Flood().skipped.fetch_add(1);
    return;
  }
  const std::int64_t ttl = config->TTL <= 0 ? kDefaultTTL : config->TTL;
  // A failed request leaves no trace in the dedup map, so the next 444 of this address tries
  // again.
  if (!blockViaSocket(ip, std::to_string(ttl))) return;
  RememberBlock(ip);
  Flood().blocked.fetch_add(1);
}

// The three maps are locked one after the other, so no lock is taken while another is held.
void cleanupFloodCaches() {
  const TimePoint now = futils::Now();
  {
    std::unique_lock lk(g_asn_cache.mu);
    std::erase_if(g_asn_cache.map, [&](const auto& e) { return e.second.Expires < now; });
  }
  {
    std::lock_guard lk(g_asn_misses.mu);
    std::erase_if(g_asn_misses.map, [&](const auto& e) { return e.second < now; });
  }
  std::unique_lock lk(g_dedup.mu);
  std::erase_if(g_dedup.map, [&](const auto& e) { return now - e.second > kDedupLife; });
}

void ResetFloodState() {
  {
    std::unique_lock lk(g_asn_cache.mu);
    g_asn_cache.map.clear();
  }
  {
    std::lock_guard lk(g_asn_misses.mu);
    g_asn_misses.map.clear();
  }
  std::unique_lock lk(g_dedup.mu);
  g_dedup.map.clear();
}

}  // namespace ConnecsMonitor
