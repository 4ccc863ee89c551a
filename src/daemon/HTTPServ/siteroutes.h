// The routes through which the web console rebuilds one site, every site
// or the main configuration, reloads nginx, reads the cached site records
// and removes a site's files; with them the two rebuilds by certificate.
// Rebuilds that the reply does not report run in the background
// (background.h) and reach the console through progress files and the log.
#pragma once

#include <functional>

#include "daemon/HTTPServ/nginxstatus.h"
#include "daemon/HTTPServ/router.h"

namespace HTTPServ {

// Registers the sixteen site routes and the two rebuilds by certificate,
// in the route table's order.
void RegisterSiteRoutes(Router& router);

// Handlers.
void restReload(Context& ctx);
void ReconfigureAndRestart(Context& ctx);
void BuildConfig(Context& ctx);
void CachedSite(Context& ctx);
void FlushCachedSite(Context& ctx);
void ListAllSites(Context& ctx);
void ListIDToHosts(Context& ctx);
void reverseProxyGeneralReconfigureHup(Context& ctx);
void reverseProxyRestartHup(Context& ctx);
void reverseProxyGeneralReconfigure(Context& ctx);
void reverseProxyReconfigureSingleHup(Context& ctx);
void reverseProxyReconfigureSingle(Context& ctx);
void reverseProxyReconfigureAll(Context& ctx);
void reverseProxyDeleteSite(Context& ctx);
void reverseProxyRemoveDefaults(Context& ctx);
void ReConfigureByCertificate(Context& ctx);
void ReconfigureFromCertificateID(Context& ctx);

// Tests and reloads the live configuration; on success starts the SLA
// check in the background. False (logged) when the reload failed.
bool reverseProxyReload();
// Tests: what a successful reload starts in place of the SLA check; empty
// gives the check back.
void SetReloadSlaCheckForTest(std::function<void()> check);

// The background half of "/reverse-proxy/singlehup/{siteid}": site cache,
// staging tree, site caches, the build, then the reload whatever the build
// met.
void reverseProxyReconfigureSingleHupAction(std::int64_t id);

// The main configuration, staging then live, with a reload only when one
// of nginx.conf, pagespeed.conf or ElasticSearch/ElasticSearch.conf
// changed. Refused while DisableBuildNginxConfig is 1.
NginxStatus reverseProxyGeneralReconfigurePerform();

// Clears the default-site flag of every site that has it, rebuilds those
// sites and reloads nginx. Stops at the first database error.
void removeDefaults();

}  // namespace HTTPServ
