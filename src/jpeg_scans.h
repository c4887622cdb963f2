// How many scans a JPEG file asks stb_image to decode.
#ifndef VORLIX_JPEG_SCANS_H
#define VORLIX_JPEG_SCANS_H

#include <cstdio>

namespace vorlix {

// A progressive JPEG may hold any number of scans, and stb decodes every one
// over the whole image: a kilobyte of empty scans claiming a large image
// costs minutes. Encoders write a handful (the usual progression has 10, a
// greyscale one 6), so more than this many is refused.
constexpr long kMaxJpegScans = 100;

// Reads the file from its start (any position on return) and tells whether
// it holds more start-of-scan markers than kMaxJpegScans. Every FF DA byte
// pair is counted, wherever it lies (an embedded thumbnail's scans too): no
// scan can start elsewhere, since scan data never holds that pair.
bool jpeg_has_too_many_scans(std::FILE* file) noexcept;

}  // namespace vorlix

#endif
