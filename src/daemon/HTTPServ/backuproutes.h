// The console's routes over the configuration snapshots and the instant copy of the site database.
#pragma once

#include "daemon/HTTPServ/router.h"

namespace HTTPServ {

// The routes in the route table's order.
void RegisterBackupRoutes(Router& router);

}  // namespace HTTPServ
