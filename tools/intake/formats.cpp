// The decoders beside the JPEG one (formats.h).
#include "formats.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "decoder.h"
#include "input.h"
#include "intake.h"
#include "replace_file.h"
#ifdef VORLIX_INTAKE_WEBP
#include "webp.h"
#endif
#ifdef VORLIX_INTAKE_HEIF
#include "heif.h"
#endif

namespace vorlix_intake {

// Routes a file's kind, told by its signature, to the WebP or HEIF code compiled in, and gives
// callers one header type and one set of calls for both. The order matters: read_source_header()
// loads the whole file into the Input, and decode_source() and read_source_colour() then work on
// those same bytes. The sizes pass through SourceHeader, from which the caller picks the decode
// size. On the way out, webp_bytes() encodes a picture in memory and write_webp() puts the result
// on disk. Without a library its branches vanish and the calls report failure or do nothing.
bool decodes([[maybe_unused]] Input::Kind kind) {
#ifdef VORLIX_INTAKE_WEBP
  if (kind == Input::kWebp) return true;
#endif
#ifdef VORLIX_INTAKE_HEIF
  if (kind == Input::kHeic || kind == Input::kAvif) return true;
#endif
  return false;
}

bool read_source_header(Input& in, Input::Kind kind, [[maybe_unused]] SourceHeader* h,
                        std::string* why) {
  // Refused before read_whole(), so a file no decoder here takes is never loaded into memory.
  if (!decodes(kind)) {
    *why = "unknown image type";
    return false;
  }
  // The pointer and size below are taken only after this, since it fills the buffer they refer to.
  if (!in.read_whole(why)) return false;
  [[maybe_unused]] const unsigned char* data = in.bytes().data();
  [[maybe_unused]] const std::size_t size = in.bytes().size();
#ifdef VORLIX_INTAKE_WEBP
  if (kind == Input::kWebp) {
    WebpHeader w;
    if (!read_webp_header(data, size, &w, why)) return false;
    h->width = w.width;
    h->height = w.height;
    h->channels = w.alpha ? 4 : 3;
    h->animated = w.animated;
    // An animation is marked as not scaling, so its first frame is asked for at full size.
    h->scales = !w.animated;
    h->format = "webp";
    return true;
  }
#endif
#ifdef VORLIX_INTAKE_HEIF
  if (kind == Input::kHeic || kind == Input::kAvif) {
    HeifHeader f;
    if (!read_heif_header(data, size, &f, why)) return false;
    h->width = f.width;
    h->height = f.height;
    h->channels = f.alpha ? 4 : 3;
    h->scales = false;  // HEVC and AV1 have no reduced decode
    h->format = kind == Input::kAvif ? "avif" : "heic";
    return true;
  }
#endif
  *why = "unknown image type";
  return false;
}

// Needs the bytes and header a successful read_source_header() left. *staged starts true, so a
// failure counts as a refused room only when the decoder itself clears it.
bool decode_source(Input& in, [[maybe_unused]] Input::Kind kind,
                   [[maybe_unused]] const SourceHeader& h, [[maybe_unused]] long dw,
                   [[maybe_unused]] long dh, [[maybe_unused]] PixelRoom* room,
                   [[maybe_unused]] Decoded* out, bool* staged, std::string* why) {
  *staged = true;
  [[maybe_unused]] const unsigned char* data = in.bytes().data();
  [[maybe_unused]] const std::size_t size = in.bytes().size();
#ifdef VORLIX_INTAKE_WEBP
  if (kind == Input::kWebp) {
    // Rebuilt from the common header instead of parsing the file again; four channels stand for
    // alpha.
    WebpHeader w;
    w.width = h.width;
    w.height = h.height;
    w.alpha = h.channels == 4;
    w.animated = h.animated;
    return decode_webp(data, size, w, dw, dh, room, out, staged, why);
  }
#endif
#ifdef VORLIX_INTAKE_HEIF
  // dw and dh are not passed on: scales is false for these kinds, so the decode is at the header's
  // size.
  if (kind == Input::kHeic || kind == Input::kAvif)
    return decode_heif(data, size, h.channels == 4, room, out, staged, why);
#endif
  *why = "unknown image type";
  return false;
}

// The Input is const and is not loaded here: its bytes must already be in memory.
void read_source_colour(const Input& in, [[maybe_unused]] Input::Kind kind,
                        [[maybe_unused]] Decoded* out) {
  [[maybe_unused]] const unsigned char* data = in.bytes().data();
  [[maybe_unused]] const std::size_t size = in.bytes().size();
#ifdef VORLIX_INTAKE_WEBP
  if (kind == Input::kWebp) read_webp_colour(data, size, out);
#endif
#ifdef VORLIX_INTAKE_HEIF
  if (kind == Input::kHeic || kind == Input::kAvif) read_heif_colour(data, size, out);
#endif
}

// The larger ratio wins, so both sides are covered. 800x1200 covering 100x100 gives s =
// max(0.3125, 0.208) and a decode of 250x375; rounding up keeps a side from falling short.
void covering_size(long w, long h, long cover_w, long cover_h, long* dw, long* dh) {
  // The JPEG decode's 5/2 (jpeg.cpp, kCoverNum / kCoverDen).
  const double s = std::fmax(2.5 * static_cast<double>(cover_w) / static_cast<double>(w),
                             2.5 * static_cast<double>(cover_h) / static_cast<double>(h));
  // A decode never enlarges: the source's own size is the ceiling.
  if (s >= 1) {
    *dw = w;
    *dh = h;
    return;
  }
  *dw = std::min(w, static_cast<long>(std::ceil(static_cast<double>(w) * s)));
  *dh = std::min(h, static_cast<long>(std::ceil(static_cast<double>(h) * s)));
  // Reached when a cover of 0x0 makes s zero; a positive s already rounds up to at least 1.
  if (*dw < 1) *dw = 1;
  if (*dh < 1) *dh = 1;
}

// Each part opens with a comma, to be appended to a version text; the tests search for ", libwebp
// " and ", libheif " in that form.
std::string formats_version() {
  std::string v;
#ifdef VORLIX_INTAKE_WEBP
  v += ", " + webp_version() + " (WebP in and out)";
#else
  v += ", no libwebp (no WebP)";
#endif
#ifdef VORLIX_INTAKE_HEIF
  v += ", " + heif_version() + " (HEIC, AVIF in)";
#else
  v += ", no libheif (no HEIC, AVIF)";
#endif
  return v;
}

bool reads_heif() {
#ifdef VORLIX_INTAKE_HEIF
  return heif_loads();
#else
  return false;
#endif
}

bool writes_webp() {
#ifdef VORLIX_INTAKE_WEBP
  return true;
#else
  return false;
#endif
}

// A null path or one without a dot is simply not WebP.
bool webp_output(const char* path) {
  const char* dot = path ? std::strrchr(path, '.') : nullptr;
  return dot && strcasecmp(dot, ".webp") == 0;
}

bool webp_bytes([[maybe_unused]] const unsigned char* pixels, [[maybe_unused]] long w,
                [[maybe_unused]] long h, [[maybe_unused]] int channels,
                [[maybe_unused]] int quality, [[maybe_unused]] std::string* encoded,
                std::string* why) {
#ifdef VORLIX_INTAKE_WEBP
  // WebP stores each side in 14 bits.
  constexpr long kMaxWebpSide = 16383;
  // Checked before any size is multiplied out, which also bounds the buffer allocated below.
  if (w > kMaxWebpSide || h > kMaxWebpSide) {
    *why = "WebP holds at most " + std::to_string(kMaxWebpSide) + " pixels a side";
    return false;
  }
  // Grey (and grey with alpha) spread to RGB (RGBA): the encoder takes no grey.
  std::vector<unsigned char> spread;
  // Two channels more keeps alpha or its absence: 1 becomes 3, 2 becomes 4. A grey-alpha pixel
  // (90, 200) turns into (90, 90, 90, 200).
  if (channels == 1 || channels == 2) {
    const int to = channels + 2;
    spread.resize(static_cast<std::size_t>(w * h * to));
    for (std::size_t k = 0, n = static_cast<std::size_t>(w * h); k < n; ++k) {
      unsigned char* q = &spread[k * static_cast<std::size_t>(to)];
      q[0] = q[1] = q[2] = pixels[k * static_cast<std::size_t>(channels)];
      if (to == 4) q[3] = pixels[k * 2 + 1];
    }
    // From here pixels points into spread, which is declared outside this block so that it lives
    // until the encoder returns.
    pixels = spread.data();
    channels = to;
  }
  if (!encode_webp(pixels, w, h, channels, quality, encoded)) {
    *why = "the WebP encoder failed";
    return false;
  }
  return true;
#else
  *why = "this build has no WebP encoder (libwebp)";
  return false;
#endif
}

bool write_webp(const unsigned char* pixels, long w, long h, int channels, int quality,
                const char* out, std::string* why, int* error) {
  *error = 0;
  std::string encoded;
  // Encoding comes before the output is opened, so an encoder failure leaves an existing target
  // untouched and *error at 0.
  if (!webp_bytes(pixels, w, h, channels, quality, &encoded, why)) return false;
  vorlix::OutputFile file;
  bool ok = file.open(out);
  if (ok) vorlix::OutputFile::write(&file, encoded.data(), static_cast<int>(encoded.size()));
  ok = ok && file.commit();
  // EIO fills in when the writer recorded no errno, so a failed write is never mistaken for an
  // encoder failure, which reports 0.
  if (!ok) {
    *error = file.error() != 0 ? file.error() : EIO;
    *why = std::strerror(*error);
  }
  return ok;
}

}  // namespace vorlix_intake

// C callers cannot take a C++ exception, so a standard one thrown while loading libheif becomes
// the answer "no".
extern "C" int vorlix_intake_reads_heif(void) {
  try {
    return vorlix_intake::reads_heif() ? 1 : 0;
  } catch (const std::exception&) {
    return 0;
  }
}
