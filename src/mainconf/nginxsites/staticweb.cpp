/*
 * Decides whether a site's web directory may be used, prepares it and fills it from the uploaded
 * archive. AcceptWebDirectory has to come before PrepareWebDirectory, which changes owner and
 * modes without checking the path again. UnpackWebContent writes the decoded archive to a
 * temporary file and has CheckWebArchive read it through before anything is unpacked. The path
 * rules work on the site's value before the root prefix, the disk work on the path with it.
 * Defaults are written back into the site record, where later steps read them.
 */
#include "mainconf/nginxsites/staticweb.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <memory>

#include "core/compressor/compressor.h"
#include "core/futils/base64.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/oserror.h"
#include "core/futils/root.h"
#include "core/log/log.h"

namespace nginxsites {

namespace {

// The separator test keeps /etcetera from counting as part of /etc. It expects a tree without a
// trailing slash.
bool InsideTree(std::string_view path, std::string_view tree) {
  return path == tree ||
         (path.starts_with(tree) && path.size() > tree.size() && path[tree.size()] == '/');
}

// The checks on the text alone.
bool AllowedText(std::string_view dir) {
  if (dir.size() < 2 || dir.front() != '/') return false;
  // Only a path equal to its own cleaned form passes, and the prefix tests below rely on that:
  // /home/../etc does not start with /etc.
  if (futils::CleanPath(dir) != dir) return false;
  if (!futils::CheckNginxValue(dir)) return false;
  // CreateDir drops quotes and blanks around: the directory made would not
  // be the one checked.
  if (dir.find_first_of("\"'") != std::string_view::npos || dir.back() == ' ') return false;
  const auto second = dir.find('/', 1);
  // The first component alone: /lib64/x gives lib64. The prefix test on it refuses /lib, /lib32
  // and also a name such as /library.
  const std::string_view top =
      dir.substr(1, second == std::string_view::npos ? dir.npos : second - 1);
  if (top.starts_with("lib")) return false;
  for (std::string_view tree : {"/etc", "/usr", "/bin", "/sbin", "/boot", "/root", "/proc", "/sys",
                                "/dev", "/run", "/home/zelmar"}) {
    if (InsideTree(dir, tree)) return false;
  }
  return !InsideTree(dir, "/var") || InsideTree(dir, "/var/www");
}

std::string RealPath(const std::string& path) {
  std::array<char, PATH_MAX> buf;
  if (::realpath(path.c_str(), buf.data()) == nullptr) return {};
  return buf.data();
}

// Where the directory lands once the links of its existing part are
// followed, as a path before the root prefix; empty when it leaves the root.
std::string Resolved(std::string_view dir) {
  // Walks up to the nearest existing parent, since realpath fails on a missing path. With only
  // /home/www present, /home/www/new/site ends as existing /home/www and rest /new/site.
  std::string existing(dir);
  std::string rest;
  while (!futils::FileExists(futils::Root(existing))) {
    const auto slash = existing.rfind('/');
    rest = existing.substr(slash) + rest;
    existing.resize(slash == 0 ? 1 : slash);
    if (existing == "/") break;
  }
  const std::string real = RealPath(futils::Root(existing));
  if (real.empty()) return {};
  std::string root = RealPath(futils::Root("/"));
  // InsideTree would find /home outside a tree written as "/", so a real root of "/" becomes an
  // empty prefix.
  if (root == "/") root.clear();
  if (!root.empty() && !InsideTree(real, root)) return {};
  // With the root at /tmp/r, a real path /tmp/r/srv/a and rest /new give //srv/a/new, which
  // CleanPath turns into /srv/a/new.
  return futils::CleanPath("/" + real.substr(root.size()) + rest);
}

struct ArchiveReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Compares whole components: a..b/c passes, while a/../b is refused although it would stay inside.
// An empty name counts as leaving too.
bool LeavesTop(std::string_view name) {
  if (name.empty() || name.front() == '/') return true;
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto slash = name.find('/', start);
    const auto part = name.substr(start, slash == name.npos ? name.npos : slash - start);
    if (part == "..") return true;
    if (slash == name.npos) break;
    start = slash + 1;
  }
  return false;
}

}  // namespace

std::string DefaultWebDirectory(std::int64_t id) { return fmt::format("/home/www/{}", id); }

futils::Result<> CheckWebDirectory(std::string_view dir) {
  if (!AllowedText(dir)) return futils::Fail(std::string(kWebDirectoryRefused));
  const std::string resolved = Resolved(dir);
  // A link /home/www/x that points to /etc passes the first check and is refused here. An empty
  // result, from a path that leaves the root, fails as well.
  if (resolved != dir && !AllowedText(resolved)) {
    return futils::Fail(std::string(kWebDirectoryRefused));
  }
  return {};
}

