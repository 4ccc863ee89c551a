#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "core/CacheMem/CacheMem.h"
#include "core/futils/base64.h"
#include "core/futils/caller.h"
#include "core/futils/jsonwriter.h"
#include "core/futils/root.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "storage/apostgres/apostgres.h"
#include "storage/apostgres/pgtext.h"
#include "storage/ipclass/InterfacesTools/addresses.h"
#include "threats/aFingerprint/aFingerprint.h"
#include "threats/aFingerprint/internal.h"

namespace aFingerprint {
namespace {

using Records = std::vector<FingerprintData>;
using Bucket = std::map<std::string, Records>;  // event key -> records in order of arrival
using Buckets = std::map<std::int64_t, Bucket>;

constexpr auto kLifetime = std::chrono::hours(24);

// The buckets live here, under the fingerprint lock; the memory cache gets
// them after each flush and at the stop, and gives them back at the first
// use after a start.
struct State {
  std::mutex mu;  // the fingerprint lock
  bool loaded = false;
  Buckets buckets;
  std::size_t records = 0;
  std::chrono::system_clock::time_point last_write{};
  std::uint64_t dropped = 0;
  std::set<std::int64_t> full_logged;  // slots whose overflow was logged
};

State& S() {
  static auto* s = new State();
  return *s;
}

void LoadLocked(State& s) {
  if (s.loaded) {
    if (!s.buckets.empty() && futils::Now() >= s.last_write + kLifetime) {
      s.buckets.clear();
      s.records = 0;
    }
    return;
  }
  s.loaded = true;
  // A saved map counts as written at the start.
  const auto saved = CacheMem::Get(kBucketsKey);
  if (!saved || !saved->is_object()) return;
  s.last_write = futils::Now();
  for (const auto& [slot, keys] : saved->items()) {
    std::int64_t bucket = 0;
    try {
      bucket = std::stoll(slot);
    } catch (const std::exception&) {
      continue;
    }
    if (!keys.is_object()) continue;
    for (const auto& [key, list] : keys.items()) {
      if (!list.is_array()) continue;
      for (const auto& rec : list) {
        auto r = FromJson(rec);
        if (!r) continue;
        s.buckets[bucket][key].push_back(std::move(*r));
        ++s.records;
      }
    }
  }
}

void StoreLocked(State& s) {
  if (s.buckets.empty()) {
    CacheMem::DeleteKey(kBucketsKey);
    return;
  }
  nlohmann::json all = nlohmann::json::object();
  for (const auto& [bucket, keys] : s.buckets) {
    nlohmann::json& slot = all[std::to_string(bucket)];
    slot = nlohmann::json::object();
    for (const auto& [key, list] : keys) {
      nlohmann::json& out = slot[key];
      out = nlohmann::json::array();
      for (const auto& r : list) out.push_back(nlohmann::json(Encode(r)));
    }
  }
  CacheMem::Set(kBucketsKey, std::move(all));
}

bool IsAddress(const std::string& text) { return InterfacesTools::ParseIP(text).has_value(); }

std::size_t BucketSize(const Bucket& b) {
  std::size_t n = 0;
  for (const auto& [key, list] : b) n += list.size();
  return n;
}

}  // namespace

namespace internal {

bool ConnectionLost(const futils::Error& e) {
  const std::string& t = e.text();
  return t.starts_with(pgpool::kBadConnection) || t == pgpool::kClosedError ||
         t == pgpool::kNoConnection;
}

}  // namespace internal

void AddFingerPrint(FingerprintData record, std::size_t bucket_limit) {
  if (sockets::GET_INFO_INT("DisablePostGres") == 1) return;
  // The copy is made before the lock: a large record must not hold up the
  // other posts. Compact, since an indented copy grows with the nesting.
  record.JsonString = futils::Base64Encode(futils::JsonText(Encode(record)));
  State& s = S();
  std::lock_guard lock(s.mu);
  if (record.IPAddr.empty() || !IsAddress(record.IPAddr)) record.IPAddr = "0.0.0.0";
  const std::int64_t now = futils::TimeStamp();
  record.Time = now;
  const std::int64_t bucket = futils::RoundToNearest10Minutes(now);

  LoadLocked(s);
  Bucket& b = s.buckets[bucket];
  if (BucketSize(b) >= bucket_limit) {
    ++s.dropped;
    if (s.full_logged.insert(bucket).second) {
      rplog::Error("{} fingerprint bucket {} holds {} records: further posts are dropped",
                   futils::GetCalleRuntime(), bucket, bucket_limit);
    }
    return;
  }
  const std::string key = EventKey(record, bucket);
  b[key].push_back(std::move(record));
  ++s.records;
  s.last_write = futils::Now();
}

void FingerPrintClean() {
  if (sockets::GET_INFO_INT("DisablePostGres") == 1) return;
  const std::string tag = futils::GetCalleRuntime();
  State& s = S();
  std::lock_guard lock(s.mu);
  const std::int64_t current = futils::RoundToNearest10Minutes(futils::TimeStamp());
  LoadLocked(s);
  if (s.buckets.empty()) return;
  auto db = apostgres::SQLConnect();
  if (!db) {
    rplog::Error("{} {}", tag, db.error().text());
    return;
  }
  // Records of one event key share its UNIQUE zmd5: the first one stands
  // for them, in fingerprints_events and in fingerprints. A bucket leaves
  // memory once both are written; a lost connection keeps it for the next
  // run.
  // False when the connection is lost; another failure is logged and the
  // record skipped.
  const auto written = [&](const futils::Result<pgpool::Rows>& r) {
    if (r) return true;
    rplog::Error("{} {}", tag, r.error().text());
    return !internal::ConnectionLost(r.error());
  };
  const auto insert = [&](const std::string& key, const FingerprintData& r) {
    return written((*db)->Query(
               "INSERT INTO fingerprints_events (zmd5,fingerprint,ipaddr,siteid,webtype,userid,"
               "unixtime) VALUES ($1,$2,$3,$4,$5,$6,$7) ON CONFLICT DO NOTHING",
               key, apostgres::PgText(r.VisitorID, 50), r.IPAddr, r.SiteID,
               apostgres::PgText(r.WebType, 40), apostgres::PgText(r.Userid, 90), r.Time)) &&
           written((*db)->Query("INSERT INTO fingerprints (fingerprint,useragent,jsondata) "
                                "VALUES ($1,$2,$3) ON CONFLICT DO NOTHING",
                                apostgres::PgText(r.VisitorID, 50),
                                apostgres::PgText(r.UserAgent, 512), r.JsonString));
  };
  bool deleted = false;
  for (auto it = s.buckets.begin(); it != s.buckets.end();) {
    if (it->first == current) {
      ++it;
      continue;
    }
    bool lost = false;
    for (const auto& [key, list] : it->second) {
      if (!list.empty() && !insert(key, list.front())) {
        lost = true;
        break;
      }
    }
    if (lost) break;
    s.records -= BucketSize(it->second);
    s.full_logged.erase(it->first);
    it = s.buckets.erase(it);
    deleted = true;
  }
  if (deleted) StoreLocked(s);
}

void PutBucketsInCache() {
  State& s = S();
  std::lock_guard lock(s.mu);
  if (!s.loaded) return;  // never used: the cache holds what was loaded
  LoadLocked(s);
  StoreLocked(s);
}

std::size_t PendingRecords() {
  State& s = S();
  std::lock_guard lock(s.mu);
  LoadLocked(s);
  return s.records;
}

std::uint64_t DroppedPosts() {
  State& s = S();
  std::lock_guard lock(s.mu);
  return s.dropped;
}

}  // namespace aFingerprint
