#include "mainconf/nginxsites/register.h"

#include "sites/SitesBuilder/SitesBuilder.h"

namespace nginxsites {

void RegisterSiteWriters() {
  // One line per site type: SitesBuilder::RegisterWriter(<type>, <writer>).
}

}  // namespace nginxsites
