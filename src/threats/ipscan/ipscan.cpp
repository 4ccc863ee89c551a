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

std::mutex g_scan_mu;             // guards g_scan
std::unique_ptr<ScanSet> g_scan;  // null until the first address
std::atomic<std::uint64_t> g_dropped{0};
std::atomic<bool> g_full_logged{false};

void EnsureLocked() {
  if (g_scan) return;
  g_scan = std::make_unique<ScanSet>();
  g_scan->reserve(kInitialRoom);
}

}  // namespace

void ensureQueue() {
  std::lock_guard lock(g_scan_mu);
  EnsureLocked();
}

void AddToQueue(std::string_view address) {
  std::lock_guard lock(g_scan_mu);
  EnsureLocked();
  std::string key(address);
  if (g_scan->size() >= kScanSetLimit && !g_scan->contains(key)) {
    g_dropped.fetch_add(1, std::memory_order_relaxed);
    if (!g_full_logged.exchange(true)) {
      rplog::Error("{} scan set full ({} addresses): further addresses are dropped",
                   futils::GetCalleRuntime(), kScanSetLimit);
    }
    return;
  }
  g_scan->try_emplace(std::move(key), true);
}

std::vector<std::string> ScanTheseIPs() {
  std::vector<std::string> out;
  {
    std::lock_guard lock(g_scan_mu);
    if (!g_scan) return out;
    out.reserve(g_scan->size());
    for (const auto& [address, wanted] : *g_scan) out.push_back(address);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::uint64_t DroppedScanAdds() { return g_dropped.load(std::memory_order_relaxed); }

void DumpMemoryToDisk() {
  const std::string tag = futils::GetCalleRuntime();
  const std::string path = futils::Root(kScanFile);
  std::string bytes;
  {
    std::lock_guard lock(g_scan_mu);
    if (!g_scan || g_scan->empty()) {
      if (futils::FileExists(path)) futils::DeleteFile(path);
      return;
    }
    try {
      nlohmann::json set = nlohmann::json::object();
      for (const auto& [address, wanted] : *g_scan) set[address] = true;
      const std::vector<std::uint8_t> cbor = nlohmann::json::to_cbor(set);
      bytes.assign(cbor.begin(), cbor.end());
    } catch (const std::exception& e) {
      rplog::Error("{} Encode ScanTheseIPs failed with error {}", tag, e.what());
      return;
    }
  }
  rplog::Debug("{} Dump ScanTheseIPs from memory to disk...", tag);
  futils::CreateDir(futils::Root("/etc/zelmar-core"));
  if (auto r = futils::ReplaceFile(path, bytes, 0644); !r) {
    rplog::Error("Saving {} failed with error {}", path, r.error().text());
  }
}

}  // namespace ipscan
