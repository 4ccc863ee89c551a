// JSON files of the site caches kept in memory member by member, so that a
// one-site build changes its site's member without decoding, encoding or
// writing the others. Used by the snapshot writers of the site caches, each
// under a lock of its own.
//   MemberFile f(MemberFile::Form::kObject);
//   f.Fill(path, {{"1", R"({"a":1})"}, {"2", "[]"}});   // file: {"1":{"a":1},"2":[]}
//   f.Set("10", "0");  f.Save(path);                     // {"1":{"a":1},"10":0,"2":[]}
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/futils/result.h"

namespace futils {

// What tells one version of a file from another without reading it: a
// file replaced through a temporary file has another inode, one written in
// place another size or time.
struct FileStamp {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of `path`; false when it cannot be had (missing file).
bool StampOf(const std::string& path, FileStamp& out);

// One compact JSON object ("name":value members in byte order of their
// names, as a std::map writes them) or array (values in the order given to
// Fill), with the text of each member's value. The members count only
// while the file is the one this object last wrote or saw (Current); an
// owner that finds it otherwise rebuilds them with Fill. Not thread-safe.
class MemberFile {
 public:
  enum class Form { kObject, kArray };
  using Members = std::vector<std::pair<std::string, std::string>>;  // name, value text

  explicit MemberFile(Form form) : form_(form) {}

  // True when the members are those of the file at `path` as it is now.
  bool Current(const std::string& path) const;

  // Takes `members` (in file order) and writes the file when its text
  // differs from theirs. For an array the names only serve Get, Set and
  // Erase.
  [[nodiscard]] Result<> Fill(const std::string& path, Members members, mode_t mode = 0644);

  // The value text of member `name`; nullptr when there is none.
  const std::string* Get(std::string_view name) const;
  // Replaces the value of `name`, or adds the member (objects only: an
  // array member has no place of its own). False when nothing was set.
  bool Set(std::string_view name, std::string value);
  void Erase(std::string_view name);

  // Writes the file when a member changed since Fill or the last Save
  // (nothing else: the owner checks Current first).
  [[nodiscard]] Result<> Save(const std::string& path, mode_t mode = 0644);

  // Forgets the members: the next Current is false.
  void Reset();

  // The whole file text.
  std::string Text() const;

 private:
  // Position of `name` (objects: where it belongs); found tells which.
  std::size_t Find(std::string_view name, bool& found) const;
  Result<> Write(const std::string& path, mode_t mode, bool compare);

  Form form_;
  Members members_;
  bool valid_ = false;
  bool dirty_ = false;
  std::string path_;
  FileStamp stamp_;
};

}  // namespace futils
