#include "threats/aCaptcha/aCaptcha.h"

#include <boost/unordered/unordered_flat_map.hpp>
#include <mutex>
#include <string>

#include "core/futils/caller.h"
#include "core/log/log.h"

namespace aCaptcha {
namespace {

std::mutex g_mu;  // guards Store()
boost::unordered_flat_map<std::string, std::string>& Store() {
  static auto* store = new boost::unordered_flat_map<std::string, std::string>();
  return *store;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

void Insert(std::string_view id, std::string_view answer) {
  std::lock_guard lock(g_mu);
  Store().insert_or_assign(std::string(id), std::string(answer));
}

bool VerifyCaptcha(std::string_view id, std::string_view code) {
  bool ok = false;
  {
    std::lock_guard lock(g_mu);
    auto& store = Store();
    if (auto it = store.find(std::string(id)); it != store.end()) {
      ok = AllDigits(code) && it->second == code;
      store.erase(it);
    }
  }
  rplog::Warn("{} Validate Captcha {}/{} {}", futils::GetCalleRuntime(), id, code,
              ok ? "success" : "failed");
  return ok;
}

}  // namespace aCaptcha
