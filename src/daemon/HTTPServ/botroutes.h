// The bot checks that nginx asks on visitors' requests, the browser fingerprint script and post,
// and the browser challenge's white-list.
#pragma once

#include "daemon/HTTPServ/router.h"

namespace HTTPServ {

// The routes in the route table's order.
void RegisterBotRoutes(Router& router);

}  // namespace HTTPServ
