// The console's log search routes: per-site access and latency records, nginx's error log, the
// daemon's log and the SLA URI lists.
#pragma once

#include "daemon/HTTPServ/router.h"

namespace HTTPServ {

// The routes in the route table's order.
void RegisterLogSearchRoutes(Router& router);

}  // namespace HTTPServ
