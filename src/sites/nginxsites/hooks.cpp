/*
 * Connects the start-up pass, the certificate wizard and the proxy header hook to the site code by
 * storing lambdas in their hook objects. The wizard has a record type of its own, so its lambdas
 * copy the needed fields into an NginxStructs record before they call the site functions.
 */
#include "sites/nginxsites/hooks.h"

#include <cstdint>
#include <string>
#include <utility>

#include "control/NginxWizard/NginxWizard.h"
#include "control/nginxtools/NginxSettings/NginxSettings.h"
#include "sites/Configs/Configs.h"
#include "sites/ConfiguratorProxyBlock/ConfiguratorProxyBlock.h"
#include "sites/Params/Params.h"
#include "sites/ReverseProxyTools/ReverseProxyTools.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"
#include "sites/nginxsites/tables.h"
#include "sites/sitehooks/upstreams.h"

namespace nginxsites {

void RegisterHooks() {
  NginxSettings::FixTables.Set([] { FixTables(); });
  NginxWizard::SingleHook.Set([](NginxWizard::NginxSingleMainConf site) {
    NginxStructs::NginxSingleMainConf record;
    record.ID = site.ID;
    record.Db = site.Db;
    record = Configs::Single(std::move(record));
    // Just these two fields travel back; the rest of the wizard's record stays as it came.
    site.Servicename = record.Servicename;
    site.Hosts = record.Hosts;
    return site;
  });
  NginxWizard::GetDomainsHook.Set([](const NginxWizard::NginxSingleMainConf& site) {
    NginxStructs::NginxSingleMainConf record;
    // Hosts is the one field handed over, so the domains come from the host text alone.
    record.Hosts = site.Hosts;
    return ReverseProxyTools::GetDomains(record);
  });
  NginxWizard::SetInfoHook.Set([](const std::string& key, const std::string& value,
                                  std::int64_t site) { return Params::SetInfo(key, value, site); });
  sitehooks::SetHeaders.Set([](bool force, const NginxStructs::NginxSingleMainConf& site) {
    return ConfiguratorProxyBlock::SetHeaders(force, site).Render("\t");
  });
}

}  // namespace nginxsites
