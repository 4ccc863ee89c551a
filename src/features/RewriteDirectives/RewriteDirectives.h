// A site's rewrite rules, kept by the web console as one serialized list,
// as nginx rewrite lines, with a permanent redirect of the site root to the
// site's default page when one is set. The reverse-proxy, static and PHP
// writers call Build through sitehooks::Section::kRewriteDirectives, and so does the
// command-line flag "nginx-dump-rewrites"; any thread.
#pragma once

#include <string>

#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace RewriteDirectives {

// The rewrite text; empty for a DNS-over-HTTPS site (type 15). A list with
// the rule {"enable" 1, "replace" "/old", "pattern" "/new", "description"
// "moved"} and the default page "index.html" gives
//   "#\tmoved\n\trewrite ^/$ /index.html permanent;\n#\t<tag> 1 rewrite rules\n"
//   "\trewrite /old\t/new\tlast;"
// Rules go in ascending entry number, the order in which nginx applies
// them. A source "list:/a, /b" makes one rule per item; an empty source or
// "*" is "^". A rule whose source or target holds a blank, ";" or a control
// character, whose flag is not last, break, redirect or permanent, or that
// nginx could not read as written, is left out with a comment and a
// warning; so is a default page that is no plain file name.
std::string Build(const NginxStructs::NginxSingleMainConf& site);

// Fills sitehooks::Section::kRewriteDirectives with Build.
void RegisterHooks();

}  // namespace RewriteDirectives
