#include "jpeg_scans.h"

namespace vorlix {
namespace {

// Bytes of the file in order, buffered; -1 at its end. Skips seek, so that
// a segment's length costs nothing however large the file is.
class Reader {
 public:
  explicit Reader(std::FILE* file) : file_(file) {}
  int byte() {
    if (pos_ == len_ && !refill()) return -1;
    return buffer_[pos_++];
  }
  void skip(long n) {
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
};

// Markers that stand alone, without a length: the restart markers inside
// scan data, the temporary marker and the start of image.
bool stands_alone(int marker) { return (marker >= 0xD0 && marker <= 0xD8) || marker == 0x01; }

}  // namespace

bool jpeg_has_too_many_scans(std::FILE* file) noexcept {
  std::rewind(file);
  Reader in(file);
  long scans = 0;
  for (;;) {
    // Anything up to the next 0xFF is scan data (or padding, which stb also
    // passes over); a stuffed zero after 0xFF is scan data too.
    int c = in.byte();
    if (c < 0) return false;
    if (c != 0xFF) continue;
    do c = in.byte();
    while (c == 0xFF);
    if (c < 0 || c == 0xD9) return false;  // end of file or of image: stb reads no further
    if (c == 0x00 || stands_alone(c)) continue;
    if (c == 0xDA && ++scans > kMaxJpegScans) return true;
    // Every other marker, a scan header included, carries its own length.
    int hi = in.byte();
    int lo = in.byte();
    if (hi < 0 || lo < 0) return false;  // the file ends inside the length
    int length = (hi << 8) | lo;
    if (length < 2) return false;  // stb fails on these too
    in.skip(length - 2);
  }
}

}  // namespace vorlix
