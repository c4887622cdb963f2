// The intake's peak memory for one file, from its header (see intake.h):
// what vorlix_intake_resize() holds at once on the path it takes.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "budget.h"
#include "colour.h"
#include "crop.h"
#include "formats.h"
#include "intake.h"
#include "intake_internal.h"
#include "vorlix.h"

namespace vorlix_intake {
namespace {

// libjpeg's and the library's tables, the read buffers, the encoder's state,
// and what the model below leaves out (stb's conversion rows, a YCCK
// file's extra plane, allocator rounding): the sum is raised by an eighth
// and 3 MiB. Measured against the peak resident size of the call (the
// intake's tests print the table), the estimate is 2 % to 2.5 times above
// it, never below.
constexpr long long kSlack = 3LL << 20;
long long with_margin(long long bytes) { return bytes + bytes / 8 + kSlack; }

// What one output pixel costs: the resized picture and its encoding (the
// hosts' table, tools/budget.h).
constexpr long long kOutputBytesPerPixel = static_cast<long long>(budget::kOutputBytesPerPixel);

long long ceil_div(long long a, long long b) { return (a + b - 1) / b; }
long long round_up(long long a, long long b) { return ceil_div(a, b) * b; }

// libjpeg's whole-image coefficient arrays (jdcoefct.c): 64 two-byte
// coefficients per block of each component, the rows and columns of blocks
// rounded up to the component's sampling factors.
long long coefficient_bytes(const Header& hd) {
  long long bytes = 0;
  for (int k = 0; k < hd.components && k < 4; ++k) {
    long long bw = ceil_div(ceil_div(hd.width * hd.h[k], hd.max_h), 8);
    long long bh = ceil_div(ceil_div(hd.height * hd.v[k], hd.max_v), 8);
    bytes += round_up(bw, hd.h[k]) * round_up(bh, hd.v[k]) * 128;
  }
  return bytes;
}

// The library's decode of the JPEG itself (stb): each component's plane,
// padded to whole MCUs, its coefficients for a progressive file, and the
// decoded picture (grey or RGB, CMYK and YCCK converted).
long long library_decode_bytes(const Header& hd) {
  const long long mcu_w = 8LL * hd.max_h, mcu_h = 8LL * hd.max_v;
  const long long pw = round_up(hd.width, mcu_w), ph = round_up(hd.height, mcu_h);
  long long planes = 0;
  for (int k = 0; k < hd.components && k < 4; ++k)
    planes += pw * hd.h[k] / hd.max_h * (ph * hd.v[k] / hd.max_v);
  const long long out = hd.width * hd.height * (hd.components >= 3 ? 3 : 1);
  return planes + (hd.progressive ? coefficient_bytes(hd) : 0) + out;
}

// A WebP, HEIC or AVIF (formats.h), decoded by the intake: the file read
// whole, the decoder's own buffers and the picture it hands over, then the
// library's resize of that picture. Measured on the corpus's files (peak
// resident size less the process's start, fit into 200x200): the HEIC
// 8.5 bytes a pixel, the AVIF 12 to 21 (more once other calls have run
// threads in the process), which the codec's planes and libheif's
// conversion to RGB (2 ch + 4 a pixel beside the hand-off for HEVC, 2 ch +
// 14 for AV1) and the margin cover; a 48-megapixel HEIC is then estimated
// at about 700 MB.
long long format_peak(Input& in, Input::Kind kind, int op, int a, int b, int flags) {
  SourceHeader hd;
  std::string why;
  if (!read_source_header(in, kind, &hd, &why)) return -1;
  if (hd.width * hd.height > VORLIX_MAX_SOURCE_PIXELS) return -1;
  int tw = 0, th = 0;
  long cover_w = 0, cover_h = 0;
  const bool crop = flags & (VORLIX_INTAKE_CROP_CENTRE | VORLIX_INTAKE_CROP_ATTENTION);
  if (crop) {
    tw = a;
    th = op == VORLIX_INTAKE_THUMBNAIL ? a : b;
    if (tw < 1 || th < 1 || beyond_limits(tw, th)) return -1;
    const CoverPlan p = cover_plan(hd.width, hd.height, tw, th, flags & VORLIX_INTAKE_SHRINK_ONLY);
    tw = p.tw;
    th = p.th;
    cover_w = p.cw;
    cover_h = p.ch;
  } else if (!target_size(Request{"", "", op, a, b, flags}, hd.width, hd.height, &tw, &th) ||
             beyond_limits(tw, th)) {
    return -1;
  }
  long dw = hd.width, dh = hd.height;
  if (hd.scales)
    covering_size(hd.width, hd.height, crop ? cover_w : tw, crop ? cover_h : th, &dw, &dh);
  const long long file = static_cast<long long>(in.bytes().size());
  const long long full = static_cast<long long>(hd.width) * hd.height;
  const long long picture = static_cast<long long>(dw) * dh * hd.channels;
  const long long output = static_cast<long long>(tw) * th * kOutputBytesPerPixel;
  long long decoding = file + picture;
  if (kind == Input::kWebp) {
    // The rescaler's rows; an animation's canvases (the previous frame's, this one's).
    decoding += hd.animated ? 2 * full * 4 : 16LL * hd.width * hd.channels;
  } else {
    // The AV1 decoder's threads keep more planes and arenas of their own.
    decoding += full * (2 * hd.channels + (kind == Input::kAvif ? 14 : 4));
  }
  const long long resizing = (crop ? 3 : 2) * picture + output;
  return with_margin(std::max(decoding, resizing));
}

long long peak(const char* path, int op, int a, int b, int flags) {
  struct stat st;
  if (!path || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  Input in;
  std::string why;
  Header hd;
  const Input::Kind kind = in.open(path, &why);
  if (kind != Input::kJpeg)
    return decodes(kind) && !(flags & VORLIX_INTAKE_LIBRARY_DECODE)
               ? format_peak(in, kind, op, a, b, flags)
               : -1;
  if (!read_header(in, &hd, &why)) return -1;
  if (hd.width <= 0 || hd.height <= 0 || hd.width * hd.height > VORLIX_MAX_SOURCE_PIXELS) return -1;
  const bool keep = flags & VORLIX_INTAKE_KEEP_ORIENTATION;
  const int orientation = keep || hd.orientation == 0 ? 1 : hd.orientation;
  const bool swap = transposes(orientation);
  const long uw = swap ? hd.height : hd.width, uh = swap ? hd.width : hd.height;
  int tw = 0, th = 0;
  const bool crop = flags & (VORLIX_INTAKE_CROP_CENTRE | VORLIX_INTAKE_CROP_ATTENTION);
  long cover_w = 0, cover_h = 0;  // a crop's decode covers the whole picture at this size
  if (crop) {
    tw = a;
    th = op == VORLIX_INTAKE_THUMBNAIL ? a : b;
    if (tw < 1 || th < 1 || beyond_limits(tw, th)) return -1;
    const CoverPlan p = cover_plan(uw, uh, tw, th, flags & VORLIX_INTAKE_SHRINK_ONLY);
    tw = p.tw;
    th = p.th;
    cover_w = p.cw;
    cover_h = p.ch;
  } else if (!target_size(Request{path, "", op, a, b, flags}, uw, uh, &tw, &th) ||
             beyond_limits(tw, th)) {
    return -1;
  }
  const int ch = hd.components == 1 ? 1 : 3;
  const long long target = static_cast<long long>(tw) * th;
  // A kept EXIF block: the encoded output read back whole, beside the writer.
  const long long output =
      target * kOutputBytesPerPixel + (flags & VORLIX_INTAKE_KEEP_METADATA ? 3 * target : 0);
  // CMYK and YCCK are the intake's to decode unless colours stay as stored.
  const bool cmyk = hd.components == 4 && !(flags & VORLIX_INTAKE_NO_COLOUR) && colour_managed();
  const bool library =
      (flags & VORLIX_INTAKE_LIBRARY_DECODE) || (hd.components != 1 && hd.components != 3 && !cmyk);
  if (crop && library) {
    // The library's decode at the source's size, written as a TGA and read
    // back (the file and its pixels), turned, cut and resized.
    const long long source = hd.width * hd.height * ch;
    return with_margin(std::max(library_decode_bytes(hd) + 2 * source, 4 * source + output));
  }
  if (library) {
    // The original decoded by the library; a turned picture then comes back
    // as a PNG, is unpacked, turned into a PNM and decoded by the library
    // once more, all at the target's size.
    // A profile to apply brings an orientation of 1 that way too.
    const bool profile = !hd.icc.empty() && hd.components != 4 &&
                         !(flags & VORLIX_INTAKE_NO_COLOUR) && colour_managed();
    const long long turned = orientation == 1 && !profile ? 0 : 5 * target * ch;
    return with_margin(library_decode_bytes(hd) + output + turned);
  }
  const long sw = crop ? cover_w : tw, sh = crop ? cover_h : th;
  const int m = choose_scale(hd.width, hd.height, swap ? sh : sw, swap ? sw : sh, !crop);
  const long long picture = scaled(hd.width, m) * scaled(hd.height, m) * ch;
  // While libjpeg decodes: the decoded picture, the stored rows when a cut
  // one is turned, and the whole image's coefficients when the file has
  // several scans (else a row of MCUs at full width).
  const long long rows = 2LL * 8 * hd.max_v * round_up(hd.width, 8LL * hd.max_h) * hd.components;
  // CMYK: its four channels decoded whole first, and the colour transform
  // Little CMS builds from its profile (a few MB at most).
  const long long stored = cmyk                      ? picture * 4 / 3 + (4LL << 20)
                           : crop && orientation > 1 ? picture
                                                     : 0;
  const long long decoding = picture + stored + (hd.multiscan ? coefficient_bytes(hd) : rows);
  if (!crop) {
    // The small picture (small.cpp): the decoded picture and the
    // resampled one with the resampler's rows (a float row of each side,
    // a window of them); then the resampled picture and its turned copy;
    // then the picture and the output: for any output, a PNM handed to the
    // library with its decode and its 1:1 resample (the intake's own JPEG
    // encoder holds less); with KEEP_METADATA, which both hosts refuse for
    // any output but a JPEG, the JPEG encoder's.
    const long long small = target * ch;
    const long long resampler = 4LL * ch * (scaled(hd.width, m) + std::max(tw, th)) * 16;
    const long long resampling = picture + small + resampler;
    const long long turning = orientation > 1 ? 2 * small : small;
    const long long writing = (flags & VORLIX_INTAKE_KEEP_METADATA ? small : 3 * small) + output;
    return with_margin(std::max({decoding, resampling, turning, writing}));
  }
  // While the library resizes: the PNM's pages, its decode of them, the
  // output; for a crop the cut's pages too, and its decode in place of the
  // PNM's (each at most the picture).
  const long long resizing = (crop ? 3 : 2) * picture + output;
  return with_margin(std::max(decoding, resizing));
}

// Any other file the library reports: the table applied to its size and
// format, into the target worked out as the intake works it out.
long long reported_estimate(const char* path, int op, int a, int b, int flags, budget::Host host) {
  struct stat st;
  if (!path || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  const char* report = vorlix_info(path);
  long w = 0, h = 0;
  if (!report || !vorlix_rules::report_size(report, &w, &h)) return -1;
  const char* f = std::strstr(report, "\"format\":\"");
  const std::string format = f ? std::string(f + 10, std::strcspn(f + 10, "\"")) : "";
  int tw = 0, th = 0;
  if (!target_size(Request{path, "", op, a, b, flags}, w, h, &tw, &th)) return -1;
  const std::uint64_t bytes =
      budget::estimate(path, w, h, format, static_cast<double>(tw) * th, host);
  return bytes > static_cast<std::uint64_t>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(bytes);
}

}  // namespace
}  // namespace vorlix_intake

extern "C" long long vorlix_intake_peak_bytes(const char* path, int op, int a, int b, int flags) {
  try {
    return vorlix_intake::peak(path, op, a, b, flags);
  } catch (const std::exception&) {
    return -1;
  }
}

extern "C" long long vorlix_intake_estimate(const char* path, int op, int a, int b, int flags,
                                            int host) {
  try {
    const budget::Host h =
        host == VORLIX_INTAKE_HOST_PYTHON ? budget::Host::kPython : budget::Host::kCommand;
    long long peak = vorlix_intake::peak(path, op, a, b, flags);
    if (peak >= 0) return static_cast<long long>(budget::process_bytes(h)) + peak;
    return vorlix_intake::reported_estimate(path, op, a, b, flags, h);
  } catch (const std::exception&) {
    return -1;
  }
}

extern "C" long long vorlix_intake_room(void) {
  try {
    const std::uint64_t room = budget::default_budget();
    if (room == UINT64_MAX) return -1;
    return room > static_cast<std::uint64_t>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(room);
  } catch (const std::exception&) {
    return -1;
  }
}
