// The record of a crawler-statistics row and the statistics themselves: hits
// counted per 10-minute slot in memory and written to PostgreSQL once the
// slot has closed.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <unordered_map>

#include "core/CacheMem/CacheMem.h"
#include "core/futils/caller.h"
#include "core/futils/text.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"
#include "storage/Rlookup/Rlookup.h"
#include "storage/apostgres/apostgres.h"
#include "storage/apostgres/pgtext.h"
#include "storage/csqlite/csqlite.h"
#include "storage/ipclass/addresses.h"
#include "storage/pgpool/handle.h"
#include "threats/BotNets/BotNets.h"
#include "threats/BotNets/internal.h"

namespace BotNets {

// These member names are the stored format: from_json reads the same ones, and renaming one here
// alone would lose that field from rows already in the cache.
void to_json(nlohmann::json& j, const BotStats& s) {
  j = nlohmann::json{{"useragent", s.UserAgent}, {"family", s.Family},
                     {"hits", s.Hits},           {"trusted", s.Trusted},
                     {"ipaddress", s.IpAddress}, {"serviceid", s.ServiceID},
                     {"is_bot", s.IsBot}};
}

// Starts from a default record, so a value that is not an object gives an empty row, and members
// that are missing or null keep their defaults. A member of the wrong type throws, which
// LoadLocked catches row by row.
void from_json(const nlohmann::json& j, BotStats& s) {
  s = BotStats{};
  if (!j.is_object()) return;
  auto read = [&j](const char* key, auto& field) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(field);
  };
  read("useragent", s.UserAgent);
  read("family", s.Family);
  read("hits", s.Hits);
  read("trusted", s.Trusted);
  read("ipaddress", s.IpAddress);
  read("serviceid", s.ServiceID);
  read("is_bot", s.IsBot);
}

namespace {

constexpr std::size_t kUaChars = 250;
constexpr std::size_t kHostnameChars = 250;
constexpr std::size_t kCategoryChars = 60;

constexpr const char* kInsert =
    "INSERT INTO botnets (zdate, srcip, serviceid, counter, category, ua, trusted, hostname) "
    "VALUES ($1,$2,$3,$4,$5,$6,$7,$8)";

// A connect function in the options takes the place of the regular PostgreSQL connection, for the
// first connection and for reconnects alike.
futils::Result<pgpool::HandlePtr> Connect(const FlushOptions& options) {
  return options.connect ? options.connect() : apostgres::SQLConnect();
}

// Under BotStatsFields().mu: the map from the cache on first use (saved at the last stop).
void LoadLocked() {
  // The flag is set before the cache is read, so an absent or malformed entry is not tried again
  // and counting goes on from an empty map.
  if (BotStatsFields().loaded) return;
  BotStatsFields().loaded = true;
  const auto stored = CacheMem::Get(kBotStatsKey);
  if (!stored || !stored->is_object()) return;
  for (const auto& [slot_text, rows] : stored->items()) {
    std::int64_t slot = 0;
    const auto [end, ec] =
        std::from_chars(slot_text.data(), slot_text.data() + slot_text.size(), slot);
    // The whole text must be a number: for "600x" from_chars succeeds with 600 but stops before
    // the x, and the slot is skipped.
    if (ec != std::errc() || end != slot_text.data() + slot_text.size() || !rows.is_object()) {
      continue;
    }
    for (const auto& [key, row] : rows.items()) {
      try {
        // The right side is evaluated first, so a row that throws leaves no empty record behind in
        // the map.
        BotStatsFields().slots[slot][key] = row.get<BotStats>();
      } catch (const nlohmann::json::exception& e) {
        rplog::Warn("{} skipping cached bot row {}: {}", futils::GetCalleRuntime(), key, e.what());
      }
    }
  }
}

// Under BotStatsFields().mu.
void StoreLocked() {
  // Rebuilds the complete object and replaces the cached one. Slots become text because JSON
  // member names are strings; LoadLocked turns them back into numbers.
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [slot, rows] : BotStatsFields().slots) {
    nlohmann::json& out = j[std::to_string(slot)];
    out = nlohmann::json::object();
    for (const auto& [key, row] : rows) out[key] = row;
  }
  CacheMem::Set(kBotStatsKey, std::move(j));
  BotStatsFields().dirty = false;
}

// One row as the insert binds it, its texts made fit for their columns.
struct Pending {
  std::int64_t slot = 0;
  // Finds the row in the map again once it is written, since the flush works on copies.
  std::string key;
  BotStats row;
};

// The reverse name of each address once per flush: rows of one crawler
// share few addresses.
class NameMemo {
 public:
  // The returned reference stays valid while further names are added, as unordered_map does not
  // move its elements when it grows. An empty name is remembered too, so an address without one is
  // asked for once per flush.
  const std::string& Get(const std::string& address) {
    auto it = names_.find(address);
    if (it == names_.end()) {
      it = names_.emplace(address, apostgres::PgText(Rlookup::GetPTR(address), kHostnameChars))
               .first;
    }
    return it->second;
  }

