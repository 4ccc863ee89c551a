/*
 * Collects client addresses in one process-wide set and writes them to disk on request. AddToQueue
 * fills the set, ScanTheseIPs takes a sorted copy and DumpMemoryToDisk encodes it as CBOR. Each
 * access to the set holds the one mutex in ScanState, while the drop counter is atomic and is read
 * without it. Nothing here takes an address out of the set again.
 */
#include "threats/ipscan/ipscan.h"

#include <algorithm>
#include <atomic>
#include <boost/unordered/unordered_flat_map.hpp>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/log/log.h"

namespace ipscan {
namespace {

constexpr std::size_t kInitialRoom = 4096;

using ScanSet = boost::unordered_flat_map<std::string, bool>;

// The addresses waiting for a lookup. Never destroyed: log workers may
// offer while the process exits.
struct ScanState {
  std::mutex mu;                 // guards set
  std::unique_ptr<ScanSet> set;  // null until the first address
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<bool> full_logged{false};
};
ScanState& WaitingScan() {
  static auto* s = new ScanState();
  return *s;
}

// The caller must hold `mu`; locking it here as well would deadlock, as std::mutex is not
// recursive.
void EnsureLocked() {
  if (WaitingScan().set) return;
  WaitingScan().set = std::make_unique<ScanSet>();
  WaitingScan().set->reserve(kInitialRoom);
}

}  // namespace

void ensureQueue() {
  std::lock_guard lock(WaitingScan().mu);
  EnsureLocked();
}

void AddToQueue(std::string_view address) {
  std::lock_guard lock(WaitingScan().mu);
  EnsureLocked();
  std::string key(address);
  // A full set still accepts an address it holds, so repeats are not counted as drops.
  if (WaitingScan().set->size() >= kScanSetLimit && !WaitingScan().set->contains(key)) {
    WaitingScan().dropped.fetch_add(1, std::memory_order_relaxed);
    // exchange returns the old value, so only the first drop of the process is logged.
    if (!WaitingScan().full_logged.exchange(true)) {
      rplog::Error("{} scan set full ({} addresses): further addresses are dropped",
                   futils::GetCalleRuntime(), kScanSetLimit);
    }
    return;
  }
  WaitingScan().set->try_emplace(std::move(key), true);
}

std::vector<std::string> ScanTheseIPs() {
  std::vector<std::string> out;
  {
    std::lock_guard lock(WaitingScan().mu);
    if (!WaitingScan().set) return out;
    out.reserve(WaitingScan().set->size());
    for (const auto& [address, wanted] : *WaitingScan().set) out.push_back(address);
  }
  // Sorting works on the copy, after the lock is released, so writers do not wait for it.
  std::sort(out.begin(), out.end());
  return out;
}

std::uint64_t DroppedScanAdds() { return WaitingScan().dropped.load(std::memory_order_relaxed); }

void DumpMemoryToDisk() {
  const std::string tag = futils::GetCalleRuntime();
  const std::string path = futils::Root(kScanFile);
  std::string bytes;
  {
    std::lock_guard lock(WaitingScan().mu);
    if (!WaitingScan().set || WaitingScan().set->empty()) {
      // Deleted while the lock is held, so no address can slip in between the emptiness check and
      // the removal.
      if (futils::FileExists(path)) futils::DeleteFile(path);
      return;
    }
    try {
      nlohmann::json set = nlohmann::json::object();
      for (const auto& [address, wanted] : *WaitingScan().set) set[address] = true;
      const std::vector<std::uint8_t> cbor = nlohmann::json::to_cbor(set);
      bytes.assign(cbor.begin(), cbor.end());
    } catch (const std::exception& e) {
      rplog::Error("{} Encode ScanTheseIPs failed with error {}", tag, e.what());
      return;
    }
  }
  // The encoded copy is all that is needed now; adding addresses is not held up by the disk.
  rplog::Debug("{} Dump ScanTheseIPs from memory to disk...", tag);
  futils::CreateDir(futils::Root("/etc/zelmar-core"));
  if (auto r = futils::ReplaceFile(path, bytes, 0644); !r) {
    rplog::Error("Saving {} failed with error {}", path, r.error().text());
  }
}

}  // namespace ipscan
