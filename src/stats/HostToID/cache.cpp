#include <array>
#include <atomic>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/futils/atomicfile.h"
#include "core/futils/files.h"
#include "core/futils/jobpool.h"
#include "core/futils/jsondecode.h"
#include "core/futils/jsonwriter.h"
#include "core/futils/memberfile.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "stats/HostToID/HostToID.h"
#include "stats/HostToID/state.h"

namespace HostToID {

namespace {

constexpr auto kRefreshEvery = std::chrono::seconds(300);

// Names looked up and served by no site. Sharded so that the misses of
// many log workers do not all meet on one mutex; `count` holds the bound.
class NegativeSet {
 public:
  bool Contains(const std::string& name) const {
    const Shard& s = shards_[Index(name)];
    std::lock_guard lock(s.mu);
    return s.names.contains(name);
  }
  // Adds `name` unless the set is full; the size test and the addition are
  // one step through the reservation in `count_`.
  void Add(const std::string& name) {
    std::size_t n = count_.load(std::memory_order_relaxed);
    do {
      if (n >= kMaxNegative) return;
    } while (!count_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    Shard& s = shards_[Index(name)];
    std::lock_guard lock(s.mu);
    if (!s.names.insert(name).second) count_.fetch_sub(1, std::memory_order_relaxed);
  }
  std::size_t size() const { return count_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::size_t kShards = 64;
  struct alignas(64) Shard {
    mutable std::mutex mu;  // guards `names`
    boost::unordered_flat_set<std::string> names;
  };
  static std::size_t Index(const std::string& name) {
    return boost::hash<std::string>()(name) % kShards;
  }
  std::array<Shard, kShards> shards_;
  std::atomic<std::size_t> count_{0};
};

struct hostCache {
  // Never changed after publication: read without a lock.
  boost::unordered_flat_map<std::string, std::int64_t> hosts;
  NegativeSet negative;
};

// The current record. Readers keep a per-thread copy of the reference and
// take the shared one only when `generation` moved, so the hot path touches
// no shared reference count.
//
// The rest of the cache's state lives here too: one object.
struct Current {
  std::atomic<std::shared_ptr<hostCache>> record;
  std::atomic<std::uint64_t> generation{0};
  std::atomic<int> reloading{0};
  std::atomic<std::uint64_t> reloads{0};
  std::atomic<int> background{0};

  // Where the current cache came from: WebHostToID.json as it was then
  // (from_file), or the site table.
  std::mutex source_mu;  // guards source and from_file
  futils::FileStamp source;
  bool from_file = false;

  std::mutex init_mu;  // serialises the one-time start
  std::atomic<bool> initialized{false};
};
Current& Cur() {
  static Current* c = new Current();  // never destroyed: threads may outlive exit
  return *c;
}

void Publish(std::shared_ptr<hostCache> record) {
  Current& c = Cur();
  c.record.store(std::move(record));
  c.generation.fetch_add(1, std::memory_order_release);
}

hostCache* Take() {
  thread_local std::shared_ptr<hostCache> mine;
  thread_local std::uint64_t seen = ~std::uint64_t{0};
  Current& c = Cur();
  const std::uint64_t g = c.generation.load(std::memory_order_acquire);
  if (g != seen) {
    mine = c.record.load();
    seen = g;
  }
  return mine.get();
}

// Looks at the clock (futils::Now, which tests move) five times a second;
// ends at the stop of the background pool.
void cacheRefreshLoop(const std::stop_token& stop) {
  auto last = futils::Now();
  while (futils::PauseUnlessStopped(stop, std::chrono::milliseconds(200))) {
    const auto now = futils::Now();
    if (now - last < kRefreshEvery) continue;
    last = now;
    try {
      internal::reloadCacheInternal();
    } catch (const std::exception& e) {
      rplog::Error("{} {}", futils::GetCalleRuntime(), e.what());
    }
  }
}

void initCache() {
  if (Cur().initialized.load(std::memory_order_acquire)) return;
  std::lock_guard lock(Cur().init_mu);
  if (Cur().initialized.load(std::memory_order_relaxed)) return;
  internal::reloadCacheInternal();
  (void)futils::Background().Post("HostToID.Refresh",
                                  [](std::stop_token stop) { cacheRefreshLoop(stop); });
  rplog::Info("{} HostToID cache initialized with background refresh", futils::GetCalleRuntime());
  Cur().initialized.store(true, std::memory_order_release);
}

std::string_view Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::int64_t Convert(std::string_view host) {
  initCache();
  host = Trim(host);
  if (host.empty()) return 0;
  std::string name;
  name.reserve(host.size());
  for (char ch : host) {
    if (ch == '"' || ch == '\'') continue;
    name.push_back((ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch);
  }
  hostCache* cache = Take();
  if (cache == nullptr || cache->hosts.empty()) return 0;
  // A name in the negative set is in no form in `hosts` (which never
  // changes), so the hits are answered first, without the set's lock.
  if (auto it = cache->hosts.find(name); it != cache->hosts.end()) return it->second;
  std::string other;
  if (name.size() >= 4 && name.compare(0, 4, "www.") == 0) {
    other = name.substr(4);
  } else {
    other = "www." + name;
  }
  if (auto it = cache->hosts.find(other); it != cache->hosts.end()) return it->second;
  if (!cache->negative.Contains(name)) cache->negative.Add(name);
  return 0;
}

namespace detail {

void RunBackground(std::function<void()> task) {
  Cur().background.fetch_add(1);
  const bool posted = futils::Background().Post("HostToID.Background", [task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      rplog::Error("{} {}", futils::GetCalleRuntime(), e.what());
    }
    Cur().background.fetch_sub(1);
  });
  if (!posted) Cur().background.fetch_sub(1);
}

HostMap ReadHostFile() {
  HostMap map;
  const std::string text = futils::FileGetContents(futils::Root(kWebHostToIDFile));
  if (text.empty()) return map;
  try {
    const auto j = futils::DecodeJson(text).value();
    if (!j.is_object()) return map;
    for (const auto& [k, v] : j.items()) {
      if (v.is_number_integer()) map[k] = v.get<std::int64_t>();
    }
  } catch (const std::exception&) {
    map.clear();
  }
  return map;
}

void WriteHostFile(const HostMap& map) {
  futils::JsonWriter w;
  w.BeginObject();
  for (const auto& [host, id] : map) {
    w.Key(host);
    w.Int(id);
  }
  w.EndObject();
  futils::CreateDir(futils::Root(kDumpDir));
  (void)futils::ReplaceFileIfChanged(futils::Root(kWebHostToIDFile), w.str(), 0644);
}

void PublishEmpty() {
  Publish(std::make_shared<hostCache>());
  std::lock_guard lock(Cur().source_mu);
  Cur().from_file = false;
}

bool HostFileUnchanged() {
  std::lock_guard lock(Cur().source_mu);
  futils::FileStamp now;
  return Cur().from_file && futils::StampOf(futils::Root(kWebHostToIDFile), now) &&
         now == Cur().source;
}

}  // namespace detail

namespace internal {

void reloadCacheInternal() {
  int idle = 0;
  if (!Cur().reloading.compare_exchange_strong(idle, 1)) {
    while (Cur().reloading.load() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return;
  }
  struct Clear {
    ~Clear() { Cur().reloading.exchange(0); }
  } clear;
  futils::FileStamp stamp;
  const bool stamped = futils::StampOf(futils::Root(kWebHostToIDFile), stamp);
  HostMap map = detail::ReadHostFile();
  const bool file = stamped && !map.empty();
  if (map.empty()) {
    map = loadFromDB();
    if (!map.empty()) {
      detail::RunBackground([map] {
        detail::WriteHostFile(map);
        rplog::Info("{} Saved {} hosts to cache file", futils::GetCalleRuntime(), map.size());
      });
    }
  }
  auto record = std::make_shared<hostCache>();
  record->hosts.reserve(map.size());
  for (auto& [host, id] : map) record->hosts.emplace(host, id);
  Publish(std::move(record));
  {
    std::lock_guard lock(Cur().source_mu);
    Cur().from_file = file;
    Cur().source = stamp;
  }
  Cur().reloads.fetch_add(1);
  rplog::Debug("{} Cache reloaded with {} hosts", futils::GetCalleRuntime(), map.size());
}

std::size_t NegativeSize() {
  auto record = Cur().record.load();
  return record ? record->negative.size() : 0;
}

std::uint64_t ReloadCount() { return Cur().reloads.load(); }

void WaitBackground() {
  while (Cur().background.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void ResetForTest() {
  WaitBackground();
  Publish(nullptr);
  {
    std::lock_guard lock(Cur().source_mu);
    Cur().from_file = false;
  }
  detail::ClearMaps();
}

}  // namespace internal

}  // namespace HostToID
