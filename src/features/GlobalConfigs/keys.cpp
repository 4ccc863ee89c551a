#include "features/GlobalConfigs/keys.h"

#include <mutex>

#include "core/futils/exec.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"

namespace GlobalConfigs {

futils::Result<std::string> SettingKey(std::string_view setting) {
  static std::mutex draw;
  std::lock_guard<std::mutex> lock(draw);
  std::string key = sockets::GET_INFO_STR(setting);
  if (!key.empty()) return key;
  auto drawn = futils::RandHex32();
  if (!drawn) {
    return futils::Wrap("drawing a key for " + std::string(setting) + ": " + drawn.error().text(),
                        drawn.error());
  }
  // The server write may fail while the file holds the key; what counts is
  // that later reads answer it.
  (void)sockets::SET_INFO_STR(setting, *drawn);
  if (sockets::GET_INFO_STR(setting) != *drawn) {
    return futils::Fail("storing the new key of " + std::string(setting) + " failed");
  }
  rplog::Info("a new key was drawn for the setting {}", setting);
  return *drawn;
}

}  // namespace GlobalConfigs
