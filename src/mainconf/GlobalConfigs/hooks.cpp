/*
 * Connects the main configuration's functions to hooks declared by the nginx service, the site
 * code and the Elasticsearch code, which can then call them without including these headers.
 * RegisterHooks sets them in one go and has to run before a caller relies on one of them.
 */
#include "control/nginxtools/NginxService/NginxService.h"
#include "mainconf/ElasticSearch/ElasticSearch.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "mainconf/GlobalConfigs/inturn.h"
#include "mainconf/GlobalConfigs/sitehelpers.h"
#include "sites/sitehooks/head.h"
#include "tls/nginxcert/nginxcert.h"

namespace GlobalConfigs {

void RegisterHooks() {
  NginxService::BuildMainConfig.Set(&Build);
  NginxService::BuildMainConfigInTurn.Set(&BuildInTurn);
  sitehooks::Bind.Set([](const sitehooks::Site& s) { return Bind(s); });
  sitehooks::ListenPortForceHttp.Set(
      [](const sitehooks::Site& s) { return ListenPortForceHttp(s); });
  sitehooks::Redirect80To443ServerNames.Set(
      [](const sitehooks::Site& s) { return Redirect80To443ServerNames(s); });
  sitehooks::RedirectUri.Set([](const sitehooks::Site& s) { return RedirectUri(s); });
  // Passes on just the Directives member of the certificate builder's result.
  ElasticSearch::CertificateBuilder.Set(
      [](const std::string& name) { return nginxcert::CertificateBuilder(name).Directives; });
}

}  // namespace GlobalConfigs
