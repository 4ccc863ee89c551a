/*
 * Produces a site's PageSpeed configuration as text and hands it back without writing it. Build
 * decides between a comment line, when PageSpeed is off or the module is absent, and an include
 * line paired with the side file that FileText fills. FileText depends on the site's switches and
 * the given time, and for some sites also on the global settings that redisPassWord reads.
 */
#include "features/ConfiguratorPageSpeed/ConfiguratorPageSpeed.h"

#include <fmt/format.h>

#include <boost/algorithm/string/join.hpp>
#include <ctime>
#include <vector>

#include "core/futils/caller.h"
#include "core/futils/gentext.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "sites/sitehooks/features.h"

namespace ConfiguratorPageSpeed {

// Has three kinds of result: empty for no password, a directive for a usable one, and a comment
// line for one that nginx cannot hold. FileText relies on the last being non-empty.
std::string redisPassWord() {
  // Both settings must agree before the local password counts. With NginxCacheRedisLocal at 1 but
  // EnableRedisServer at 0, NginxCacheRedisPassword is read instead.
  const bool local = sockets::GET_INFO_INT("NginxCacheRedisLocal") == 1 &&
                     sockets::GET_INFO_INT("EnableRedisServer") != 0;
  const std::string password =
      sockets::GET_INFO_STR(local ? "RedisPassword" : "NginxCacheRedisPassword");
  if (password.size() < 3) return {};
  if (auto ok = futils::CheckNginxValue(password); !ok) {
    // Still a password: the caller must not name the server without it.
    rplog::Warn("{} key/value server password not usable in nginx: {}", futils::GetCalleRuntime(),
                ok.error().text());
    return fmt::format("#\t\tredis2_query auth left out: {}", ok.error().text());
  }
  return fmt::format("\t\tredis2_query auth {};", futils::NginxQuote(password));
}

std::string FileText(const NginxStructs::NginxSingleMainConf& site, std::int64_t now) {
  // nginx tries regular expression locations in the order they appear and takes the first match,
  // so the order of the "~" lines matters. The first pattern must stay quoted because it contains
  // braces.
  std::vector<std::string> l{
      "\tlocation ~ \".pagespeed.([a-z].)?[a-z]{2}.[^.]{10}.[^.]+\" { add_header \"\" \"\"; }",
      "\tlocation ~ \"^/pagespeed_static/\" { }",
      "\tlocation ~ \"^/ngx_pagespeed_beacon$\" { }",
      "\tlocation /ngx_pagespeed_beacon$ { allow 127.0.0.1; deny all; }",
      "\tlocation /ngx_pagespeed_statistics { allow 127.0.0.1; deny all; }",
      "\tlocation /ngx_pagespeed_global_statistics { allow 127.0.0.1; deny all; }",
      "\tlocation /ngx_pagespeed_message { allow 127.0.0.1; deny all; }",
      "\tlocation /pagespeed_console { allow 127.0.0.1; deny all; }",
      "\tlocation ~ ^/pagespeed_admin { allow 127.0.0.1; deny all; }",
      "\tlocation ~ ^/pagespeed_global_admin { allow 127.0.0.1; deny all; }",
      "\t### PageSpeed Settings",
      "\tpagespeed on;",
      fmt::format("\tpagespeed XHeaderValue \"{}\";", now),
      "\tpagespeed RewriteLevel OptimizeForBandwidth;",
      "\tpagespeed AllowVaryOn Auto;",
      "\tpagespeed HttpCacheCompressionLevel 6;",
      "\tpagespeed InlineResourcesWithoutExplicitAuthorization Script,Stylesheet;",
      "\tpagespeed EnableFilters collapse_whitespace;",
      "\tpagespeed EnableFilters lazyload_images;",
      "\tpagespeed EnableFilters include_js_source_maps;",
  };
  auto add = [&l](std::initializer_list<const char*> lines) {
    for (const char* line : lines) l.emplace_back(line);
  };
  if (site.PageSpeedCss == 1) {
    add({"\tpagespeed EnableFilters rewrite_css,combine_css;",
         "\tpagespeed EnableFilters fallback_rewrite_css_urls;",
         "\tpagespeed EnableFilters inline_css,inline_google_font_css;"});
  }
  if (site.Cgicache == 1) {
    add({"\tpagespeed EnableFilters local_storage_cache;",
         "\tpagespeed EnableFilters extend_cache;"});
  }
  // Added for every site: these 4 lines and the 20 of the head make 24, the shortest text this
  // function returns.
  add({"\tpagespeed LowercaseHtmlNames on;", "\tpagespeed EnableFilters insert_dns_prefetch;",
       "\tpagespeed EnableFilters make_show_ads_async;",
       "\tpagespeed EnableFilters make_google_analytics_async;"});
  // Image and WebP filters are nested here, so PageSpeedImages or PageSpeedWebp set to 1 adds
  // nothing while this field is not 1.
  if (site.PageSpeedDisablePerFormance == 1) {
    add({"\tpagespeed DisableRewriteOnNoTransform off;",
         "\tpagespeed InPlaceResourceOptimization on;", "\t### PageSpeed Images"});
    if (site.PageSpeedImages == 1) {
      add({"\tpagespeed EnableFilters rewrite_images;", "\tpagespeed ForbidFilters sprite_images;",
           "\tpagespeed EnableFilters dedup_inlined_images;",
           "\tpagespeed EnableFilters inline_preview_images;",
           "\tpagespeed EnableFilters resize_rendered_image_dimensions;",
           "\tpagespeed EnableFilters convert_gif_to_png;",
           "\tpagespeed EnableFilters convert_jpeg_to_progressive;",
           "\tpagespeed EnableFilters resize_mobile_images;",
           "\tpagespeed EnableFilters responsive_images;",
           "\tpagespeed EnableFilters responsive_images_zoom;",
           "\tpagespeed ImageRecompressionQuality 70;",
           "\tpagespeed ImageResolutionLimitBytes 32000000;"});
    }
    // Independent of PageSpeedImages. The text after "#" is an nginx comment up to the end of the
    // line, so each directive needs its own list entry.
    if (site.PageSpeedWebp == 1) {
      add(
          {"\tpagespeed EnableFilters convert_jpeg_to_webp;\t#convert_jpeg_to_webp: JPEG images "
           "become WebP for browsers that accept it.",
           "\tpagespeed EnableFilters convert_to_webp_animated;\t#convert_to_webp_animated: "
           "animated GIF images become animated WebP.",
           "\tpagespeed EnableFilters convert_to_webp_lossless;",
           "\tpagespeed EnableFilters recompress_webp;\t#recompress_webp: WebP images are "
           "recompressed at the configured quality."});
    }
    add({"", "\t### PageSpeed Html", "\tpagespeed EnableFilters remove_comments;",
         "\tpagespeed EnableFilters inline_google_font_css;",
         "\tpagespeed EnableFilters remove_quotes;",
         "\tpagespeed EnableFilters combine_javascript;",
         "\tpagespeed EnableFilters canonicalize_javascript_libraries;", ""});
  }
  // The password test comes last, so the settings are read, and an unusable password is logged,
  // only for a site that passes the first two tests.
  if (site.Cgicache == 1 && site.NginxCachesDir == 0 && redisPassWord().empty()) {
    l.emplace_back("\tpagespeed RedisServer \"127.0.0.1:6379\";");
  }
  // Joining leaves no newline after the last line; a caller that appends text must add one.
  return boost::algorithm::join(l, "\n");
}

nginxsites::SectionTexts Build(const NginxStructs::NginxSingleMainConf& site) {
  const std::string tag = futils::GetCalleRuntime();
  if (site.Pagespeed == 0) return {fmt::format("#\t {} Module PageSpeed not enabled", tag), {}};
  if (!site.ModulePageSpeed) return {fmt::format("#\t {} Module PageSpeed not Compiled", tag), {}};
  // Relative to BasePath and used for both the include line and the side file, so the two agree in
  // whichever tree is being built.
  const std::string name = fmt::format("pagespeed/{}.conf", site.ID);
  // The build time is part of the text, so builds at different seconds give different files even
  // when no switch has changed.
  return {fmt::format("\tinclude {}/{};", site.BasePath, name),
          {{name, FileText(site, std::time(nullptr))}}};
}

void RegisterHooks() { sitehooks::SetSectionWriter(sitehooks::Section::kPageSpeed, &Build); }

}  // namespace ConfiguratorPageSpeed
