// Colour management (colour.h): Little CMS 2 where it was built in.
#include "colour.h"

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#ifdef VORLIX_HAVE_LCMS
#include <lcms2.h>
#endif

namespace vorlix_intake {
namespace {

// The formula for CMYK without a usable profile (colour.h); s are the
// stored values.
void cmyk_formula(const unsigned char* cmyk, std::size_t n, bool inverted, unsigned char* rgb) {
  for (std::size_t i = 0; i < n; ++i, cmyk += 4, rgb += 3) {
    // The share of paper left by each ink, 0 to 255.
    const unsigned k = inverted ? cmyk[3] : 255u - cmyk[3];
    for (int c = 0; c < 3; ++c) {
      const unsigned left = inverted ? cmyk[c] : 255u - cmyk[c];
      rgb[c] = static_cast<unsigned char>((left * k + 127) / 255);
    }
  }
}

}  // namespace

#ifndef VORLIX_HAVE_LCMS

bool colour_managed() { return false; }
const char* colour_version() { return ", no colour management (built without Little CMS)"; }
bool to_srgb(Decoded*, std::string*) { return true; }
bool cmyk_to_srgb(const unsigned char* cmyk, std::size_t n, bool inverted,
                  const std::vector<unsigned char>&, unsigned char* rgb, std::string*) {
  cmyk_formula(cmyk, n, inverted, rgb);
  return true;
}
std::string colour_name(const std::vector<unsigned char>&, int, int) { return ""; }

#else

namespace {

const char kKept[] = ": the colours are kept as stored";

// A notice's text, formatted once into a bounded buffer, as the library's
// messages are.
std::string formatted(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* fmt, ...) {
  char buf[512];
  va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  const std::size_t len = n < 0                                      ? 0
                          : static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n)
                                                                     : sizeof buf - 1;
  return std::string(buf, buf + len);
}

// Little CMS's own message for the last failure of this thread.
thread_local char t_lcms_error[256];
void on_lcms_error(cmsContext, cmsUInt32Number, const char* message) {
  std::snprintf(t_lcms_error, sizeof t_lcms_error, "%s", message ? message : "");
}
// " (its message)", or "" without one.
std::string lcms_reason() {
  return t_lcms_error[0] ? formatted(" (%s)", t_lcms_error) : std::string();
}

struct ProfileCloser {
  void operator()(void* p) const { cmsCloseProfile(p); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

Profile open_profile(const std::vector<unsigned char>& icc) {
  static std::once_flag once;
  std::call_once(once, [] { cmsSetLogErrorHandler(on_lcms_error); });
  t_lcms_error[0] = '\0';
  return Profile(cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size())));
}

// sRGB's colorants as ICC profiles hold them (adapted to D50), and its tone
// curve.
const double kSrgbColorants[3][3] = {{0.4360747, 0.2225045, 0.0139322},
                                     {0.3850649, 0.7168786, 0.0971045},
                                     {0.1430804, 0.0606169, 0.7141733}};
double srgb_to_linear(double v) {
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// A matrix profile whose colorants and tone curves are sRGB's, within what
// 8-bit values can show.
bool matches_srgb(cmsHPROFILE p) {
  if (cmsGetColorSpace(p) != cmsSigRgbData || !cmsIsMatrixShaper(p)) return false;
  const cmsTagSignature colorants[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag,
                                        cmsSigBlueColorantTag};
  const cmsTagSignature curves[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
  for (int c = 0; c < 3; ++c) {
    const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(p, colorants[c]));
    const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(p, curves[c]));
    if (!xyz || !curve) return false;
    const double got[3] = {xyz->X, xyz->Y, xyz->Z};
    for (int k = 0; k < 3; ++k)
      if (std::fabs(got[k] - kSrgbColorants[c][k]) > 0.002) return false;
    for (int v = 0; v < 256; ++v) {
      const double x = v / 255.0;
      if (std::fabs(cmsEvalToneCurveFloat(curve, static_cast<cmsFloat32Number>(x)) -
                    srgb_to_linear(x)) > 0.0015)
        return false;
    }
  }
  return true;
}

// What the pixels are: the transform's formats and the profiles' spaces.
enum Layout { kGrey, kGreyAlpha, kRgb, kRgba, kCmyk, kCmykInverted };

cmsUInt32Number input_format(Layout l) {
  switch (l) {
    case kGrey:
      return TYPE_GRAY_8;
    case kGreyAlpha:
      return TYPE_GRAYA_8;
    case kRgb:
      return TYPE_RGB_8;
    case kRgba:
      return TYPE_RGBA_8;
    case kCmyk:
      return TYPE_CMYK_8;
    case kCmykInverted:
      return TYPE_CMYK_8_REV;
  }
  return TYPE_RGB_8;
}

cmsUInt32Number output_format(Layout l) {
  return l == kCmyk || l == kCmykInverted ? TYPE_RGB_8 : input_format(l);
}

bool grey(Layout l) { return l == kGrey || l == kGreyAlpha; }
bool cmyk(Layout l) { return l == kCmyk || l == kCmykInverted; }

cmsColorSpaceSignature space_of(Layout l) {
  return grey(l) ? cmsSigGrayData : cmyk(l) ? cmsSigCmykData : cmsSigRgbData;
}

const char* space_name(cmsColorSpaceSignature s) {
  switch (s) {
    case cmsSigGrayData:
      return "grey";
    case cmsSigRgbData:
      return "RGB";
    case cmsSigCmykData:
      return "CMYK";
    default:
      return "another colour space";
  }
}

struct TransformDeleter {
  void operator()(void* t) const { cmsDeleteTransform(t); }
};
using Transform = std::unique_ptr<void, TransformDeleter>;

// A matrix profile's conversion to sRGB done here rather than by Little
// CMS, which takes about 12 ns a pixel for it (a 2.6 MP decode: 33 ms, a
// third of the whole call): its tone curves as tables, the 3x3 matrix
// from its colorants to sRGB's, clipped, and sRGB's curve as a table of
// 2^14 steps, about 4 ns a pixel. Used only where it agrees with Little
// CMS's own transform within 1 on every value tried (make_conversion).
struct FastMatrix {
  // In fixed point: linear light in 16 bits, the matrix in 12.
  std::int32_t in[3][256];
  std::int32_t m[3][3];
  unsigned char out[1 << 14];
  void apply(unsigned char* px, std::size_t n, int channels) const {
    if (channels == 4)
      run<4>(px, n);
    else
      run<3>(px, n);
  }
  template <int kChannels>
  void run(unsigned char* px, std::size_t n) const {
    for (std::size_t i = 0; i < n; ++i, px += kChannels) {
      const std::int32_t r = in[0][px[0]], g = in[1][px[1]], b = in[2][px[2]];
      for (int c = 0; c < 3; ++c) {
        std::int32_t v = (m[c][0] * r + m[c][1] * g + m[c][2] * b + (1 << 13)) >> 14;  // 14 bits
        v = v < 0 ? 0 : v > (1 << 14) - 1 ? (1 << 14) - 1 : v;
        px[c] = out[v];
      }
    }
  }
};

// The matrix conversion of a matrix profile; nullptr when its tags do not
// give one.
std::unique_ptr<FastMatrix> fast_matrix(cmsHPROFILE p) {
  const cmsTagSignature colorants[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag,
                                        cmsSigBlueColorantTag};
  const cmsTagSignature curves[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
  auto f = std::make_unique<FastMatrix>();
  double src[3][3];  // rows X, Y, Z; a column per colorant
  for (int c = 0; c < 3; ++c) {
    const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(p, colorants[c]));
    const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(p, curves[c]));
    if (!xyz || !curve) return nullptr;
    src[0][c] = xyz->X, src[1][c] = xyz->Y, src[2][c] = xyz->Z;
    for (int v = 0; v < 256; ++v)
      f->in[c][v] = static_cast<std::int32_t>(std::lround(
          65535.0 * cmsEvalToneCurveFloat(curve, static_cast<cmsFloat32Number>(v / 255.0))));
  }
  // sRGB's colorants, inverted.
  double s[3][3];
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 3; ++k) s[k][c] = kSrgbColorants[c][k];
  const double det = s[0][0] * (s[1][1] * s[2][2] - s[1][2] * s[2][1]) -
                     s[0][1] * (s[1][0] * s[2][2] - s[1][2] * s[2][0]) +
                     s[0][2] * (s[1][0] * s[2][1] - s[1][1] * s[2][0]);
  double inv[3][3];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
      inv[r][c] = (s[r1][c1] * s[r2][c2] - s[r1][c2] * s[r2][c1]) / det;
    }
  for (int r = 0; r < 3; ++r) {
    double row = 0;  // a row's sum of magnitudes: within 8, its sums fit 32 bits
    for (int c = 0; c < 3; ++c) {
      double v = 0;
      for (int k = 0; k < 3; ++k) v += inv[r][k] * src[k][c];
      row += std::fabs(v);
      f->m[r][c] = static_cast<std::int32_t>(std::lround(v * 4096));
    }
    if (row > 7.9) return nullptr;
  }
  for (int i = 0; i < (1 << 14); ++i) {
    const double lin = i / static_cast<double>((1 << 14) - 1);
    const double v = lin <= 0.0031308 ? 12.92 * lin : 1.055 * std::pow(lin, 1 / 2.4) - 0.055;
    f->out[i] = static_cast<unsigned char>(std::lround(v * 255 < 0     ? 0
                                                       : v * 255 > 255 ? 255
                                                                       : v * 255));
  }
  return f;
}

