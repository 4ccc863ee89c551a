// The per-site User-Agent filter: a map of the request's User-Agent to
// "$blocked_agent<id>" in "maps.d/UserAgents.<id>.map" of the tree, and the
// guard that closes the connection of a matching client. Called by the
// site-type writers through sitehooks::Section::kUserAgentsDeny while a site builds;
// any thread.
#pragma once

#include <string>

#include "sites/nginx/NginxStructs/NginxStructs.h"
#include "sites/nginxsites/sidefiles.h"

namespace ConfiguratorUserAgents {

// The guard "\tif ($blocked_agent9 = 1) {\n\t\treturn 444;\n\t}" and, as its
// side file, the map from the site's FUserAgents list. Each enabled entry
// is an nginx expression when it holds "~", the exact header after
// "strict:", or else a case-insensitive pattern in which "*" is a wildcard:
// "Bot/1.0 (x*)" gives the line "\t \"~*Bot/1\\.0 \\(x.*?\\)\" 1;". An entry
// holding a double quote, a control character or a trailing backslash, an
// expression PCRE would refuse and a repeated exact header are left out
// with a comment. Off: a comment; a list too short or empty: the empty text;
// both with the removal of the map.
nginxsites::SectionTexts DenyDirectives(const NginxStructs::NginxSingleMainConf& site);

// Fills sitehooks::Section::kUserAgentsDeny.
void RegisterHooks();

}  // namespace ConfiguratorUserAgents
