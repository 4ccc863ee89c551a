#include "daemon/HTTPServ/routes.h"

#include "core/futils/caller.h"
#include "core/log/log.h"
#include "daemon/HTTPServ/certroutes.h"
#include "daemon/HTTPServ/replies.h"
#include "daemon/HTTPServ/siteroutes.h"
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
  // The site rebuild and reload routes, then the rebuilds by certificate.
  RegisterSiteRoutes(router);

  // Next, in this order: backups, log search, status and diagnostics,
  // backend and SLA checks, WAF, bot checks and fingerprints, then the
  // certificate routes; then the reputation reporter's and the connection
  // monitor's routes, each wrapped with logRequest; last the seven
  // "/modsec/" routes. Long-running handlers are registered with Cost::kLong.

  // Status and diagnostics: the log receiver's two, with no access check.
  Add(router.GET("/syslog/reload", &restReloadSyslog));
  Add(router.GET("/syslog/diag", &restSyslogDiagnostics));

  RegisterCertificateRoutes(router);
}

}  // namespace HTTPServ
