/*
 * Unpacks tar, gzip-compressed tar and zip archives below a directory, and packs a tree into a
 * gzip-compressed tar, with libarchive handling the formats. On extraction MemberTarget turns a
 * member name into a path relative to the destination or rejects it, SafeTree opens the parent
 * directories and the file, and CopyData moves the bytes. Both tar kinds share ExtractMembers and
 * differ in their input source and error texts, while zip has its own loop. Packer walks a tree
 * and writes a header, then any data, for each member. An operation that fails partway leaves on
 * disk what it has written.
 */
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/compressor/compressor.h"
#include "core/compressor/gzstream.h"
#include "core/futils/caller.h"
#include "core/futils/oserror.h"
#include "core/futils/uniquefd.h"
#include "core/log/log.h"

namespace compressor {

namespace {

using internal::GzReader;

struct ArchiveReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveReadDeleter>;

// Any stat failure other than ENOENT counts as existing, for example EACCES on a parent directory,
// so that the open that follows reports the real reason.
bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// libarchive gives null when it has recorded no error. The fallback text matters because CopyData
// and Packer::Visit treat an empty error string as success.
std::string ArchiveError(archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "archive read error";
}

// Where a member lands: the destination joined with its name and cleaned;
// empty when that leaves the destination. `allow_root` accepts the
// destination itself.
std::string MemberTarget(const std::string& clean_dest, std::string_view name, bool allow_root,
                         std::string& target) {
  // Joining before cleaning puts absolute names below the destination too: with "/srv/www", the
  // name "/etc/x" becomes "/srv/www/etc/x", while "../x" becomes "/srv/x" and fails the prefix
  // test.
  target = futils::CleanPath(clean_dest + "/" + std::string(name));
  if (allow_root && target == clean_dest) return "";
  // The trailing slash keeps siblings out: "/srv/www2/x" starts with "/srv/www" but not with
  // "/srv/www/". The root is a special case because a cleaned path does not start with "//".
  const std::string prefix = clean_dest == "/" ? "/" : clean_dest + "/";
  if (target.size() > prefix.size() && target.compare(0, prefix.size(), prefix) == 0) {
    return target.substr(prefix.size());
  }
  // Two results must stay distinct here: an empty string means the destination itself, and a
  // string of one NUL byte means a path outside it. Callers have to test for the NUL before using
  // the result as a path.
  return target == clean_dest ? std::string() : std::string("\0", 1);
}

// Writes below a destination directory without ever following a symbolic
// link that is already there: every component below the destination is
// opened with O_NOFOLLOW, so a planted link makes the write fail instead of
// landing outside.
class SafeTree {
 public:
  explicit SafeTree(std::string dest) : dest_(std::move(dest)) {}

