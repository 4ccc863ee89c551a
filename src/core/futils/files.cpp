/*
 * Tests, reads, writes, copies and hashes files, and makes up names for temporary ones. Plain
 * writes and copies go through Journaled, which tells the write journal before the change and
 * again if it fails; GobFilePut instead writes a temporary file and renames it into place. The
 * plain-text line readers share ScanLines and differ only in the callback they pass, while ".gz"
 * files go to the compressor. Most failures of the readers end in an empty or partial result,
 * those of the writers in an error the caller must look at.
 */
#include "core/futils/files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/compressor/compressor.h"
#include "core/futils/caller.h"
#include "core/futils/exec.h"
#include "core/futils/gentext.h"
#include "core/futils/journal.h"
#include "core/futils/oserror.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/futils/uniquefd.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"

namespace futils {

namespace {

constexpr std::size_t kMaxLine = 64 * 1024;
constexpr int kHeadTailLines = 15;

// True unless the file system reports the path missing.
bool fileExists(const std::string& path) {
  // lstat looks at the entry itself, so a dangling link counts as present. errno is read only
  // after lstat has failed.
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Loops because write may take only part of the data. On false, errno is still that of the failed
// write, and callers build their message from it, so nothing may run in between.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

// The line scanner: a line ends at "\n", which goes, with a "\r" before it;
// a last line without "\n" counts; a line longer than 64 KiB ends the
// reading. False when the file cannot be opened. `on_line` returns false to
// stop.
template <typename F>
bool ScanLines(const std::string& path, F on_line) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return false;
  std::string line;
  std::array<char, 32 * 1024> buf;
  bool go_on = true;
  bool too_long = false;
  std::size_t n;
  while (go_on && !too_long && (n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
    std::string_view chunk(buf.data(), n);
    while (go_on && !chunk.empty()) {
      const auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        // No line end in the rest of this chunk: the piece waits in `line` for the next read. "ab"
        // at the end of one chunk and "c\n" at the start of the next give "abc".
        line.append(chunk);
        if (line.size() >= kMaxLine) too_long = true;
        break;
      }
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      // The size is taken before a "\r" is removed, and 65536 bytes already reach the limit. Such
      // a line is not passed on, and neither is anything after it.
      if (line.size() >= kMaxLine) {
        too_long = true;
        break;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      go_on = on_line(std::move(line));
      // The string was moved from, so its content is unspecified until it is cleared for the next
      // line.
      line.clear();
    }
  }
  std::fclose(f);
  // What is left here is a last line without "\n". It is dropped when the callback asked to stop
  // or the limit was hit.
  if (go_on && !too_long && !line.empty()) {
    if (line.back() == '\r') line.pop_back();
    on_line(std::move(line));
  }
  // True says only that the file was opened; an overlong line or a read error also ends here.
  return true;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::vector<std::string> StripNewlines(std::vector<std::string> lines) {
  for (auto& l : lines) {
    // "\n" goes first because the "\r" stands before it; at most one of each is removed, so
    // "x\r\r\n" becomes "x\r".
    if (!l.empty() && l.back() == '\n') l.pop_back();
    if (!l.empty() && l.back() == '\r') l.pop_back();
  }
  return lines;
}

// Collects the text-to-text pairs of one CBOR map as they decode, so that a
// damaged file still gives what came before the damage.
class MapSax {
 public:
  using json = nlohmann::json;
  // Keeps a reference, so the map must outlive the parse; pairs are stored there at once.
  explicit MapSax(std::map<std::string, std::string>& out) : out_(out) {}

  bool null() { return Scalar(false, {}); }
  bool boolean(bool) { return Scalar(false, {}); }
  bool number_integer(json::number_integer_t) { return Scalar(false, {}); }
  bool number_unsigned(json::number_unsigned_t) { return Scalar(false, {}); }
  bool number_float(json::number_float_t, const json::string_t&) { return Scalar(false, {}); }
  bool string(json::string_t& s) { return Scalar(true, s); }
  bool binary(json::binary_t&) { return Scalar(false, {}); }
  bool start_object(std::size_t) {
    // The test sees the depth before it is raised: 0 for the outer map, which is accepted, and 1
    // for a map inside it, which ends the parse.
    if (depth_++ != 0) return Fail("a map holds a map");
    return true;
  }
  bool key(json::string_t& k) {
    key_ = k;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) { return Fail("not a map of texts"); }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return Fail(e.what());
  }
  const std::string& error() const { return error_; }

 private:
  // All value events except arrays and maps end here. Depth 1 means directly inside the outer map,
  // so a bare text at depth 0 is refused like a number. Returning false makes the parser stop.
  bool Scalar(bool is_text, const std::string& value) {
    if (depth_ != 1 || !is_text) return Fail("not a map of texts");
    out_[key_] = value;
    return true;
  }
  bool Fail(std::string why) {
    // The first reason is kept, as it names where the decoding went wrong.
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

  std::map<std::string, std::string>& out_;
  std::string key_;
  std::string error_;
  int depth_ = 0;
};

std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    // The name stays unique through the nanoseconds; the exclusive open
    // refuses whatever else may be there.
    return std::string(bytes * 2, '0');
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    // Two digits a byte, high half first: 0xa7 gives "a" for 10 and "7" for 7.
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
}

}  // namespace

bool FileExists(std::string_view path) {
  const std::string p(Trim(path));
  struct stat st;
  // Links are answered before stat, which follows them and would report a dangling one as missing.
  if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
  if (::stat(p.c_str(), &st) == 0) return true;
  // Only a path reported missing is missing; a path we may not examine exists.
  return errno != ENOENT;
}

bool IsDirDirectory(std::string_view path) {
  std::string p(Trim(path));
  if (p.empty() || p.front() != '/') return false;
  struct stat st;
  // One link is resolved by hand: "/a/link" pointing to "b" is checked as "/a/" + "b". The stat at
  // the end follows further links, so a chain that ends in a directory also counts.
  if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::array<char, 4096> buf;
    const ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return false;
    // readlink writes no closing zero byte; the length comes from its return value.
    std::string target(Trim(std::string_view(buf.data(), static_cast<std::size_t>(n))));
    if (target.empty()) return false;
    // A relative target names a place next to the link, not in our working
    // directory.
    if (target.front() != '/') target = p.substr(0, p.rfind('/') + 1) + target;
    p = target;
  }
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string ReadLink(const std::string& path) {
  // Only the last part of the path is tested. A plain file reached through a linked directory
  // comes back unchanged.
  if (!IsLink(path)) return path;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string out(resolved);
  // With a null buffer realpath allocates the result, which is ours to free once copied.
  std::free(resolved);
  return out;
}

bool SocketExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string FileGetContents(std::string_view path) {
  const std::string p(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 && errno == ENOENT) return "";
  std::ifstream in(p, std::ios::binary);
  if (!in) return "";
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return "";
  return std::string(Trim(buf.str()));
}

namespace {

Result<> PutContents(const std::string& p, std::string_view text) {
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return Fail(OsError("open", p, errno));
  if (!WriteAll(fd.get(), text)) return Fail(OsError("write", p, errno));
  // Close is checked because some file systems report a delayed write error only there.
  if (fd.Close() != 0) return Fail(OsError("close", p, errno));
  return {};
}

Result<> PutContentsNew(const std::string& path, std::string_view text) {
  // O_EXCL makes the check for an existing entry and the creation one step, so no other process
  // can slip a file in between.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return Fail(OsError("open", path, errno));
  if (!WriteAll(fd.get(), text)) return Fail(OsError("write", path, errno));
  return {};
}

Result<> Copy(const std::string& src, const std::string& dst) {
  if (!FileExists(src)) return Fail(fmt::format("{} no such file", src));
  // The source is opened before the destination, so an unreadable source leaves the destination's
  // old content alone.
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Fail(OsError("open", src, errno));
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return Fail(OsError("open", dst, errno));
  std::array<char, 64 * 1024> buf;
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("read", src, errno));
    }
    if (n == 0) break;
    if (!WriteAll(out.get(), std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
      return Fail(OsError("write", dst, errno));
    }
  }
  if (::fsync(out.get()) != 0) return Fail(OsError("sync", dst, errno));
  return {};
}

// A failed write also fails the build whose journal covers the file.
Result<> Journaled(const std::string& path, WriteJournal::Change how,
                   const std::function<Result<>()>& write) {
  // Must come before the write, while the old file is still as it was. The write's own result is
  // passed on unchanged.
  WriteJournal::BeforeChange(path, how);
  auto written = write();
  if (!written) WriteJournal::WriteFailed(path, written.error());
  return written;
}

}  // namespace

