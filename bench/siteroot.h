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

}  // namespace bench
