// The files one build changes below a tree, kept as they were, so that a
// build whose writes fail or whose result nginx refuses can put the whole
// tree back. The site writers and the main-configuration build open one
// per build; the futils writers (ReplaceFile, FilePutContents, CopyFile,
// DeleteFile ...) report to every journal open on their thread, so that the
// side files that lower packages write belong to the build too. A whole
// rebuild gathers the journals of its sites in a WriteSeries, which tests
// can then show or hide site by site.
//
//   futils::WriteJournal journal(futils::Root("/etc/nginx"));
//   ... writes ...
//   if (journal.Failure() || !tested) (void)journal.Rollback();
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/futils/result.h"

namespace futils {

// The name of a journal's store at the top of its tree begins with this.
// nginx never reads a store: no path we write names one, and nginx's
// include globs leave out names that begin with a dot.
inline constexpr std::string_view kJournalStorePrefix = ".journal-";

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
  friend class WriteSeries;

  struct Kept {
    enum class Kind { kAbsent, kLinked, kBytes, kSymlink };
    std::string path;
    Kind kind = Kind::kAbsent;
    std::string saved;  // the link in the store, the content, or the link target
    struct stat st {};  // mode and owner of a file kept as its content
  };

  // The state of `path` now; a regular file is linked as `link()` names a
  // fresh entry of a store (empty: no store) when `how` allows, else read.
  // No value for a directory, nor (with `error` set) when it cannot be read.
  static std::optional<Kept> Capture(const std::string& path, Change how,
                                     const std::function<std::string()>& link,
                                     std::optional<Error>& error);
  // Puts `k` in place. A linked version is renamed into place, so that it
  // leaves the store, unless `through` names a free entry of the store: it
  // is then linked there first and stays kept.
  [[nodiscard]] static Result<> Put(const Kept& k, const std::string& through = {});

  bool Covers(const std::string& path) const;
  void Keep(const std::string& path, Change how);
  // Stops recording on this thread; what is kept stays.
  void Detach();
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

// The changes of a series of builds below one tree (the sites of a whole
// rebuild), kept so that the tree can show any subset of the builds: each
// file as the last build of the subset that changed it left it, or as it
// was before the series when none did. One thread uses it; the files stay
// as they are shown when it goes.
//
//   futils::WriteSeries series(tree);
//   (void)series.Add(*journal_of_site_a);   // each right after its build
//   (void)series.Add(*journal_of_site_b);
//   (void)series.Show({true, false});       // site b's files as before it ran
class WriteSeries {
 public:
  explicit WriteSeries(std::string tree);
  ~WriteSeries();
  WriteSeries(const WriteSeries&) = delete;
  WriteSeries& operator=(const WriteSeries&) = delete;

  const std::string& tree() const { return tree_; }

  // Ends the recording of `journal` (of the same tree) and takes what it
  // kept: its build becomes the next of the series, shown. The journal is
  // left empty. A file whose versions cannot all be kept stays as it is
  // whatever is shown later; the first such error is returned.
  [[nodiscard]] Result<> Add(WriteJournal& journal);

  // The number of builds added.
  std::size_t size() const { return changed_.size(); }
  // The files that build `i` changed, in the order of their first change.
  std::vector<std::string> Changed(std::size_t i) const;
  // The builds that changed `path`, in their order.
  std::vector<std::size_t> Writers(const std::string& path) const;

  // Shows the builds whose flag is set (one per build) and hides the
  // others. Only files whose version changes are touched. The first error
  // is returned; the other files are still put.
  [[nodiscard]] Result<> Show(const std::vector<bool>& shown);

 private:
  struct File;  // one path and its versions

  std::string NextLink();

  std::string tree_;
  std::string store_;
  std::size_t links_ = 0;
  std::vector<File> files_;
  std::unordered_map<std::string, std::size_t> index_;  // path -> files_
  std::vector<std::vector<std::size_t>> changed_;       // build -> files_
};

}  // namespace futils
