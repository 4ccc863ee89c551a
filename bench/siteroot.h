// A scratch appliance root for the benchmarks that build sites through the
// daemon's writers: the root prefix, the trees the builds write into, and
// stubs for the host programs a build must not run for real.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "scratch.h"
#include "storage/SqliteConns/SqliteConns.h"

namespace bench {

// The root (REVERSE_PROXY_ROOT and REVERSE_PROXY_PROGRAM_DIRS set to it);
// empty when no scratch directory could be made.
inline std::string SiteBuildRoot() {
  const std::string root = ScratchDir();
  if (root.empty()) return root;
  ::setenv("REVERSE_PROXY_ROOT", root.c_str(), 1);
  for (const char* dir :
       {"/stubs", "/home/zelmar/SQLITE", "/etc/zelmar-core", "/usr/share/zelmar-core", "/etc/nginx",
        "/etc/nginx-temp/builder", "/var/log/nginx", "/run/nginx/status-servs", "/var/lib/nginx"}) {
    std::filesystem::create_directories(root + dir);
  }
  for (const char* name : {"setcap", "useradd", "groupadd"}) {
    const std::string path = root + "/stubs/" + name;
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    ::chmod(path.c_str(), 0755);
  }
  ::setenv("REVERSE_PROXY_PROGRAM_DIRS", (root + "/stubs").c_str(), 1);
  return root;
}

// The port of reverse-proxy site `id`: ten sites a port from 8000 upwards.
inline int SitePort(int id) { return 8000 + id / 10; }

// The sites' one backend, where nothing listens. It must stay below the
// sites' ports: on one of them (8081 was) every request that nginx served
// went back to nginx itself, in a loop until its workers ran out of files.
inline constexpr int kBackendPort = 7999;

// Enabled reverse-proxy sites `from` to `to` in nginx.db, named site<id>,
// on SitePort, each with one backend.
inline void AddProxySites(int from, int to) {
  auto db = *SqliteConns::NginxConnectRW();
  for (int id = from; id <= to; ++id) {
    const std::string sid = std::to_string(id);
    (void)db->Exec(
        "INSERT INTO nginx_services (ID,servicename,type,enabled,hosts) VALUES (?,?,2,1,?)", id,
        "site" + sid, "site" + sid + ".example.test");
    (void)db->Exec(
        "INSERT INTO backends (serviceid,hostname,port,ssl,enabled) VALUES "
        "(?,'127.0.0.1',?,0,1)",
        id, kBackendPort);
    (void)db->Exec(
        "INSERT INTO stream_ports (serviceid,interface,port,options,zmd5) VALUES (?,'',?,'',?)", id,
        SitePort(id), "p" + sid);
  }
}

// The site files in the live tree of `root`: the sites that went live.
inline int LiveSites(const std::string& root) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root + "/etc/nginx/reverse.d", ec)) {
    if (e.path().extension() == ".conf") ++n;
  }
  return n;
}

// The machine's load average over the last minute.
inline double Load1() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

}  // namespace bench
