// The process-wide locks of the two nginx trees. The staging tree
// "/etc/nginx-temp/builder": every build writes its files there and tests
// them before they reach "/etc/nginx", and CleanTempDirs empties it: two of
// them at once lose each other's files. The live tree "/etc/nginx": a whole
// rebuild writes every site there before one test of the whole tree.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>

#include "core/futils/uniquefd.h"

namespace nginxtools {

// The staging tree's lock, held against the daemon's other threads and
// against every other process of the executable that builds (a
// command-line build beside the daemon): a file lock on
// "/run/reverse-proxy.staging.lock", which names its holder's pid. It is
// recursive, so that a builder holding it may call the helpers that take
// it themselves; and a process that the holder started (a repair that runs
// the executable again while the holder waits for it) counts as the holder.
class StagingMutex {
 public:
  void lock();
  void unlock();

 private:
  std::recursive_mutex mu_;
  int depth_ = 0;        // under mu_
  futils::UniqueFd fd_;  // the lock file, while this process holds it
};

// Hold it for the whole time you write, test or clean the staging tree:
//   std::lock_guard staging(nginxtools::StagingLock());
//   nginxtools::CleanTempDirs();   // takes it again: the lock is recursive
//   ... write and test the staging files ...
StagingMutex& StagingLock();

// The lock file under the root prefix.
std::string StagingLockPath();

// True when `pid` is this process or one of its ancestors.
bool IsSelfOrAncestor(pid_t pid);

// A group of sites written into the staging tree together and tested once
// by the opener (a whole rebuild: one test per site cost more than writing
// the sites). While one is open on a thread, a staging build on that thread
// neither empties the staging tree's site directories nor tests the tree.
// Open it while holding the staging lock.
class StagingGroup {
 public:
  StagingGroup();
  ~StagingGroup();
  StagingGroup(const StagingGroup&) = delete;
  StagingGroup& operator=(const StagingGroup&) = delete;

  // True while a group is open on this thread.
  static bool Open();

 private:
  bool outer_ = false;
};

// The live tree's turn. A whole rebuild holds it alone from its first site
// to its test of the whole tree (the tree may fail nginx's test meanwhile);
// a build that writes and tests the live tree holds it shared, so that it
// waits for the rebuild's end instead of taking the rebuild's sites for its
// own failure. Take it before any site lock or the staging lock. A thread
// that holds it already (in either kind) takes it again for nothing.
class LiveTreeTurn {
 public:
  enum class Kind { kShared, kWhole };
  explicit LiveTreeTurn(Kind kind = Kind::kShared);
  ~LiveTreeTurn();
  LiveTreeTurn(const LiveTreeTurn&) = delete;
  LiveTreeTurn& operator=(const LiveTreeTurn&) = delete;

 private:
  Kind kind_;
  bool held_ = false;
};

}  // namespace nginxtools
