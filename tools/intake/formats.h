// The intake's decoders beside the JPEG one, chosen by the file's
// signature (input.h): WebP (webp.h) and HEIC/AVIF (heif.h), each built
// when its library was found. One header read and one decode call for all
// of them, so that the orchestration (intake.cpp) and the memory estimate
// (peak.cpp) treat every format alike.
#ifndef VORLIX_INTAKE_FORMATS_H
#define VORLIX_INTAKE_FORMATS_H

#include <string>

#include "decoder.h"
#include "input.h"

namespace vorlix_intake {

struct SourceHeader {
  long width = 0, height = 0;  // upright (a HEIF's irot and imir applied)
  int channels = 3;            // 4 with alpha
  bool animated = false;       // only the first frame is read
  bool scales = false;         // the decoder can decode at a smaller size
  const char* format = "";     // "webp", "heic", "avif": the report's name
};

// Whether the intake decodes files of this kind (Input::kWebp, kHeic,
// kAvif) in this build.
bool decodes(Input::Kind kind);

// The header of a file of a kind decodes() accepts; false with the
// decoder's reason. Reads the file whole (the decoders read from memory).
bool read_source_header(Input& in, Input::Kind kind, SourceHeader* h, std::string* why);

// Decodes at dw x dh (the header's size unless it scales), upright, into
// the room `room` gives; false with `why` set, `staged` false when the room
// was refused.
bool decode_source(Input& in, Input::Kind kind, const SourceHeader& h, long dw, long dh,
                   PixelRoom* room, Decoded* out, bool* staged, std::string* why);

// The colour information (out->icc, the CICP code points) of a file whose
// header read_source_header() read, for info; nothing when it has none.
void read_source_colour(const Input& in, Input::Kind kind, Decoded* out);

// The size a scaled decode of w x h is made at so that both sides stay at
// least 5/2 times cover_w x cover_h (the JPEG decode's rule): w x h itself
// when that is no smaller.
void covering_size(long w, long h, long cover_w, long cover_h, long* dw, long* dh);

// What was built in: ", libwebp X.Y.Z (WebP in and out), libheif X.Y.Z
// (HEIC, AVIF in)", each missing one as ", no libwebp (no WebP)" and
// ", no libheif (no HEIC, AVIF)".
std::string formats_version();

// Whether the intake writes .webp outputs in this build.
bool writes_webp();

// Whether it reads HEIC and AVIF: built with libheif, and libheif loads
// (loading it, as the first HEIF does).
bool reads_heif();

// Whether path names a WebP output (.webp, any case).
bool webp_output(const char* path);

// The picture (packed rows, 1 to 4 channels: grey spread to RGB) encoded
// as a lossy WebP file's bytes at `quality`, in *encoded; false with the
// reason (the sides WebP holds, an encoder failure, no libwebp) in *why.
bool webp_bytes(const unsigned char* pixels, long w, long h, int channels, int quality,
                std::string* encoded, std::string* why);

// The picture (packed rows, 1 to 4 channels) encoded as a lossy WebP at
// `quality` and written to `out` by the library's own writer (atomic
// replace, an in-place write that keeps the old bytes when it fails,
// nothing left behind). False with the reason in *why and errno's value
// in *error (0 when the encoder, not the system, failed).
bool write_webp(const unsigned char* pixels, long w, long h, int channels, int quality,
                const char* out, std::string* why, int* error);

}  // namespace vorlix_intake

#endif
