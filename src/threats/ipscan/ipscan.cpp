#include "threats/ipscan/ipscan.h"

#include <algorithm>
#include <boost/unordered/unordered_flat_map.hpp>
#include <memory>
#include <mutex>

namespace ipscan {
namespace {

constexpr std::size_t kInitialRoom = 4096;

using ScanSet = boost::unordered_flat_map<std::string, bool>;

std::mutex g_scan_mu;             // guards g_scan
std::unique_ptr<ScanSet> g_scan;  // null until the first address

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
  g_scan->try_emplace(std::string(address), true);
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

}  // namespace ipscan