// One cached conversion: a transform, or none when the source is sRGB
// already (identity) or cannot be used (why).
struct Conversion {
  Transform transform;
  std::unique_ptr<FastMatrix> fast;  // in place of the transform, where it agrees
  bool identity = false;
  std::string why;
};

// The destination: sRGB, or for grey a grey of sRGB's tone curve.
Profile srgb_for(Layout l) {
  if (!grey(l)) return Profile(cmsCreate_sRGBProfile());
  const cmsFloat64Number params[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, params);
  if (!curve) return Profile();
  Profile p(cmsCreateGrayProfile(cmsD50_xyY(), curve));
  cmsFreeToneCurve(curve);
  return p;
}

int channels_of(Layout l) { return l == kGrey ? 1 : l == kGreyAlpha ? 2 : l == kRgb ? 3 : 4; }

// The values a transform is tried on: every grey, and for colour a 16-step
// grid of every channel.
std::vector<unsigned char> tried_values(Layout l) {
  const int ch = channels_of(l);
  std::vector<unsigned char> in;
  for (int v = 0; v < 256; ++v)
    for (int c = 0; c < ch; ++c) in.push_back(static_cast<unsigned char>(v));
  if (!grey(l))
    for (int r = 0; r < 256; r += 17)
      for (int g = 0; g < 256; g += 17)
        for (int b = 0; b < 256; b += 17) {
          const unsigned char px[4] = {static_cast<unsigned char>(r), static_cast<unsigned char>(g),
                                       static_cast<unsigned char>(b), 255};
          in.insert(in.end(), px, px + ch);
        }
  return in;
}

