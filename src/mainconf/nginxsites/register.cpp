/*
 * Connects each nginx site type of this area with the function that writes its configuration, by
 * filling the dispatch table of SitesBuilder. Nothing is built here: the function only hands over
 * pointers, and a later one-site build picks the writer by the type of its record. It has to run
 * before the first such build.
 */
#include "mainconf/nginxsites/register.h"

#include "mainconf/ConfiguratorReverseProxySingle/ConfiguratorReverseProxySingle.h"
#include "mainconf/ConfiguratorReverseTarselAgent/ConfiguratorReverseTarselAgent.h"
#include "mainconf/ConfiguratorSingleBlackHole/ConfiguratorSingleBlackHole.h"
#include "mainconf/nginxsites/adfs.h"
#include "mainconf/nginxsites/doh.h"
#include "mainconf/nginxsites/maintenance.h"
#include "mainconf/nginxsites/php.h"
#include "mainconf/nginxsites/static.h"
#include "mainconf/nginxsites/stream.h"
#include "sites/SitesBuilder/SitesBuilder.h"
#include "sites/nginx/NginxStructs/sitetype.h"

namespace nginxsites {

void RegisterSiteWriters() {
  // One line per site type: SitesBuilder::RegisterWriter(<type>, <writer>).
  SitesBuilder::RegisterWriter(NginxStructs::kAdfsSite, &SingleADFS);
  SitesBuilder::RegisterWriter(NginxStructs::kAgentSite, &ConfiguratorReverseTarselAgent::Build);
  SitesBuilder::RegisterWriter(NginxStructs::kDefaultSite, &ConfiguratorSingleBlackHole::Build);
  // Registered without a type: a site in maintenance gets this writer in place of the one for its
  // type.
  SitesBuilder::RegisterMaintenanceWriter(&MaintenanceSite);
  SitesBuilder::RegisterWriter(NginxStructs::kStreamSite, &ForwardReverseProxy);
  SitesBuilder::RegisterWriter(NginxStructs::kDohSite, &ReverseDOH);
  // This type and the next two share one writer, so a change to it reaches all three.
  SitesBuilder::RegisterWriter(NginxStructs::kReverseProxySite,
                               &ConfiguratorReverseProxySingle::Build);
  SitesBuilder::RegisterWriter(NginxStructs::kWebConsoleSite,
                               &ConfiguratorReverseProxySingle::Build);
  SitesBuilder::RegisterWriter(NginxStructs::kMattermostSite,
                               &ConfiguratorReverseProxySingle::Build);
  SitesBuilder::RegisterWriter(NginxStructs::kStaticSite, &ReverseLocalHTML);
  SitesBuilder::RegisterWriter(NginxStructs::kPhpSite, &ReversePHP);
}

}  // namespace nginxsites