Result<> FilePutContents(std::string_view path, std::string_view text) {
  const std::string p(Trim(path));
  return Journaled(p, WriteJournal::Change::kInPlace, [&] { return PutContents(p, text); });
}

// The path is used as given, while FilePutContents trims it.
Result<> FilePutContentsNew(const std::string& path, std::string_view text) {
  return Journaled(path, WriteJournal::Change::kInPlace,
                   [&] { return PutContentsNew(path, text); });
}

Result<> CopyFile(std::string_view source, std::string_view dest) {
  const std::string src(Trim(source));
  const std::string dst(Trim(dest));
  // Without this the truncating open of the destination would empty the source before it was read.
  if (src == dst) return {};
  return Journaled(dst, WriteJournal::Change::kInPlace, [&] { return Copy(src, dst); });
}

Result<> TruncateFile(const std::string& path) {
  const std::string truncate = FindProgram("truncate");
  std::string command;
  // A result shorter than 4 characters is taken as "truncate not found". Both commands go through
  // a shell, hence the quoted path.
  if (truncate.size() < 4) {
    command = fmt::format("{} /dev/null > {}", FindProgram("cat"), ShellQuote(path));
  } else {
    command = fmt::format("{} -s 0 {}", truncate, ShellQuote(path));
  }
  const ExecResult run = ExecuteShell(command);
  if (!run.ok()) return Fail(fmt::format("{} {}", command, run.output));
  return {};
}

