// Buffered reading of a file's bytes in order, for the scans that look at a
// file before stb decodes it.
#ifndef VORLIX_BYTE_READER_H
#define VORLIX_BYTE_READER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace vorlix {

// Bytes of the file from its current position; -1 at its end. Skips seek,
// so that passing over a segment costs nothing however large the file is.
class ByteReader {
 public:
  explicit ByteReader(std::FILE* file) : file_(file) {}
  int byte() {
    if (pos_ == len_ && !refill()) return -1;
    ++passed_;
    return buffer_[pos_++];
  }
  // The next byte, left to be read; -1 at the end of the file.
  int peek() {
    if (pos_ == len_ && !refill()) return -1;
    return buffer_[pos_];
  }
  // Passes over the bytes before the next `value`, which is left to be
  // read next; false when the file ends first, or when passed() reaches
  // limit first. memchr does the looking.
  bool skip_to(unsigned char value, std::uint64_t limit = UINT64_MAX) {
    for (;;) {
      if (passed_ >= limit || (pos_ == len_ && !refill())) return false;
      std::size_t span = len_ - pos_;
      if (limit - passed_ < span) span = static_cast<std::size_t>(limit - passed_);
      const void* hit = std::memchr(buffer_ + pos_, value, span);
      std::size_t to =
          hit != nullptr
              ? static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - buffer_)
              : pos_ + span;
      passed_ += to - pos_;
      pos_ = to;
      if (hit != nullptr) return true;
    }
  }
  // Copies the next n bytes to out, counted as skipped ones are (not at
  // all); the number copied, fewer when the file ends first.
  std::size_t read(unsigned char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n && (pos_ < len_ || refill())) {
      std::size_t take = len_ - pos_ < n - got ? len_ - pos_ : n - got;
      std::memcpy(out + got, buffer_ + pos_, take);
      pos_ += take;
      got += take;
    }
    return got;
  }
  // Where the next byte is in the file; -1 when the file cannot tell.
  long offset() const {
    long at = std::ftell(file_);
    return at < 0 ? -1 : at - static_cast<long>(len_ - pos_);
  }
  // Bytes read or passed over so far; the skipped ones are not counted.
  std::uint64_t passed() const { return passed_; }
  void skip(long n) {
    if (n <= 0) return;
    long left = static_cast<long>(len_ - pos_);
    if (n <= left) {
      pos_ += static_cast<std::size_t>(n);
      return;
    }
    pos_ = len_ = 0;
    // A stream held in memory cannot be sought past its end; a file can.
    if (std::fseek(file_, n - left, SEEK_CUR) != 0) std::fseek(file_, 0, SEEK_END);
  }

 private:
  bool refill() {
    len_ = std::fread(buffer_, 1, sizeof buffer_, file_);
    pos_ = 0;
    return len_ > 0;
  }
  std::FILE* file_;
  unsigned char buffer_[1 << 14];
  std::size_t pos_ = 0, len_ = 0;
  std::uint64_t passed_ = 0;
};

}  // namespace vorlix

#endif
