// The Lua files of the signed browser challenge (page, verifier, gate, key
// module) and the per-site trap script. The main configuration build calls
// WriteLuaChallenge through its LuaChallenge hook; the trap-path generator calls LuaTrapFiles.
// The files always go to the live paths, also during a staging build.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sites/nginxsites/sidefiles.h"

namespace GlobalConfigs {

// Setting that holds the key the scripts use when neither $bot_secret nor
// the BOT_SECRET environment variable gives one.
inline constexpr std::string_view kChallengeKeySetting = "BotChallengeFallbackKey";

// The texts, without I/O; `fallback` is the key of the setting above. Each
// text compiles with `luajit -bl`; the key reaches the text only as a Lua
// string literal.
std::string ChallengePageLua(std::string_view fallback);
std::string ChallengeVerifyLua(std::string_view fallback);
std::string AccessGateLua(std::string_view fallback);
std::string BotSecretLua(std::string_view fallback);
// TrapLua(12) logs "trap_acl_78: {...\"server_id\":12...}" and answers 500.
std::string TrapLua(std::int64_t site_id);

// What the main configuration's LuaChallenge hook runs: writes the four
// challenge files (mode 0640, group www-data: they carry the key) by
// temporary file and rename. A key that cannot be had is logged and nothing
// is written.
void WriteLuaChallenge();
void luaChallengeVerify(std::string_view fallback);
void luaBotSecret(std::string_view fallback);
void luaAccessGate(std::string_view fallback);

// The live tree's "/etc/nginx/lua/trap_json_<id>.lua" (also in a staging
// build: nginx loads that one), for the site writer.
nginxsites::NamedText LuaTrapFiles(std::int64_t site_id);

// Fills the main configuration's LuaChallenge hook.
void RegisterChallengeHooks();

}  // namespace GlobalConfigs
