// The small picture: a JPEG decoded as stored at a DCT scale that covers
// the target, resampled from the exact region the picture covers to the
// target in the stored orientation, then turned upright, so that only the
// small picture is ever turned, encoded or handed on.
#ifndef VORLIX_INTAKE_SMALL_H
#define VORLIX_INTAKE_SMALL_H

#include <string>
#include <vector>

#include "crop.h"
#include "decoder.h"
#include "input.h"

namespace vorlix_intake {

// The part of the decoded picture `pic` it covers (its region; the whole
// of it where the region is 0) resampled to tw x th turned by
// `orientation` (the target as stored), then turned upright into *out: the
// one resample and turn of every decoder's picture. False when the
// resampler could not allocate.
bool shrink_decoded(const Decoded& pic, int orientation, int tw, int th, Picture* out);

// The upright tw x th picture of the JPEG `in`, decoded at m/8, in *out
// (1 or 3 channels: a CMYK one is made RGB as decoded), its ICC profile in
// *icc (for the small picture's colour conversion; empty once a CMYK
// picture's was used), `notice` set when a CMYK profile could not be used.
// False with `why` set; `staged` false when it was the room for the
// decoded picture that was refused (the caller then lets the library
// decode).
bool small_picture(const Input& in, int m, int orientation, int tw, int th, Picture* out,
                   bool* staged, std::string* why, std::string* notice,
                   std::vector<unsigned char>* icc);

}  // namespace vorlix_intake

#endif
