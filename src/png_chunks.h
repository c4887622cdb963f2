// How much compressed pixel data a PNG file asks stb_image to take in.
#ifndef VORLIX_PNG_CHUNKS_H
#define VORLIX_PNG_CHUNKS_H

#include <cstdint>
#include <cstdio>

namespace vorlix {

// stb reads every IDAT chunk of a PNG into one buffer before it inflates
// any of it, so a 1x1 image with a 1 GiB chunk (a few bytes on disk, the
// rest a sparse run of zeros) costs a gigabyte and seconds before it fails.
// The filtered rows of a W x H image take H x (1 + its row's bytes), twice
// that bounds any interlaced layout, and deflate at its worst (15-bit codes
// for every byte, block headers) needs under twice its input: more than
// four times the rows plus a megabyte is no picture of that size.
struct PngDataCheck {
  bool beyond_need;
  std::uint32_t width, height;  // from the IHDR chunk
};

// The most compressed data a `width` x `height` image of bit depth `depth`
// and colour type `colour_type` can need, by the rule above; UINT64_MAX for
// an empty side, or a depth or colour type stb does not decode (left to stb).
std::uint64_t png_data_bound(std::uint32_t width, std::uint32_t height, int depth,
                             int colour_type) noexcept;

// Walks the chunks from the start of file (any position on return) by their
// lengths, as stb does, summing the IDAT chunks up to IEND without reading
// them. A file whose first chunk is no IHDR stb can use is left to stb.
PngDataCheck check_png_data(std::FILE* file) noexcept;

}  // namespace vorlix

#endif
