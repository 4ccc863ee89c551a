// The site in maintenance that the text tests and the nginx tests of the
// maintenance form build.
#pragma once

#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace nginxsites::maintenancetest {

inline NginxStructs::NginxSingleMainConf ShopSite() {
  NginxStructs::NginxSingleMainConf s;
  s.ID = 5;
  s.Type = 2;
  s.MaintenanceSite = 1;
  s.Servicename = "shop";
  s.ServerNames = "\tserver_name shop.example;";
  s.ServerNamesAll = s.ServerNames;
  s.Listen_port_directive = "\tlisten 127.0.0.1:8950;";
  return s;
}

}  // namespace nginxsites::maintenancetest
