// Streams for the library to read: a FIFO and an anonymous pipe, each fed
// from another thread while the call under test reads it.
#ifndef VORLIX_TEST_FEEDERS_H
#define VORLIX_TEST_FEEDERS_H

#include <string>
#include <thread>

namespace vt {

// Writes all of bytes to fd, through interruptions and short writes.
bool write_all(int fd, const std::string& bytes);

// The descriptor of this process, other than skip, open on path; -1 if none.
int descriptor_on(const std::string& path, int skip);

// Waits (up to 10 s) until a descriptor other than own is open on path.
bool wait_for_reader(const std::string& path, int own);

// A FIFO made at path with its writing end already open (the library does
// not wait for a writer to appear: a FIFO without one reads as empty), fed
// from another thread. The end closes once the library has the FIFO open:
// closed earlier, with no reader, the FIFO would drop the bytes.
class FedFifo {
 public:
  FedFifo(const std::string& path, std::string bytes);
  ~FedFifo();
  FedFifo(const FedFifo&) = delete;
  FedFifo& operator=(const FedFifo&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::thread writer_;
};

// An anonymous pipe named by /proc/self/fd/N, fed from another thread.
class FedPipe {
 public:
  explicit FedPipe(std::string bytes);
  ~FedPipe();
  FedPipe(const FedPipe&) = delete;
  FedPipe& operator=(const FedPipe&) = delete;
  const std::string& path() const { return path_; }

 private:
  int read_fd_ = -1;
  std::string path_;
  std::thread writer_;
};

}  // namespace vt

#endif