  // Creates the directories of `rel` (relative, cleaned) below the
  // destination; returns an open descriptor of the last one, or -1 with
  // `error` set ("mkdir <path>: ..."). An empty `rel` is the destination.
  int MakeDirs(std::string_view rel, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(dest_, ec);
    // This open decides whether the destination is usable; the error from create_directories only
    // supplies the reason when the open fails. Links in the destination path itself are followed,
    // since the O_NOFOLLOW rule starts below it.
    futils::UniqueFd dir(::open(dest_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
      error = futils::OsError("mkdir", dest_, ec ? ec.value() : errno);
      return -1;
    }
    std::string walked = dest_;
    // Takes one component per turn: "a/b" gives part "a" with "b" left over, then part "b" with
    // nothing left, which ends the loop.
    while (!rel.empty()) {
      const auto slash = rel.find('/');
      const std::string part(rel.substr(0, slash));
      rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
      walked += "/" + part;
      // EEXIST is no failure yet, because the entry may be a directory from an earlier member. The
      // openat below finds out whether it is one.
      if (::mkdirat(dir.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
        error = futils::OsError("mkdir", walked, errno);
        return -1;
      }
      // Opening relative to the parent's descriptor, not by full path, means that renaming or
      // replacing a directory higher up during the walk cannot redirect it.
      const int next =
          ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) {
        error = futils::OsError("mkdir", walked, errno == ELOOP ? ENOTDIR : errno);
        return -1;
      }
      dir.reset(next);
    }
    // Ownership passes to the caller, which has to close the descriptor.
    return dir.release();
  }

  // Opens `base` inside the directory `dir_fd` for writing: created or
  // truncated, never through a link, never blocking on a FIFO.
  static int CreateIn(int dir_fd, const std::string& base, mode_t mode) {
    // The mode counts only when the file is created, and the umask still applies; an existing file
    // is truncated and keeps its mode. With O_NONBLOCK, a FIFO that has no reader fails at once
    // with ENXIO. The flag is cleared again before the descriptor is returned.
    const int fd =
        ::openat(dir_fd, base.c_str(),
                 O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat st;
    // A FIFO with a reader or a device can open without error, so the type is checked as well.
    // Using fstat on the descriptor checks the very object that will be written, whatever happens
    // to the name meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      // Set after the close, which may change errno itself; callers build their message from
      // errno.
      errno = EINVAL;
      return -1;
    }
    ::fcntl(fd, F_SETFL, 0);
    return fd;
  }

 private:
  std::string dest_;
};

// "a/b/c" gives {"a/b", "c"} and "c" gives {"", "c"}. MakeDirs takes the empty parent as the
// destination itself.
std::pair<std::string, std::string> SplitParent(const std::string& rel) {
  const auto slash = rel.rfind('/');
  if (slash == std::string::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// Copies the member's data into `fd`; the error text, empty on success.
std::string CopyData(archive* a, int fd, const std::string& path) {
  std::array<char, 64 * 1024> buf;
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    // libarchive's warning codes are negative as well, so a warning while reading data also ends
    // the copy.
    if (n < 0) return ArchiveError(a);
    if (n == 0) return "";
    const char* p = buf.data();
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0) {
      // A write may take fewer bytes than asked, so p and left move on by what was written and the
      // loop sends the rest.
      const ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return futils::OsError("write", path, errno);
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
}

// The texts of the two stream kinds, which differ for historical reasons.
struct TarTexts {
  // Serves for a stream that cannot be opened as well as for a header that cannot be read.
  const char* next;
  const char* mkdir_parent;
  const char* mkdir_dir;
  const char* create;
  const char* copy;  // "{}" path, "{}" error, or error only when !copy_has_path
  // Tells ExtractMembers which arguments to pass. A text with a single "{}" would print the path
  // in place of the error if the path came first.
  bool copy_has_path;
  const char* close;  // nullptr: not reported
};

constexpr TarTexts kPlainTexts = {
    "extractTar(): tarReader.Next() error: {}", "extractTar(): os.MkdirAll({}) error: {}",
    "extractTar(): os.MkdirAll({}) error: {}",  "extractTar(): os.Create({}) error: {}",
    "extractTar(): io.Copy({}) error: {}",      true,
    "extractTar(): closing file {} error: {}"};
constexpr TarTexts kGzipTexts = {"extractTarGz() tarReader.Next() Error {}",
                                 "extractTarGz() os.MkdirAll({}) Error L.40 {}",
                                 "extractTarGz() os.MkdirAll({}) Error L.54 {}",
                                 "extractTarGz() os.Create({}) L.47 Error {}",
                                 "extractTarGz() io.Copy Error {}",
                                 false,
                                 nullptr};

// Member handling shared by the plain and the gzip-compressed tar.
futils::Result<> ExtractMembers(archive* a, const std::string& dest, const TarTexts& t) {
  const std::string clean_dest = futils::CleanPath(dest);
  SafeTree tree(clean_dest);
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) return {};
    // libarchive's codes fall as they get worse: a header that comes with ARCHIVE_WARN (-20) is
    // still used, while ARCHIVE_FAILED (-25) and ARCHIVE_FATAL (-30) stop the extraction.
    if (r < ARCHIVE_WARN) return futils::Fail(fmt::format(fmt::runtime(t.next), ArchiveError(a)));
    const char* raw = archive_entry_pathname(entry);
    std::string target;
    const std::string rel = MemberTarget(clean_dest, raw != nullptr ? raw : "", true, target);
    if (rel.size() == 1 && rel[0] == '\0') {
      return futils::Fail(fmt::format("Illegal file path: {}", target));
    }
    const mode_t type = archive_entry_filetype(entry);
    std::string error;
    if (type == AE_IFDIR) {
      // The descriptor is not used further; the call is made to create the directories. A member
      // such as "./" has an empty rel and creates just the destination.
      futils::UniqueFd dir(tree.MakeDirs(rel, error));
      if (dir.get() < 0) return futils::Fail(fmt::format(fmt::runtime(t.mkdir_dir), target, error));
      continue;
    }
    // An empty rel on a regular file means that its name resolves to the destination, which leaves
    // no file name to create. The next header call skips the data of members passed over here.
    if (type != AE_IFREG || rel.empty()) continue;
    const auto [parent_rel, base] = SplitParent(rel);
    futils::UniqueFd parent(tree.MakeDirs(parent_rel, error));
    if (parent.get() < 0) {
      const std::string parent_path = target.substr(0, target.rfind('/'));
      return futils::Fail(fmt::format(fmt::runtime(t.mkdir_parent), parent_path, error));
    }
    futils::UniqueFd out(SafeTree::CreateIn(parent.get(), base, 0666));
    if (out.get() < 0) {
      return futils::Fail(
          fmt::format(fmt::runtime(t.create), target, futils::OsError("open", target, errno)));
    }
    if (auto err = CopyData(a, out.get(), target); !err.empty()) {
      if (t.copy_has_path) return futils::Fail(fmt::format(fmt::runtime(t.copy), target, err));
      return futils::Fail(fmt::format(fmt::runtime(t.copy), err));
    }
    // Closed explicitly because some file systems report a failed write only at close. The close
    // happens for both stream kinds, but only the plain tar has a text to report its failure.
    if (out.Close() != 0 && t.close != nullptr) {
      return futils::Fail(
          fmt::format(fmt::runtime(t.close), target, futils::OsError("close", target, errno)));
    }
  }
}

ArchiveReader NewTarReader() {
  ArchiveReader a(archive_read_new());
  archive_read_support_format_tar(a.get());
  // Lets input without any bytes, such as a gzip stream that decodes to nothing, count as an
  // archive with no members instead of an unrecognised format.
  archive_read_support_format_empty(a.get());
  return a;
}

// libarchive does not close a descriptor opened this way, so fd stays with the caller and must
// remain open until this returns.
futils::Result<> extractTar(int fd, const std::string& dest) {
  ArchiveReader a = NewTarReader();
  if (archive_read_open_fd(a.get(), fd, 64 * 1024) != ARCHIVE_OK) {
    return futils::Fail(fmt::format(fmt::runtime(kPlainTexts.next), ArchiveError(a.get())));
  }
  return ExtractMembers(a.get(), dest, kPlainTexts);
}

// Feeds libarchive with the gzip-decoded stream.
struct GzFeed {
  GzReader* reader;
  std::array<char, 64 * 1024> buf;
};

// Read callback for libarchive: a positive count hands over that many bytes in *out, 0 means end
// of input and -1 means failure. The bytes stay in feed->buf, which the next call overwrites. A
// read of 0 bytes is ambiguous, so the reader's error text tells a broken stream from a finished
// one.
la_ssize_t GzFeedRead(archive* a, void* data, const void** out) {
  auto* feed = static_cast<GzFeed*>(data);
  const std::size_t n = feed->reader->Read(feed->buf.data(), feed->buf.size());
  if (n == 0 && !feed->reader->error().empty()) {
    archive_set_error(a, EIO, "%s", feed->reader->error().c_str());
    return -1;
  }
  *out = feed->buf.data();
  return static_cast<la_ssize_t>(n);
}

futils::Result<> extractTarGz(int fd, const std::string& dest) {
  GzReader reader(fd);
  if (!reader.Open()) return futils::Fail(fmt::format("gzip.NewReader() Error {}", reader.error()));
  // The reader and the feed are declared before the archive, so they are destroyed after it;
  // libarchive keeps the raw feed pointer for as long as it reads.
  auto feed = std::make_unique<GzFeed>();
  feed->reader = &reader;
  ArchiveReader a = NewTarReader();
  if (archive_read_open(a.get(), feed.get(), nullptr, GzFeedRead, nullptr) != ARCHIVE_OK) {
    return futils::Fail(fmt::format(fmt::runtime(kGzipTexts.next), ArchiveError(a.get())));
  }
  return ExtractMembers(a.get(), dest, kGzipTexts);
}

// One tar member name: every occurrence of `strip` removed, then one
// leading "/".
std::string MemberName(std::string path, const std::string& strip) {
  // An empty strip would match at the same position forever without erasing anything. The search
  // goes on from the point of removal, so text joined by a removal is not matched again across the
  // seam: "aabb" without "ab" leaves "ab".
  if (!strip.empty()) {
    std::size_t at = 0;
    while ((at = path.find(strip, at)) != std::string::npos) path.erase(at, strip.size());
  }
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  return path;
}

// Gives an empty name when the id has no entry or the lookup fails, so packing goes on with the
// numeric id from the stat data. The result is copied out because pw_name points into the local
// buffer.
std::string UserName(uid_t uid) {
  std::array<char, 4096> buf;
  passwd pw{};
  passwd* out = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) == 0 && out != nullptr)
    return pw.pw_name;
  return "";
}

std::string GroupName(gid_t gid) {
  std::array<char, 4096> buf;
  group gr{};
  group* out = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &out) == 0 && out != nullptr)
    return gr.gr_name;
  return "";
}

