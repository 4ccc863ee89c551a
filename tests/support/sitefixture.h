// Site records the unit and nginx tests of the site writers start from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace testsupport {

// A site of `type` whose one server is `name`.example on 127.0.0.1:`port`.
inline NginxStructs::NginxSingleMainConf LocalSite(std::int64_t id, std::int64_t type,
                                                   const std::string& name, int port) {
  NginxStructs::NginxSingleMainConf s;
  s.ID = id;
  s.Type = type;
  s.Servicename = name;
  s.ServerNames = "\tserver_name " + name + ".example;";
  s.Listen_port_directive = "\tlisten 127.0.0.1:" + std::to_string(port) + ";";
  return s;
}

// The site's one backend, enabled, loaded and counted.
inline void OneBackend(NginxStructs::NginxSingleMainConf& s, const std::string& host,
                       const std::string& port) {
  NginxStructs::NginxBackends b;
  b.ID = 1;
  b.Hostname = host;
  b.Port = port;
  b.Enabled = 1;
  s.Backends = std::vector<NginxStructs::NginxBackends>{b};
  s.BackendsLoaded = true;
  s.BackendsCountOfHTP = 1;
}

}  // namespace testsupport
