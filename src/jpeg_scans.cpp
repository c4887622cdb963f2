#include "jpeg_scans.h"

#include "byte_reader.h"

namespace vorlix {
namespace {

// Markers that stand alone, without a length: the restart markers inside
// scan data, the temporary marker and the start of image.
bool stands_alone(int marker) { return (marker >= 0xD0 && marker <= 0xD8) || marker == 0x01; }

}  // namespace

bool jpeg_has_too_many_scans(std::FILE* file) noexcept {
  std::rewind(file);
  ByteReader in(file);
  long scans = 0;
  for (;;) {
    // Anything up to the next 0xFF is scan data (or padding, which stb also
    // passes over); a stuffed zero after 0xFF is scan data too.
    if (!in.skip_to(0xFF)) return false;
    in.byte();  // the 0xFF itself
    int c;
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
