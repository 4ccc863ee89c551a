// The body of a site's proxy location: fingerprint injection, the bot-check
// line, cache lines, the proxy_pass target and the header part. The site
// writers store Build's text in "<BasePath>/root-directives/<id>.conf"; the
// upstream builder calls SetHeaders (forced) for its named locations.
// Generators, except botNetLua, which also writes the site's bot-check script.
#pragma once

#include <optional>
#include <string>

#include "sites/nginx/NginxStructs/NginxStructs.h"
#include "sites/nginxsites/access.h"

namespace ConfiguratorProxyBlock {

using NginxStructs::NginxSingleMainConf;

// The location body, its access checks (the session cookie, the scheme
// dispatch) as data for the site writer; only an alert comment (and an
// error log line) while the site's backends are not loaded.
nginxsites::ContextText Build(const NginxSingleMainConf& site);

// The header and connection part, the session-cookie check as data. Empty
// for split or dynamic backends unless `force` is set (their named
// locations carry it).
nginxsites::ContextText SetHeaders(bool force, const NginxSingleMainConf& site);

// Deletes "<Root>/etc/nginx/lua/BotHeader.<id>.lua", writes it again when the
// site's bot check is on and answers the location lines that run it:
// "#\t<tag>\n\trewrite_by_lua_file <path>;", or "#\t<tag> : feature disabled".
std::string botNetLua(const NginxSingleMainConf& site);

// Path of the site's bot-check script (always in the live tree).
std::string BotHeaderPath(std::int64_t site_id);

// The text makers of SetHeaders, each "" when it has nothing to say.
namespace internal {
std::string resolvers(const NginxSingleMainConf& site);
// The session-cookie check (LBMethod 3) and its text.
std::optional<nginxsites::AccessCheck> cookieCheck(const NginxSingleMainConf& site);
std::string luaCookie(const NginxSingleMainConf& site);
std::string redisCache(const NginxSingleMainConf& site);
std::string downloadUploadRate(const NginxSingleMainConf& site);
std::string headerHost(const NginxSingleMainConf& site);
// "$dynaPrefix.www.$dynaExt" for FSDynamicsExt 1 and "www.example.com".
std::string dynamicDestinationVars(const NginxSingleMainConf& site);
// The bot-check script of a site.
std::string BotHeaderLua(std::int64_t site_id, const std::string& path);
}  // namespace internal

}  // namespace ConfiguratorProxyBlock
