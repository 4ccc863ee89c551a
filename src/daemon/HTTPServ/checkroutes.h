// The backend, directory and SLA check routes of one site and of all.
#pragma once

#include "daemon/HTTPServ/router.h"

namespace HTTPServ {

// The routes in the route table's order.
void RegisterCheckRoutes(Router& router);

}  // namespace HTTPServ
