// The start of a test that builds sites: logging, nginx enabled and the
// hooks that every site build calls; then, once the test has set hooks and
// writers of its own, the site tables and both main configurations.
#pragma once

#include <gtest/gtest.h>

#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "sites/DumpInfos/DumpInfos.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"
#include "sites/nginxsites/hooks.h"
#include "sites/nginxsites/tables.h"
#include "stats/HostToID/HostToID.h"

namespace testsupport {

// Call these under ASSERT_NO_FATAL_FAILURE.
inline void RegisterSiteBuildHooks() {
  ASSERT_TRUE(rplog::Setup(false));
  sockets::SET_INFO_INT("EnableNginx", 1);
  nginxsites::RegisterHooks();
  DumpInfos::RegisterHooks();
  HostToID::RegisterHooks();
  GlobalConfigs::RegisterHooks();
}

// The site record with a listen port added, as the certificate step gives
// it: sitehooks::IfFrontEndSSL.Set(&testsupport::ListenOn<8080>).
template <int kPort>
NginxStructs::NginxSingleMainConf ListenOn(NginxStructs::DbHandle,
                                           NginxStructs::NginxSingleMainConf site) {
  NginxStructs::NginxPorts port;
  port.Port = kPort;
  if (!site.ListentPorts) site.ListentPorts.emplace();
  site.ListentPorts->push_back(port);
  return site;
}

inline void BuildMainConfigurations() {
  nginxsites::FixTables();
  ASSERT_TRUE(GlobalConfigs::Build(true));
  ASSERT_TRUE(GlobalConfigs::Build(false));
}

}  // namespace testsupport
