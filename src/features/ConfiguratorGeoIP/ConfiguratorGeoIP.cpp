/*
 * Builds the country filter of one site: the text of an nginx map from country code to a per-site
 * variable, and the "if" that refuses a client when that variable is 1. Build first runs through
 * the conditions under which the filter cannot work, each ending in a comment plus the removal of
 * the map, then decodes the country list and turns its entries into map lines. Guard and map are
 * returned together as section text and side file, because the guard reads a variable that only
 * the map defines.
 */
#include "features/ConfiguratorGeoIP/ConfiguratorGeoIP.h"

#include <fmt/core.h>

#include <string>
#include <vector>

#include "control/nginxtools/nginxtools.h"
#include "core/futils/base64.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/futils/serialize.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "features/ConfiguratorMaps/mapfile.h"
#include "sites/nginx/NginxStructs/sitetype.h"
#include "sites/sitehooks/features.h"

namespace ConfiguratorGeoIP {

using NginxStructs::NginxSingleMainConf;

nginxsites::SectionTexts Build(const NginxSingleMainConf& site) {
  const std::string tag = futils::GetCalleRuntime();
  // Each early exit goes through here, so a map from an earlier build does not outlive the guard
  // that used it.
  const auto none = [&site](std::string text) {
    return ConfiguratorMaps::WithoutMap(site, "Countries", std::move(text));
  };
  if (site.FilterCountries == 0) return none("#\tDeny Countries not enabled for this site");
  // Neither the map nor the guard can stand in a stream server.
  if (site.Type == NginxStructs::kStreamSite) {
    return none("#\tDeny Countries not available for a stream site");
  }
  if (!nginxtools::IsModuleGeoIP())
    return none(fmt::format("#\t{} IsModuleGeoIP return false;", tag));
  // The live tree's file, also in a staging build: nginx loads that one.
  if (!futils::FileExists(futils::Root("/etc/nginx/maps.d/00_GeoIP.map"))) {
    return none("#\t/etc/nginx/maps.d/00_GeoIP.map no such file");
  }
  rplog::Debug("Parsing Countries Deny");
  // A list that is not base64 becomes an empty string and is caught by the size check below.
  const std::string decoded = futils::Base64Decode(site.FCountries).value_or("");
  rplog::Debug("NginxGeoLocationDirectives: {} = {} = {}", site.FCountries, decoded,
               decoded.size());
  if (decoded.size() < 10) {
    rplog::Error("Parsing Country Deny Not enough data");
    return none("#\tParsing Country Deny Not enough data");
  }
  const auto countries = futils::UnserializeMap1(decoded);
  if (countries.empty()) {
    rplog::Debug("Parsing Country Deny UnserializeMap1 return no row");
    return none("#\tParsing Country Deny UnserializeMap1 return no row");
  }
  rplog::Debug("Parsing Country Deny UnserializeMap1 return {} rows", countries.size());

  std::vector<std::string> l;
  // Maps stand at http level, shared by all sites, so the variable carries the site ID to keep two
  // sites' lists apart.
  l.push_back(fmt::format("map $geoip2_data_country_code $blocked_country{} {{", site.ID));
  l.emplace_back("\tdefault 0;");
  ConfiguratorMaps::LiteralKeys keys;
  for (const auto& [country, value] : countries) {
    // A code with a space or other syntax would break the map line; it becomes a comment and the
    // remaining countries still count.
    if (!futils::IsNginxToken(country)) {
      l.push_back(ConfiguratorMaps::LeftOut(tag, "country", country,
                                            futils::Fail("not a plain nginx token")));
      continue;
    }
    // Letter case does not distinguish keys: after "FR", "fr" is a repeat. nginx refuses a map
    // with a conflicting key, which would stop the whole configuration from loading.
    if (!keys.Insert(country)) {
      l.push_back(ConfiguratorMaps::LeftOut(tag, "country", country,
                                            futils::Fail("repeats an earlier country")));
      continue;
    }
    // LiteralKey keeps a code from being read as a map keyword: "default" is written as
    // "\default". An entry with value 0 is written too, with the same result as the default line.
    l.push_back(fmt::format("\t {} {};", ConfiguratorMaps::LiteralKey(country),
                            futils::StrToInt(value) != 0 ? 1 : 0));
  }
  rplog::Debug("Parsing Countries final={}", l.size());
  l.emplace_back("\t}");
  // The flag is set before the return, since "return" ends the processing of the rewrite
  // directives. Status 444 makes nginx close the connection without an answer.
  return ConfiguratorMaps::WithMap(site, "Countries",
                                   futils::Join({
                                       fmt::format("\tif ($blocked_country{} = 1) {{", site.ID),
                                       "\t\tset $block_country_flag 1;",
                                       "\t\treturn 444;",
                                       "\t}",
                                   }),
                                   futils::Join(l) + "\n");
}

void RegisterHooks() { sitehooks::SetSectionWriter(sitehooks::Section::kGeoIP, &Build); }

}  // namespace ConfiguratorGeoIP
