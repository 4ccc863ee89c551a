#include "daemon/HTTPServ/routes.h"

#include "core/futils/caller.h"
#include "core/log/log.h"
#include "daemon/HTTPServ/replies.h"
#include "daemon/HTTPServ/syslogroutes.h"

namespace HTTPServ {
namespace {

void Add(futils::Result<> added) {
  if (!added) rplog::Error("{} {}", futils::GetCalleRuntime(), added.error().text());
}

}  // namespace

void RegisterRoutes(Router& router) {
  // Runs no access check of its own: nginx and local scripts poll it.
  Add(router.GET("/status", &restStatus));

  // Status and diagnostics (no access check of their own).
  Add(router.GET("/syslog/reload", &restReloadSyslog));
  Add(router.GET("/syslog/diag", &restSyslogDiagnostics));

  // Next, in this order: the site rebuild and reload routes, the rebuilds by
  // certificate, backups, log search, status and diagnostics, backend and
  // SLA checks, WAF, bot checks and fingerprints; then the reputation
  // reporter's and the connection monitor's routes, each wrapped with
  // logRequest; last the seven "/modsec/" routes. Long-running handlers are
  // registered with Cost::kLong.
}

}  // namespace HTTPServ
