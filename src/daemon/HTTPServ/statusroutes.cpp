#include "daemon/HTTPServ/statusroutes.h"

#include "core/futils/caller.h"
#include "core/log/log.h"
#include "daemon/HTTPServ/syslogroutes.h"

namespace HTTPServ {
namespace {

void Add(futils::Result<> added) {
  if (!added) rplog::Error("{} {}", futils::GetCalleRuntime(), added.error().text());
}

}  // namespace

void RegisterStatusRoutes(Router& router) {
  Add(router.GET("/syslog/reload", &restReloadSyslog));
  Add(router.GET("/syslog/diag", &restSyslogDiagnostics));
}

}  // namespace HTTPServ