futils::Result<> AcceptWebDirectory(NginxStructs::NginxSingleMainConf& site,
                                    futils::SourceLocation caller) {
  if (site.WebDirectory.size() < 3) site.WebDirectory = DefaultWebDirectory(site.ID);
  auto allowed = CheckWebDirectory(site.WebDirectory);
  if (!allowed) {
    rplog::Error("{} site {}: {}: {}", futils::GetCalleRuntime(caller), site.ID,
                 allowed.error().text(), futils::CommentSafe(site.WebDirectory));
  }
  return allowed;
}

void PrepareWebDirectory(NginxStructs::NginxSingleMainConf& site, futils::SourceLocation caller) {
  const std::string path = futils::Root(site.WebDirectory);
  futils::CreateDir(path);
  futils::ChownFolder(path, "www-data", "www-data");
  // The setting is decimal and is matched to its octal mode below. A value other than 775 or 755
  // leaves the modes as they are.
  if (site.WebDirectoryChmod == 0) site.WebDirectoryChmod = 775;
  rplog::Info("{} WebDirectoryChmod = {}", futils::GetCalleRuntime(caller), site.WebDirectoryChmod);
  if (site.WebDirectoryChmod == 775) futils::ChmodFolder(path, 0775);
  if (site.WebDirectoryChmod == 755) futils::ChmodFolder(path, 0755);
}

bool HasWebContent(const NginxStructs::NginxSingleMainConf& site) {
  return site.WebContentSize > 10 && site.WebContent.size() > 10;
}

futils::Result<> CheckWebArchive(const std::string& archive_path) {
  std::unique_ptr<archive, ArchiveReadDeleter> a(archive_read_new());
  // zip is the one format switched on, so another archive type ends in a read error.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    const char* e = archive_error_string(a.get());
    return futils::Fail(fmt::format("Failed to open zip with error {}", e ? e : "read error"));
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return {};
    // Warnings pass, because libarchive still delivers a usable entry with them; only failed and
    // fatal results end the check.
    if (r < ARCHIVE_WARN) {
      const char* e = archive_error_string(a.get());
      return futils::Fail(fmt::format("Failed to open zip with error {}", e ? e : "read error"));
    }
    const char* raw = archive_entry_pathname(entry);
    const std::string name = futils::CommentSafe(raw != nullptr ? raw : "");
    // The test runs on the raw name, the cleaned one is for the message. A name libarchive cannot
    // give counts as empty and is refused.
    if (LeavesTop(raw != nullptr ? raw : "")) {
      return futils::Fail(fmt::format("Illegal file path: {}", name));
    }
    const auto type = archive_entry_filetype(entry);
    // A hard link can carry the type of a regular file, so the type alone would not show it.
    if (archive_entry_hardlink(entry) != nullptr || type == AE_IFLNK) {
      return futils::Fail(fmt::format("Link member refused: {}", name));
    }
    if (type != AE_IFREG && type != AE_IFDIR) {
      return futils::Fail(fmt::format("Unsupported member type: {}", name));
    }
    archive_read_data_skip(a.get());
  }
}

futils::Result<> UnpackWebContent(const NginxStructs::NginxSingleMainConf& site,
                                  const std::string& dir) {
  const std::string bytes = futils::Base64Decode(site.WebContent).value_or(std::string());
  std::string temp = futils::TEMPDIR() + "/webcontent-XXXXXX";
  // mkstemp writes the final name over the X characters in temp and creates the file for its owner
  // only. The cleanup object comes after the failure check, so it never unlinks a name that was
  // not created.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return futils::Fail(futils::OsError("mkstemp", temp, errno));
  // The archive is stored with the site; its copy on disk lives only for
  // the unpacking.
  struct Unlink {
    const std::string& path;
    ~Unlink() { ::unlink(path.c_str()); }
  } remove{temp};
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      // close may change errno, so the write's error is saved first.
      const int err = errno;
      ::close(fd);
      return futils::Fail(futils::OsError("write", temp, err));
    }
    done += static_cast<std::size_t>(w);
  }
  ::close(fd);
  // The whole archive is checked before the first member is unpacked, so a bad member at the end
  // still leaves dir untouched.
  if (auto r = CheckWebArchive(temp); !r) return r;
  return compressor::UnzipFile(temp, dir);
}

}  // namespace nginxsites
