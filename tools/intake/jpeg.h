// The JPEG decoder: libjpeg-turbo with every warning a failure but stray
// bytes between markers, the header and EXIF orientation read, the scans
// counted as the library counts them, and the scaled decode (decoder.h).
#ifndef VORLIX_INTAKE_JPEG_H
#define VORLIX_INTAKE_JPEG_H

#include <cstddef>
#include <string>
#include <vector>

#include "decoder.h"
#include "input.h"

namespace vorlix_intake {

// libjpeg-turbo's size at scale m/8 (jdiv_round_up).
inline long scaled(long side, int m) { return (side * m + 7) / 8; }

// The side of a scaled decode that is handed on: its last pixel, when
// side * m is not a multiple of 8, lies partly outside the picture (it
// covers (side * m % 8) / 8 of it); resampled as a whole pixel it would
// shift the picture by the part outside. It is kept when at least half of
// it is inside, so the picture handed on is within half a scaled pixel of
// the picture's true extent; never fewer than one pixel.
inline long whole(long side, int m) {
  const long kept = (side * m + 4) / 8;
  return kept > 0 ? kept : 1;
}

// The smallest m/8 that keeps both stored sides at least twice the stored
// target for a decode resampled from its exact region (`exact`), at least
// 5/2 times for one cut to whole(); 8 when none is smaller.
int choose_scale(long w, long h, long tw, long th, bool exact);

struct Header {
  long width = 0, height = 0;
  int components = 0, orientation = 0;
  bool progressive = false, arithmetic = false;
  int max_h = 1, max_v = 1;
  int h[4] = {1, 1, 1, 1}, v[4] = {1, 1, 1, 1};
  bool multiscan = false;          // libjpeg holds the whole image's coefficients
  std::vector<unsigned char> icc;  // the APP2 ICC profile, its chunks joined
  bool adobe_inverted = false;     // CMYK stored inverted, as Adobe's APP14 writers store it
};

// The orientation (1 to 8) of IFD0 in an EXIF block that starts with
// "Exif\0\0", typed SHORT or LONG; 0 when it names none.
int exif_orientation_of(const unsigned char* exif, std::size_t size);

// The frame header and the EXIF orientation (IFD0's only) of a JPEG input;
// false with libjpeg's reason.
bool read_header(const Input& in, Header* h, std::string* why);

// The most scans the library decodes, and its words beyond them.
constexpr long kMaxScans = 100;
extern const char kTooManyScans[];

// The scans (start-of-scan markers) of the JPEG, walked as the library
// walks it: segments skipped by their lengths, scan data passed over to
// the next marker, up to the end marker; counting stops past kMaxScans.
long count_scans(const Input& in);

// Decodes at m/8, the sides cut to whole() in the stored picture's
// coordinates (its right column and bottom row), turned to `orientation`,
// into the room `room` gives; with `exact`, as stored and whole, libjpeg's
// rounded-up sides, the region the picture covers in out->region_w x
// region_h (side * m / 8) and `orientation` not applied;
// false with `why` set, and `staged` false when it was the room that was
// refused (the caller then lets the library decode). The APP2 profile goes
// into out->icc; a CMYK picture is made RGB through it here (colour.h), and
// `notice` says when its profile could not be used.
bool decode_jpeg(const Input& in, int m, int orientation, bool exact, PixelRoom* room, Decoded* out,
                 bool* staged, std::string* why, std::string* notice);

}  // namespace vorlix_intake

#endif
