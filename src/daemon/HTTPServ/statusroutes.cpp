/*
 * Answers the status and diagnostics requests by turning figures from nginx, the log receiver, the
 * traffic statistics and the health-check daemon into JSON replies. RegisterStatusRoutes binds
 * each path to a handler with a cost class; a handler gathers its figures, builds the document
 * with keys in a fixed order and writes it into the Context. Slow actions such as the cloud push
 * are handed to Background and answered at once, so their reply says nothing about the outcome.
 * Replies go out either through WriteJSON or through WritePlain, which leaves the content type at
 * the server's default.
 */
#include "daemon/HTTPServ/statusroutes.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "control/activeHealthCheckDaemon/activeHealthCheckDaemon.h"
#include "control/nginx/nginx.h"
#include "control/nginxtools/WebConsoleTools/WebConsoleTools.h"
#include "core/futils/caller.h"
#include "core/futils/jsonwriter.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "daemon/HTTPServ/access.h"
#include "daemon/HTTPServ/background.h"
#include "daemon/HTTPServ/replies.h"
#include "daemon/HTTPServ/syslogroutes.h"
#include "logs/SyslogUnix/state.h"
#include "mainconf/Vitrification/cloud.h"
#include "sites/nginxsites/pieces.h"
#include "stats/CloudMonitor/CloudMonitor.h"
#include "stats/NginxHostsStats/NginxHostsStats.h"
#include "stats/NginxStatsMem/dumstats.h"
#include "stats/RealtimeStatistics/RealtimeStatistics.h"
#include "storage/httpclient/requests.h"

namespace HTTPServ {
namespace {

using nlohmann::ordered_json;

// An id that is not a number comes out as 0 rather than as an error: "7" gives 7, "x7" gives 0.
std::int64_t ServiceID(const Context& ctx) { return futils::StrToInt(ctx.Param("serviceid")); }

// A reply sent with the server's default content type.
void WritePlain(Context& ctx, std::string_view text) {
  ctx.status = 200;
  ctx.reply.append(text);
}

// "Status" true, then "Info", "Stats" and "Error" empty but for the figures.
void StatsReply(Context& ctx, std::string_view stats_json) {
  futils::JsonWriter w(2);
  w.BeginObject();
  w.Key("Status");
  w.Bool(true);
  w.Key("Info");
  w.String("");
  w.Key("Stats");
  // Raw copies the text in unchecked, so the caller has to pass a complete JSON value; an empty
  // string would break the document.
  w.Raw(stats_json);
  w.Key("Error");
  w.String("");
  w.EndObject();
  WriteJSON(ctx, w.str());
}

void ServiceStatusReply(Context& ctx, const std::string& info) {
  // ordered_json keeps the order of insertion; plain json would sort the keys and put "Info"
  // before "Status".
  ordered_json reply;
  reply["Status"] = true;
  reply["Info"] = info;
  WriteJSON(ctx, futils::JsonText(reply, 2));
}

void NginxStatusReply(Context& ctx, const nginx::StructNginxStatus& status) {
  WriteJSON(ctx, futils::JsonText(ordered_json(status), 2));
}

}  // namespace

void restStats(Context& ctx) {
  // When the caller is refused, the handler stops before any figures are gathered and adds nothing
  // to the reply itself.
  if (!RestRestricts(ctx)) return;
  futils::JsonWriter w(2);
  w.BeginObject();
  w.Key("Status");
  w.Bool(true);
  w.Key("Error");
  w.String("");
  w.Key("Stats");
  w.Raw(RealtimeStatistics::EncodeStatus(RealtimeStatistics::GlobalStats()));
  w.EndObject();
  WriteJSON(ctx, w.str());
}

void vitrificationStatus(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  futils::JsonWriter w(2);
  w.BeginObject();
  w.Key("Status");
  w.Bool(true);
  w.Key("Info");
  w.Raw(
      CloudMonitor::EncodeVitrificationStatus(CloudMonitor::VitrificationsStatus(ServiceID(ctx))));
  w.Key("Traces");
  w.String("");
  w.Key("Error");
  w.String("");
  w.EndObject();
  // The body is JSON, yet it goes out with the default content type; a switch to WriteJSON would
  // change the header that clients see.
  WritePlain(ctx, w.str());
}

void vitrificationCloud(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  // The id is read now and copied into the job, because the job may run after this request and its
  // Context are gone.
  const std::int64_t id = ServiceID(ctx);
  Background("Vitrification.NotifyCloud", [id] { Vitrification::NotifyCloud(id); });
  OutTrue(ctx);
}

void reverseProxyCurCons(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  nginx::StructNginxStatus status = nginx::JsonStatus();
  // These two fields come from the log receiver in this process, not from nginx, so they are
  // filled in after the nginx part.
  status.StatsStartAT = SyslogUnix::FirstEventTime();
  status.ParsedLines = SyslogUnix::NginxEvents();
  NginxStatusReply(ctx, status);
}

void reverseProxyGetServiceStatus(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  ServiceStatusReply(ctx, nginx::Status(false));
}

void reverseProxyTinyStatus(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  nginx::StructNginxStatus status = nginx::JsonStatus();
  // The fields are set to 0 rather than dropped, so this reply has the same keys as the CurCons
  // one.
  status.StatsStartAT = 0;
  status.ParsedLines = 0;
  NginxStatusReply(ctx, status);
}

void restKelvoNginxReversedFs(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  const std::vector<WebConsoleTools::Configs> files = WebConsoleTools::ConfigsOnDisk();
  ordered_json reply;
  reply["Status"] = true;
  reply["Info"] = "Get reversed sites in directory /etc/nginx/reverse.d";
  // An empty list is sent as null, not as [].
  reply["SitesID"] = files.empty() ? ordered_json(nullptr) : ordered_json(files);
  reply["Error"] = "";
  WriteJSON(ctx, futils::JsonText(reply, 2));
}

void reverseProxyGetUpStreamZones(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  // Read from the site files on disk, so "Maps" is filled even when the status server below does
  // not answer.
  const std::vector<NginxStructs::MapUpstreamZone> maps = nginxsites::BackendsInConf();
  auto body = httpclient::GetData("127.0.0.1", RealtimeStatistics::kStatusURL, true);
  // Stays empty when the fetch fails, when the document does not decode and when it lists no
  // zones. All three give "Zones": null.
  std::string zones;
  if (body) {
    // A document that does not decode leaves the zones null, unreported.
    if (auto doc = RealtimeStatistics::DecodeStatus(*body); doc && !doc->upstreamZones.empty()) {
      zones = RealtimeStatistics::EncodeUpstreamZones(*doc);
    }
  } else {
    rplog::Error("{} {}", RealtimeStatistics::kStatusURL, body.error().text());
  }
  futils::JsonWriter w(2);
  w.BeginObject();
  w.Key("Status");
  // Tells whether the document was fetched, not whether it could be read: a fetched document that
  // does not decode gives true with null zones.
  w.Bool(body.has_value());
  w.Key("Info");
  w.String("");
  w.Key("Error");
  w.String(body ? "" : body.error().text());
  w.Key("Zones");
  if (zones.empty()) {
    w.Null();
  } else {
    w.Raw(zones);
  }
  w.Key("Maps");
  if (maps.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const NginxStructs::MapUpstreamZone& m : maps) NginxStructs::WriteJson(w, m);
    w.EndArray();
  }
  w.EndObject();
  // Success and failure differ in content type as well: the default one when the document was
  // fetched, the JSON one when it was not.
  if (body) {
    WritePlain(ctx, w.str());
  } else {
    WriteJSON(ctx, w.str());
  }
}