// Whether the transform keeps every value tried.
bool keeps_values(cmsHTRANSFORM t, Layout l) {
  const std::vector<unsigned char> in = tried_values(l);
  std::vector<unsigned char> out(in);
  cmsDoTransform(t, in.data(), out.data(),
                 static_cast<cmsUInt32Number>(in.size() / channels_of(l)));
  return out == in;
}

// Whether the matrix conversion comes within 1 of the transform on every
// value tried.
bool agrees(const FastMatrix& f, cmsHTRANSFORM t, Layout l) {
  const std::vector<unsigned char> in = tried_values(l);
  std::vector<unsigned char> lcms(in), fast(in);
  const int ch = channels_of(l);
  cmsDoTransform(t, in.data(), lcms.data(), static_cast<cmsUInt32Number>(in.size() / ch));
  f.apply(fast.data(), in.size() / ch, ch);
  for (std::size_t i = 0; i < in.size(); ++i)
    if (std::abs(lcms[i] - fast[i]) > 1) return false;
  return true;
}

// A CMYK profile's intent: perceptual where it has a perceptual table (the
// rendering its maker meant for photos; a header's intent is often left at
// relative colorimetric, FOGRA39L's is), else the header's, else relative
// colorimetric.
cmsUInt32Number cmyk_intent(cmsHPROFILE p) {
  if (cmsIsIntentSupported(p, INTENT_PERCEPTUAL, LCMS_USED_AS_INPUT)) return INTENT_PERCEPTUAL;
  const cmsUInt32Number own = cmsGetHeaderRenderingIntent(p);
  if (own <= INTENT_ABSOLUTE_COLORIMETRIC && cmsIsIntentSupported(p, own, LCMS_USED_AS_INPUT))
    return own;
  return INTENT_RELATIVE_COLORIMETRIC;
}

