#include "jpeg_scans.h"

#include "byte_reader.h"

namespace vorlix {
namespace {

// Markers that stand alone, without a length: the restart markers inside
// scan data, the temporary marker and the start of image.
bool stands_alone(int marker) { return (marker >= 0xD0 && marker <= 0xD8) || marker == 0x01; }

// A big-endian 16-bit field; -1 when the file ends inside it.
int be16(ByteReader& in) {
  int hi = in.byte();
  int lo = in.byte();
  return hi < 0 || lo < 0 ? -1 : (hi << 8) | lo;
}

// The frame headers stb decodes: baseline, extended and progressive.
bool is_frame(int marker) { return marker >= 0xC0 && marker <= 0xC2; }

constexpr std::uint64_t kAllowance = std::uint64_t{1} << 20;
constexpr std::uint64_t kBytesPerSample = 8;

std::uint64_t padded(int side) { return (static_cast<std::uint64_t>(side) + 15) / 16 * 16; }

}  // namespace

JpegCheck check_jpeg_scans(std::FILE* file, bool to_frame) noexcept {
  JpegCheck check{false, false, 0, 0};
  std::rewind(file);
  ByteReader in(file);
  long scans = 0;
  std::uint64_t limit = kAllowance;
  for (;;) {
    // Anything up to the next 0xFF is scan data (or padding, which stb also
    // passes over); a stuffed zero after 0xFF is scan data too.
    if (!in.skip_to(0xFF, limit)) {
      check.too_much_data = in.passed() >= limit;
      return check;
    }
    in.byte();  // the 0xFF itself
    int c;
    do c = in.byte();
    while (c == 0xFF && in.passed() < limit);
    if (c == 0xFF) {
      check.too_much_data = true;
      return check;
    }
    if (c < 0 || c == 0xD9) return check;  // end of file or of image: stb reads no further
    if (c == 0x00 || stands_alone(c)) continue;
    if (c == 0xDA && ++scans > kMaxJpegScans) {
      check.too_many_scans = true;
      return check;
    }
    // Every other marker, a scan header included, carries its own length.
    int length = be16(in);
    if (length < 0) return check;  // the file ends inside the length
    if (length < 2) return check;  // stb fails on these too
    if (is_frame(c) && check.width == 0 && length >= 8) {
      in.byte();  // sample precision
      int h = be16(in), w = be16(in), components = in.byte();
      if (h < 0 || w < 0 || components < 0) return check;  // it ends inside the frame header
      check.width = w;
      check.height = h;
      limit = kAllowance +
              padded(w) * padded(h) * static_cast<std::uint64_t>(components) * kBytesPerSample;
      if (to_frame) return check;
      length -= 6;
    }
    in.skip(length - 2);
  }
}

}  // namespace vorlix
