// Buffered reading of a file's bytes in order, for the scans that look at a
// file before stb decodes it, and the reading of fields from bytes in memory.
//
// One end-of-file rule: a read the file ends inside gives -1. byte() and
// peek() give -1 past the last byte, and be16(), le16() and be32() give -1
// when the file ends before the field's last byte (their values are never
// negative otherwise). A scan that reads as stb does, where the bytes past
// the end are zeros, maps the -1 itself.
#ifndef VORLIX_BYTE_READER_H
#define VORLIX_BYTE_READER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace vorlix {

// The slack each scan allows a file beyond what its image can need: headers,
// metadata, padding. A file that takes more is refused before stb decodes it.
constexpr std::uint64_t kAllowance = std::uint64_t{1} << 20;

// Fields of bytes already in memory, which the caller has checked it holds.
inline int be16(const unsigned char* p) { return (p[0] << 8) | p[1]; }
inline int le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
inline std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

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
  // Fields of two and four bytes, big- or little-endian; -1 when the file
  // ends inside one (the bytes there are still passed).
  int be16() {
    int hi = byte(), lo = byte();
    return hi < 0 || lo < 0 ? -1 : (hi << 8) | lo;
  }
  int le16() {
    int lo = byte(), hi = byte();
    return hi < 0 || lo < 0 ? -1 : lo | (hi << 8);
  }
  std::int64_t be32() {
    int hi = be16(), lo = be16();
    return hi < 0 || lo < 0 ? -1 : (static_cast<std::int64_t>(hi) << 16) | lo;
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
