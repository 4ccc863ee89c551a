#include "control/nginxtools/modules.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "control/nginxtools/nginxdirs.h"

namespace nginxtools {

const std::vector<DynamicModule>& KnownDynamicModules() {
  // Keys follow what `nginx -V` gives for the same module built in:
  // --add-module directories lose their version ("srcache-nginx-module"),
  // --with-<name> gives <name> ("stream"), and the two njs modules use the
  // keys of their ngx_*_js pieces. Kept sorted by the Debian file name so
  // that the table order is the load order.
  static const std::vector<DynamicModule> kModules = [] {
    std::vector<DynamicModule> m = {
        {"ndk_http_module", "ngx_devel_kit", "10-mod-http-ndk.conf"},
        {"ngx_http_dav_ext_module", "ngx_dav_ext_module", "50-mod-http-dav-ext.conf"},
        {"ngx_http_fancyindex_module", "ngx_fancyindex_module", "50-mod-http-fancyindex.conf"},
        {"ngx_http_geoip_module", "http_geoip_module", "50-mod-http-geoip.conf"},
        {"ngx_http_geoip2_module", "ngx_http_geoip2_module", "50-mod-http-geoip2.conf"},
        {"ngx_http_headers_more_filter_module", "headers-more-nginx-module",
         "50-mod-http-headers-more-filter.conf"},
        {"ngx_http_image_filter_module", "http_image_filter_module",
         "50-mod-http-image-filter.conf"},
        // Nothing we write uses njs in http (only the stream module does),
        // and njs 0.7 makes an SSL context for every server and location it
        // merges: at 1,000 sites, nearly half of every nginx -t.
        {"ngx_http_js_module", "ngx-http-js", "50-mod-http-js.conf", false},
        {"ngx_http_lua_module", "lua-nginx-module", "50-mod-http-lua.conf"},
        {"ngx_http_memc_module", "memc-nginx-module", "50-mod-http-memc.conf"},
        {"ngx_http_modsecurity_module", "ngx_http_modsecurity", "50-mod-http-modsecurity.conf"},
        {"ngx_http_perl_module", "http_perl_module", "50-mod-http-perl.conf"},
        {"ngx_http_set_misc_module", "set-misc-nginx-module", "50-mod-http-set-misc.conf"},
        {"ngx_http_srcache_filter_module", "srcache-nginx-module",
         "50-mod-http-srcache-filter.conf"},
        {"ngx_http_xslt_filter_module", "http_xslt_module", "50-mod-http-xslt-filter.conf"},
        {"ngx_mail_module", "mail", "50-mod-mail.conf"},
        {"ngx_stream_module", "stream", "50-mod-stream.conf"},
        {"ngx_stream_geoip_module", "stream_geoip_module", "70-mod-stream-geoip.conf"},
        {"ngx_stream_geoip2_module", "ngx_stream_geoip2_module", "70-mod-stream-geoip2.conf"},
        {"ngx_stream_js_module", "ngx-stream-js", "70-mod-stream-js.conf"},
    };
    std::sort(m.begin(), m.end(),
              [](const DynamicModule& a, const DynamicModule& b) { return a.enabled < b.enabled; });
    return m;
  }();
  return kModules;
}

std::vector<DynamicModule> PresentDynamicModules(std::string_view dir) {
  std::vector<DynamicModule> out;
  for (const DynamicModule& m : KnownDynamicModules()) {
    if (!m.loaded) continue;
    const std::string path = std::string(dir) + "/" + std::string(m.so) + ".so";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(m);
  }
  return out;
}

namespace {

constexpr std::string_view kLua = kLuaModule;
constexpr std::string_view kSetMisc = "ngx_http_set_misc_module";

// The first words of the directives of the modules loaded on use, by
// prefix; the first match wins, and an empty module marks a directive of
// nginx itself or of Lua (ModulesUsedBy tells Lua by UsesLua). Stream
// modules stay loaded: they add nothing to an http location.
struct DirectivePrefix {
  std::string_view prefix;
  std::string_view so;
};
constexpr DirectivePrefix kDirectives[] = {
    {"set_real_ip_from", ""},
    {"set_by_lua", ""},
    {"set_", kSetMisc},
    {"more_", "ngx_http_headers_more_filter_module"},
    {"srcache_", "ngx_http_srcache_filter_module"},
    {"memc_", "ngx_http_memc_module"},
    {"geoip2", "ngx_http_geoip2_module"},
    {"modsecurity", "ngx_http_modsecurity_module"},
    {"fancyindex", "ngx_http_fancyindex_module"},
    {"dav_ext_", "ngx_http_dav_ext_module"},
};

// `so` as the view KnownDynamicModules() holds, or empty.
std::string_view KnownName(std::string_view so) {
  for (const DynamicModule& m : KnownDynamicModules()) {
    if (m.so == so) return m.so;
  }
  return {};
}

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

const ModuleSet& OnUseModules() {
  static const ModuleSet kOnUse = [] {
    ModuleSet s{KnownName(kLua)};
    for (const DirectivePrefix& d : kDirectives) {
      if (!d.so.empty()) s.insert(KnownName(d.so));
    }
    return s;
  }();
  return kOnUse;
}

bool UsesLua(std::string_view text) {
  if (text.find("_by_lua") != std::string_view::npos) return true;
  for (std::size_t at = text.find("lua_"); at != std::string_view::npos;
       at = text.find("lua_", at + 4)) {
    if (at == 0 || std::string_view(" \t\n{;").find(text[at - 1]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

ModuleSet ModulesUsedBy(std::string_view text) {
  ModuleSet used;
  if (UsesLua(text)) used.insert(KnownName(kLua));
  std::size_t at = 0;
  while (at < text.size()) {
    // At the start of a statement: skip blanks, then a comment or a word.
    at = text.find_first_not_of(" \t\r\n", at);
    if (at == std::string_view::npos) break;
    if (text[at] == '#') {
      at = text.find('\n', at);
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && IsWordChar(text[end])) ++end;
    const std::string_view word = text.substr(at, end - at);
    for (const DirectivePrefix& d : kDirectives) {
      if (!word.starts_with(d.prefix)) continue;
      if (!d.so.empty()) used.insert(KnownName(d.so));
      break;
    }
    // On to the next statement: past a ';', '{' or '}' outside quotes.
    char quote = 0;
    for (at = end; at < text.size(); ++at) {
      const char c = text[at];
      if (quote != 0) {
        if (c == '\\') {
          ++at;
        } else if (c == quote) {
          quote = 0;
        }
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == ';' || c == '{' || c == '}') {
        ++at;
        break;
      } else if (c == '#' && (at == 0 || text[at - 1] == ' ' || text[at - 1] == '\t')) {
        at = text.find('\n', at);
        break;
      }
    }
  }
  return used;
}

ModuleSet LoadedModules(std::string_view conf) {
  ModuleSet loaded;
  for (const std::string& file : ModuleFiles(conf)) {
    const std::string_view name = std::string_view(file).substr(file.rfind('/') + 1);
    if (!name.ends_with(".so")) continue;
    const std::string_view so = KnownName(name.substr(0, name.size() - 3));
    if (OnUseModules().contains(so)) loaded.insert(so);
  }
  return loaded;
}

std::string LoadModuleLines(std::string_view dir, const ModuleSet& used) {
  const auto present = PresentDynamicModules(dir);
  const auto needed = [&](std::string_view so) {
    return !OnUseModules().contains(so) || used.contains(so);
  };
  // NDK serves Lua and set-misc only.
  const bool ndk = std::any_of(present.begin(), present.end(), [&](const DynamicModule& m) {
    return (m.so == kLua || m.so == kSetMisc) && needed(m.so);
  });
  std::string out;
  for (const DynamicModule& m : present) {
    if (m.so == "ndk_http_module" ? !ndk : !needed(m.so)) continue;
    out += "load_module " + std::string(dir) + "/" + std::string(m.so) + ".so;\n";
  }
  return out;
}

std::vector<std::string> ModuleFiles(std::string_view conf) {
  static const RE2 kLoadModule(DirectivePattern("load_module"));
  std::vector<std::string> out = DirectiveArguments(kLoadModule, std::string(conf));
  std::erase_if(out, [](const std::string& so) { return !so.starts_with('/'); });
  return out;
}

}  // namespace nginxtools
