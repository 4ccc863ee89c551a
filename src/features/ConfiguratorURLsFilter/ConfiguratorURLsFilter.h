// The per-site URL filters: blocked request URIs, allowed file extensions
// and bulk redirects, each a map file in "maps.d" of the tree from a list
// the web console keeps per site, and the guard lines that use it. Each
// returns the guard with its map (or the removal of the site's old map) as
// a side file, for the site writer. Called
// by the site-type writers through the sitehooks of the same names while a
// site builds; any thread. An entry that nginx could not take is left out
// with a comment and a warning; the rest of its map stays.
#pragma once

#include <string>

#include "sites/nginx/NginxStructs/NginxStructs.h"
#include "sites/nginxsites/sidefiles.h"

namespace ConfiguratorURLsFilter {

// "maps.d/DenyUrls.<id>.map" ($blockUrls<id>) from FUris, and the guard:
//   "\tif ($blockUrls9 = 1) {\n\t\tset $block_url_flag 1;\n\t\treturn 444;\n\t}"
// Off, a list too short or without an enabled entry: a comment, no file.
nginxsites::SectionTexts BlockingList(const NginxStructs::NginxSingleMainConf& site);

// "maps.d/AllowExt.<id>.map" ($AllowedExt<id>) from AllowedExtensions, and
// the guard that refuses every other path:
//   "\tif ($AllowedExt9 = 0) {\n\t\tset $block_ext_flag 1;\n\t\treturn 444;\n\t}"
// The challenge pages, "/" and one directory level stay reachable. An
// extension written "*.php" or ".php" counts as "php"; one holding other
// than [A-Za-z0-9._] is dropped.
nginxsites::SectionTexts AllowedExtensions(const NginxStructs::NginxSingleMainConf& site);

// "maps.d/RedirectBulkUrls.<id>.map" ($RedirectsUri<id>) from the
// "source||target" entries of FBulkRedirectsData, and the guard:
//   "\tif ($RedirectsUri9 != \"\") {\n\t\treturn 302 $RedirectsUri9;\n\t}"
// with FBulkRedirectsCode as the status (0 gives 302). A target holding "$"
// is left out: nginx would read a variable.
nginxsites::SectionTexts RedirectsUrls(const NginxStructs::NginxSingleMainConf& site);

// Fills the sections kURLsBlockingList, kURLsAllowedExtensions and kURLsRedirects
// (sitehooks::Section).
void RegisterHooks();

}  // namespace ConfiguratorURLsFilter
