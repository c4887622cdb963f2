/*
 * Derives a ceiling on compressed data from the header's size, depth and colour type, then adds
 * the declared IDAT lengths up against it. The header has to come first, since the ceiling is
 * fixed before the chunk loop starts. Truncated or unusable input returns with beyond_need still
 * false.
 */
#include "png_chunks.h"

#include <cstring>

#include "byte_reader.h"

namespace vorlix {
namespace {

constexpr std::uint64_t kAllowance = std::uint64_t{1} << 20;

// A failed read clears ok and nothing here sets it again, so callers can make several reads and
// test once.
std::uint32_t be32(ByteReader& in, bool& ok) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int c = in.byte();
    if (c < 0) ok = false;
    v = (v << 8) | static_cast<std::uint32_t>(c & 0xFF);
  }
  return v;
}

// Samples per pixel of each colour type stb decodes; 0 for any other.
unsigned samples(int colour_type) {
  switch (colour_type) {
    case 0:
    case 3:
      return 1;
    case 2:
      return 3;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      return 0;
  }
}

}  // namespace

PngDataCheck check_png_data(std::FILE* file) noexcept {
  PngDataCheck check{false, 0, 0};
  std::rewind(file);
  ByteReader in(file);
  in.skip(8);  // the signature, already matched
  bool ok = true;
  std::uint32_t length = be32(in, ok), type = be32(in, ok);
  if (!ok || length != 13 || type != 0x49484452u) return check;  // IHDR
  check.width = be32(in, ok);
  check.height = be32(in, ok);
  int depth = in.byte(), colour = in.byte();
  unsigned bits = samples(colour) * static_cast<unsigned>(depth);
  if (!ok || depth <= 0 || bits == 0 || check.width == 0 || check.height == 0) return check;
  // A filter byte, then the samples rounded up to whole bytes: 3 one-bit pixels give 1 + (3 + 7) /
  // 8 = 2.
  std::uint64_t row = 1 + (static_cast<std::uint64_t>(check.width) * bits + 7) / 8;
  std::uint64_t allowed = 4 * row * check.height + kAllowance;
  in.skip(3 + 4);  // compression, filter, interlace; CRC
  std::uint64_t idat = 0;
  for (;;) {
    length = be32(in, ok);
    type = be32(in, ok);
    if (!ok || type == 0x49454E44u) return check;             // the file's end, or IEND
    // The sum is tested before the skip, so a declared length alone can end the walk.
    if (type == 0x49444154u && (idat += length) > allowed) {  // IDAT
      check.beyond_need = true;
      return check;
    }
    in.skip(static_cast<long>(length) + 4);
  }
}

}  // namespace vorlix
