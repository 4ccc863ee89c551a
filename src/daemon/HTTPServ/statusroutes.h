// The status and diagnostics routes: nginx, the log receiver, traffic statistics, showcases, the
// cloud push and the health-check daemon.
#pragma once

#include "daemon/HTTPServ/router.h"

namespace HTTPServ {

// The routes in the route table's order.
void RegisterStatusRoutes(Router& router);

// Handlers; "/syslog/reload" and "/syslog/diag" are the log receiver's own
// (syslogroutes.h).
void restStats(Context& ctx);
void vitrificationStatus(Context& ctx);
void vitrificationCloud(Context& ctx);
void reverseProxyCurCons(Context& ctx);
void reverseProxyGetServiceStatus(Context& ctx);
void reverseProxyTinyStatus(Context& ctx);
void restKelvoNginxReversedFs(Context& ctx);
// "Zones" of the traffic-status document, "Maps" of the live site files.
void reverseProxyGetUpStreamZones(Context& ctx);
void reverseProxyStats(Context& ctx);
void Stats10Mins(Context& ctx);
void RestPushToCloud(Context& ctx);
void RestRestartActiveHealthCheckDaemon(Context& ctx);
void RestStatusActiveHealthCheckDaemon(Context& ctx);

}  // namespace HTTPServ
