// nginx's dynamic modules: Debian builds them as .so files, which `nginx -V`
// does not list. The build-feature map records the ones found under the keys
// the generators test, and every main configuration we generate or test
// starts with their load_module lines.
#pragma once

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

// The absolute load_module lines of the present modules, in load order, each
// ended by a newline; empty when none is present:
//   load_module /usr/lib/nginx/modules/ndk_http_module.so;
//   load_module /usr/lib/nginx/modules/ngx_http_lua_module.so;
// Absolute paths, since a relative one breaks under nginx's -p. Without
// `lua`, the Lua module is left out, and NDK too unless set-misc needs it.
std::string LoadModuleLines(std::string_view dir = kModulesDir, bool lua = true);

// The files that the load_module lines of a main configuration's text name,
// in order; a line that names a relative path is left out (ours are
// absolute):
//   ModuleFiles("load_module /m/a.so;\nevents {}\n") == {"/m/a.so"}
std::vector<std::string> ModuleFiles(std::string_view conf);

}  // namespace nginxtools