struct ArchiveWriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// Writes into an archive that the caller has opened and will close and free. The first failure
// ends the walk and is passed up through the recursion. The tag appears only in log lines.
class Packer {
 public:
  Packer(archive* a, std::string output, std::string strip, std::string tag)
      : a_(a), output_(std::move(output)), strip_(std::move(strip)), tag_(std::move(tag)) {}

  // Lexical walk, a directory before its contents, links not followed.
  futils::Result<> Walk(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return WalkError(futils::OsError("lstat", path, errno));
    // The entry's own header goes out before its children are listed, so an unpacker meets the
    // directory first. A root that is a plain file or a link yields this one member.
    if (auto r = Visit(path, st); !r) return r;
    if (!S_ISDIR(st.st_mode)) return {};
    // Names are collected and the directory closed before the recursion, so deep trees do not pile
    // up open descriptors. Sorting makes the member order independent of readdir, which promises
    // none.
    std::vector<std::string> names;
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return WalkError(futils::OsError("open", path, errno));
    while (dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (auto r = Walk(futils::CleanPath(path + "/" + n)); !r) return r;
    }
    return {};
  }

 private:
  // Logs only failures found by Walk itself. Visit logs its own before returning them, so Walk
  // hands those on without a second log line.
  futils::Result<> WalkError(const std::string& error) {
    rplog::Debug("{} Compress: filepath.Walk ERROR--> {}", tag_, error);
    return futils::Fail(error);
  }