std::unique_ptr<Conversion> make_conversion(cmsHPROFILE source, Layout l) {
  auto conv = std::make_unique<Conversion>();
  if (!source) {
    conv->why = formatted("its colour profile cannot be read%s", lcms_reason().c_str());
    return conv;
  }
  const cmsColorSpaceSignature space = cmsGetColorSpace(source);
  if (space != space_of(l)) {
    conv->why = formatted("its colour profile is for %s and the picture is %s", space_name(space),
                          space_name(space_of(l)));
    return conv;
  }
  if (!cmyk(l) && !grey(l) && matches_srgb(source)) {
    conv->identity = true;
    return conv;
  }
  Profile dest = srgb_for(l);
  t_lcms_error[0] = '\0';
  const cmsUInt32Number intent = cmyk(l) ? cmyk_intent(source) : INTENT_RELATIVE_COLORIMETRIC;
  // Tried first unoptimised, which is quicker to make than to use: an sRGB
  // source and a matrix one need no more; the rest get the optimised one.
  const bool tried = !cmyk(l);
  if (dest)
    conv->transform.reset(cmsCreateTransform(source, input_format(l), dest.get(), output_format(l),
                                             intent,
                                             cmsFLAGS_NOCACHE | (tried ? cmsFLAGS_NOOPTIMIZE : 0)));
  if (!conv->transform) {
    conv->why =
        formatted("Little CMS cannot convert from its colour profile%s", lcms_reason().c_str());
    return conv;
  }
  if (!tried) return conv;
  if (keeps_values(conv->transform.get(), l)) {
    conv->transform.reset();
    conv->identity = true;
    return conv;
  }
  if ((l == kRgb || l == kRgba) && cmsIsMatrixShaper(source)) {
    std::unique_ptr<FastMatrix> fast = fast_matrix(source);
    if (fast && agrees(*fast, conv->transform.get(), l)) {
      conv->fast = std::move(fast);
      conv->transform.reset();
      return conv;
    }
  }
  conv->transform.reset(cmsCreateTransform(source, input_format(l), dest.get(), output_format(l),
                                           intent, cmsFLAGS_NOCACHE));
  if (!conv->transform) conv->why = formatted("Little CMS cannot convert from its colour profile");
  return conv;
}

// ---------------------------------------------------------------------------
// CICP (ITU-T H.273) as a profile: the primaries' and white's chromaticities
// and the transfer's decoding curve.

struct Primaries {
  int code;
  double rx, ry, gx, gy, bx, by, wx, wy;
};
const Primaries kPrimaries[] = {
    {1, 0.640, 0.330, 0.300, 0.600, 0.150, 0.060, 0.3127, 0.3290},   // BT.709, sRGB
    {4, 0.67, 0.33, 0.21, 0.71, 0.14, 0.08, 0.310, 0.316},           // BT.470 M
    {5, 0.64, 0.33, 0.29, 0.60, 0.15, 0.06, 0.3127, 0.3290},         // BT.601 625
    {6, 0.630, 0.340, 0.310, 0.595, 0.155, 0.070, 0.3127, 0.3290},   // BT.601 525
    {7, 0.630, 0.340, 0.310, 0.595, 0.155, 0.070, 0.3127, 0.3290},   // SMPTE 240M
    {9, 0.708, 0.292, 0.170, 0.797, 0.131, 0.046, 0.3127, 0.3290},   // BT.2020
    {11, 0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.314, 0.351},    // DCI-P3
    {12, 0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.3127, 0.3290},  // Display P3
    {22, 0.630, 0.340, 0.295, 0.605, 0.155, 0.077, 0.3127, 0.3290},  // EBU 3213
};

// The decoding curve of a transfer as Little CMS's parametric type 4,
// Y = (aX + b)^g for X >= d, else cX; false for those it cannot be
// (PQ, HLG: high dynamic range, which 8-bit sRGB cannot hold).
bool transfer_curve(int code, cmsFloat64Number p[5]) {
  switch (code) {
    case 2:  // unspecified: the web's
    case 13:
      p[0] = 2.4, p[1] = 1 / 1.055, p[2] = 0.055 / 1.055, p[3] = 1 / 12.92, p[4] = 0.04045;
      return true;
    case 1:
    case 6:
    case 14:
    case 15:  // BT.709's, inverted
      p[0] = 1 / 0.45, p[1] = 1 / 1.099, p[2] = 0.099 / 1.099, p[3] = 1 / 4.5, p[4] = 0.081;
      return true;
    case 4:
    case 5:
    case 8:  // gamma 2.2, 2.8, linear
      p[0] = code == 4 ? 2.2 : code == 5 ? 2.8 : 1.0, p[1] = 1, p[2] = 0, p[3] = 0, p[4] = 0;
      return true;
    default:
      return false;
  }
}

