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

namespace nginxsites {

void RegisterSiteWriters() {
  // One line per site type: SitesBuilder::RegisterWriter(<type>, <writer>).
  SitesBuilder::RegisterWriter(13, &SingleADFS);
  SitesBuilder::RegisterWriter(16, &ConfiguratorReverseTarselAgent::Build);
  SitesBuilder::RegisterWriter(14, &ConfiguratorSingleBlackHole::Build);
  SitesBuilder::RegisterMaintenanceWriter(&MaintenanceSite);
  SitesBuilder::RegisterWriter(5, &ForwardReverseProxy);
  SitesBuilder::RegisterWriter(15, &ReverseDOH);
  SitesBuilder::RegisterWriter(2, &ConfiguratorReverseProxySingle::Build);
  SitesBuilder::RegisterWriter(4, &ConfiguratorReverseProxySingle::Build);
  SitesBuilder::RegisterWriter(19, &ConfiguratorReverseProxySingle::Build);
  SitesBuilder::RegisterWriter(9, &ReverseLocalHTML);
  SitesBuilder::RegisterWriter(1, &ReversePHP);
}

}  // namespace nginxsites