  futils::Result<> Visit(const std::string& path, const struct stat& st) {
    // Leaves out the archive being written when it lies inside the packed tree. The match is on
    // the path text, not on the file's identity.
    if (path == output_) return {};
    if (S_ISSOCK(st.st_mode)) {
      const std::string error = "archive/tar: sockets not supported";
      rplog::Debug("{} Compress:  tar.FileInfoHeader(fi ERROR--> {}", tag_, error);
      return futils::Fail(error);
    }
    const std::string name = MemberName(path, strip_);
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                   archive_entry_free);
    archive_entry_copy_stat(entry.get(), &st);
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_uname(entry.get(), UserName(st.st_uid).c_str());
    archive_entry_set_gname(entry.get(), GroupName(st.st_gid).c_str());
    if (S_ISLNK(st.st_mode)) archive_entry_set_symlink(entry.get(), "");
    // Only regular files are followed by data. The stat size of a directory, often 4096, would
    // otherwise announce bytes that never come.
    if (!S_ISREG(st.st_mode)) archive_entry_set_size(entry.get(), 0);
    archive_entry_set_nlink(entry.get(), 1);
    if (archive_write_header(a_, entry.get()) < ARCHIVE_WARN) {
      const std::string error = ArchiveError(a_);
      rplog::Debug("{} Compress:  tarWriter.WriteHeader(header); --> {} --> {} [{}]", tag_, path,
                   name, error);
      return futils::Fail(fmt::format("{} {}", path, error));
    }
    if (!S_ISREG(st.st_mode)) return {};
    // O_NOFOLLOW makes the open fail if the file has been replaced by a symbolic link since lstat
    // looked at it.
    futils::UniqueFd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) {
      const std::string error = futils::OsError("open", path, errno);
      rplog::Debug("{} Compress:  os.Open({}) {}", tag_, path, error);
      return futils::Fail(error);
    }
    std::array<char, 64 * 1024> buf;
    for (;;) {
      const ssize_t n = ::read(in.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      std::string error;
      if (n < 0) error = futils::OsError("read", path, errno);
      if (n > 0 && archive_write_data(a_, buf.data(), static_cast<std::size_t>(n)) < 0) {
        error = ArchiveError(a_);
      }
      if (!error.empty()) {
        rplog::Debug("{} Compress:  io.Copy(tarWriter)  {} {}", tag_, path, error);
        return futils::Fail(error);
      }
      if (n == 0) return {};
    }
  }

  archive* a_;
  std::string output_;
  std::string strip_;
  std::string tag_;
};

}  // namespace

