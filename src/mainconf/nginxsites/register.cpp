#include "mainconf/nginxsites/register.h"

#include "mainconf/ConfiguratorReverseProxySingle/ConfiguratorReverseProxySingle.h"
#include "sites/SitesBuilder/SitesBuilder.h"

namespace nginxsites {

void RegisterSiteWriters() {
  // One line per site type: SitesBuilder::RegisterWriter(<type>, <writer>).
  SitesBuilder::RegisterWriter(2, &ConfiguratorReverseProxySingle::Build);
  SitesBuilder::RegisterWriter(4, &ConfiguratorReverseProxySingle::Build);
  SitesBuilder::RegisterWriter(19, &ConfiguratorReverseProxySingle::Build);
}

}  // namespace nginxsites
