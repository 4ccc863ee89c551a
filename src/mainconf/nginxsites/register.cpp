#include "mainconf/nginxsites/register.h"

#include "mainconf/nginxsites/php.h"
#include "sites/SitesBuilder/SitesBuilder.h"

namespace nginxsites {

void RegisterSiteWriters() {
  // One line per site type: SitesBuilder::RegisterWriter(<type>, <writer>).
  SitesBuilder::RegisterWriter(1, &ReversePHP);
}

}  // namespace nginxsites
