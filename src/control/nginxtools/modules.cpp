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

std::string LoadModuleLines(std::string_view dir, bool lua) {
  const auto present = PresentDynamicModules(dir);
  const bool set_misc = std::any_of(present.begin(), present.end(), [](const DynamicModule& m) {
    return m.so == "ngx_http_set_misc_module";
  });
  std::string out;
  for (const DynamicModule& m : present) {
    if (!lua && (m.so == "ngx_http_lua_module" || (m.so == "ndk_http_module" && !set_misc))) {
      continue;
    }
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
