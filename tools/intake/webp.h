// The WebP decoder: libwebp, its header read before any pixel, its scaled
// decode (the rescaler runs on each decoded row, so only the scaled
// picture is held), the ICC profile from the ICCP chunk, and the first
// frame of an animation (decoder.h).
#ifndef VORLIX_INTAKE_WEBP_H
#define VORLIX_INTAKE_WEBP_H

#include <cstddef>
#include <string>

#include "decoder.h"

namespace vorlix_intake {

struct WebpHeader {
  long width = 0, height = 0;  // the canvas
  bool alpha = false, animated = false;
};

// The header of the WebP in data; false with libwebp's reason.
bool read_webp_header(const unsigned char* data, std::size_t size, WebpHeader* h, std::string* why);

// Decodes at dw x dh (the header's size: no scaling), 4 channels with
// alpha else 3, into the room `room` gives, with its ICC profile; an
// animation's first frame, composed on its canvas, at the canvas's size
// whatever dw x dh say. False with `why` set, and `staged` false when it
// was the room that was refused.
bool decode_webp(const unsigned char* data, std::size_t size, const WebpHeader& h, long dw, long dh,
                 PixelRoom* room, Decoded* out, bool* staged, std::string* why);

// The ICC profile of its ICCP chunk into out->icc (nothing without one).
void read_webp_colour(const unsigned char* data, std::size_t size, Decoded* out);

// What the encoder writes for quality 1 to 100 (lossy): the file's bytes
// in *encoded, false when libwebp fails (it then says nothing more).
bool encode_webp(const unsigned char* pixels, long w, long h, int channels, int quality,
                 std::string* encoded);

// "libwebp X.Y.Z".
std::string webp_version();

}  // namespace vorlix_intake

#endif
