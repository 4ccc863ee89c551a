// nginx's dynamic modules: Debian builds them as .so files, which `nginx -V`
// does not list. The build-feature map records the ones found under the keys
// the generators test, and every main configuration we generate or test
// starts with their load_module lines.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nginxtools {

// nginx's module directory (a system path: never under the root prefix).
inline constexpr std::string_view kModulesDir = "/usr/lib/nginx/modules";

// One dynamic module we know: its file, its feature key and the name of
// Debian's file in /etc/nginx/modules-enabled/, whose numeric prefix gives
// the load order (dependencies first). A module that is not `loaded` is
// never loaded nor recorded, even when installed.
struct DynamicModule {
  std::string_view so;       // "ngx_http_lua_module"
  std::string_view key;      // "lua-nginx-module"
  std::string_view enabled;  // "50-mod-http-lua.conf"
  bool loaded = true;
};

// Every module we know, in load order.
const std::vector<DynamicModule>& KnownDynamicModules();

// The known modules we load whose .so file is present in `dir`, in load
// order.
std::vector<DynamicModule> PresentDynamicModules(std::string_view dir = kModulesDir);

// Modules by their .so name ("ngx_http_lua_module"), viewing the names of
// KnownDynamicModules().
using ModuleSet = std::set<std::string_view>;

inline constexpr std::string_view kLuaModule = "ngx_http_lua_module";

// The modules loaded only where a file uses one of their directives: each
// http module adds its own settings to every location (8,000 and more at
// 1,000 sites), which nginx's test builds and merges.
const ModuleSet& OnUseModules();

// True when `text` names a directive of nginx's Lua module: a token that
// starts with "lua_" or holds "_by_lua". A comment that names one counts
// too (Lua is then loaded for nothing, never missing).
// UsesLua("\taccess_by_lua_block {") == true; UsesLua("proxy_pass x;") == false
bool UsesLua(std::string_view text);

// The modules of OnUseModules() whose directives `text` uses: Lua by
// UsesLua, the others by the first word of a statement outside comments.
// ModulesUsedBy("\tmore_clear_headers Server;\n") == {"ngx_http_headers_more_filter_module"}
ModuleSet ModulesUsedBy(std::string_view text);

// The modules of OnUseModules() that the load_module lines of a main
// configuration's text load.
ModuleSet LoadedModules(std::string_view conf);

// The absolute load_module lines of the present modules, in load order, each
// ended by a newline; empty when none is present:
//   load_module /usr/lib/nginx/modules/ndk_http_module.so;
//   load_module /usr/lib/nginx/modules/ngx_http_lua_module.so;
// Absolute paths, since a relative one breaks under nginx's -p. A module of
// OnUseModules() only when `used` holds it; NDK for Lua or set-misc.
std::string LoadModuleLines(std::string_view dir = kModulesDir,
                            const ModuleSet& used = OnUseModules());

// The files that the load_module lines of a main configuration's text name,
// in order; a line that names a relative path is left out (ours are
// absolute):
//   ModuleFiles("load_module /m/a.so;\nevents {}\n") == {"/m/a.so"}
std::vector<std::string> ModuleFiles(std::string_view conf);

}  // namespace nginxtools
