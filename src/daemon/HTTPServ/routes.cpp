#include "daemon/HTTPServ/routes.h"

#include "core/futils/caller.h"
#include "core/log/log.h"
#include "daemon/HTTPServ/access.h"
#include "daemon/HTTPServ/backuproutes.h"
#include "daemon/HTTPServ/botroutes.h"
#include "daemon/HTTPServ/certroutes.h"
#include "daemon/HTTPServ/checkroutes.h"
#include "daemon/HTTPServ/logroutes.h"
#include "daemon/HTTPServ/querylog.h"
#include "daemon/HTTPServ/replies.h"
#include "daemon/HTTPServ/siteroutes.h"
#include "daemon/HTTPServ/statusroutes.h"
#include "daemon/HTTPServ/wafroutes.h"
#include "threats/ConnecsMonitor/ConnecsMonitor.h"
#include "threats/VerdictIP/VerdictIP.h"

namespace HTTPServ {
namespace {

// The monitor's replies are compact JSON; the exporter restart's is empty.
void WriteMonitorReply(Context& ctx, const ConnecsMonitor::Reply& reply) {
  ctx.status = reply.status;
  if (reply.body.empty()) return;
  ctx.SetHeader("Content-Type", "application/json; charset=utf-8");
  ctx.reply = reply.body;
}

// A monitor handler behind the access check and the request log.
Handler Monitor(ConnecsMonitor::Reply (*handler)()) {
  return logRequest([handler](Context& ctx) {
    if (!RestRestricts(ctx)) return;
    WriteMonitorReply(ctx, handler());
  });
}
Handler Monitor(ConnecsMonitor::Reply (*handler)(std::string_view)) {
  return logRequest([handler](Context& ctx) {
    if (!RestRestricts(ctx)) return;
    WriteMonitorReply(ctx, handler(ctx.Param("serviceid")));
  });
}

// The live window and the ASN table are read from memory; the flood-block
// routes read their settings, the restart waits for the exporter.
void RegisterMonitorRoutes(Router& router) {
  using namespace ConnecsMonitor;
  InitHandlers("1.0.0");
  AddRoute(router.GET("/metrics/realtime/clients", Monitor(&apiRealtimeClients), Cost::kInline));
  AddRoute(router.GET("/metrics/realtime/clients/counts", Monitor(&apiRealtimeClientsCounts),
                      Cost::kInline));
  AddRoute(router.GET("/metrics/realtime/clients/{serviceid}",
                      Monitor(&apiRealtimeClientsByService), Cost::kInline));
  AddRoute(router.GET("/metrics/realtime/asn", Monitor(&apiASNMetrics), Cost::kInline));
  AddRoute(router.GET("/metrics/realtime/asn/{serviceid}", Monitor(&apiASNMetricsByService),
                      Cost::kInline));
  AddRoute(router.GET("/flood-block/reload", Monitor(&apiFloodBlockReload), Cost::kQuick));
  AddRoute(router.GET("/flood-block/config", Monitor(&apiFloodBlockConfig), Cost::kQuick));
  AddRoute(router.GET("/prometheus/restart", Monitor(&apiPrometheusServerRestart), Cost::kQuick));
  rplog::Info("ConnecsMonitor: API routes registered");
}

// A reputation reporter handler behind the access check and the request log.
Handler Verdict(std::function<VerdictIP::Reply(const Context&)> handler) {
  return logRequest([handler = std::move(handler)](Context& ctx) {
    if (!RestRestricts(ctx)) return;
    const VerdictIP::Reply reply = handler(ctx);
    ctx.status = reply.status;
    ctx.SetHeader("Content-Type", "application/json; charset=utf-8");
    ctx.reply = reply.body;
  });
}
Handler Verdict(VerdictIP::Reply (*handler)()) {
  return Verdict([handler](const Context&) { return handler(); });
}
// `param` names the path segment the handler takes.
Handler Verdict(VerdictIP::Reply (*handler)(std::string_view), std::string param) {
  return Verdict([handler, param](const Context& ctx) { return handler(ctx.Param(param)); });
}

// The reporter's figures and buffer are in memory; its status also reads a
// setting.
void RegisterVerdictIPRoutes(Router& router) {
  using namespace VerdictIP;
  InitHandlers("0.0.0");
  AddRoute(router.GET("/verdictip/metrics", Verdict(&apiMetricsSummary), Cost::kInline));
  AddRoute(router.GET("/verdictip/metrics/daily", Verdict(&apiDailyMetrics), Cost::kInline));
  AddRoute(router.GET("/verdictip/metrics/daily/{date}", Verdict(&apiDailyMetricsByDate, "date"),
                      Cost::kInline));
  AddRoute(router.GET("/verdictip/metrics/hourly", Verdict(&apiHourlyMetrics), Cost::kInline));
  AddRoute(router.GET("/verdictip/metrics/hourly/{date}", Verdict(&apiHourlyMetricsByDate, "date"),
                      Cost::kInline));
  AddRoute(
      router.GET("/verdictip/metrics/categories", Verdict(&apiCategoryBreakdown), Cost::kInline));
  AddRoute(router.GET("/verdictip/metrics/categories/{days}",
                      Verdict(&apiCategoryBreakdownDays, "days"), Cost::kInline));
  AddRoute(router.GET("/verdictip/status", Verdict(&apiStatus), Cost::kQuick));
  AddRoute(router.GET("/verdictip/buffer", Verdict(&apiBufferStatus), Cost::kInline));
  AddRoute(router.GET("/verdictip/buffer/count", Verdict(&apiBufferCount), Cost::kInline));
  rplog::Info("{} VerdictIP API routes registered", futils::GetCalleRuntime());
}

}  // namespace

void RegisterRoutes(Router& router, const AfterReload& after_reload) {
  // Runs no access check of its own: nginx and local scripts poll it.
  AddRoute(router.GET("/status", &restStatus, Cost::kInline));
  // The site rebuild and reload routes, then the rebuilds by certificate.
  RegisterSiteRoutes(router, after_reload);

  RegisterBackupRoutes(router);
  RegisterLogSearchRoutes(router);
  // With the log receiver's two, "/syslog/reload" and "/syslog/diag".
  RegisterStatusRoutes(router);
  RegisterCheckRoutes(router);
  RegisterWafRoutes(router);
  RegisterBotRoutes(router, after_reload);
  RegisterCertificateRoutes(router);

  RegisterVerdictIPRoutes(router);
  RegisterMonitorRoutes(router);
  RegisterModSecRoutes(router);
}

}  // namespace HTTPServ
