// The intake's input (input.h): a regular file by its descriptor, a stream
// read whole within the library's bound.
#include "input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "unique_fd.h"
#include "vorlix.h"

namespace vorlix_intake {

namespace {

constexpr std::size_t kMaxStreamBytes = static_cast<std::size_t>(VORLIX_MAX_STREAM_BYTES);

// One read(2) that survives signals and a descriptor left non-blocking.
ssize_t read_some(int fd, void* data, std::size_t size) {
  for (;;) {
    ssize_t n = read(fd, data, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return -1;
  }
}

// All of a stream, as the library reads one: at most VORLIX_MAX_STREAM_BYTES
// (exactly that many is accepted), in its words when it fails.
bool read_stream(int fd, std::vector<unsigned char>* bytes, std::string* why) {
  std::size_t len = 0;
  for (;;) {
    if (len == bytes->size()) {
      if (len == kMaxStreamBytes) {
        unsigned char extra;
        ssize_t n = read_some(fd, &extra, 1);
        if (n == 0) break;
        if (n < 0) {
          *why = std::string("error reading the input stream: ") + std::strerror(errno);
          return false;
        }
        *why = "input stream larger than " + std::to_string(VORLIX_MAX_STREAM_BYTES) + " bytes";
        errno = 0;
        return false;
      }
      std::size_t grown = len == 0 ? std::size_t{1} << 16 : len * 2;
      bytes->resize(grown < kMaxStreamBytes ? grown : kMaxStreamBytes);
    }
    ssize_t got = read_some(fd, bytes->data() + len, bytes->size() - len);
    if (got == 0) break;
    if (got < 0) {
      *why = std::string("error reading the input stream: ") + std::strerror(errno);
      return false;
    }
    len += static_cast<std::size_t>(got);
  }
  bytes->resize(len);
  bytes->shrink_to_fit();
  return true;
}

bool jpeg_signature(const unsigned char* head) {
  return head[0] == 0xff && head[1] == 0xd8 && head[2] == 0xff;
}

bool png_signature(const unsigned char* head, std::size_t size) {
  return size >= 8 && std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0;
}

}  // namespace

Input::~Input() { close_file(); }

void Input::close_file() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

Input::Kind Input::open(const char* path, std::string* why) {
  // Not waiting for a FIFO's writer, as the library opens its inputs.
  vorlix::UniqueFd f(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (f.get() < 0 || fstat(f.get(), &st) != 0 || S_ISDIR(st.st_mode)) return kOther;
  if (S_ISREG(st.st_mode)) {
    unsigned char head[8];
    const ssize_t got = st.st_size < 3 ? 0 : pread(f.get(), head, 8, 0);
    const Kind kind = got >= 3 && jpeg_signature(head)                                 ? kJpeg
                      : got == 8 && png_signature(head, static_cast<std::size_t>(got)) ? kPng
                                                                                       : kOther;
    if (kind == kOther) return kOther;
    fd_ = f.release();
    size_ = static_cast<long long>(st.st_size);
    return kind;
  }
  // A stream is gone once read: whatever it holds is taken now, and handed
  // to the library as bytes when the intake does not decode it.
  int flags = fcntl(f.get(), F_GETFL);
  if (flags >= 0) fcntl(f.get(), F_SETFL, flags & ~O_NONBLOCK);
  stream_ = true;
  if (!read_stream(f.get(), &bytes_, why)) return kFailed;
  size_ = static_cast<long long>(bytes_.size());
  if (bytes_.size() >= 3 && jpeg_signature(bytes_.data())) return kJpeg;
  return png_signature(bytes_.data(), bytes_.size()) ? kPng : kOther;
}
}  // namespace vorlix_intake
