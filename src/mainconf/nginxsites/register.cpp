#include "mainconf/nginxsites/register.h"

#include "mainconf/nginxsites/static.h"
#include "sites/SitesBuilder/SitesBuilder.h"

namespace nginxsites {

void RegisterSiteWriters() {
  // One line per site type: SitesBuilder::RegisterWriter(<type>, <writer>).
  SitesBuilder::RegisterWriter(9, &ReverseLocalHTML);
}

}  // namespace nginxsites
