// Colour management of the intake: a decoded picture's colours, given by
// its embedded ICC profile or by CICP code points (ITU-T H.273), converted
// to sRGB with Little CMS 2, once, on the small decoded picture. Built
// without Little CMS (pkg-config lcms2 not found) nothing is converted (a
// CMYK JPEG is then the library's to decode, as with NO_COLOUR), and
// vorlix_intake_version() says so.
//
// - RGB profiles convert with the relative colorimetric intent, into 8-bit
//   sRGB; an alpha channel is left as it is.
// - Grey profiles convert grey to grey: into a grey of the sRGB tone curve
//   (D50 white, as ICC greys are), so a grey of gamma 1.8 comes out as the
//   web reads a grey.
// - An sRGB input is left byte for byte as it is: a matrix profile whose
//   colorants and tone curves match sRGB's, or any profile whose transform
//   keeps every value it is tried on (all 256 values of a grey).
// - A profile that cannot be read, or that names another colour space than
//   the pixels have, leaves the numbers as stored, with a notice; it is not
//   a failure.
// Transforms are cached by the profile's bytes for the process's life (a
// few: a photo library holds a handful of profiles).
#ifndef VORLIX_INTAKE_COLOUR_H
#define VORLIX_INTAKE_COLOUR_H

#include <cstddef>
#include <string>
#include <vector>

#include "decoder.h"

namespace vorlix_intake {

// Whether Little CMS was built in.
bool colour_managed();

// For vorlix_intake_version(): ", Little CMS 2.14", or what is missing.
const char* colour_version();

// Converts pic's pixels (1 grey, 2 grey+alpha, 3 RGB, 4 RGBA) in place to
// sRGB from pic->icc, or, without one, from pic->cicp_primaries/transfer.
// Returns false with `notice` set when the colour information could not be
// used: the pixels are then as they were. Never throws but bad_alloc.
bool to_srgb(Decoded* pic, std::string* notice);

// Converts n CMYK pixels (4 bytes each, `inverted` when 0 means full ink,
// as Adobe's APP14 writers store it) to n RGB pixels through `icc` (with
// its own default intent, perceptual when it has one): false with `notice`
// set when `icc` is empty, unreadable or not CMYK, and then (as without
// Little CMS) by the formula R = (1 - C)(1 - K), G = (1 - M)(1 - K),
// B = (1 - Y)(1 - K): what browsers do with an untagged CMYK JPEG.
bool cmyk_to_srgb(const unsigned char* cmyk, std::size_t n, bool inverted,
                  const std::vector<unsigned char>& icc, unsigned char* rgb, std::string* notice);

// The most characters of a profile's description colour_name gives.
constexpr std::size_t kMaxColourName = 128;

// What info reports as the colour space: the profile's description (UTF-8,
// its first kMaxColourName characters), or "CICP P/T" for code points
// alone; "" when there is neither (or neither can be read, or Little CMS is
// not built in).
std::string colour_name(const std::vector<unsigned char>& icc, int primaries, int transfer);

}  // namespace vorlix_intake

#endif
