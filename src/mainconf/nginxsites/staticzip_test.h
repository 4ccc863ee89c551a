// Zip archives made in memory with libarchive, for the tests of uploaded web
// content: ordinary members and the hostile ones (names that leave the
// top, links).
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

namespace statictest {

struct Member {
  std::string name;
  unsigned type = AE_IFREG;
  std::string content;  // file data, or the link target
  unsigned mode = 0644;

  static Member File(std::string name, std::string content, unsigned mode = 0644) {
    return {std::move(name), AE_IFREG, std::move(content), mode};
  }
  static Member Dir(std::string name) { return {std::move(name), AE_IFDIR, "", 0755}; }
  static Member Link(std::string name, std::string target) {
    return {std::move(name), AE_IFLNK, std::move(target), 0777};
  }
};

inline std::string MakeZip(const std::vector<Member>& members) {
  std::string out(1 << 20, '\0');
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, m.mode);
    if (m.type == AE_IFLNK) {
      archive_entry_set_symlink(e, m.content.c_str());
    } else if (m.type == AE_IFREG) {
      archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
    }
    archive_write_header(a, e);
    if (m.type == AE_IFREG) archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

}  // namespace statictest
