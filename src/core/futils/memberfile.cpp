/*
 * Renders a JSON file from value texts held in memory, without parsing them. Set and Erase edit
 * members_ and raise dirty_; Fill and Save both end in Write, which builds the text, has it
 * written and takes a new stamp. Current compares that stamp with the file on disk, so an owner
 * asks it before editing and calls Fill when the answer is no.
 */
#include "core/futils/memberfile.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/futils/atomicfile.h"
#include "core/futils/jsonwriter.h"

namespace futils {

bool StampOf(const std::string& path, FileStamp& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  out.size = static_cast<std::uint64_t>(st.st_size);
  // Seconds and nanoseconds merge into one count: 2 s and 5 ns give 2000000005.
  out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return true;
}

bool MemberFile::Current(const std::string& path) const {
  if (!valid_ || path != path_) return false;
  FileStamp now;
  return StampOf(path, now) && now == stamp_;
}

Result<> MemberFile::Fill(const std::string& path, Members members, mode_t mode) {
  members_ = std::move(members);
  return Write(path, mode, true);
}

std::size_t MemberFile::Find(std::string_view name, bool& found) const {
  if (form_ == Form::kArray) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].first == name) {
        found = true;
        return i;
      }
    }
    found = false;
    return members_.size();
  }
  // The search needs names sorted by bytes and unique, and Fill takes its list unchecked. On a
  // miss the index is the insertion point: "10" among "1" and "2" gives 1.
  auto it = std::lower_bound(members_.begin(), members_.end(), name,
                             [](const auto& m, std::string_view n) { return m.first < n; });
  found = it != members_.end() && it->first == name;
  return static_cast<std::size_t>(it - members_.begin());
}

const std::string* MemberFile::Get(std::string_view name) const {
  bool found = false;
  const std::size_t at = Find(name, found);
  return found ? &members_[at].second : nullptr;
}

bool MemberFile::Set(std::string_view name, std::string value) {
  bool found = false;
  const std::size_t at = Find(name, found);
  if (found) {
    if (members_[at].second != value) {
      members_[at].second = std::move(value);
      dirty_ = true;
    }
    return true;
  }
  if (form_ == Form::kArray) return false;
  members_.insert(members_.begin() + static_cast<std::ptrdiff_t>(at),
                  {std::string(name), std::move(value)});
  dirty_ = true;
  return true;
}

void MemberFile::Erase(std::string_view name) {
  bool found = false;
  const std::size_t at = Find(name, found);
  if (!found) return;
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(at));
  dirty_ = true;
}

Result<> MemberFile::Save(const std::string& path, mode_t mode) {
  if (!dirty_) return {};
  return Write(path, mode, false);
}

void MemberFile::Reset() {
  members_.clear();
  valid_ = false;
  dirty_ = false;
  path_.clear();
}

std::string MemberFile::Text() const {
  // Two brackets, then two quotes, a colon and a comma per member: "1" with [] reserves 2+1+2+4 =
  // 9. Escapes can need more, and the string then grows.
  std::size_t size = 2;
  for (const auto& [name, value] : members_) size += name.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  out += form_ == Form::kObject ? '{' : '[';
  bool first = true;
  for (const auto& [name, value] : members_) {
    if (!first) out += ',';
    first = false;
    if (form_ == Form::kObject) {
      out += '"';
      AppendJsonEscaped(out, name);
      out += "\":";
    }
    out += value;
  }
  out += form_ == Form::kObject ? '}' : ']';
  return out;
}

Result<> MemberFile::Write(const std::string& path, mode_t mode, bool compare) {
  const std::string text = Text();
  auto written = compare ? ReplaceFileIfChanged(path, text, mode) : ReplaceFile(path, text, mode);
  // Cleared even after a failed write, when another Save would return at once. valid_ is false
  // then, so Current tells the owner to Fill again.
  dirty_ = false;
  path_ = path;
  valid_ = written && StampOf(path, stamp_);
  return written;
}

}  // namespace futils
