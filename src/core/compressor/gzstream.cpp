/*
 * Decodes a chain of gzip members from a descriptor with zlib. Open has to succeed before Read
 * gives data; Read then moves from member to member, and GunzipStream repeats it to copy the
 * result to another descriptor. The methods share zs_, whose next_in and avail_in mark the unread
 * part of in_. An error or the end of the last member is sticky: from then on Read returns 0, and
 * error() tells the two apart.
 */
#include "core/compressor/gzstream.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/futils/oserror.h"

namespace compressor::internal {

namespace {
constexpr std::size_t kInSize = 64 * 1024;
}

GzReader::GzReader(int fd) : fd_(fd) { in_.resize(kInSize); }

GzReader::~GzReader() {
  if (zinit_) inflateEnd(&zs_);
}

// Moves what is left to the front and reads more; false at the end of the
// file or on a read error (error_ set for the latter).
bool GzReader::Fill() {
  if (eof_) return false;
  const std::size_t left = zs_.avail_in;
  // The ranges may overlap, which memmove allows.
  if (left > 0 && zs_.next_in != in_.data()) std::memmove(in_.data(), zs_.next_in, left);
  zs_.next_in = in_.data();
  if (left == in_.size()) return true;
  ssize_t n;
  do {
    n = ::read(fd_, in_.data() + left, in_.size() - left);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    error_ = "read: " + futils::ErrnoText(errno);
    return false;
  }
  if (n == 0) {
    // avail_in is left alone, so unread bytes moved to the front still count.
    eof_ = true;
    return false;
  }
  zs_.avail_in = static_cast<uInt>(left + static_cast<std::size_t>(n));
  return true;
}

bool GzReader::CheckHeader(bool first) {
  // Ten bytes are the fixed part of a gzip header. They are only looked at, not consumed, because
  // inflate parses the header again itself.
  while (zs_.avail_in < 10 && !eof_) {
    if (!Fill() && !error_.empty()) return false;
  }
  // No bytes at all is a normal end after a member, but an error at the start of the stream.
  if (zs_.avail_in == 0) {
    if (first) error_ = "EOF";
    done_ = true;
    return false;
  }
  const unsigned char* p = zs_.next_in;
  // Compares only bytes that are present. A lone 1F therefore passes here and is reported as cut
  // short below, not as a foreign format.
  if (p[0] != 0x1f || (zs_.avail_in > 1 && p[1] != 0x8b) || (zs_.avail_in > 2 && p[2] != 8)) {
    error_ = "gzip: invalid header";
    return false;
  }
  if (zs_.avail_in < 10) {
    error_ = "unexpected EOF";
    return false;
  }
  return true;
}

bool GzReader::Open() {
  zs_.next_in = in_.data();
  zs_.avail_in = 0;
  if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) {
    error_ = "gzip: cannot initialise the decoder";
    return false;
  }
  zinit_ = true;
  if (!CheckHeader(true)) return false;
  at_member_start_ = false;
  return true;
}

std::size_t GzReader::Read(char* buf, std::size_t n) {
  if (!zinit_ || done_ || !error_.empty() || n == 0) return 0;
  for (;;) {
    if (at_member_start_) {
      if (!CheckHeader(false)) return 0;
      // Readies the decoder for the next member but keeps next_in and avail_in, so input that is
      // already buffered isn't lost.
      inflateReset(&zs_);
      at_member_start_ = false;
    }
    if (zs_.avail_in == 0 && !Fill()) {
      if (!error_.empty()) return 0;
      // Input ran out inside a member, since the normal end is recognised by CheckHeader.
      error_ = "unexpected EOF";
      return 0;
    }
    zs_.next_out = reinterpret_cast<Bytef*>(buf);
    zs_.avail_out = static_cast<uInt>(n);
    const int ret = inflate(&zs_, Z_NO_FLUSH);
    const std::size_t got = n - zs_.avail_out;
    if (ret == Z_STREAM_END) {
      at_member_start_ = true;
      // Bytes of the finished member go out first; the next call checks what follows. An empty
      // member yields nothing, so the loop goes straight on.
      if (got > 0) return got;
      continue;
    }
    if (ret == Z_OK || ret == Z_BUF_ERROR) {
      if (got > 0) return got;
      continue;  // needs more input
    }
    if (ret == Z_DATA_ERROR && zs_.msg != nullptr &&
        std::strcmp(zs_.msg, "incorrect data check") == 0) {
      error_ = "gzip: invalid checksum";
    } else {
      error_ = std::string("gzip: ") + (zs_.msg != nullptr ? zs_.msg : "corrupt input");
    }
    return 0;
  }
}

std::string GunzipStream(GzReader& reader, int out_fd) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const std::size_t n = reader.Read(buf.data(), buf.size());
    if (n == 0) return reader.error();
    std::size_t off = 0;
    while (off < n) {
      const ssize_t w = ::write(out_fd, buf.data() + off, n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return "write: " + futils::ErrnoText(errno);
      }
      off += static_cast<std::size_t>(w);
    }
  }
}

}  // namespace compressor::internal
