/*
 * Renders the challenge scripts around one key and places them where nginx's Lua code loads them.
 * WriteLuaChallenge fetches the key before it touches a file, so a failed lookup leaves earlier
 * scripts in place, then hands the same key to each writer. WriteKeyed logs a failed write and
 * returns nothing, so one failure does not stop the writers after it. The trap script takes
 * another way: its name and text go back to the caller, which writes it.
 */
#include "features/GlobalConfigs/challenge.h"

#include <fmt/format.h>

#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "features/GlobalConfigs/keys.h"
#include "mainconf/GlobalConfigs/services.h"

namespace GlobalConfigs {

namespace {

constexpr std::string_view kLuaDir = "/etc/nginx/lua";
constexpr std::string_view kLuaLib = "/usr/share/nginx/lualib/resty";

// nginx's workers (www-data) read these files; they carry the key, so no
// one else may. The temporary file is made with this mode and renamed over
// the live one while nginx runs.
void WriteKeyed(const std::string& path, std::string_view text) {
  if (auto written = futils::ReplaceFile(path, text, 0640); !written) {
    rplog::Error("{} writing {} failed: {}", futils::GetCalleRuntime(), path,
                 written.error().text());
    return;
  }
  // Mode 0640 gives read access to the group, so the workers depend on the group set here.
  futils::ChownFile(path, "root", "www-data");
}

std::string LuaDir() {
  const std::string dir = futils::Root(kLuaDir);
  futils::CreateDir(dir);
  return dir;
}

}  // namespace

void WriteLuaChallenge() {
  auto key = SettingKey(kChallengeKeySetting);
  if (!key) {
    rplog::Error("{} challenge scripts not written: {}", futils::GetCalleRuntime(),
                 key.error().text());
    return;
  }
  WriteKeyed(LuaDir() + "/challenge.lua", ChallengePageLua(*key));
  luaChallengeVerify(*key);
  luaBotSecret(*key);
  luaAccessGate(*key);
}

void luaChallengeVerify(std::string_view fallback) {
  WriteKeyed(LuaDir() + "/challenge_verify.lua", ChallengeVerifyLua(fallback));
}

void luaBotSecret(std::string_view fallback) {
  const std::string dir = futils::Root(kLuaLib);
  futils::CreateDir(dir);
  futils::ChownFile(dir, "nginx", "nginx");
  WriteKeyed(dir + "/bot_secret.lua", BotSecretLua(fallback));
}

void luaAccessGate(std::string_view fallback) {
  WriteKeyed(LuaDir() + "/access_gate.lua", AccessGateLua(fallback));
}

nginxsites::NamedText LuaTrapFiles(std::int64_t site_id) {
  // The name is built without futils::Root, unlike LuaDir; site 12 gives
  // "/etc/nginx/lua/trap_json_12.lua".
  return {fmt::format("{}/trap_json_{}.lua", kLuaDir, site_id), TrapLua(site_id)};
}

void RegisterChallengeHooks() { LuaChallenge.Set(&WriteLuaChallenge); }

}  // namespace GlobalConfigs
