#include "sites/nginxsites/hooks.h"

#include <cstdint>
#include <string>

#include "control/NginxWizard/NginxWizard.h"
#include "control/nginxtools/NginxSettings/NginxSettings.h"
#include "sites/ConfiguratorProxyBlock/ConfiguratorProxyBlock.h"
#include "sites/Params/Params.h"
#include "sites/sitehooks/upstreams.h"
#include "sites/nginxsites/tables.h"

namespace nginxsites {

void RegisterHooks() {
  NginxSettings::FixTables.Set([] { FixTables(); });
  NginxWizard::SetInfoHook.Set([](const std::string& key, const std::string& value,
                                  std::int64_t site) { return Params::SetInfo(key, value, site); });
  sitehooks::SetHeaders.Set([](bool force, const NginxStructs::NginxSingleMainConf& site) {
    return ConfiguratorProxyBlock::SetHeaders(force, site);
  });
}

}  // namespace nginxsites