Profile cicp_profile(int primaries, int transfer, std::string* why) {
  const Primaries* pr = nullptr;
  for (const Primaries& p : kPrimaries)
    if (p.code == (primaries == 2 ? 1 : primaries)) pr = &p;
  cmsFloat64Number params[5];
  if (!pr || !transfer_curve(transfer, params)) {
    *why = formatted("its colour code points (CICP %d/%d) are not ones the intake converts",
                     primaries, transfer);
    return Profile();
  }
  const cmsCIExyY white = {pr->wx, pr->wy, 1.0};
  const cmsCIExyYTRIPLE prim = {
      {pr->rx, pr->ry, 1.0}, {pr->gx, pr->gy, 1.0}, {pr->bx, pr->by, 1.0}};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, params);
  if (!curve) return Profile();
  cmsToneCurve* curves[3] = {curve, curve, curve};
  Profile p(cmsCreateRGBProfile(&white, &prim, curves));
  cmsFreeToneCurve(curve);
  return p;
}

// ---------------------------------------------------------------------------
// The cache: a few conversions, by layout and profile bytes (or code points).

class Cache {
 public:
  // The conversion for key, made by make() when not held; kept. Shared, so
  // that one a caller uses outlives its eviction by another thread.
  template <typename Make>
  std::shared_ptr<const Conversion> get(const std::vector<unsigned char>& key, Make make) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry& e : entries_)
      if (e.key == key) return e.conv;
    std::shared_ptr<const Conversion> conv = make();
    if (entries_.size() >= kEntries) entries_.erase(entries_.begin());
    entries_.push_back({key, conv});
    return conv;
  }

 private:
  static constexpr std::size_t kEntries = 8;
  struct Entry {
    std::vector<unsigned char> key;
    std::shared_ptr<const Conversion> conv;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

Cache& cache() {
  static Cache* c = new Cache();  // lives to the end: transforms in use at exit stay valid
  return *c;
}

std::shared_ptr<const Conversion> icc_conversion(const std::vector<unsigned char>& icc, Layout l) {
  std::vector<unsigned char> key(icc.size() + 1);
  key[0] = static_cast<unsigned char>('0' + l);
  if (!icc.empty()) std::memcpy(key.data() + 1, icc.data(), icc.size());
  return cache().get(key, [&] {
    Profile p = open_profile(icc);
    return make_conversion(p.get(), l);
  });
}

std::shared_ptr<const Conversion> cicp_conversion(int primaries, int transfer, Layout l) {
  const std::vector<unsigned char> key = {'c', static_cast<unsigned char>(l),
                                          static_cast<unsigned char>(primaries & 0xff),
                                          static_cast<unsigned char>(transfer & 0xff)};
  return cache().get(key, [&] {
    std::string why;
    if ((primaries == 1 || primaries == 2) && (transfer == 13 || transfer == 2)) {
      auto conv = std::make_unique<Conversion>();
      conv->identity = true;  // sRGB itself
      return conv;
    }
    Profile p = cicp_profile(primaries, transfer, &why);
    if (!p) {
      auto conv = std::make_unique<Conversion>();
      conv->why = why.empty() ? formatted("its colour code points cannot be made a profile")
                              : formatted("%s", why.c_str());
      return conv;
    }
    return make_conversion(p.get(), l);
  });
}

}  // namespace

bool colour_managed() { return true; }

const char* colour_version() {
  static char text[48];
  if (!text[0])
    std::snprintf(text, sizeof text, ", Little CMS %d.%d", LCMS_VERSION / 1000,
                  LCMS_VERSION % 1000 / 10);
  return text;
}

