/*
 * Serves the console's firewall requests and writes the nginx configuration under which new rules
 * are tested. The rule handlers either run personalRules while the caller waits or hand it to a
 * background task and answer at once. That function stages the files, has nginx test them, and
 * only then writes them live and reloads. The "/modsec/" handlers call ModSecurityParser and wrap
 * its answers in ModSecReply, so that they share one JSON shape. The two Register functions at the
 * end bind paths to handlers with a cost class.
 */
#include "daemon/HTTPServ/wafroutes.h"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "control/nginx/nginx.h"
#include "control/nginxtools/checkconfig.h"
#include "control/nginxtools/housekeeping.h"
#include "control/nginxtools/modules.h"
#include "control/nginxtools/staging.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/jsonwriter.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "daemon/HTTPServ/access.h"
#include "daemon/HTTPServ/background.h"
#include "daemon/HTTPServ/replies.h"
#include "storage/notifs/notifs.h"
#include "waf/ConfiguratorModSecurity/ConfiguratorModSecurity.h"
#include "waf/modsecurity/ModSecUpdate/ModSecUpdate.h"
#include "waf/modsecurity/ModSecurityParser/ModSecurityParser.h"

namespace HTTPServ {
namespace {

constexpr std::string_view kProgress = "nginx.waf.reconfigure";
// Unprefixed path; personalRules passes it through futils::Root, then writes and tests that one
// file.
constexpr std::string_view kStagingConf = "/etc/nginx-temp/builder/nginx.conf";

void Progress(int percent, std::string_view text) {
  (void)notifs::BuildProgress(percent, text, kProgress);
}

// The report-processing replies: compact JSON, "status" first.
class ModSecReply {
 public:
  // Opens the object and writes "status", so a caller adds its own keys through w() between
  // construction and Send. Keys appear in the order of those calls.
  explicit ModSecReply(bool status) {
    w_.BeginObject();
    w_.Key("status");
    w_.Bool(status);
  }
  // Call it once and last: it closes the object, and nothing may be written through w()
  // afterwards. The text is appended to the reply, not assigned.
  void Send(Context& ctx) {
    w_.EndObject();
    ctx.SetHeader("Content-Type", "application/json");
    ctx.status = 200;
    ctx.reply.append(w_.str());
  }
  futils::JsonWriter& w() { return w_; }

