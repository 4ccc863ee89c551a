// The state of an nginx tree's files, taken before nginx tests the tree:
// RunTreeTest keeps it beside a passing test, and a later test of the same
// tree (the reload's, right after a build's) is answered by that one while
// the files are still as they were.
//
//   const nginxtools::TreeState before = nginxtools::TreeState::Of(dir, {nginx});
//   ... nginx -t passes ...
//   if (before.Unchanged()) { /* the test still stands */ }
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace nginxtools {

class TreeState {
 public:
  // Every entry below `dir` (sub-directories too; a link to a directory is
  // read as its target's name, not followed) and the files `extra`. The
  // stores of build journals at the top of `dir` are left out: nginx never
  // reads them.
  static TreeState Of(const std::string& dir, const std::vector<std::string>& extra);

  // True when a new reading finds the same entries with the same
  // identity, size, times and mode. The times the file system stamps have
  // a coarse grain: a file changed shortly before the reading may change
  // again within the same grain and keep its times, so such files are
  // compared by their content as well. False when a reading failed.
  bool Unchanged() const;

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    mode_t mode = 0;
    long long mtime_ns = 0;
    long long ctime_ns = 0;
    std::string link;  // a link's target, as written
    std::string sum;   // content sum of a file changed shortly before the reading
    bool SameAs(const Entry& then) const;
  };

  static TreeState Read(const std::string& dir, const std::vector<std::string>& extra,
                        const TreeState* then);

  std::string dir_;
  std::vector<std::string> extra_;
  std::vector<Entry> entries_;  // sorted by path
  bool ok_ = false;
};

}  // namespace nginxtools
