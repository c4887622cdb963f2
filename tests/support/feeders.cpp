/*
 * Feeds bytes to a reader through a FIFO or a pipe from a background thread, so that data larger
 * than the kernel's buffer cannot block the test itself. The FIFO feeder finds out through
 * /proc/self/fd when a reader has arrived, and both destructors join their thread.
 */
#include "feeders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace vt {

bool write_all(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int descriptor_on(const std::string& path, int skip) {
  for (int fd = 0; fd < 1024; ++fd) {
    if (fd == skip) continue;
    char link[4096];
    std::string name = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(name.c_str(), link, sizeof link - 1);
    // readlink adds no terminator, so n sets the length. The kernel reports a resolved absolute
    // path, which path must match exactly.
    if (n > 0 && std::string(link, static_cast<std::size_t>(n)) == path) return fd;
  }
  return -1;
}

bool wait_for_reader(const std::string& path, int own) {
  for (int i = 0; i < 1000; ++i) {
    if (descriptor_on(path, own) >= 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

FedFifo::FedFifo(const std::string& path, std::string bytes) : path_(path) {
  // On Linux, O_RDWR opens a FIFO without waiting for another end.
  int fd = ::mkfifo(path.c_str(), 0600) == 0 ? ::open(path.c_str(), O_RDWR | O_CLOEXEC) : -1;
  writer_ = std::thread([this, fd, bytes = std::move(bytes)] {
    if (fd < 0) return;  // the call under test then fails on a missing or empty FIFO
    write_all(fd, bytes);
    // The feeder's own descriptor links to the same path, so it has to be skipped.
    wait_for_reader(path_, fd);
    ::close(fd);
  });
}

FedFifo::~FedFifo() { writer_.join(); }

FedPipe::FedPipe(std::string bytes) {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    read_fd_ = fds[0];
    path_ = "/proc/self/fd/" + std::to_string(read_fd_);
  }
  writer_ = std::thread([fd = fds[1], bytes = std::move(bytes)] {
    if (fd < 0) return;
    write_all(fd, bytes);
    ::close(fd);
  });
}

FedPipe::~FedPipe() {
  writer_.join();
  if (read_fd_ >= 0) ::close(read_fd_);
}

}  // namespace vt
