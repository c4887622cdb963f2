// The decoders beside the JPEG one (formats.h).
#include "formats.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "decoder.h"
#include "input.h"
#ifdef VORLIX_INTAKE_WEBP
#include "webp.h"
#endif
#ifdef VORLIX_INTAKE_HEIF
#include "heif.h"
#endif

namespace vorlix_intake {

bool decodes(Input::Kind kind) {
#ifdef VORLIX_INTAKE_WEBP
  if (kind == Input::kWebp) return true;
#endif
#ifdef VORLIX_INTAKE_HEIF
  if (kind == Input::kHeic || kind == Input::kAvif) return true;
#endif
  (void)kind;
  return false;
}

bool read_source_header(Input& in, Input::Kind kind, SourceHeader* h, std::string* why) {
  if (!decodes(kind)) {
    *why = "unknown image type";
    return false;
  }
  if (!in.read_whole(why)) return false;
  const unsigned char* data = in.bytes().data();
  const std::size_t size = in.bytes().size();
#ifdef VORLIX_INTAKE_WEBP
  if (kind == Input::kWebp) {
    WebpHeader w;
    if (!read_webp_header(data, size, &w, why)) return false;
    h->width = w.width;
    h->height = w.height;
    h->channels = w.alpha ? 4 : 3;
    h->animated = w.animated;
    h->scales = !w.animated;
    h->format = "webp";
    return true;
  }
#endif
#ifdef VORLIX_INTAKE_HEIF
  HeifHeader f;
  if (!read_heif_header(data, size, &f, why)) return false;
  h->width = f.width;
  h->height = f.height;
  h->channels = f.alpha ? 4 : 3;
  h->scales = false;  // HEVC and AV1 have no reduced decode
  h->format = kind == Input::kAvif ? "avif" : "heic";
  return true;
#else
  (void)data;
  (void)size;
  *why = "unknown image type";
  return false;
#endif
}

bool decode_source(Input& in, Input::Kind kind, const SourceHeader& h, long dw, long dh,
                   PixelRoom* room, Decoded* out, bool* staged, std::string* why) {
  *staged = true;
  const unsigned char* data = in.bytes().data();
  const std::size_t size = in.bytes().size();
#ifdef VORLIX_INTAKE_WEBP
  if (kind == Input::kWebp) {
    WebpHeader w;
    w.width = h.width;
    w.height = h.height;
    w.alpha = h.channels == 4;
    w.animated = h.animated;
    return decode_webp(data, size, w, dw, dh, room, out, staged, why);
  }
#endif
#ifdef VORLIX_INTAKE_HEIF
  if (kind == Input::kHeic || kind == Input::kAvif) {
    (void)dw;
    (void)dh;
    return decode_heif(data, size, h.channels == 4, room, out, staged, why);
  }
#endif
  (void)kind;
  (void)h;
  (void)dw;
  (void)dh;
  (void)room;
  (void)out;
  (void)data;
  (void)size;
  *why = "unknown image type";
  return false;
}

void covering_size(long w, long h, long cover_w, long cover_h, long* dw, long* dh) {
  // The JPEG decode's 5/2 (jpeg.cpp, kCoverNum / kCoverDen).
  const double s = std::fmax(2.5 * static_cast<double>(cover_w) / static_cast<double>(w),
                             2.5 * static_cast<double>(cover_h) / static_cast<double>(h));
  if (s >= 1) {
    *dw = w;
    *dh = h;
    return;
  }
  *dw = std::min(w, static_cast<long>(std::ceil(static_cast<double>(w) * s)));
  *dh = std::min(h, static_cast<long>(std::ceil(static_cast<double>(h) * s)));
  if (*dw < 1) *dw = 1;
  if (*dh < 1) *dh = 1;
}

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

bool writes_webp() {
#ifdef VORLIX_INTAKE_WEBP
  return true;
#else
  return false;
#endif
}

}  // namespace vorlix_intake