void reverseProxyStats(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  StatsReply(ctx, NginxStatsMem::EncodeStatsRoot(NginxStatsMem::DumStats()));
}

void Stats10Mins(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  // Not const, because operator[] is used on it below: a key missing from the figures is then
  // added as null and shows as null in the reply.
  nlohmann::json figures = NginxHostsStats::GetCurrent();
  ordered_json stats;
  for (const char* key : {"numberOfSites", "totalQuery", "numberOfClient"}) {
    stats[key] = figures[key];
  }
  StatsReply(ctx, futils::JsonText(stats));
}

void RestPushToCloud(Context& ctx) {
  // The reply confirms that the push was handed over; a push that fails later does not change it.
  Background("CloudMonitor.PushToCloud", [] { CloudMonitor::PushToCloud(); });
  OutTrue(ctx);
}

void RestRestartActiveHealthCheckDaemon(Context& ctx) {
  Background("activeHealthCheckDaemon.Restart", [] { activeHealthCheckDaemon::Restart(); });
  OutTrue(ctx);
}

void RestStatusActiveHealthCheckDaemon(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  ServiceStatusReply(ctx, activeHealthCheckDaemon::Status(false));
}

void RegisterStatusRoutes(Router& router) {
  // kQuick: nginx's status page, the process table, the host's figures.
  AddRoute(router.GET("/stats", &restStats, Cost::kQuick));
  AddRoute(router.GET("/syslog/reload", &restReloadSyslog, Cost::kQuick));
  AddRoute(router.GET("/syslog/diag", &restSyslogDiagnostics, Cost::kQuick));
  AddRoute(router.GET("/vitrification/status/{serviceid}", &vitrificationStatus, Cost::kQuick));
  // Quick although it contacts the cloud, since the handler just queues that work.
  AddRoute(router.GET("/vitrification/run/{serviceid}", &vitrificationCloud, Cost::kQuick));
  AddRoute(router.GET("/reverse-proxy/CurCons", &reverseProxyCurCons, Cost::kQuick));
  // kLong: the status texts run the service program.
  AddRoute(router.GET("/reverse-proxy/service/status", &reverseProxyGetServiceStatus, Cost::kLong));
  AddRoute(router.GET("/reverse-proxy/service/tinystatus", &reverseProxyTinyStatus, Cost::kQuick));
  AddRoute(router.GET("/kelvo/nginx/reversed/confs", &restKelvoNginxReversedFs, Cost::kQuick));
  AddRoute(router.GET("/reverse-proxy/upstreamzones", &reverseProxyGetUpStreamZones, Cost::kQuick));
  AddRoute(router.GET("/reverse-proxy/stats", &reverseProxyStats, Cost::kQuick));
  // The live 10-minute counters are in memory.
  AddRoute(router.GET("/10mins/stats", &Stats10Mins, Cost::kInline));
  AddRoute(router.GET("/push/cloud", &RestPushToCloud, Cost::kQuick));
  AddRoute(router.GET("/active-health-check/restart", &RestRestartActiveHealthCheckDaemon,
                      Cost::kQuick));
  AddRoute(
      router.GET("/active-health-check/status", &RestStatusActiveHealthCheckDaemon, Cost::kLong));
}

}  // namespace HTTPServ
