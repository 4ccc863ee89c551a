/*
 * Asks the configured cloud host over HTTP to capture one site and reports how that went under a
 * progress key holding the service id. NotifyCloud stops at the first obstacle, a missing host or
 * a failed request, and reaches 100 only after a successful request.
 */
#include "mainconf/Vitrification/cloud.h"

#include <fmt/format.h>

#include "core/futils/caller.h"
#include "core/futils/formescape.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "storage/httpclient/requests.h"
#include "storage/notifs/notifs.h"

namespace Vitrification {

std::string CloudBaseURL() {
  const std::string host = sockets::GET_INFO_STR(kCloudMonitorHostKey);
  return host.empty() ? std::string() : "https://" + host;
}

void NotifyCloud(std::int64_t service_id) {
  const std::string progress = fmt::format("vitrification.{}.run", service_id);
  notifs::BuildProgress(15, "{notify_acloud}", progress);
  const std::string base = CloudBaseURL();
  if (base.empty()) {
    rplog::Debug("{} {}", futils::GetCalleRuntime(), kCloudHostNotSet);
    notifs::BuildProgress(15, std::string("{error} ") + kCloudHostNotSet, progress);
    return;
  }
  httpclient::ProxySettings s = httpclient::LoadProxySettings();
  // The system id becomes a path segment and is therefore escaped; service_id is an integer and
  // needs no escaping.
  s.TargetURL = fmt::format("{}/vitrification/run/{}/{}", base,
                            futils::FormEscape(sockets::GET_INFO_STR("SYSTEMID")), service_id);
  s.Headers.push_back({"Accept", "application/json"});
  // Only success or failure counts here; the content of the answer isn't used.
  if (auto r = httpclient::GetContent(s); !r) {
    notifs::BuildProgress(15, "{error} " + r.error().text(), progress);
    return;
  }
  notifs::BuildProgress(100, "{success}", progress);
}

}  // namespace Vitrification
