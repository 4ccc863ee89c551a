/*
 * Keeps captcha answers by id in one map behind a mutex: Insert puts an answer in, and
 * VerifyCaptcha looks it up, compares it and erases it under a single hold of the lock, so two
 * threads cannot both pass with the same captcha.
 */
#include "threats/aCaptcha/aCaptcha.h"

#include <boost/unordered/unordered_flat_map.hpp>
#include <mutex>
#include <string>

#include "core/futils/caller.h"
#include "core/log/log.h"

namespace aCaptcha {
namespace {

// Never destroyed: a request may still be served while the process exits.
struct Captchas {
  std::mutex mu;  // guards store
  boost::unordered_flat_map<std::string, std::string> store;
};
Captchas& CaptchaState() {
  static auto* s = new Captchas();
  return *s;
}
boost::unordered_flat_map<std::string, std::string>& Store() { return CaptchaState().store; }

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

void Insert(std::string_view id, std::string_view answer) {
  std::lock_guard lock(CaptchaState().mu);
  Store().insert_or_assign(std::string(id), std::string(answer));
}

bool VerifyCaptcha(std::string_view id, std::string_view code) {
  bool ok = false;
  {
    std::lock_guard lock(CaptchaState().mu);
    auto& store = Store();
    if (auto it = store.find(std::string(id)); it != store.end()) {
      // AllDigits refuses an empty code, so a captcha stored with an empty answer cannot be
      // passed. The erase below does not depend on the result.
      ok = AllDigits(code) && it->second == code;
      store.erase(it);
    }
  }
  rplog::Warn("{} Validate Captcha {}/{} {}", futils::GetCalleRuntime(), id, code,
              ok ? "success" : "failed");
  return ok;
}

}  // namespace aCaptcha