std::vector<std::string> FileHead10(const std::string& path) {
  if (EndsWith(path, ".gz"))
    return StripNewlines(compressor::ReadFirstLinesGz(path, kHeadTailLines));
  std::vector<std::string> lines;
  ScanLines(path, [&](std::string line) {
    lines.push_back(std::move(line));
    // False once the fifteenth line is stored (15 < 15), so the rest of a large log is not read.
    return lines.size() < kHeadTailLines;
  });
  return lines;
}

std::vector<std::string> FileTail10(const std::string& path) {
  if (EndsWith(path, ".gz"))
    return StripNewlines(compressor::ReadLastLinesGz(path, kHeadTailLines));
  std::deque<std::string> window;
  ScanLines(path, [&](std::string line) {
    // Makes room before adding, so no more than 15 lines are held: of 20 lines, 1 to 5 are dropped
    // and 6 to 20 remain. The file is still read from its start.
    if (window.size() >= kHeadTailLines) window.pop_front();
    window.push_back(std::move(line));
    return true;
  });
  return {std::make_move_iterator(window.begin()), std::make_move_iterator(window.end())};
}

// Follows the rules of ScanLines: "a\nb" counts as 2, and counting ends at an overlong line.
std::int64_t CountLinesOfFile(const std::string& path) {
  std::int64_t count = 0;
  ScanLines(path, [&](std::string) {
    ++count;
    return true;
  });
  return count;
}

std::string MD5File(const std::string& path) {
  if (!fileExists(path)) return "";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return "";
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return "";
  std::array<char, 64 * 1024> buf;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return "";
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> md;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md.data(), &len) != 1) return "";
  std::string out;
  // Two digits for each byte keep leading zeros: 0x0a gives "0a". The 16 bytes of an MD5 make 32
  // characters.
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::map<std::string, std::string> GobFileGet(const std::string& path) {
  std::map<std::string, std::string> out;
  if (!fileExists(path)) return out;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    rplog::Error("Error opening file: {} {}", path, OsError("open", path, errno));
    // A file that exists but cannot be opened is removed like a damaged one.
    DeleteFile(path);
    return out;
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  const std::string data = buf.str();
  MapSax sax(out);
  bool ok = false;
  try {
    // The final true asks for the whole input to be used, so bytes left over after the map count
    // as damage too. The pairs already stored in `out` stay there.
    ok = nlohmann::json::sax_parse(data.begin(), data.end(), &sax,
                                   nlohmann::json::input_format_t::cbor, true);
  } catch (const std::exception& e) {
    ok = false;
  }
  // A file of zero bytes is treated as damaged, so it is logged and deleted as well.
  if (!ok || data.empty()) {
    const std::string why = sax.error().empty() ? std::string("EOF") : sax.error();
    rplog::Error("Error decoding gob data from {} {}", path, why);
    DeleteFile(path);
  }
  return out;
}

