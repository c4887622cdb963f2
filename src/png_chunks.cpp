/*
 * Turns the IHDR fields into a byte limit, then adds up the declared IDAT lengths until the total
 * passes it or the walk ends. An early return leaves beyond_need false, which means no objection,
 * not a valid PNG.
 */
#include "png_chunks.h"

#include <cstring>

#include "byte_reader.h"

namespace vorlix {
namespace {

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

std::uint64_t png_data_bound(std::uint32_t width, std::uint32_t height, int depth,
                             int colour_type) noexcept {
  unsigned bits = samples(colour_type) * static_cast<unsigned>(depth);
  if (depth <= 0 || bits == 0 || width == 0 || height == 0) return UINT64_MAX;
  // One filter byte, then the pixel bits rounded up to whole bytes: 10 pixels of 1-bit grey give 1
  // + (10 + 7) / 8 = 3.
  std::uint64_t row = 1 + (static_cast<std::uint64_t>(width) * bits + 7) / 8;
  return 4 * row * height + kAllowance;
}

PngDataCheck check_png_data(std::FILE* file) noexcept {
  PngDataCheck check{false, 0, 0};
  std::rewind(file);
  ByteReader in(file);
  in.skip(8);  // the signature, already matched
  std::int64_t length = in.be32(), type = in.be32();
  if (length != 13 || type != 0x49484452) return check;  // IHDR, or the file's end
  std::int64_t width = in.be32(), height = in.be32();
  int depth = in.byte(), colour = in.byte();
  if (width < 0 || height < 0) return check;
  check.width = static_cast<std::uint32_t>(width);
  check.height = static_cast<std::uint32_t>(height);
  std::uint64_t allowed = png_data_bound(check.width, check.height, depth, colour);
  if (allowed == UINT64_MAX) return check;
  in.skip(3 + 4);  // compression, filter, interlace; CRC
  std::uint64_t idat = 0;
  for (;;) {
    length = in.be32();
    type = in.be32();
    if (length < 0 || type < 0 || type == 0x49454E44) return check;  // the file's end, or IEND
    // The && keeps other chunk types out of the sum; a total equal to the limit still passes.
    if (type == 0x49444154 && (idat += static_cast<std::uint64_t>(length)) > allowed) {  // IDAT
      check.beyond_need = true;
      return check;
    }
    // The 4 covers the CRC after the data, so the next read starts at a length field.
    in.skip(static_cast<long>(length) + 4);
  }
}

}  // namespace vorlix
