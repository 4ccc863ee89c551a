#include "daemon/HTTPServ/backuproutes.h"

namespace HTTPServ {

void RegisterBackupRoutes(Router& router) { (void)router; }

}  // namespace HTTPServ
