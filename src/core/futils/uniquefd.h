// The one owner of a file descriptor: closes it once, on every way out.
// Move-only, so that no copy can close a descriptor a second time (or close
// one the kernel has since handed to another open).
#pragma once

#include <unistd.h>

#include <utility>

namespace futils {

class UniqueFd {
 public:
  // Takes `fd` (a negative value means none): UniqueFd fd(::open(...));
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool ok() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the one held, if any, and takes `fd`.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and answers what close answered (0 or -1 with errno), for
  // writers that must know the data reached the file; holds none after.
  int Close() noexcept { return fd_ < 0 ? 0 : ::close(release()); }

 private:
  int fd_;
};

}  // namespace futils
