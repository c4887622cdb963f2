// A file descriptor that closes itself, for code that opens with open(2)
// and may hand the descriptor on (fdopen, fdopendir) or keep it. Depends on
// nothing else of the library, so that a host can use the same one.
#ifndef VORLIX_UNIQUE_FD_H
#define VORLIX_UNIQUE_FD_H

#include <unistd.h>

namespace vorlix {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const noexcept { return fd_; }
  // Gives the descriptor up to its new owner, which then closes it.
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (a close error is not seen: nothing was
  // written through it) and holds fd instead.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace vorlix

#endif
