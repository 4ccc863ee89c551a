#include "sites/nginxsites/hooks.h"

#include <cstdint>
#include <string>
#include <utility>

#include "control/NginxWizard/NginxWizard.h"
#include "control/nginxtools/NginxSettings/NginxSettings.h"
#include "sites/Configs/Configs.h"
#include "sites/Params/Params.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"
#include "sites/nginxsites/tables.h"

namespace nginxsites {

void RegisterHooks() {
  NginxSettings::FixTables.Set([] { FixTables(); });
  NginxWizard::SingleHook.Set([](NginxWizard::NginxSingleMainConf site) {
    NginxStructs::NginxSingleMainConf record;
    record.ID = site.ID;
    record.Db = site.Db;
    record = Configs::Single(std::move(record));
    site.Servicename = record.Servicename;
    site.Hosts = record.Hosts;
    return site;
  });
  NginxWizard::SetInfoHook.Set([](const std::string& key, const std::string& value,
                                  std::int64_t site) { return Params::SetInfo(key, value, site); });
}

}  // namespace nginxsites