 private:
  std::unordered_map<std::string, std::string> names_;
};

futils::Result<> Insert(const pgpool::HandlePtr& db, const Pending& p, NameMemo& names) {
  auto number = ipclass::Ip2long(p.row.IpAddress);
  // An address that Ip2long cannot convert is stored as 0, and the row is still written.
  const std::int64_t srcip = number ? static_cast<std::int64_t>(*number) : 0;
  return db->Exec(kInsert, futils::TimeStampToDateStr(p.slot), srcip, p.row.ServiceID, p.row.Hits,
                  apostgres::PgText(p.row.Family, kCategoryChars),
                  apostgres::PgText(p.row.UserAgent, kUaChars), p.row.Trusted ? 1 : 0,
                  names.Get(p.row.IpAddress));
}

// The loss is recognised by the error's wording alone; any other text counts as a failure of the
// row and leads to no reconnect.
bool IsConnectionLoss(const std::string& text) {
  return text.find("database is closed") != std::string::npos ||
         text.find("bad connection") != std::string::npos;
}

// Under BotStatsFields().mu: takes a written row out of memory; hits that came after the
// snapshot stay.
void RemoveWrittenLocked(const Pending& p) {
  auto slot = BotStatsFields().slots.find(p.slot);
  if (slot == BotStatsFields().slots.end()) return;
  auto row = slot->second.find(p.key);
  if (row != slot->second.end()) {
    // With 5 hits in the snapshot and 7 in memory now, 2 stay for the next flush; with 5 in both,
    // the row goes.
    if (row->second.Hits > p.row.Hits) {
      row->second.Hits -= p.row.Hits;
    } else {
      slot->second.erase(row);
    }
  }
  if (slot->second.empty()) BotStatsFields().slots.erase(slot);
}

// Holds the flush flag for a scope; `held()` is false when another flush runs.
class FlushFlag {
 public:
  FlushFlag() {
    int expected = 0;
    // The exchange succeeds only from 0, so one flush at a time gets the flag. The destructor
    // clears it only if this object holds it, or a refused caller would release the flag of the
    // flush still running.
    held_ = BotStatsFields().flushing.compare_exchange_strong(expected, 1);
  }
  ~FlushFlag() {
    if (held_) BotStatsFields().flushing.store(0);
  }
  FlushFlag(const FlushFlag&) = delete;
  FlushFlag& operator=(const FlushFlag&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

// The flush proper, on a snapshot of the closed slots: the inserts and the
// reverse lookups run without the statistics lock, so the hits of the log
// road never wait on them. The caller holds the flush flag. With
// `stop_at_failure` the first failed row ends the run and is its result.
futils::Result<> FlushSnapshot(bool stop_at_failure, const FlushOptions& options) {
  const std::string tag = futils::GetCalleRuntime();
  // Rounded by the same function as in addBotToStats, so the equality test below picks out exactly
  // the slot that is still being filled.
  const std::int64_t current = futils::RoundToNearest10Minutes(futils::TimeStamp());
  std::vector<Pending> items;
  std::size_t slots = 0;
  {
    std::lock_guard lock(BotStatsFields().mu);
    LoadLocked();
    for (const auto& [slot, rows] : BotStatsFields().slots) {
      if (slot == current) continue;
      ++slots;
      for (const auto& [key, row] : rows) items.push_back({slot, key, row});
    }
  }
  // With no closed slot there is nothing to write, and no connection is opened.
  if (items.empty()) return {};
  rplog::Info("{} CleanerNonBlocking: processing {} items from {} time buckets", tag, items.size(),
              slots);

  auto db = Connect(options);
  if (!db) {
    rplog::Error("{} CleanerNonBlocking DB connect error: {}", tag, db.error().text());
    return db.error();
  }
  csqlite::ConfigureDBPool(**db);
  pgpool::HandlePtr handle = *db;

  NameMemo names;
  std::size_t written = 0;
  futils::Result<> outcome;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Pending& p = items[i];
    // Called once per row with its index, before the first attempt; the retry after a reconnect
    // does not call it again.
    if (options.before_insert) options.before_insert(i);
    auto done = Insert(handle, p, names);
    // A lost connection is renewed and the same row tried once more. If the reconnect fails, the
    // run ends in both modes, as the remaining rows would fail as well.
    if (!done && IsConnectionLoss(done.error().text())) {
      auto again = Connect(options);
      if (!again) {
        // The rows not tried stay in memory for the next flush.
        rplog::Error("{} CleanerNonBlocking reconnect failed: {}", tag, again.error().text());
        outcome = again.error();
        break;
      }
      csqlite::ConfigureDBPool(**again);
      handle = *again;
      done = Insert(handle, p, names);
      if (!done) {
        rplog::Error("{} CleanerNonBlocking INSERT retry error ({}): {}", tag, p.key,
                     done.error().text());
      }
    } else if (!done) {
      rplog::Error("{} CleanerNonBlocking INSERT error ({}): {}", tag, p.key, done.error().text());
    }
    if (!done) {
      // The failed row was not removed from memory, so the next flush tries it again.
      if (!stop_at_failure) continue;
      outcome = done.error();
      break;
    }
    ++written;
    // Taken only after the insert and for one row, so new hits wait for a map update and not for
    // the database.
    std::lock_guard lock(BotStatsFields().mu);
    RemoveWrittenLocked(p);
  }
  // Brings the cached copy in line with memory, so that rows already in the database are not
  // loaded and inserted again later.
  if (written > 0) {
    std::lock_guard lock(BotStatsFields().mu);
    StoreLocked();
  }
  rplog::Info("{} CleanerNonBlocking: successfully processed {}/{} items", tag, written,
              items.size());
  // Without `stop_at_failure` the failures are only logged and the result is success; a failed
  // first connection, however, was returned above in either mode.
  return stop_at_failure ? outcome : futils::Result<>();
}

}  // namespace

