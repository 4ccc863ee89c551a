/*
 * Compresses files to gzip, unpacks them, guesses an archive's format from its first bytes and
 * reads lines from compressed logs. Unpacking goes through up to three stages: UnCompressGZ
 * decodes from the start of the file, unCompressGZSmart takes over when no header is there and
 * looks for one further in, and unCompressGZFallback hands the file to gunzip when no signature is
 * found. The two line readers share ScanGzLines and differ only in the callback that collects
 * lines. GzReader does not own its descriptor, so the UniqueFd that holds it has to outlive the
 * reader.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string_view>

#include "core/compressor/compressor.h"
#include "core/compressor/gzstream.h"
#include "core/futils/caller.h"
#include "core/futils/exec.h"
#include "core/futils/oserror.h"
#include "core/futils/uniquefd.h"
#include "core/log/log.h"

namespace compressor {

namespace {

using internal::GzReader;

constexpr const char* kGunzip = "/usr/bin/gunzip";

// Returns -1 with errno set on failure. O_CLOEXEC keeps the descriptor from leaking into a program
// such as the gunzip started below.
int OpenRead(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

// O_TRUNC empties an existing file at once. The callers therefore open the source, or check the
// gzip header or the program first, so that a failure there leaves the old destination as it was.
int CreateFile(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

// write may take fewer bytes than offered, so the rest is offered again until nothing is left. On
// false, errno still belongs to the failed write, and the callers build their message from it.
bool WriteAll(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Only ENOENT counts as missing. With another error, such as a denied directory, the answer is
// true and the later attempt to run the program reports the real cause.
bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The third stage: gunzip itself, with the daemon's own environment and no
// time limit.
futils::Result<> unCompressGZFallback(const std::string& source, const std::string& dest) {
  const std::string gunzip = futils::ResolveProgram(kGunzip);
  if (!fileExists(gunzip)) return futils::Fail(fmt::format("{} not found", kGunzip));
  futils::UniqueFd out(CreateFile(dest));
  if (out.get() < 0) {
    return futils::Fail(fmt::format("unCompressGZFallback() {} os.Create() {}", dest,
                                    futils::OsError("open", dest, errno)));
  }
  futils::RunSpec spec;
  // With -c gunzip writes to its standard output, which is collected in memory and then copied to
  // the destination here.
  spec.argv = {gunzip, "-c", source};
  spec.fixed_env = false;
  spec.capture_stderr = false;
  const futils::RunOutcome run = futils::RunProcess(spec);
  // A program that did not start has no useful exit state, so the start error goes first.
  const auto& failure = run.start_error ? run.start_error : run.wait_error;
  // The output is written even when gunzip failed, so what it managed to decode stays in the
  // destination. A write error is reported only if gunzip itself had no failure, which otherwise
  // takes precedence.
  if (!WriteAll(out.get(), run.output.data(), run.output.size()) && !failure) {
    return futils::Fail(fmt::format("unCompressGZFallback() {} Run() {}", dest,
                                    futils::OsError("write", dest, errno)));
  }
  if (failure) {
    return futils::Fail(fmt::format("unCompressGZFallback() {} Run() {}", dest, failure->text()));
  }
  return {};
}

// The second stage: the first 1F 8B pair anywhere in the file.
futils::Result<> unCompressGZSmart(int src, const std::string& source, const std::string& dest) {
  std::string data;
  // The first stage has already read from this descriptor, so its offset is no longer at the
  // start.
  if (::lseek(src, 0, SEEK_SET) < 0) return futils::Fail(futils::OsError("seek", source, errno));
  std::array<char, 64 * 1024> buf;
  for (;;) {
    const ssize_t n = ::read(src, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return futils::Fail(futils::OsError("read", source, errno));
    }
    if (n == 0) break;
    data.append(buf.data(), static_cast<std::size_t>(n));
  }
  // The pair contains no zero byte, so the plain string literal is searched in full. A file
  // without the pair goes on to gunzip.
  const auto at = data.find("\x1f\x8b");
  if (at == std::string::npos) return unCompressGZFallback(source, dest);
  // GzReader starts at the descriptor's offset. For "JUNK" followed by a stream, the pair is at 4
  // and decoding starts there.
  if (::lseek(src, static_cast<off_t>(at), SEEK_SET) < 0) {
    return futils::Fail(futils::OsError("seek", source, errno));
  }
  GzReader reader(src);
  // Only the first pair is tried. If no valid header starts there, the error is returned without a
  // further search and without gunzip, and the destination has not been touched.
  if (!reader.Open()) return futils::Fail(reader.error());
  futils::UniqueFd out(CreateFile(dest));
  if (out.get() < 0) return futils::Fail(futils::OsError("open", dest, errno));
  if (auto err = internal::GunzipStream(reader, out.get()); !err.empty()) return futils::Fail(err);
  return {};
}

// Reads lines ending at "\n" from the decoded stream; false on a read error
// (then logged). `on_line` gets each complete line with its "\n" and says
// whether to go on.
template <typename F>
bool ScanGzLines(const std::string& path, const std::string& tag, F on_line) {
  futils::UniqueFd fd(OpenRead(path));
  if (fd.get() < 0) {
    rplog::Error("{} {} {}", tag, path, futils::OsError("open", path, errno));
    return false;
  }
  GzReader reader(fd.get());
  if (!reader.Open()) {
    rplog::Error("{} {} {}", tag, path, reader.error());
    return false;
  }
  // Holds the beginning of a line that runs over the end of a chunk until its newline arrives.
  std::string pending;
  std::array<char, 4096> buf;
  for (;;) {
    const std::size_t n = reader.Read(buf.data(), buf.size());
    // Text after the last newline is still in pending at this point and is not handed on: "a\nb"
    // yields only "a\n".
    if (n == 0) {
      if (!reader.error().empty()) rplog::Error("{} {} {}", tag, path, reader.error());
      return true;
    }
    std::string_view chunk(buf.data(), n);
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      pending.append(chunk.substr(0, nl + 1));
      chunk.remove_prefix(nl + 1);
      // The line is moved out, and clear() then brings pending back to a known empty state.
      // Stopping here spares the decoding of the rest of the file.
      if (!on_line(std::move(pending))) return true;
      pending.clear();
    }
  }
}

}  // namespace

std::pair<TarFormat, futils::Error> DetectFormat(const std::string& path) {
  futils::UniqueFd fd(OpenRead(path));
  if (fd.get() < 0) {
    const futils::Error cause = futils::Fail(futils::OsError("open", path, errno));
    return {"unknown", futils::Wrap("failed to open file: " + cause.text(), cause)};
  }
  // The zero fill matters for files shorter than six bytes: the comparisons below then see zeros
  // in place of the bytes that were not read.
  std::array<unsigned char, 6> head{};
  ssize_t n;
  do {
    n = ::read(fd.get(), head.data(), head.size());
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    // The cause is kept inside the wrapped error, so a caller gets the prefixed text as well as
    // the original. A read of no bytes has no errno and is named EOF.
    const futils::Error cause = futils::Fail(n == 0 ? "EOF" : futils::OsError("read", path, errno));
    return {"unknown", futils::Wrap("failed to read header: " + cause.text(), cause)};
  }
  if (head[0] == 0x1f && head[1] == 0x8b) return {"gzip", {}};
  if (head[0] == 'B' && head[1] == 'Z') return {"bzip2", {}};
  static constexpr std::array<unsigned char, 6> kXz = {0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00};
  if (head == kXz) return {"xz", {}};
  // Tar is what remains, not something that was checked: a text file is reported as tar too.
  return {"tar", {}};
}

futils::Result<> CompressGZ(const std::string& source, const std::string& dest) {
  futils::UniqueFd src(OpenRead(source));
  if (src.get() < 0) {
    return futils::Fail(
        fmt::format("{} os.Open() {}", source, futils::OsError("open", source, errno)));
  }
  futils::UniqueFd out(CreateFile(dest));
  if (out.get() < 0) return futils::Fail(futils::OsError("open", dest, errno));
  // The zeroed structure makes zlib use its own allocation functions, which it reads from there
  // during initialisation.
  z_stream zs{};
  // 16 + window bits: a gzip wrapper with an empty header (no name, time 0).
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return futils::Fail("gzipWriter io.Copy() Error cannot initialise the encoder");
  }
  std::array<unsigned char, 64 * 1024> in;
  std::array<unsigned char, 64 * 1024> outbuf;
  std::string error;
  int flush = Z_NO_FLUSH;
  // From here on errors are collected in a string instead of being returned, so that each way out
  // of the loop passes deflateEnd.
  while (flush != Z_FINISH && error.empty()) {
    const ssize_t n = ::read(src.get(), in.data(), in.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = fmt::format("gzipWriter io.Copy() Error {}", futils::OsError("read", source, errno));
      break;
    }
    // An empty read is the end of the source and turns into the finishing pass. An empty source
    // goes straight there and still produces a complete gzip file.
    flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = in.data();
    zs.avail_in = static_cast<uInt>(n);
    // A full output buffer means that deflate may hold more, so it is called again until it leaves
    // room. With Z_FINISH this also brings out the trailer.
    do {
      zs.next_out = outbuf.data();
      zs.avail_out = static_cast<uInt>(outbuf.size());
      deflate(&zs, flush);
      const std::size_t have = outbuf.size() - zs.avail_out;
      if (!WriteAll(out.get(), outbuf.data(), have)) {
        const auto what = futils::OsError("write", dest, errno);
        // A write error during the finishing pass is reported without the copy prefix, one during
        // copying with it.
        error = flush == Z_FINISH ? what : fmt::format("gzipWriter io.Copy() Error {}", what);
        break;
      }
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  if (!error.empty()) return futils::Fail(error);
  return {};
}

futils::Result<> UnCompressGZ(const std::string& source, const std::string& dest) {
  futils::UniqueFd src(OpenRead(source));
  if (src.get() < 0) {
    return futils::Fail(
        fmt::format("UnCompressGZ os.Open() {}", futils::OsError("open", source, errno)));
  }
  GzReader reader(src.get());
  // Only a failure at the header leads to the next stage. Once a header was accepted, a decoding
  // error is final and the part already written stays in the destination.
  if (!reader.Open()) return unCompressGZSmart(src.get(), source, dest);
  futils::UniqueFd out(CreateFile(dest));
  if (out.get() < 0) return futils::Fail(futils::OsError("open", dest, errno));
  if (auto err = internal::GunzipStream(reader, out.get()); !err.empty()) return futils::Fail(err);
  return {};
}

std::vector<std::string> ReadFirstLinesGz(const std::string& path, int count) {
  std::vector<std::string> lines;
  // The callback stores a line before it compares the count, so without this check a count of 0
  // would still return one line.
  if (count <= 0) return lines;
  ScanGzLines(path, futils::GetCalleRuntime(), [&](std::string line) {
    lines.push_back(std::move(line));
    // Goes false with the line that fills the list, so for 15 the scan ends at the fifteenth.
    return static_cast<int>(lines.size()) < count;
  });
  return lines;
}

std::vector<std::string> ReadLastLinesGz(const std::string& path, int count) {
  std::deque<std::string> window;
  // With a count of 0 the callback would call pop_front on an empty window, which is undefined.
  if (count < 1) return {};
  ScanGzLines(path, futils::GetCalleRuntime(), [&](std::string line) {
    // Dropping the oldest line before adding the new one keeps the window at no more than count
    // lines, so a large log takes only that much memory.
    if (static_cast<int>(window.size()) >= count) window.pop_front();
    window.push_back(std::move(line));
    return true;
  });
  return {std::make_move_iterator(window.begin()), std::make_move_iterator(window.end())};
}

}  // namespace compressor
