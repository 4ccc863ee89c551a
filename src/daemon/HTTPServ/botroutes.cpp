#include "daemon/HTTPServ/botroutes.h"

namespace HTTPServ {

void RegisterBotRoutes(Router& router) { (void)router; }

}  // namespace HTTPServ