void addBotToStats(std::string_view userAgent, std::string_view address, std::string_view family,
                   bool trusted, std::int64_t serviceID) {
  if (address == "127.0.0.1") return;
  std::lock_guard lock(BotStatsFields().mu);
  LoadLocked();
  const std::int64_t slot = futils::RoundToNearest10Minutes(futils::TimeStamp());
  const std::string key =
      futils::Md5String(fmt::format("{}{}{}{}", userAgent, address, family, serviceID));
  BotStats& row = BotStatsFields().slots[slot][key];
  if (row.UserAgent.empty()) row.UserAgent = userAgent;
  if (row.Family.empty()) row.Family = family;
  if (row.IpAddress.empty()) row.IpAddress = address;
  row.ServiceID = serviceID;
  if (trusted) row.Trusted = true;
  ++row.Hits;
  // The cache reaches disk only at the stop, which stores the map then.
  BotStatsFields().dirty = true;
}

// Also returns success when another flush holds the flag, so success does not prove that this call
// wrote anything.
futils::Result<> Cleaner(const FlushOptions& options) {
  FlushFlag flag;
  if (!flag.held()) {
    rplog::Debug("{} Cleaner already running, skipping", futils::GetCalleRuntime());
    return {};
  }
  return FlushSnapshot(true, options);
}

// Tries every row despite single failures, unlike Cleaner, which stops at the first.
futils::Result<> CleanerNonBlocking(const FlushOptions& options) {
  FlushFlag flag;
  if (!flag.held()) {
    rplog::Debug("{} Cleaner already running, skipping", futils::GetCalleRuntime());
    return {};
  }
  return FlushSnapshot(false, options);
}

void backgroundCleanerLoop(std::stop_token stop) {
  // Sleeps `d` unless a stop comes first; false then.
  auto sleep = [&stop](std::chrono::minutes d) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    // The predicate stays false, so wait_for returns false on both timeout and stop; the check of
    // the token is what tells them apart.
    return !cv.wait_for(lk, stop, d, [] { return false; }) && !stop.stop_requested();
  };
  // The first flush comes 12 minutes after the start, 2 here and 10 in the loop.
  if (!sleep(std::chrono::minutes(2))) return;
  while (sleep(std::chrono::minutes(10))) {
    FlushFlag flag;
    if (!flag.held()) {
      rplog::Debug("{} Cleaner already running, skipping", futils::GetCalleRuntime());
      continue;
    }
    // An exception leaving a thread's function would end the process; caught here, it costs one
    // round.
    try {
      if (auto r = FlushSnapshot(false, {}); !r) {
        rplog::Error("{} Background cleaner error: {}", futils::GetCalleRuntime(),
                     r.error().text());
      }
    } catch (const std::exception& e) {
      rplog::Error("{} Background cleaner error: {}", futils::GetCalleRuntime(), e.what());
    }
  }
}

void SyncBotStatsCache() {
  std::lock_guard lock(BotStatsFields().mu);
  // Skipped when nothing changed since the last store, which clears the flag.
  if (BotStatsFields().dirty) StoreLocked();
}

// Copies the rows under the lock, so the caller can read them while hits keep coming in. The map
// keys are dropped and the open slot is included.
std::map<std::int64_t, std::vector<BotStats>> BotStatsSnapshot() {
  std::lock_guard lock(BotStatsFields().mu);
  LoadLocked();
  std::map<std::int64_t, std::vector<BotStats>> out;
  for (const auto& [slot, rows] : BotStatsFields().slots) {
    for (const auto& [key, row] : rows) out[slot].push_back(row);
  }
  return out;
}

}  // namespace BotNets
