// Package-internal: a streaming gzip decoder over a file descriptor, with
// the behaviour of a multi-member gzip reader (every member in turn; bytes
// after a member that are not a gzip header are an error).
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>
#include <vector>

namespace compressor::internal {

class GzReader {
 public:
  // Does not own `fd`; reading starts at its current offset.
  explicit GzReader(int fd);
  ~GzReader();
  GzReader(const GzReader&) = delete;
  GzReader& operator=(const GzReader&) = delete;

  // Reads the first member's header; false with error() set when there is
  // none ("EOF" for no byte, "gzip: invalid header" for a foreign start).
  bool Open();
  // Up to n decoded bytes; 0 at the end of the last member or on an error
  // (error() not empty then).
  std::size_t Read(char* buf, std::size_t n);
  const std::string& error() const { return error_; }

 private:
  bool Fill();
  bool CheckHeader(bool first);

  int fd_;
  z_stream zs_{};
  bool zinit_ = false;
  bool at_member_start_ = true;
  bool eof_ = false;
  bool done_ = false;
  std::vector<unsigned char> in_;
  std::string error_;
};

// Decodes from `fd` (at its offset) into `out_fd` until the end; the error
// text, empty on success. `header_checked` when Open() already ran.
std::string GunzipStream(GzReader& reader, int out_fd);

}  // namespace compressor::internal
