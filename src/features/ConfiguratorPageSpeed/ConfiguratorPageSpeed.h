// The per-site half of PageSpeed: "<BasePath>/pagespeed/<id>.conf" with the
// site's PageSpeed locations and filters, on top of the http-level
// "pagespeed.conf". The site writers place Build's include line in the
// server block, through sitehooks::Section::kPageSpeed; any thread (the site build's
// lock keeps one site's file to one writer).
#pragma once

#include <cstdint>
#include <string>

#include "sites/nginx/NginxStructs/NginxStructs.h"
#include "sites/nginxsites/sidefiles.h"

namespace ConfiguratorPageSpeed {

// "#\t <tag> Module PageSpeed not enabled" when the site's PageSpeed is off
// (an older file stays), "#\t <tag> Module PageSpeed not Compiled" when nginx
// lacks the module; otherwise "\tinclude <BasePath>/pagespeed/<id>.conf;"
// with that file as the side file for the site writer.
nginxsites::SectionTexts Build(const NginxStructs::NginxSingleMainConf& site);

// The file's text for a build at Unix time `now` (its X-Page-Speed value):
// the fixed head, then the CSS, cache, image, WebP and HTML filters the
// site asks for, and the local key/value server 127.0.0.1:6379 when the
// site uses it without a password.
std::string FileText(const NginxStructs::NginxSingleMainConf& site, std::int64_t now);

// "\t\tredis2_query auth <password>;" for the key/value server the caches
// use, empty when there is no password of 3 characters or more: the local
// server's RedisPassword (NginxCacheRedisLocal 1 and EnableRedisServer on),
// else NginxCacheRedisPassword.
std::string redisPassWord();

// Fills sitehooks::Section::kPageSpeed with Build.
void RegisterHooks();

}  // namespace ConfiguratorPageSpeed
