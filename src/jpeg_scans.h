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
// it holds more scans than kMaxJpegScans, walking it as stb does: marker
// segments are skipped by their lengths (so an embedded thumbnail's scans
// inside an APP segment are not counted), scan data is passed over to the
// next marker, and the walk stops at the end-of-image marker. Whatever
// follows the image (phones append videos) is never read, and a huge
// sparse file costs no more than its image.
bool jpeg_has_too_many_scans(std::FILE* file) noexcept;

}  // namespace vorlix

#endif
