// Brings the generated trees back to the set of enabled sites: empties the
// staging tree's per-site directories and removes from "/etc/nginx" the
// files of sites that are not enabled in nginx.db. Runs at the end of every
// one-site build, at the start of a live main-configuration build and of a
// whole rebuild, on the caller's thread; it takes no lock of its own.
#pragma once

#include <cstdint>
#include <set>

namespace CleanConfs {

// The ids of the enabled sites; empty when none is enabled or nginx.db
// cannot be read (then nothing of the live tree is removed). Removing a
// stream site's files reloads a running nginx, so a disabled forwarder
// stops forwarding; other removals are reloaded by the callers.
std::set<std::int64_t> Run();

// While one is open on a thread, Run on that thread empties the staging
// tree and answers the enabled sites but leaves the live tree's sweep to
// the end of the scope, which runs it once (when a Run asked for it). A
// whole rebuild builds every site and would otherwise scan the live tree's
// directories, a few files per site, after each of them. Scopes nest; the
// outermost one sweeps.
class SweepOnce {
 public:
  SweepOnce();
  ~SweepOnce();
  SweepOnce(const SweepOnce&) = delete;
  SweepOnce& operator=(const SweepOnce&) = delete;

 private:
  SweepOnce* outer_ = nullptr;
  bool owed_ = false;
  friend std::set<std::int64_t> Run();
};

}  // namespace CleanConfs
