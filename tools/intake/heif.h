// The HEIC and AVIF decoder: libheif, the primary image, its irot and imir
// applied by libheif (the EXIF orientation inside a HEIF is not the
// picture's: the format says the transformations in its boxes are what a
// reader applies), its size read from the handle before any pixel is
// decoded, alpha kept, the ICC profile (colr prof or rICC) or nclx code
// points given back (decoder.h). HEVC and AV1 have no reduced decode:
// the whole picture is decoded.
#ifndef VORLIX_INTAKE_HEIF_H
#define VORLIX_INTAKE_HEIF_H

#include <cstddef>
#include <string>

#include "decoder.h"

namespace vorlix_intake {

struct HeifHeader {
  long width = 0, height = 0;  // upright: the transformations applied
  bool alpha = false;
};

// The primary image's header; false with libheif's reason.
bool read_heif_header(const unsigned char* data, std::size_t size, HeifHeader* h, std::string* why);

// The primary image's colour information (out->icc, the CICP code
// points), as decode_heif() reads it; false when the file cannot be read.
bool read_heif_colour(const unsigned char* data, std::size_t size, Decoded* out);

// The primary image upright, RGBA when `alpha` else RGB, in the room
// `room` gives, with its colour information. False with `why` set, and
// `staged` false when the room was refused.
bool decode_heif(const unsigned char* data, std::size_t size, bool alpha, PixelRoom* room,
                 Decoded* out, bool* staged, std::string* why);

// Loads libheif (once per process, as the first HEIF does): whether it is
// there to decode with.
bool heif_loads();

// "libheif X.Y.Z" as loaded, "libheif not loadable", or before it is
// first needed (libheif and its codecs are not mapped until then) "libheif
// X.Y.Z (loaded on first HEIF)", X.Y.Z the version built against.
std::string heif_version();

}  // namespace vorlix_intake

#endif
