#include "daemon/HTTPServ/logroutes.h"

namespace HTTPServ {

void RegisterLogSearchRoutes(Router& router) { (void)router; }

}  // namespace HTTPServ
