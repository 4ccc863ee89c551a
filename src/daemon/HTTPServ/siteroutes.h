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

// What a successful reload starts in the background; empty: the SLA check
// (nginxWatchdog::CheckSLAs). Tests put their own in its place.
using AfterReload = std::function<void()>;
// The route handler of a handler whose build ends in a reload.
Handler Reloading(void (*handler)(Context&, const AfterReload&), const AfterReload& after_reload);

// Registers the sixteen site routes and the two rebuilds by certificate,
// in the route table's order; the routes that reload start `after_reload`.
void RegisterSiteRoutes(Router& router, const AfterReload& after_reload = {});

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
void reverseProxyGeneralReconfigure(Context& ctx, const AfterReload& after_reload = {});
void reverseProxyReconfigureSingleHup(Context& ctx, const AfterReload& after_reload = {});
void reverseProxyReconfigureSingle(Context& ctx, const AfterReload& after_reload = {});
void reverseProxyReconfigureAll(Context& ctx, const AfterReload& after_reload = {});
void reverseProxyDeleteSite(Context& ctx);
void reverseProxyRemoveDefaults(Context& ctx);
void ReConfigureByCertificate(Context& ctx);
void ReconfigureFromCertificateID(Context& ctx);

// Tests and reloads the live configuration; on success starts the SLA
// check in the background. False (logged) when the reload failed.
bool reverseProxyReload(const AfterReload& after_reload = {});

// The background half of "/reverse-proxy/singlehup/{siteid}": site cache,
// staging tree, site caches, the build, then the reload whatever the build
// met.
void reverseProxyReconfigureSingleHupAction(std::int64_t id, const AfterReload& after_reload = {});

// The main configuration, staging then live, with a reload only when one
// of nginx.conf, pagespeed.conf or ElasticSearch/ElasticSearch.conf
// changed. Refused while DisableBuildNginxConfig is 1.
NginxStatus reverseProxyGeneralReconfigurePerform(const AfterReload& after_reload = {});

// Clears the default-site flag of every site that has it, rebuilds those
// sites and reloads nginx. Stops at the first database error.
void removeDefaults();

}  // namespace HTTPServ