futils::Result<> UntarTgz(const std::string& archive_path, const std::string& dest) {
  if (!fileExists(archive_path)) {
    return futils::Fail(fmt::format("UntarTgz(): os.open({}) {}", archive_path, "No such file"));
  }
  const std::string tag = futils::GetCalleRuntime();
  rplog::Warn("{} EXTTGZ Extract {} -> {}", tag, archive_path, dest);
  // Only the format is kept. If the file cannot be read, the format is "unknown" and the open
  // below supplies the error text.
  const TarFormat format = DetectFormat(archive_path).first;
  futils::UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return futils::Fail(fmt::format("{} os.Open() {} format={}", archive_path,
                                    futils::OsError("open", archive_path, errno), format));
  }
  auto r = format == "tar" ? extractTar(fd.get(), dest) : extractTarGz(fd.get(), dest);
  if (!r) return futils::Fail(fmt::format("{} format={} error {}", tag, format, r.error().text()));
  return {};
}

futils::Result<> UnzipFile(const std::string& archive_path, const std::string& dest) {
  if (!fileExists(archive_path))
    return futils::Fail(fmt::format("{} No such zip file", archive_path));
  ArchiveReader a(archive_read_new());
  // The seekable reader works from the central directory at the end of the file, so the archive is
  // opened by name and not fed as a stream.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return futils::Fail(fmt::format("Failed to open zip with error {}", ArchiveError(a.get())));
  }
  const std::string clean_dest = futils::CleanPath(dest);
  SafeTree tree(clean_dest);
  // libarchive reads the central directory at the first header call, not at open, so a failure
  // there is still reported as a failure to open the zip.
  bool first = true;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      const char* text =
          first ? "Failed to open zip with error {}" : "Failed to open zip file with error {}";
      return futils::Fail(fmt::format(fmt::runtime(text), ArchiveError(a.get())));
    }
    first = false;
    const char* raw = archive_entry_pathname(entry);
    std::string target;
    const std::string rel = MemberTarget(clean_dest, raw != nullptr ? raw : "", false, target);
    // An empty rel is refused here, unlike in the tar loop, so a zip member that names the
    // destination itself, such as "./", ends the extraction.
    if (rel.empty() || rel[0] == '\0')
      return futils::Fail(fmt::format("Illegal file path: {}", target));
    std::string error;
    if (archive_entry_filetype(entry) == AE_IFDIR) {
      futils::UniqueFd ignored(tree.MakeDirs(rel, error));
      continue;
    }
    const auto [parent_rel, base] = SplitParent(rel);
    futils::UniqueFd parent(tree.MakeDirs(parent_rel, error));
    if (parent.get() < 0) {
      return futils::Fail(fmt::format("Failed to create directory {} with error {}",
                                      target.substr(0, target.rfind('/')), error));
    }
    // Set-id and sticky bits of an archive never reach the disk.
    const mode_t mode = archive_entry_perm(entry) & 0777;
    futils::UniqueFd out(SafeTree::CreateIn(parent.get(), base, mode));
    if (out.get() < 0) {
      return futils::Fail(fmt::format("Failed to open output file {} with error {}", target,
                                      futils::OsError("open", target, errno)));
    }
    // libarchive delivers a link's target as a property of the entry, not as member data, so it is
    // written from there and CopyData is skipped.
    if (archive_entry_filetype(entry) == AE_IFLNK) {
      const char* link = archive_entry_symlink(entry);
      const std::string_view text = link != nullptr ? link : "";
      if (::write(out.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        return futils::Fail(fmt::format("Failed to copy data to file with error {}",
                                        futils::OsError("write", target, errno)));
      }
      continue;
    }
    if (auto err = CopyData(a.get(), out.get(), target); !err.empty()) {
      return futils::Fail(fmt::format("Failed to copy data to file with error {}", err));
    }
  }
  // By now the members have been written, so a failed close is logged and the extraction still
  // counts as done.
  if (archive_read_close(a.get()) != ARCHIVE_OK) {
    rplog::Error("compressor.UnzipFile: r.close() error {}", ArchiveError(a.get()));
  }
  return {};
}

