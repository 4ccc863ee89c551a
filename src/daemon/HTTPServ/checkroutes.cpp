/*
 * Answers check requests along two paths. Most handlers queue their check with Background and
 * reply at once, so the reply tells only that the request was taken; the rest do their work inside
 * the request and report its result. Handlers that call RestRestricts do so before any other work
 * and return when it fails. Where the reply is an nginxStatus record, the handler overwrites its
 * Status and Error, and sometimes Info, before sending it.
 */
#include "daemon/HTTPServ/checkroutes.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/futils/base64.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/jsonwriter.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "daemon/HTTPServ/access.h"
#include "daemon/HTTPServ/background.h"
#include "daemon/HTTPServ/nginxstatus.h"
#include "daemon/HTTPServ/replies.h"
#include "sites/NginxLocalConf/NginxLocalConf.h"
#include "stats/CloudMonitor/CloudMonitor.h"
#include "stats/nginxWatchdog/probe.h"
#include "storage/notifs/notifs.h"

namespace HTTPServ {
namespace {

// The marker comment of a directory location in a live site file.
const RE2& DirectoryMarker() {
  // Compiled on the first call and shared by later ones. The first group is the site id, the
  // second the directory id.
  static const RE2 kPattern("DirectoryID:([0-9]+):([0-9]+)");
  return kPattern;
}

// Longer lines end the scan of a site file.
constexpr std::size_t kMaxLine = 65536;

std::int64_t IdParam(const Context& ctx, std::string_view name) {
  return futils::StrToInt(ctx.Param(name));
}

// "Status" true with empty "Info" and "Error".
void PlainTrue(Context& ctx) {
  futils::JsonWriter w(2);
  w.BeginObject();
  w.Key("Status");
  w.Bool(true);
  w.Key("Info");
  w.String("");
  w.Key("Error");
  w.String("");
  w.EndObject();
  WriteJSON(ctx, w.str());
}

// The dbid is only logged; the site is looked up by siteid alone.
nginxWatchdog::Site CheckedSite(const Context& ctx) {
  const std::int64_t id = IdParam(ctx, "siteid");
  rplog::Debug("{} Checking SiteID:{} dbid:{}", futils::GetCalleRuntime(), id,
               IdParam(ctx, "dbid"));
  return NginxLocalConf::GetConfig(id);
}

}  // namespace

std::string DirectoryIds(std::istream& in) {
  std::string ids;
  std::string line;
  std::string dir;
  // The length is tested after the read, so an overlong line is dropped unmatched and the ids
  // gathered before it are still returned.
  while (std::getline(in, line) && line.size() < kMaxLine) {
    // A partial match finds the marker behind a comment sign or after other text on the line. The
    // nullptr skips the site id, so "DirectoryID:9:4" puts "4" in dir.
    if (!RE2::PartialMatch(futils::Trim(line), DirectoryMarker(), nullptr, &dir)) continue;
    if (!ids.empty()) ids += ',';
    ids += dir;
  }
  return ids;
}

void reverseProxyCheckBackendProgress(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  nginxWatchdog::Site site = CheckedSite(ctx);
  // The job owns its copy of the site, because it may run after this handler has returned and its
  // locals are gone.
  Background("nginxWatchdog.TestProcess",
             [site = std::move(site)] { nginxWatchdog::TestProcess(site); });
  PlainTrue(ctx);
}

void reverseProxyCheckSingle(Context& ctx) {
  NginxStatus status = nginxStatus();
  nginxWatchdog::Site site = NginxLocalConf::GetConfig(IdParam(ctx, "siteid"));
  Background("nginxWatchdog.CheckFrontend", [site = std::move(site)] {
    if (auto checked = nginxWatchdog::CheckFrontend(site); !checked) {
      rplog::Error("{} {}", futils::GetCalleRuntime(), checked.error().text());
    }
  });
  // These values are set without waiting for the check. A frontend failure is logged by the job
  // and does not reach this reply.
  status.Status = true;
  status.Error = "OK";
  WriteJSON(ctx, NginxStatusJSON(status));
}

void reverseProxyCheckBackendNoHup(Context& ctx) {
  PlainTrue(ctx);
  Background("nginxWatchdog.CheckSLAs", &nginxWatchdog::CheckSLAs);
}

void reverseProxyCheckDirs(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  // The id is converted to a number before it enters the path, so siteid 9 reads "0-9.conf" and no
  // other text from the URL gets into the name.
  const std::string path =
      futils::Root(fmt::format("/etc/nginx/reverse.d/0-{}.conf", IdParam(ctx, "siteid")));
  NginxStatus status = nginxStatus();
  if (!futils::FileExists(path)) {
    status.Status = false;
    status.Error = fmt::format("{} no such file", path);
    WriteJSON(ctx, NginxStatusJSON(status));
    return;
  }
  std::ifstream in(path);
  if (!in) {
    // errno is turned into text first, before the log call below can change it.
    const std::string error = fmt::format("open {}: {}", path, std::strerror(errno));
    rplog::Debug("reverseProxyCheckDirs: Failed opening file: {}", error);
    status.Status = false;
    status.Error = error;
    WriteJSON(ctx, NginxStatusJSON(status));
    return;
  }
  status.Status = true;
  status.Error.clear();
  status.Info = DirectoryIds(in);
  WriteJSON(ctx, NginxStatusJSON(status));
}

void reverseProxyCheckBackend(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  NginxStatus status = nginxStatus();
  const nginxWatchdog::Site site = CheckedSite(ctx);
  const nginxWatchdog::BackendReport tested = nginxWatchdog::CheckReverseTests(site);
  // Set ahead of the branch, so the caller gets the encoded report whether the test passed or
  // failed.
  status.Info = futils::Base64Encode(tested.report);
  if (tested.error) {
    // The stamp and the notification share this text: the error, a line break tag, then the plain
    // report, not its encoded form.
    const std::string detail = fmt::format("{}<br>{}", tested.error->text(), tested.report);
    nginxWatchdog::stampReverseTESTBAD(detail, site);
    (void)notifs::SquidAdminMysql(notifs::kFailure,
                                  fmt::format("Backend issue on reverse-proxy {} rule", site.ID),
                                  detail, "NginxScheduleCheckBackends", 1751);
    status.Status = false;
    status.Error = tested.error->text();
  } else {
    nginxWatchdog::stampReverseTESTOK(site);
    status.Status = true;
    status.Error.clear();
  }
  WriteJSON(ctx, NginxStatusJSON(status));
}

void reverseProxySLAFrontEndCheck(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  // The reset comes before the job is queued, so the job cannot start ahead of it.
  sockets::ResetTempCache();
  Background("CloudMonitor.PushToCloud", &CloudMonitor::PushToCloud);
  OutTrue(ctx);
}

void reverseProxySLAFrontEndRemove(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  const std::int64_t id = IdParam(ctx, "id");
  // Text that is not a number also converts to 0, so "x" is refused just like "0" and no removal
  // is tried.
  if (id == 0) {
    OutFalse(ctx, "ID === 0");
    return;
  }
  CloudMonitor::RemoveReportByServiceid(id);
  OutTrue(ctx);
}

void reverseProxySLABackends(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  sockets::ResetTempCache();
  Background("nginxWatchdog.CheckBackends", &nginxWatchdog::CheckBackends);
  PlainTrue(ctx);
}

void RegisterCheckRoutes(Router& router) {
  AddRoute(router.GET("/reverse-proxy/progress/checkbackend/{siteid}/{dbid}",
                      &reverseProxyCheckBackendProgress, Cost::kQuick));
  AddRoute(
      router.GET("/reverse-proxy/checksiteid/{siteid}", &reverseProxyCheckSingle, Cost::kQuick));
  AddRoute(
      router.GET("/reverse-proxy/checkbackends", &reverseProxyCheckBackendNoHup, Cost::kQuick));
  AddRoute(router.GET("/reverse-proxy/checkdirs/{siteid}", &reverseProxyCheckDirs, Cost::kQuick));
  // The caller waits for the tests of every backend of the site.
  AddRoute(router.GET("/reverse-proxy/checkbackend/{siteid}/{dbid}", &reverseProxyCheckBackend,
                      Cost::kLong));
  AddRoute(router.GET("/sla/frontend/sync", &reverseProxySLAFrontEndCheck, Cost::kQuick));
  AddRoute(router.GET("/sla/frontend/remove/{id}", &reverseProxySLAFrontEndRemove, Cost::kQuick));
  AddRoute(router.GET("/reverse-proxy/sla/backends", &reverseProxySLABackends, Cost::kQuick));
}

}  // namespace HTTPServ
