// The per-site country filter: a map of the client's country code (from
// the GeoIP2 module) to "$blocked_country<id>" in
// "maps.d/Countries.<id>.map" of the tree, and the guard that closes the
// connection of a blocked client. Called by the site-type writers through
// sitehooks::Section::kGeoIP while a site builds; any thread.
#pragma once

#include <string>

#include "sites/nginx/NginxStructs/NginxStructs.h"
#include "sites/nginxsites/sidefiles.h"

namespace ConfiguratorGeoIP {

// The guard, with the map from the site's FCountries list as its side file:
//   "\tif ($blocked_country9 = 1) {\n\t\tset $block_country_flag 1;\n"
//   "\t\treturn 444;\n\t}"
// The flag tells the access log that nginx itself refused the client. When
// the filter is off or cannot work (no GeoIP2, no global GeoIP map, a list
// too short or empty), a comment and the removal of the map. A country code
// that is no plain nginx token, or that repeats another, is left out with a
// comment.
nginxsites::SectionTexts Build(const NginxStructs::NginxSingleMainConf& site);

// Fills sitehooks::Section::kGeoIP.
void RegisterHooks();

}  // namespace ConfiguratorGeoIP