 private:
  futils::JsonWriter w_;
};

void StatusAndMessage(Context& ctx, bool status, std::string_view message) {
  ModSecReply r(status);
  r.w().Key("message");
  r.w().String(message);
  r.Send(ctx);
}

}  // namespace

std::string WafTestConfig(bool waf_on) {
  std::string staged;
  // With the WAF off this stays empty, and the http block then closes right after the "#" line.
  if (waf_on) {
    staged =
        fmt::format("\tmodsecurity on;\n\tmodsecurity_rules_file {}/modsecurities/loader.conf;\n",
                    futils::Root("/etc/nginx-temp/builder"));
  }
  // Doubled braces are fmt's escape for one literal brace: "events {{" comes out as "events {".
  // The four single pairs take, in order, the mime types file, the body directory, and the staged
  // rules, with the third "{}" directly before the closing tab and brace.
  return nginxtools::LoadModuleLines() +
         fmt::format(
             "user www-data;\nworker_processes 4;\nworker_rlimit_nofile 1024;\n"
             "timer_resolution      1ms;\n\n\nevents {{\n    worker_connections  1024;\n"
             "    multi_accept  on;\n    use epoll;\n\t  accept_mutex_delay 1ms;\n}}\n\n\n"
             "http {{\n\n\tinclude {};\n"
             "\tlua_package_path \"$prefix/lua/?.lua;/usr/share/nginx/lualib/resty/?.lua;"
             "/usr/share/lua/5.1;\";\n\n"
             "\tclient_body_temp_path {} 1 2;\n#\n{}\t}}\n",
             futils::Root("/etc/nginx/mime.types"),
             futils::Root("/home/nginx/client_body_temp_path"), staged);
}

bool personalRules(NginxStatus& /*status*/) {
  const std::string tag = futils::GetCalleRuntime();
  // The staging nginx.conf is also the main build's: neither may rewrite
  // it under the other's test.
  std::lock_guard staging(nginxtools::StagingLock());
  Progress(10, "{reconfigure}");
  const std::string home = futils::Root("/home/nginx");
  const std::string body_temp = home + "/client_body_temp_path";
  futils::CreateDir(body_temp);
  // The test configuration runs its workers as www-data and names body_temp for request bodies, so
  // both directories are given to that user. The parent comes first.
  for (const std::string& dir : {home, body_temp}) {
    futils::Chmod(dir, 0755);
    futils::ChownFolder(dir, "www-data", "www-data");
  }
  // True writes to the staging tree. It has to come before the test, because the configuration
  // written below includes the loader.conf found there.
  ConfiguratorModSecurity::Global(true);
  const std::string conf = futils::Root(kStagingConf);
  futils::CreateDir(futils::Root("/etc/nginx-temp/builder"));
  if (auto ok = futils::FilePutContents(conf, WafTestConfig(ConfiguratorModSecurity::Status()));
      !ok) {
    rplog::Error("{} {} {}", tag, conf, ok.error().text());
    // Both failure paths report 110 with the "{failed}" text, which sets them apart from a
    // success, whose steps run 10, 50, 80, 90 and 100.
    Progress(110, "{reconfigure} {failed}");
    return false;
  }
  rplog::Debug("{} {} [OK]", tag, conf);
  Progress(50, "{reconfigure}");
  if (auto tested = nginxtools::CheckConfig(conf); !tested) {
    Progress(110, "{reconfigure} {failed}");
    rplog::Error("{}", tested.error().text());
    return false;
  }
  Progress(80, "{reconfigure}");
  // Reached only after nginx accepted the staged files: a failed write or test has returned by
  // now, before the live files are written and before any reload.
  ConfiguratorModSecurity::Global(false);
  Progress(90, "{reconfigure} {reloading}");
  (void)nginx::Reload();
  Progress(100, "{reconfigure} {reloading}");
  // True stands for the installation; the reload's own result is discarded above and does not
  // change it.
  return true;
}

void CheckPersonalRulesHup() {
  NginxStatus status = nginxStatus();
  // Held from the cleaning to the end of the installation, so that no other holder can use the
  // staging tree in between. personalRules locks it again on this same thread, so the nesting
  // relies on a recursive mutex.
  std::lock_guard staging(nginxtools::StagingLock());
  nginxtools::CleanTempDirs();
  (void)personalRules(status);
}

void reverseProxyWafUpdateRules(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  (void)notifs::TosyslogGen(
      fmt::format("[INFO]: {} Force Downloading Web application Firewall rules",
                  futils::GetCalleRuntime()),
      ModSecUpdate::kSyslogTag);
  // The download goes on after the reply, so OutTrue says only that the request was accepted, not
  // that rules were updated.
  Background("ModSecUpdate.Update", [] { ModSecUpdate::Update(true); });
  OutTrue(ctx);
}

void reverseProxyWafrules(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  NginxStatus status = nginxStatus();
  // Runs in the request itself, so the reply's Status tells whether the configuration was
  // installed.
  status.Status = personalRules(status);
  WriteJSON(ctx, NginxStatusJSON(status));
}

void reverseProxyWafReconfigure(Context& ctx) {
  NginxStatus status = nginxStatus();
  sockets::ResetTempCache();
  // The status is captured by value because the task can outlive this handler's locals; mutable is
  // needed as personalRules takes a non-const reference.
  Background("HTTPServ.personalRules", [status]() mutable { (void)personalRules(status); });
  OutTrue(ctx);
}

void reverseProxyWafrulesNoHup(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  Background("HTTPServ.CheckPersonalRulesHup", &CheckPersonalRulesHup);
  OutTrue(ctx);
}

void restModSecProcessStart(Context& ctx) {
  rplog::Info("{} API: Starting ModSecurity batch processing", futils::GetCalleRuntime());
  const bool started = ModSecurityParser::StartBackgroundProcessing();
  // The flag and the text come from the same result: false means that this call started nothing.
  StatusAndMessage(ctx, started,
                   started ? "Background processing started" : "Processing already in progress");
}

void restModSecProcessStop(Context& ctx) {
  rplog::Info("{} API: Stopping ModSecurity batch processing", futils::GetCalleRuntime());
  const bool stopped = ModSecurityParser::StopBackgroundProcessing();
  StatusAndMessage(ctx, stopped,
                   stopped ? "Processing stop signaled" : "No processing in progress");
}

void restModSecProcessStatus(Context& ctx) {
  // An ordered_json keeps members in insertion order, so "data" lists them as to_json added them.
  nlohmann::ordered_json data;
  ModSecurityParser::to_json(data, ModSecurityParser::GetProcessingStatus());
  ModSecReply r(true);
  r.w().Key("data");
  r.w().Value(data);
  r.Send(ctx);
}

void restModSecStats(Context& ctx) {
  // One snapshot supplies both queue length and capacity, so the two belong to the same moment;
  // the dropped and inserted counters are read separately.
  const ModSecurityParser::ProcessingStatus s = ModSecurityParser::GetProcessingStatus();
  ModSecReply r(true);
  r.w().Key("batch_dropped");
  r.w().Int(ModSecurityParser::BatchDropped());
  r.w().Key("batch_inserted");
  r.w().Int(ModSecurityParser::BatchInserted());
  r.w().Key("batch_queue_len");
  r.w().Int(s.BatchQueueLen);
  r.w().Key("batch_queue_cap");
  r.w().Int(s.BatchQueueCap);
  r.Send(ctx);
}

void restModSecPending(Context& ctx) {
  rplog::Debug("{} API: Getting pending ModSecurity file count", futils::GetCalleRuntime());
  ModSecReply r(true);
  r.w().Key("pending_files");
  r.w().Int(ModSecurityParser::GetPendingFileCount());
  r.Send(ctx);
}

void restModSecPeriodicScan(Context& ctx) {
  rplog::Info("{} API: Triggering periodic ModSecurity scan", futils::GetCalleRuntime());
  // The scan runs inside the request, and its count picks the text: 3 gives "Processed 3 files",
  // while 0 covers both an empty directory and a skipped scan.
  const std::int64_t processed = ModSecurityParser::PeriodicScan();
  ModSecReply r(true);
  r.w().Key("files_processed");
  r.w().Int(processed);
  r.w().Key("message");
  r.w().String(processed > 0 ? fmt::format("Processed {} files", processed)
                             : "No files to process or scan skipped");
  r.Send(ctx);
}

void restModSecPeriodicStatus(Context& ctx) {
  nlohmann::ordered_json data;
  // The scan status is taken before the files are counted, though the reply lists the count first,
  // so the two can describe slightly different moments.
  ModSecurityParser::to_json(data, ModSecurityParser::GetPeriodicScanStatus());
  ModSecReply r(true);
  r.w().Key("pending_files");
  r.w().Int(ModSecurityParser::GetPendingFileCount());
  r.w().Key("data");
  r.w().Value(data);
  r.Send(ctx);
}

void RegisterWafRoutes(Router& router) {
  // Quick here means that the handler hands its slow part to a background task.
  AddRoute(router.GET("/reverse-proxy/modsec/update", &reverseProxyWafUpdateRules, Cost::kQuick));
  // The caller waits for nginx's test and the reload.
  AddRoute(router.GET("/reverse-proxy/waf/rules", &reverseProxyWafrules, Cost::kLong));
  AddRoute(router.GET("/reverse-proxy/waf/reconfigure", &reverseProxyWafReconfigure, Cost::kQuick));
  AddRoute(router.GET("/reverse-proxy/wafnohup", &reverseProxyWafrulesNoHup, Cost::kQuick));
}

void RegisterModSecRoutes(Router& router) {
  AddRoute(router.GET("/modsec/process/start", &restModSecProcessStart, Cost::kQuick));
  AddRoute(router.GET("/modsec/process/stop", &restModSecProcessStop, Cost::kQuick));
  AddRoute(router.GET("/modsec/process/status", &restModSecProcessStatus, Cost::kQuick));
  AddRoute(router.GET("/modsec/stats", &restModSecStats, Cost::kQuick));
  // Both walk the report directory; the scan also processes what it finds.
  AddRoute(router.GET("/modsec/pending", &restModSecPending, Cost::kLong));
  AddRoute(router.GET("/modsec/periodic/scan", &restModSecPeriodicScan, Cost::kLong));
  AddRoute(router.GET("/modsec/periodic/status", &restModSecPeriodicStatus, Cost::kLong));
}

}  // namespace HTTPServ