bool to_srgb(Decoded* pic, std::string* notice) {
  if (pic->icc.empty() && pic->cicp_primaries == 0 && pic->cicp_transfer == 0) return true;
  static const Layout kLayouts[] = {kGrey, kGreyAlpha, kRgb, kRgba};
  if (pic->channels < 1 || pic->channels > 4) return true;
  const Layout l = kLayouts[pic->channels - 1];
  const std::shared_ptr<const Conversion> conv =
      !pic->icc.empty() ? icc_conversion(pic->icc, l)
                        : cicp_conversion(pic->cicp_primaries, pic->cicp_transfer, l);
  if (conv->identity) return true;
  if (conv->fast) {
    conv->fast->apply(pic->pixels, static_cast<std::size_t>(pic->width) * pic->height,
                      pic->channels);
    return true;
  }
  if (!conv->transform) {
    *notice = formatted("%s%s", conv->why.c_str(), kKept);
    return false;
  }
  // In place, a row at a time: the formats are the same size, and an alpha
  // channel, not written by the transform, stays as it is.
  const std::size_t row = static_cast<std::size_t>(pic->width) * pic->channels;
  for (long y = 0; y < pic->height; ++y) {
    unsigned char* at = pic->pixels + row * static_cast<std::size_t>(y);
    cmsDoTransform(conv->transform.get(), at, at, static_cast<cmsUInt32Number>(pic->width));
  }
  return true;
}

bool cmyk_to_srgb(const unsigned char* cmyk_pixels, std::size_t n, bool inverted,
                  const std::vector<unsigned char>& icc, unsigned char* rgb, std::string* notice) {
  const std::shared_ptr<const Conversion> conv =
      icc.empty() ? nullptr : icc_conversion(icc, inverted ? kCmykInverted : kCmyk);
  if (!conv || !conv->transform) {
    cmyk_formula(cmyk_pixels, n, inverted, rgb);
    if (conv)
      *notice =
          formatted("%s: its colours are worked out by the plain CMYK formula", conv->why.c_str());
    return !conv;
  }
  constexpr std::size_t kStep = 1 << 16;  // pixels per call: the count is 32-bit
  for (std::size_t at = 0; at < n; at += kStep) {
    const std::size_t count = n - at < kStep ? n - at : kStep;
    cmsDoTransform(conv->transform.get(), cmyk_pixels + at * 4, rgb + at * 3,
                   static_cast<cmsUInt32Number>(count));
  }
  return true;
}

std::string colour_name(const std::vector<unsigned char>& icc, int primaries, int transfer) {
  if (icc.empty())
    return primaries || transfer ? formatted("CICP %d/%d", primaries, transfer) : std::string();
  Profile p = open_profile(icc);
  if (!p) return "";
  // Read wide (the ASCII form casts each wide character to a byte) and
  // written as UTF-8, its first kMaxColourName characters; a UTF-16 pair
  // is one character, a lone half or no character at all U+FFFD.
  const cmsUInt32Number bytes =
      cmsGetProfileInfo(p.get(), cmsInfoDescription, "en", "US", nullptr, 0);
  std::vector<wchar_t> wide(bytes / sizeof(wchar_t) + 1, L'\0');
  if (bytes)
    cmsGetProfileInfo(p.get(), cmsInfoDescription, "en", "US", wide.data(),
                      static_cast<cmsUInt32Number>(wide.size() * sizeof(wchar_t)));
  wide.back() = L'\0';
  std::string text;
  std::size_t characters = 0;
  for (std::size_t i = 0; wide[i] && characters < kMaxColourName; ++i, ++characters) {
    auto code = static_cast<std::uint32_t>(wide[i]);
    const auto next = static_cast<std::uint32_t>(wide[i + 1]);
    if (code >= 0xD800 && code < 0xDC00 && next >= 0xDC00 && next < 0xE000) {
      code = 0x10000 + ((code - 0xD800) << 10) + (next - 0xDC00);
      ++i;
    } else if ((code >= 0xD800 && code < 0xE000) || code > 0x10FFFF) {
      code = 0xFFFD;
    }
    if (code < 0x80) {
      text += static_cast<char>(code);
    } else if (code < 0x800) {
      text += static_cast<char>(0xC0 | code >> 6);
      text += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      text += static_cast<char>(0xE0 | code >> 12);
      text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | code >> 18);
      text += static_cast<char>(0x80 | (code >> 12 & 0x3F));
      text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      text += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return text.empty() ? "ICC profile" : text;
}

#endif

}  // namespace vorlix_intake
