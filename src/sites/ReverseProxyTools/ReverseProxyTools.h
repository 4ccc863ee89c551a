// Two questions about a site record: where its main location sends requests
// (ProxyPass, placed by the proxy location block and the site writers) and
// which host names it serves (GetDomains, for the per-site features and the
// configuration wizard). Neither changes the record; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sites/nginx/NginxStructs/NginxStructs.h"
#include "sites/nginxsites/access.h"

namespace ReverseProxyTools {

// Site 12 with plain backends: "\tproxy_pass http://backends12;". Split or
// dynamic backends give an access_by_lua_block that hands the request to
// @https_backend<id> or @http_backend<id>; PHP and DNS-over-HTTPS sites
// give the empty text.
std::string ProxyPass(const NginxStructs::NginxSingleMainConf& record);

// That access check, as data, when ProxyPass gives it; else nullopt.
std::optional<nginxsites::AccessCheck> Dispatch(const NginxStructs::NginxSingleMainConf& record);

// Hosts " a.example || b>a.example || xy || c.example " gives
// {"a.example", "c.example"}: redirect pairs and names under 3 characters
// are left out, order and duplicates kept.
std::vector<std::string> GetDomains(const NginxStructs::NginxSingleMainConf& record);

// The local web console target: "\tproxy_pass http://127.0.0.1:9000;".
std::string pPassZelmar();

}  // namespace ReverseProxyTools
