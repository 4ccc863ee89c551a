// The one process-wide lock of the staging tree "/etc/nginx-temp/builder".
// Every build writes its files there and tests them before they reach
// "/etc/nginx", and CleanTempDirs empties it: two of them at once lose each
// other's files.
#pragma once

#include <mutex>

namespace nginxtools {

// Hold it for the whole time you write, test or clean the staging tree:
//   std::lock_guard staging(nginxtools::StagingLock());
//   nginxtools::CleanTempDirs();   // takes it again: the lock is recursive
//   ... write and test the staging files ...
// It is recursive so that a builder holding it may call the helpers that
// take it themselves. Never hold it while waiting for another process
// that takes it (the one-site build runs in a process of its own).
std::recursive_mutex& StagingLock();

}  // namespace nginxtools