Result<> GobFilePut(const std::string& path, const std::map<std::string, std::string>& values) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : values) j[k] = v;
  const std::vector<std::uint8_t> bytes = nlohmann::json::to_cbor(j);
  // The temporary name lies in the same directory, because rename cannot cross file systems.
  const std::string tmp = path + ".tmp-" + RandomHex(8);
  {
    // The inner block closes the descriptor before the rename. The sync comes first, so that the
    // name does not come to point at data not yet on disk.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) return Fail(OsError("open", tmp, errno));
    const bool ok = WriteAll(fd.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                        bytes.size())) &&
                    ::fsync(fd.get()) == 0;
    if (!ok) {
      // Saved first, since unlink may overwrite errno.
      const int err = errno;
      ::unlink(tmp.c_str());
      return Fail(OsError("write", tmp, err));
    }
  }
  // Replaces an old file in one step: a reader opening the path gets the old map or the new one,
  // never half of either.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(OsError("rename", path, err));
  }
  return {};
}

std::string TEMPDIR() {
  const std::string dir(Trim(sockets::GET_INFO_STR("SysTmpDir")));
  // Anything under 4 characters counts as unset; "/tmp" has exactly 4 and passes on to its own
  // case below.
  if (dir.size() < 4) {
    const std::string fallback = Root("/home/zelmar/tmp");
    CreateDir(fallback);
    return fallback;
  }
  if (dir == "/tmp") {
    const char* env = std::getenv("TMPDIR");
    return env != nullptr && *env != '\0' ? env : "/tmp";
  }
  CreateDir(dir);
  return dir;
}

std::string TempFileName(futils::SourceLocation caller) {
  const std::string dir = TEMPDIR();
  std::string tag;
  if (caller.line() != 0) {
    // "files.cpp[futils.F:12]" becomes "files.cpp.futils.F.12".
    const std::string t = CallerTag(caller.file_name(), caller.function_name(), caller.line());
    const auto open = t.find('[');
    const auto colon = t.rfind(':');
    if (open != std::string::npos && colon != std::string::npos && colon > open) {
      // In the example "[" is at 9 and the last ":" at 18, so 18 - 9 - 1 = 8 characters from 10 on
      // give "futils.F". Searching the colon from the right keeps colons inside a function name.
      tag = fmt::format("{}.{}.{}", t.substr(0, open), t.substr(open + 1, colon - open - 1),
                        caller.line());
    }
    for (char& c : tag) {
      // A slash left in the tag would make the name point into a subdirectory.
      if (c == '/') c = '.';
    }
  }
  std::int64_t number = UnixNanos();
  std::string name = fmt::format("{}/tempfile_{}_{}_{}.tmp", dir, tag, number, RandomHex(8));
  if (FileExists(name)) {
    const auto a = static_cast<std::uint64_t>(UnixNanos());
    const auto b = static_cast<std::uint64_t>(UnixNanos());
    // Unsigned on purpose of the arithmetic: today's nanosecond counts times 36 exceed 64 bits and
    // wrap, which is undefined for signed numbers. The number may come out negative, which does no
    // harm in a name.
    number = static_cast<std::int64_t>(a + 35 * b);
    name = fmt::format("{}/tempfile_{}_{}_{}.tmp", dir, tag, number, RandomHex(8));
  }
  // The second name is not tested again; FilePutContentsNew refuses a name that is taken.
  return name;
}

}  // namespace futils
