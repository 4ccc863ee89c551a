// For tests of the statistics database: a test root whose PostgreSQL is the
// suite's.
#pragma once

#include <filesystem>
#include <string>

#include "core/sockets/tempcache.h"
#include "support/support.h"

namespace testsupport {

// Links the suite's PostgreSQL (and Redis, memcached) sockets into `root`
// and turns pgbouncer and DisablePostGres off; false (with a failure) when
// PostgreSQL is not running.
inline bool UseSuitePostgres(const TempRoot& root) {
  if (!RequirePostgres()) return false;
  root.LinkServerSockets();
  std::filesystem::create_directories(root("/run"));
  std::filesystem::create_directories(root("/home"));
  std::filesystem::create_directory_symlink(SuiteRoot() + "/run/ZelmarStats",
                                            root("/run/ZelmarStats"));
  std::filesystem::create_directory_symlink(SuiteRoot() + "/home/ZelmarStatsDB",
                                            root("/home/ZelmarStatsDB"));
  sockets::SetTemp("SET:PgBouncerEnabled", std::string("!nil"));
  sockets::SetTemp("SET:DisablePostGres", std::string("!nil"));
  return true;
}

}  // namespace testsupport
