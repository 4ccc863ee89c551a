#include "daemon/HTTPServ/checkroutes.h"

namespace HTTPServ {

void RegisterCheckRoutes(Router& router) { (void)router; }

}  // namespace HTTPServ
