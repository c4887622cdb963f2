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

// The bytes a kind is told by: the ftyp box's brands need a few dozen.
constexpr std::size_t kHeadBytes = 64;

// Whether an ISO base media file's brand (major or compatible) is one of
// `brands`.
bool brand_among(const unsigned char* brand, const char* const* brands) {
  for (; *brands; ++brands)
    if (std::memcmp(brand, *brands, 4) == 0) return true;
  return false;
}

// HEIC or AVIF by the ftyp box: its major brand, else (a generic major
// brand such as mif1) the first compatible brand that names one.
Input::Kind heif_kind(const unsigned char* head, std::size_t size) {
  static const char* const kHevc[] = {"heic", "heix", "heim", "heis", "hevc", "hevx", nullptr};
  static const char* const kAv1[] = {"avif", "avis", nullptr};
  if (size < 12 || std::memcmp(head + 4, "ftyp", 4) != 0) return Input::kOther;
  const std::size_t box =
      static_cast<std::size_t>(head[0]) << 24 | head[1] << 16 | head[2] << 8 | head[3];
  const std::size_t end = box < size ? box : size;
  for (std::size_t at = 8; at + 4 <= end; at += at == 8 ? 8 : 4) {  // skips the minor version
    if (brand_among(head + at, kHevc)) return Input::kHeic;
    if (brand_among(head + at, kAv1)) return Input::kAvif;
  }
  return Input::kOther;
}

bool png_signature(const unsigned char* head, std::size_t size) {
  return size >= 8 && std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0;
}

}  // namespace

int signature_kind(const unsigned char* head, std::size_t size) {
  if (size >= 3 && head[0] == 0xff && head[1] == 0xd8 && head[2] == 0xff) return Input::kJpeg;
  if (png_signature(head, size)) return Input::kPng;
  if (size >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0)
    return Input::kWebp;
  return heif_kind(head, size);
}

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
    unsigned char head[kHeadBytes];
    const ssize_t got = pread(f.get(), head, sizeof head, 0);
    const int kind = got > 0 ? signature_kind(head, static_cast<std::size_t>(got)) : kOther;
    if (kind == kOther) return kOther;
    fd_ = f.release();
    size_ = static_cast<long long>(st.st_size);
    return static_cast<Kind>(kind);
  }
  // A stream is gone once read: whatever it holds is taken now, and handed
  // to the library as bytes when the intake does not decode it.
  int flags = fcntl(f.get(), F_GETFL);
  if (flags >= 0) fcntl(f.get(), F_SETFL, flags & ~O_NONBLOCK);
  stream_ = true;
  if (!read_stream(f.get(), &bytes_, why)) return kFailed;
  size_ = static_cast<long long>(bytes_.size());
  return static_cast<Kind>(signature_kind(bytes_.data(), bytes_.size()));
}

bool Input::read_whole(std::string* why) {
  if (stream_ || whole_) return true;
  // The decoders that read from memory take a file whole: no larger than a
  // stream the library reads (no WebP, HEIC or AVIF photo comes near it).
  if (size_ > VORLIX_MAX_STREAM_BYTES) {
    *why = "file larger than " + std::to_string(VORLIX_MAX_STREAM_BYTES) +
           " bytes, more than the intake reads into memory";
    errno = 0;
    return false;
  }
  bytes_.resize(static_cast<std::size_t>(size_));
  std::size_t got = 0;
  while (got < bytes_.size()) {
    const ssize_t n = pread(fd_, bytes_.data() + got, bytes_.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::string("error reading the file: ") + std::strerror(errno);
      return false;
    }
    if (n == 0) break;  // cut meanwhile: the decoder finds it short
    got += static_cast<std::size_t>(n);
  }
  bytes_.resize(got);
  whole_ = true;
  return true;
}

}  // namespace vorlix_intake
