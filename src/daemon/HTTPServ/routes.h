// The route table of the REST API. RegisterRoutes is the one place where
// the daemon adds the routes of every package, in the table's order; a
// package exposes its own Register... function that takes the Router.
#pragma once

#include "daemon/HTTPServ/router.h"
#include "daemon/HTTPServ/siteroutes.h"

namespace HTTPServ {

// The routes that reload nginx start `after_reload` after each successful
// reload (empty: the SLA check).
void RegisterRoutes(Router& router, const AfterReload& after_reload = {});

}  // namespace HTTPServ
