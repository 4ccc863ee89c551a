/*
 * Registers two GET routes and answers them in JSON. Both handlers run the access check first and
 * stop when it fails. One then has a self-signed certificate made for the id in the path; the
 * other reads the facts of a site's certificate and writes them into the reply.
 */
#include "daemon/HTTPServ/certroutes.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "control/NginxWizard/NginxWizard.h"
#include "control/classcerts/certinfo.h"
#include "control/nginxtools/nginxtools.h"
#include "core/futils/caller.h"
#include "core/futils/jsonwriter.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "daemon/HTTPServ/access.h"
#include "daemon/HTTPServ/replies.h"
#include "daemon/HTTPServ/siteid.h"

namespace HTTPServ {

void reverseProxyCreateSelfSigned(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  const std::int64_t id = futils::StrToInt(ctx.Param("serviceid"));
  if (auto r = NginxWizard::WizardCreateSelfSigned(id); !r) return OutFalse(ctx, r.error().text());
  OutTrue(ctx);
}

void reverseProxyCertificateInfo(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  const std::optional<std::int64_t> id = ExistingSiteID(ctx, "siteid");
  if (!id) return;
  const classcerts::CertificateInfo info = nginxtools::CertificateInfo(*id);
  nlohmann::ordered_json data;
  classcerts::to_json(data, info);
  futils::JsonWriter w(2);
  w.BeginObject();
  w.Key("Status");
  // Status is true when info carries no error. A failed read still sends data, with the reason in
  // Error; otherwise Error is an empty string.
  w.Bool(!info.Error);
  w.Key("data");
  w.Value(data);
  w.Key("Error");
  w.String(info.Error ? info.Error->text() : "");
  w.EndObject();
  WriteJSON(ctx, w.str());
}

void RegisterCertificateRoutes(Router& router) {
  // Creating keys takes a moment: keep it off the quick pool.
  for (auto added : {router.GET("/reverse-proxy/selfsigned/{serviceid}",
                                &reverseProxyCreateSelfSigned, Cost::kLong),
                     router.GET("/reverse-proxy/certinfo/{siteid}", &reverseProxyCertificateInfo,
                                Cost::kQuick)}) {
    // A route that fails to register is logged and the loop goes on, so the other one can still
    // serve.
    if (!added) rplog::Error("{} {}", futils::GetCalleRuntime(), added.error().text());
  }
}

}  // namespace HTTPServ
