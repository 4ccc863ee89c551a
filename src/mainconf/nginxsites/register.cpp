#include "mainconf/nginxsites/register.h"

#include "mainconf/nginxsites/doh.h"
#include "mainconf/nginxsites/stream.h"
#include "sites/SitesBuilder/SitesBuilder.h"

namespace nginxsites {

void RegisterSiteWriters() {
  // One line per site type: SitesBuilder::RegisterWriter(<type>, <writer>).
  SitesBuilder::RegisterWriter(5, &ForwardReverseProxy);
  SitesBuilder::RegisterWriter(15, &ReverseDOH);
}

}  // namespace nginxsites
