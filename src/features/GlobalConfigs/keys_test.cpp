/*
 * Checks that concurrent callers of SettingKey on an empty setting all receive the one key that
 * ends up stored, and that a value already present is answered unchanged.
 */
#include "features/GlobalConfigs/keys.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <future>
#include <string>
#include <vector>

#include "core/sockets/settings.h"
#include "support/support.h"

namespace GlobalConfigs {
namespace {

TEST(SettingKeyTest, DrawsOnceAndKeepsTheStoredKey) {
  testsupport::TempRoot root;
  const std::string setting = "KeysTestSigningKey";
  (void)sockets::SET_INFO_STR(setting, "");
  std::vector<std::future<futils::Result<std::string>>> builds;
  for (int i = 0; i < 8; ++i) {
    // The async policy gives each call its own thread, so the draws really compete. The lambda
    // refers to the local setting, which outlives the futures.
    builds.push_back(std::async(std::launch::async, [&] { return SettingKey(setting); }));
  }
  std::vector<std::string> keys;
  for (auto& b : builds) {
    auto key = b.get();
    ASSERT_TRUE(key) << key.error().text();
    keys.push_back(*key);
  }
  EXPECT_TRUE(RE2::FullMatch(keys[0], "[0-9a-f]{64}")) << keys[0];
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
  EXPECT_EQ(sockets::GET_INFO_STR(setting), keys[0]);

  (void)sockets::SET_INFO_STR(setting, "kept");
  // A stored value is not checked for the 64-digit form; whatever is not empty counts as the key.
  EXPECT_EQ(*SettingKey(setting), "kept");
  (void)sockets::SET_INFO_STR(setting, "");
}

}  // namespace
}  // namespace GlobalConfigs