futils::Result<> CompressDirectoyStrip(const std::string& dir, const std::string& output,
                                       const std::string& strip) {
  // Declared before the archive so that it outlives it: libarchive writes to this descriptor but
  // does not close it.
  futils::UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return futils::Fail(futils::OsError("open", output, errno));
  std::unique_ptr<archive, ArchiveWriteDeleter> a(archive_write_new());
  archive_write_set_format_pax_restricted(a.get());
  archive_write_add_filter_gzip(a.get());
  // An empty gzip header: no name, no time.
  archive_write_set_filter_option(a.get(), "gzip", "timestamp", nullptr);
  // Turns off the padding of the last output block, so the file ends right after the gzip trailer.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open_fd(a.get(), out.get()) != ARCHIVE_OK) {
    return futils::Fail(ArchiveError(a.get()));
  }
  const std::string tag = futils::GetCalleRuntime();
  rplog::Debug("{} Compress: filepath.Walk({}) to {} Remove={}", tag, dir, output, strip);
  Packer packer(a.get(), output, strip, tag);
  auto result = packer.Walk(dir);
  // Writes the end-of-archive blocks and flushes the gzip stream while the descriptor is still
  // open. It runs after a failed walk too, and the caller gets the walk's result.
  archive_write_close(a.get());
  return result;
}

}  // namespace compressor
