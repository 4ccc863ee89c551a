// The files one build changes below a tree, kept as they were, so that a
// build whose writes fail or whose result nginx refuses can put the whole
// tree back. The site writers and the main-configuration build open one
// per build; the futils writers (ReplaceFile, FilePutContents, CopyFile,
// DeleteFile ...) report to every journal open on their thread, so that the
// side files that lower packages write belong to the build too.
//
//   futils::WriteJournal journal(futils::Root("/etc/nginx"));
//   ... writes ...
//   if (journal.Failure() || !tested) (void)journal.Rollback();
#pragma once

#include <sys/stat.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/result.h"

namespace futils {

class WriteJournal {
 public:
  // Starts recording, on the calling thread, the changes below `tree` (an
  // absolute directory). Journals nest: a change is recorded by every open
  // journal whose tree holds it.
  explicit WriteJournal(std::string tree);
  // Stops recording: the files stay as they are now, the kept copies go.
  ~WriteJournal();
  WriteJournal(const WriteJournal&) = delete;
  WriteJournal& operator=(const WriteJournal&) = delete;

  const std::string& tree() const { return tree_; }

  // The first write below the tree that failed, or the first failure given
  // to Fail; empty while every write passed.
  const std::optional<Error>& Failure() const { return failure_; }
  // Counts a failure of the build met elsewhere (a file outside the tree
  // that the build needs).
  void Fail(const Error& error);

  // The files changed since the journal opened (or since the last
  // Rollback), in the order of their first change.
  std::vector<std::string> Changed() const;

  // Puts every changed file back as it was and removes the ones that did
  // not exist; the journal then starts afresh. The first error met is
  // returned; the other files are still put back.
  [[nodiscard]] Result<> Rollback();

  // --- called by the futils writers ---------------------------------------
  // How a writer changes a file: by renaming a new one over it (its old
  // content survives as a link) or by rewriting it in place.
  enum class Change { kReplace, kInPlace };
  // Before `path` is changed or removed.
  static void BeforeChange(std::string_view path, Change how);
  // After a write of `path` failed with `error`.
  static void WriteFailed(std::string_view path, const Error& error);

 private:
  struct Kept {
    enum class Kind { kAbsent, kLinked, kBytes, kSymlink };
    std::string path;
    Kind kind = Kind::kAbsent;
    std::string saved;  // the link in the store, the content, or the link target
    struct stat st {};  // mode and owner of a file kept as its content
  };

  bool Covers(const std::string& path) const;
  void Keep(const std::string& path, Change how);
  bool MakeStore();
  void DropStore();

  std::string tree_;
  std::string store_;  // <tree>/.journal-<pid>.XXXXXX, made at the first link
  std::vector<Kept> kept_;
  std::set<std::string> seen_;
  std::optional<Error> failure_;
  std::size_t links_ = 0;
  bool rolling_back_ = false;
  WriteJournal* outer_ = nullptr;
};

}  // namespace futils
