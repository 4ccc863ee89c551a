// The route table of the REST API. RegisterRoutes is the one place where
// the daemon adds the routes of every package, in the table's order; a
// package exposes its own Register... function that takes the Router.
#pragma once

#include "daemon/HTTPServ/router.h"

namespace HTTPServ {

void RegisterRoutes(Router& router);

}  // namespace HTTPServ
