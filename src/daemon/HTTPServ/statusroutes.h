// The status and diagnostics routes: nginx, the log receiver, traffic statistics, showcases, the
// cloud push and the health-check daemon.
#pragma once

#include "daemon/HTTPServ/router.h"

namespace HTTPServ {

// The routes in the route table's order.
void RegisterStatusRoutes(Router& router);

}  // namespace HTTPServ
