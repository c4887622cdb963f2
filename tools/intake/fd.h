// A file descriptor that closes itself, for the intake's files.
#ifndef VORLIX_INTAKE_FD_H
#define VORLIX_INTAKE_FD_H

#include <unistd.h>

namespace vorlix_intake {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

}  // namespace vorlix_intake

#endif
