// Whole-file replacement that a reader never sees half written: snapshot
// and mirror files other tasks and programs read while we rewrite them, and
// every file of the nginx trees.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/futils/result.h"

namespace futils {

// Writes `text` to a temporary file beside `path` created with `mode`,
// syncs it and renames it over `path`, so a reader gets the old or the new
// content whole. An existing file's owner and group carry over (when we
// may set them); the parent directory must exist. On failure `path` is
// left as it was and the temporary file is removed.
[[nodiscard]] Result<> ReplaceFile(const std::string& path, std::string_view text,
                                   mode_t mode = 0644);

// ReplaceFile into a directory that another user may write: the temporary
// file gets `mode` and the owner `user`:`group` through its descriptor
// before it is renamed over `path`, so a link planted at that name is
// replaced, never followed. Fails when an owner is unknown or cannot be set.
[[nodiscard]] Result<> ReplaceFileOwned(const std::string& path, std::string_view text, mode_t mode,
                                        const std::string& user, const std::string& group);

// ReplaceFile, unless `path` is already a regular file with exactly `text`
// and `mode`: the caches rewritten on every site build then cost a read
// instead of a create, a sync and a rename. The file's time stays as it is.
[[nodiscard]] Result<> ReplaceFileIfChanged(const std::string& path, std::string_view text,
                                            mode_t mode = 0644);

// ReplaceFile with the content of `source`, read whole first.
[[nodiscard]] Result<> ReplaceFileWithCopy(const std::string& source, const std::string& path,
                                           mode_t mode = 0644);

// While one is open on a thread, ReplaceFile on that thread renames its
// temporary file into place without syncing it or its directory; Flush
// (and the end of the scope) then syncs each file system written to once.
// A whole rebuild writes thousands of files: one sync of each file system
// before nginx reads the tree costs far less than two per file. Scopes nest;
// the outermost one syncs.
//
//   futils::DeferredSync sync;
//   ... ReplaceFile(...) ...
//   if (auto r = sync.Flush(); !r) report(r.error());
class DeferredSync {
 public:
  DeferredSync();
  // Flushes; an error is logged.
  ~DeferredSync();
  DeferredSync(const DeferredSync&) = delete;
  DeferredSync& operator=(const DeferredSync&) = delete;

  // Syncs the file systems written to since the scope opened or since the
  // last Flush; the scope stays open. The first error is returned.
  [[nodiscard]] Result<> Flush();

  // The file systems written to and not yet synced.
  std::size_t Pending() const { return pending_.size(); }

  // True when a scope is open on the calling thread.
  static bool Active();

  // --- called by ReplaceFile ----------------------------------------------
  // True when a scope is open on this thread and takes the sync of `path`,
  // a file just written on the file system `dev`.
  static bool Defer(dev_t dev, const std::string& path);

 private:
  std::map<dev_t, int> pending_;  // file system -> an open directory on it
  DeferredSync* outer_ = nullptr;
};

// The bytes of a file as they are (no trimming); links are not followed.
[[nodiscard]] Result<std::string> ReadWholeFile(const std::string& path);

// The bytes of a regular file reached without following a link; nullopt
// when there is none at the path (missing, a link, a directory, a pipe...).
// The file read is the one that passed the test, so a link swapped in
// afterwards changes nothing.
[[nodiscard]] Result<std::optional<std::string>> ReadRegularFile(const std::string& path);

}  // namespace futils
