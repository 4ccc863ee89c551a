// Fills the hooks through which lower packages reach the site model: the
// start-up pass (schema repair of nginx.db) and the certificate wizard
// (binding a certificate to a site as a site parameter). The daemon calls
// RegisterHooks once at start-up, before the first start-up pass.
#pragma once

namespace nginxsites {

// NginxSettings::FixTables <- FixTables;
// NginxWizard::SingleHook <- Configs::Single (service name and host names);
// NginxWizard::GetDomainsHook <- ReverseProxyTools::GetDomains;
// NginxWizard::SetInfoHook <- Params::SetInfo;
// sitehooks::SetHeaders <- ConfiguratorProxyBlock::SetHeaders (the named
// locations of split or dynamic backends repeat the proxy header part).
void RegisterHooks();

}  // namespace nginxsites
