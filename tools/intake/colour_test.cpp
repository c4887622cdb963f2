// Colour management and PNG chunks in the intake: profiles converted to
// sRGB (checked by CIEDE2000 against a full-size Little CMS conversion),
// sRGB and switched-off inputs left byte for byte, broken profiles kept as
// stored with one notice, eXIf orientations applied.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <signal.h>
#include <stb_image.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "child.h"
#include "colour.h"
#include "fixtures.h"
#include "intake.h"
#include "png.h"
#include "vorlix.h"

namespace {

using Bytes = std::vector<unsigned char>;
const std::string kColour = std::string(VORLIX_CORPUS_DIR) + "/formats/colour/";

// ---------------------------------------------------------------------------
// Profiles and files made here.

Bytes saved(cmsHPROFILE p, const char* description) {
  if (description) {
    cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(mlu, "en", "US", description);
    cmsWriteTag(p, cmsSigProfileDescriptionTag, mlu);
    cmsMLUfree(mlu);
  }
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(p, nullptr, &size);
  Bytes b(size);
  cmsSaveProfileToMem(p, b.data(), &size);
  cmsCloseProfile(p);
  return b;
}

cmsToneCurve* srgb_curve() {
  const cmsFloat64Number p[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  return cmsBuildParametricToneCurve(nullptr, 4, p);
}

Bytes p3_profile(const char* description = "Display P3 test") {
  const cmsCIExyY white = {0.3127, 0.3290, 1};
  const cmsCIExyYTRIPLE prim = {{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}};
  cmsToneCurve* c = srgb_curve();
  cmsToneCurve* curves[3] = {c, c, c};
  cmsHPROFILE p = cmsCreateRGBProfile(&white, &prim, curves);
  cmsFreeToneCurve(c);
  return saved(p, description);
}

Bytes grey_profile(double gamma) {
  cmsToneCurve* c = gamma > 0 ? cmsBuildGamma(nullptr, gamma) : srgb_curve();
  cmsHPROFILE p = cmsCreateGrayProfile(cmsD50_xyY(), c);
  cmsFreeToneCurve(c);
  return saved(p, "grey test");
}

std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

// `png` with a chunk put in after IHDR.
std::string with_chunk(const std::string& png, const char* type, const std::string& body) {
  std::string chunk(4, '\0');
  const auto n = static_cast<unsigned long>(body.size());
  for (int k = 0; k < 4; ++k) chunk[k] = static_cast<char>(n >> (24 - 8 * k));
  const std::string typed = std::string(type, 4) + body;
  const unsigned long crc =
      crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()));
  chunk += typed;
  for (int k = 0; k < 4; ++k) chunk += static_cast<char>(crc >> (24 - 8 * k));
  return png.substr(0, 33) + chunk + png.substr(33);
}

std::string iccp_body(const Bytes& profile) {
  uLongf size = compressBound(static_cast<uLong>(profile.size()));
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(&packed[0]), &size, profile.data(),
           static_cast<uLong>(profile.size()));
  packed.resize(size);
  return std::string("icc\0\0", 5) + packed;
}

// A little-endian TIFF block whose IFD0 holds one Orientation (SHORT).
std::string exif_body(int orientation) {
  const unsigned char tiff[] = {'I',
                                'I',
                                42,
                                0,
                                8,
                                0,
                                0,
                                0,
                                1,
                                0,
                                0x12,
                                0x01,
                                3,
                                0,
                                1,
                                0,
                                0,
                                0,
                                static_cast<unsigned char>(orientation),
                                0,
                                0,
                                0,
                                0,
                                0,
                                0,
                                0};
  return std::string(reinterpret_cast<const char*>(tiff), sizeof tiff);
}

// A JPEG with the profile in one APP2 segment after its SOI.
std::string with_icc(const std::string& jpeg, const Bytes& profile) {
  std::string seg = std::string("ICC_PROFILE\0", 12) + '\1' + '\1' + as_string(profile);
  const std::size_t len = seg.size() + 2;
  return jpeg.substr(0, 2) + "\xff\xe2" + static_cast<char>(len >> 8) +
         static_cast<char>(len & 0xff) + seg + jpeg.substr(2);
}

struct Picture {
  int w = 0, h = 0, ch = 0;
  Bytes px;
};

Picture load(const std::string& path, int channels = 0) {
  Picture p;
  unsigned char* data = stbi_load(path.c_str(), &p.w, &p.h, &p.ch, channels);
  if (data) {
    if (channels) p.ch = channels;
    p.px.assign(data, data + static_cast<std::size_t>(p.w) * p.h * p.ch);
    stbi_image_free(data);
  }
  return p;
}

// ---------------------------------------------------------------------------
// CIEDE2000 between two sRGB pictures of one size.

void to_lab(const unsigned char* rgb, double lab[3]) {
  double lin[3];
  for (int c = 0; c < 3; ++c) {
    const double v = rgb[c] / 255.0;
    lin[c] = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  }
  const double x = (0.4124 * lin[0] + 0.3576 * lin[1] + 0.1805 * lin[2]) / 0.95047;
  const double y = 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2];
  const double z = (0.0193 * lin[0] + 0.1192 * lin[1] + 0.9505 * lin[2]) / 1.08883;
  auto f = [](double t) {
    return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116;
  };
  lab[0] = 116 * f(y) - 16;
  lab[1] = 500 * (f(x) - f(y));
  lab[2] = 200 * (f(y) - f(z));
}

double de2000(const double* l1, const double* l2) {
  const double pi = 3.14159265358979323846, rad = pi / 180;
  const double c1 = std::hypot(l1[1], l1[2]), c2 = std::hypot(l2[1], l2[2]), cb = (c1 + c2) / 2;
  const double g = 0.5 * (1 - std::sqrt(std::pow(cb, 7) / (std::pow(cb, 7) + std::pow(25.0, 7))));
  const double a1 = (1 + g) * l1[1], a2 = (1 + g) * l2[1];
  const double c1p = std::hypot(a1, l1[2]), c2p = std::hypot(a2, l2[2]);
  auto hue = [&](double b, double a) {
    const double h = std::atan2(b, a) / rad;
    return h < 0 ? h + 360 : h;
  };
  const double h1 = hue(l1[2], a1), h2 = hue(l2[2], a2);
  double dh = h2 - h1;
  if (c1p * c2p == 0)
    dh = 0;
  else if (dh > 180)
    dh -= 360;
  else if (dh < -180)
    dh += 360;
  const double dL = l2[0] - l1[0], dC = c2p - c1p;
  const double dH = 2 * std::sqrt(c1p * c2p) * std::sin(dh / 2 * rad);
  const double lb = (l1[0] + l2[0]) / 2, cbp = (c1p + c2p) / 2;
  double hb = h1 + h2;
  if (c1p * c2p != 0) hb = std::fabs(h1 - h2) > 180 ? (hb < 360 ? hb + 360 : hb - 360) / 2 : hb / 2;
  const double t = 1 - 0.17 * std::cos((hb - 30) * rad) + 0.24 * std::cos(2 * hb * rad) +
                   0.32 * std::cos((3 * hb + 6) * rad) - 0.20 * std::cos((4 * hb - 63) * rad);
  const double dth = 30 * std::exp(-std::pow((hb - 275) / 25, 2));
  const double rc = 2 * std::sqrt(std::pow(cbp, 7) / (std::pow(cbp, 7) + std::pow(25.0, 7)));
  const double sl = 1 + 0.015 * (lb - 50) * (lb - 50) / std::sqrt(20 + (lb - 50) * (lb - 50));
  const double sc = 1 + 0.045 * cbp, sh = 1 + 0.015 * cbp * t;
  const double rt = -std::sin(2 * dth * rad) * rc;
  return std::sqrt(std::pow(dL / sl, 2) + std::pow(dC / sc, 2) + std::pow(dH / sh, 2) +
                   rt * (dC / sc) * (dH / sh));
}

// Mean and 95th percentile.
std::pair<double, double> delta_e(const Picture& a, const Picture& b) {
  std::vector<double> d;
  for (std::size_t i = 0; i + 2 < a.px.size() && i + 2 < b.px.size(); i += 3) {
    double la[3], lb[3];
    to_lab(&a.px[i], la);
    to_lab(&b.px[i], lb);
    d.push_back(de2000(la, lb));
  }
  double sum = 0;
  for (double v : d) sum += v;
  std::sort(d.begin(), d.end());
  return {d.empty() ? 1e9 : sum / static_cast<double>(d.size()),
          d.empty() ? 1e9 : d[d.size() * 95 / 100]};
}

// The full-size reference: the file decoded whole (libjpeg, or stb for a
// PNG), converted by Little CMS from its profile (relative colorimetric for
// RGB, perceptual for CMYK, as the sample's description has it), then
// resized by the library to w x h.
bool reference(const std::string& file, int w, int h, const std::string& out) {
  Bytes icc, pixels;
  int sw = 0, sh = 0, ch = 0;
  bool inverted = false;
  if (file.size() > 4 && file.substr(file.size() - 4) == ".png") {
    vorlix_intake::PngHeader ph;
    const std::string bytes = vt::read_file(file);
    if (!vorlix_intake::read_png_chunks(reinterpret_cast<const unsigned char*>(bytes.data()),
                                        bytes.size(), &ph))
      return false;
    icc = ph.icc;
    Picture p = load(file, 3);
    sw = p.w, sh = p.h, ch = 3, pixels = p.px;
  } else {
    FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return false;
    jpeg_decompress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_decompress(&c);
    jpeg_stdio_src(&c, f);
    jpeg_save_markers(&c, JPEG_APP0 + 2, 0xffff);
    jpeg_read_header(&c, TRUE);
    JOCTET* data = nullptr;
    unsigned int len = 0;
    if (jpeg_read_icc_profile(&c, &data, &len)) icc.assign(data, data + len);
    std::free(data);
    inverted = c.saw_Adobe_marker;
    c.out_color_space = c.num_components == 4 ? JCS_CMYK : JCS_RGB;
    jpeg_start_decompress(&c);
    sw = static_cast<int>(c.output_width), sh = static_cast<int>(c.output_height);
    ch = c.output_components;
    pixels.resize(static_cast<std::size_t>(sw) * sh * ch);
    while (c.output_scanline < c.output_height) {
      JSAMPROW row = &pixels[static_cast<std::size_t>(c.output_scanline) * sw * ch];
      jpeg_read_scanlines(&c, &row, 1);
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    std::fclose(f);
  }
  cmsHPROFILE src = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  if (!src) return false;
  const bool cmyk = ch == 4;
  cmsHTRANSFORM t =
      cmsCreateTransform(src, cmyk ? (inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8) : TYPE_RGB_8, srgb,
                         TYPE_RGB_8, cmyk ? INTENT_PERCEPTUAL : INTENT_RELATIVE_COLORIMETRIC, 0);
  Bytes rgb(static_cast<std::size_t>(sw) * sh * 3);
  cmsDoTransform(t, pixels.data(), rgb.data(), static_cast<cmsUInt32Number>(sw) * sh);
  cmsDeleteTransform(t);
  cmsCloseProfile(src);
  cmsCloseProfile(srgb);
  vt::TempDir dir;
  const std::string pnm = dir / "full.pnm";
  return vt::write_image(pnm, sw, sh, 3, rgb) && vorlix_exact(pnm.c_str(), out.c_str(), w, h) == 1;
}

class Colour : public ::testing::Test {
 protected:
  vt::TempDir dir_;
  struct Result {
    int ok = 0;
    std::string error, notice;
  };
  Result resize(const std::string& in, const std::string& out, int op, int a, int b, int flags) {
    int size[2];
    Result r;
    r.ok = vorlix_intake_resize(in.c_str(), out.c_str(), op, a, b, flags, size);
    r.error = vorlix_intake_last_error();
    r.notice = vorlix_intake_last_notice();
    return r;
  }
  // A fixture PNG of w x h with `channels`, and its chunks put in.
  std::string png(const std::string& name, int channels,
                  const std::vector<std::pair<const char*, std::string>>& chunks, int w = 48,
                  int h = 32) {
    const std::string plain = dir_ / ("plain-" + name);
    EXPECT_TRUE(vt::make_image(plain, w, h, channels, 7));
    std::string bytes = vt::read_file(plain);
    for (const auto& c : chunks) bytes = with_chunk(bytes, c.first, c.second);
    const std::string path = dir_ / name;
    EXPECT_TRUE(vt::write_file(path, bytes));
    return path;
  }
  std::string jpeg(const std::string& name, const Bytes& profile) {
    const std::string plain = dir_ / ("plain-" + name);
    EXPECT_TRUE(vt::make_image(plain, 48, 32, 3, 7));
    const std::string path = dir_ / name;
    EXPECT_TRUE(vt::write_file(path, with_icc(vt::read_file(plain), profile)));
    return path;
  }
  // The library's own fit of `in`.
  std::string library_fit(const std::string& in, int w, int h, const std::string& ext = ".png") {
    const std::string out = dir_ / ("library" + ext);
    EXPECT_EQ(vorlix_fit(in.c_str(), out.c_str(), w, h), 1) << vorlix_last_error();
    return vt::read_file(out);
  }
};

// Each sample fitted into 400x400 comes within its target of the full-size
// conversion; with colours left as stored (the old output) a good part of
// it does not, which is the fault the conversion mends.
TEST_F(Colour, ProfileSamplesComeWithinTheirTargets) {
  // The library's decode too: its pixels are converted after it.
  const int library = VORLIX_INTAKE_LIBRARY_DECODE | VORLIX_INTAKE_KEEP_ORIENTATION;
  const struct {
    const char* file;
    double target;
    int flags;
  } cases[] = {{"p3-apples.jpg", 1.0, 0},
               {"cmyk-fogra39-citrus.jpg", 2.0, 0},
               {"p3-chart.png", 1.0, 0},
               {"p3-apples.jpg", 1.0, library},
               {"p3-chart.png", 1.0, library}};
  for (const auto& c : cases) {
    const std::string in = kColour + c.file;
    if (!vt::file_exists(in)) GTEST_SKIP() << "no corpus sample " << in;
    SCOPED_TRACE(std::string(c.file) + " flags " + std::to_string(c.flags));
    const std::string got = dir_ / "got.png", plain = dir_ / "plain.png", ref = dir_ / "ref.png";
    Result r = resize(in, got, VORLIX_INTAKE_FIT, 400, 400, c.flags);
    ASSERT_EQ(r.ok, 1) << r.error;
    EXPECT_EQ(r.notice, "");
    const Picture g = load(got, 3);
    ASSERT_TRUE(reference(in, g.w, g.h, ref));
    const Picture want = load(ref, 3);
    const auto converted = delta_e(want, g);
    ASSERT_EQ(resize(in, plain, VORLIX_INTAKE_FIT, 400, 400, c.flags | VORLIX_INTAKE_NO_COLOUR).ok,
              1);
    const auto as_stored = delta_e(want, load(plain, 3));
    std::printf(
        "%s (flags %d): %dx%d, CIEDE2000 mean %.2f p95 %.2f; as stored: mean %.2f p95 %.2f\n",
        c.file, c.flags, g.w, g.h, converted.first, converted.second, as_stored.first,
        as_stored.second);
    EXPECT_LE(converted.first, c.target);
    // The chart's greys match as stored: its 95th percentile shows the fault.
    EXPECT_GT(as_stored.second, c.target);
  }
}

// Matrix profiles of every common kind convert within 1 of Little CMS's
// own transform (the intake's table-and-matrix form, or Little CMS where
// that would not agree), alpha kept; CICP code points as the profile they
// name.
TEST(ColourConversion, MatrixProfilesMatchLittleCms) {
  struct Space {
    const char* name;
    cmsCIExyY white;
    cmsCIExyYTRIPLE prim;
    double gamma;  // 0: sRGB's curve
  };
  const Space spaces[] = {
      {"Display P3",
       {0.3127, 0.3290, 1},
       {{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}},
       0},
      {"Adobe RGB",
       {0.3127, 0.3290, 1},
       {{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}},
       563.0 / 256},
      {"BT.2020 gamma 2.4",
       {0.3127, 0.3290, 1},
       {{0.708, 0.292, 1}, {0.170, 0.797, 1}, {0.131, 0.046, 1}},
       2.4},
      {"ProPhoto",
       {0.3457, 0.3585, 1},
       {{0.7347, 0.2653, 1}, {0.1596, 0.8404, 1}, {0.0366, 0.0001, 1}},
       1.8},
      {"linear sRGB",
       {0.3127, 0.3290, 1},
       {{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}},
       1.0},
  };
  const std::vector<unsigned char> px = vt::make_pixels(64, 48, 4, 11);
  for (const Space& sp : spaces) {
    SCOPED_TRACE(sp.name);
    cmsToneCurve* c = sp.gamma > 0 ? cmsBuildGamma(nullptr, sp.gamma) : srgb_curve();
    cmsToneCurve* curves[3] = {c, c, c};
    cmsHPROFILE p = cmsCreateRGBProfile(&sp.white, &sp.prim, curves);
    cmsFreeToneCurve(c);
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM t =
        cmsCreateTransform(p, TYPE_RGBA_8, srgb, TYPE_RGBA_8, INTENT_RELATIVE_COLORIMETRIC, 0);
    Bytes want(px);
    cmsDoTransform(t, px.data(), want.data(), 64 * 48);
    cmsDeleteTransform(t);
    cmsCloseProfile(srgb);
    const Bytes icc = saved(p, sp.name);
    for (int channels : {3, 4}) {
      Bytes got;
      for (std::size_t i = 0; i < px.size(); i += 4)
        got.insert(got.end(), &px[i], &px[i] + channels);
      vorlix_intake::Decoded pic;
      pic.width = 64, pic.height = 48, pic.channels = channels, pic.pixels = got.data(),
      pic.icc = icc;
      std::string notice;
      ASSERT_TRUE(vorlix_intake::to_srgb(&pic, &notice)) << notice;
      int off = 0;
      for (std::size_t i = 0, j = 0; i < px.size(); i += 4, j += channels) {
        for (int k = 0; k < 3; ++k) off = std::max(off, std::abs(got[j + k] - want[i + k]));
        if (channels == 4) {
          EXPECT_EQ(got[j + 3], px[i + 3]);
        }
      }
      EXPECT_LE(off, 1) << channels << " channels";
    }
  }
  // Display P3 as code points 12/13 is the P3 profile above.
  Bytes rgb(64 * 48 * 3), by_profile;
  for (std::size_t i = 0, j = 0; i < px.size(); i += 4, j += 3) std::memcpy(&rgb[j], &px[i], 3);
  by_profile = rgb;
  vorlix_intake::Decoded a, b;
  a.width = b.width = 64, a.height = b.height = 48, a.channels = b.channels = 3;
  a.pixels = rgb.data(), a.cicp_primaries = 12, a.cicp_transfer = 13;
  b.pixels = by_profile.data(), b.icc = p3_profile();
  std::string notice;
  ASSERT_TRUE(vorlix_intake::to_srgb(&a, &notice));
  ASSERT_TRUE(vorlix_intake::to_srgb(&b, &notice));
  int off = 0;
  for (std::size_t i = 0; i < rgb.size(); ++i)
    off = std::max(off, std::abs(rgb[i] - by_profile[i]));
  EXPECT_LE(off, 1);
  // sRGB code points, and HDR transfers, change nothing; the latter say so.
  Bytes same = rgb;
  a.pixels = same.data(), a.cicp_primaries = 1, a.cicp_transfer = 13;
  EXPECT_TRUE(vorlix_intake::to_srgb(&a, &notice));
  EXPECT_TRUE(same == rgb);
  a.cicp_primaries = 9, a.cicp_transfer = 16;
  EXPECT_FALSE(vorlix_intake::to_srgb(&a, &notice));
  EXPECT_NE(notice.find("CICP 9/16"), std::string::npos) << notice;
  EXPECT_TRUE(same == rgb);
}

// The chart's patches, stored in Display P3, come out as the sRGB values
// Conversions are shared by threads: one in use stays whole while other
// threads' profiles (more than the cache holds) push it out.
TEST(ColourConversion, ThreadsPushingEachOthersConversionsOutGetTheirPixels) {
  std::vector<Bytes> profiles;
  for (int k = 0; k < 12; ++k) profiles.push_back(grey_profile(1.2 + 0.1 * k));
  const auto convert = [&](const Bytes& icc) {
    std::vector<unsigned char> px(96 * 64);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>(i * 7);
    vorlix_intake::Decoded pic;
    pic.width = 96;
    pic.height = 64;
    pic.channels = 1;
    pic.pixels = px.data();
    pic.icc = icc;
    std::string notice;
    return vorlix_intake::to_srgb(&pic, &notice) && notice.empty() ? px
                                                                   : std::vector<unsigned char>();
  };
  std::vector<std::vector<unsigned char>> want;
  for (const Bytes& p : profiles) {
    want.push_back(convert(p));
    ASSERT_FALSE(want.back().empty());
  }
  EXPECT_NE(want[0], want[11]);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 36; ++i) {
        const std::size_t k = static_cast<std::size_t>(i * 5 + t) % profiles.size();
        if (convert(profiles[k]) != want[k]) ++wrong;
      }
    });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// its description lists.
TEST_F(Colour, TheChartsPatchesAreTheirListedValues) {
  const std::string in = kColour + "p3-chart.png";
  if (!vt::file_exists(in)) GTEST_SKIP() << "no corpus sample " << in;
  const int want[10][3] = {{255, 0, 0},     {0, 255, 0},    {0, 0, 255},   {255, 255, 0},
                           {0, 255, 255},   {255, 0, 255},  {217, 42, 23}, {0, 163, 69},
                           {128, 128, 128}, {255, 255, 255}};
  const std::string got = dir_ / "chart.png";
  ASSERT_EQ(resize(in, got, VORLIX_INTAKE_EXACT, 160, 16, 0).ok, 1);
  const Picture p = load(got, 3);
  ASSERT_EQ(p.w, 160);
  for (int k = 0; k < 10; ++k)
    for (int c = 0; c < 3; ++c) {
      SCOPED_TRACE("patch " + std::to_string(k) + " channel " + std::to_string(c));
      EXPECT_NEAR(p.px[(8 * 160 + 16 * k + 8) * 3 + c], want[k][c], 1);
    }
}

// An sRGB profile (RGB, or a grey of sRGB's curve) leaves the bytes as the
// library writes them without one.
TEST_F(Colour, SrgbInputsKeepTheirBytes) {
  const Bytes srgb = saved(cmsCreate_sRGBProfile(), "sRGB test");
  const std::string cases[] = {
      png("srgb.png", 3, {{"iCCP", iccp_body(srgb)}}),
      png("srgb-alpha.png", 4, {{"iCCP", iccp_body(srgb)}}),
      png("grey.png", 1, {{"iCCP", iccp_body(grey_profile(0))}}),
      jpeg("srgb.jpg", srgb),
  };
  for (const std::string& in : cases) {
    SCOPED_TRACE(in);
    Result r = resize(in, dir_ / "got.png", VORLIX_INTAKE_FIT, 40, 40, 0);
    ASSERT_EQ(r.ok, 1) << r.error;
    EXPECT_EQ(r.notice, "");
    if (in.find(".jpg") != std::string::npos) {
      // The same JPEG without its profile, through the intake.
      const std::string bare = dir_ / "plain-srgb.jpg";
      ASSERT_EQ(resize(bare, dir_ / "bare.png", VORLIX_INTAKE_FIT, 40, 40, 0).ok, 1);
      EXPECT_TRUE(vt::read_file(dir_ / "got.png") == vt::read_file(dir_ / "bare.png"));
    } else {
      EXPECT_TRUE(vt::read_file(dir_ / "got.png") == library_fit(in, 40, 40));
    }
  }
  // The corpus's sRGB-tagged PNGs: IEC 61966-2.1 (v2), sRGB2014 (v4, tables
  // only, one 16-bit), one with its black scaled.
  const std::string png_dir = std::string(VORLIX_CORPUS_DIR) + "/formats/png/";
  for (const char* f : {"Reflection.png", "TextCursor.png", "monkey16.png", "vgl_5674_0098.png"}) {
    const std::string in = png_dir + f;
    if (!vt::file_exists(in)) continue;
    SCOPED_TRACE(f);
    ASSERT_NE(std::string(vorlix_intake_info(in.c_str())).find("\"colour\":\"sRGB"),
              std::string::npos);
    Result r = resize(in, dir_ / "got.png", VORLIX_INTAKE_FIT, 64, 64, 0);
    ASSERT_EQ(r.ok, 1) << r.error;
    EXPECT_EQ(r.notice, "");
    EXPECT_TRUE(vt::read_file(dir_ / "got.png") == library_fit(in, 64, 64));
  }
}

// A profile that cannot be used leaves the numbers as stored (the library's
// own bytes), with one notice, and the call succeeds; the next call's
// notice is its own.
TEST_F(Colour, AnUnusableProfileKeepsTheNumbersWithOneNotice) {
  const Bytes junk(300, 0x5a);
  std::string not_zlib = std::string("icc\0\0", 5) + "not a zlib stream";
  const struct {
    std::string in;
    const char* says;
  } cases[] = {
      {png("junk.png", 3, {{"iCCP", iccp_body(junk)}}), "cannot be read"},
      {png("cut.png", 3, {{"iCCP", not_zlib}}), "does not inflate"},
      {png("grey-on-rgb.png", 3, {{"iCCP", iccp_body(grey_profile(1.8))}}), "is for grey"},
      {png("rgb-on-grey.png", 1, {{"iCCP", iccp_body(p3_profile())}}), "is for RGB"},
  };
  const std::string good = png("good.png", 3, {{"iCCP", iccp_body(p3_profile())}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result r = resize(c.in, dir_ / "got.png", VORLIX_INTAKE_FIT, 40, 40, 0);
    ASSERT_EQ(r.ok, 1) << r.error;
    EXPECT_NE(r.notice.find(c.says), std::string::npos) << r.notice;
    EXPECT_EQ(r.notice.find('\n'), std::string::npos);
    EXPECT_TRUE(vt::read_file(dir_ / "got.png") == library_fit(c.in, 40, 40));
    EXPECT_EQ(resize(good, dir_ / "good-out.png", VORLIX_INTAKE_FIT, 40, 40, 0).notice, "");
  }
  // A JPEG's broken APP2 profile, the same way.
  const std::string in = jpeg("junk.jpg", junk);
  Result r = resize(in, dir_ / "got.png", VORLIX_INTAKE_FIT, 40, 40, 0);
  ASSERT_EQ(r.ok, 1) << r.error;
  EXPECT_NE(r.notice.find("cannot be read"), std::string::npos) << r.notice;
  ASSERT_EQ(resize(dir_ / "plain-junk.jpg", dir_ / "bare.png", VORLIX_INTAKE_FIT, 40, 40, 0).ok, 1);
  EXPECT_TRUE(vt::read_file(dir_ / "got.png") == vt::read_file(dir_ / "bare.png"));
}

// With every switch off the output is the library's own, byte for byte, for
// every file the intake would otherwise convert or turn; with colours alone
// off, a PNG with nothing else to apply is too.
TEST_F(Colour, TheSwitchesOffGiveTheLibrarysBytes) {
  const int all =
      VORLIX_INTAKE_KEEP_ORIENTATION | VORLIX_INTAKE_LIBRARY_DECODE | VORLIX_INTAKE_NO_COLOUR;
  struct Case {
    std::string in;
    int flags;
  };
  std::vector<Case> cases = {
      {png("p3.png", 3, {{"iCCP", iccp_body(p3_profile())}}), all},
      {png("p3-alpha.png", 4, {{"iCCP", iccp_body(p3_profile())}}), all},
      {png("exif.png", 3, {{"eXIf", exif_body(6)}}), all},
      {dir_ / "p3.png", VORLIX_INTAKE_NO_COLOUR},
      {jpeg("p3.jpg", p3_profile()), all},
  };
  for (const char* f :
       {"p3-apples.jpg", "cmyk-fogra39-citrus.jpg", "p3-chart.png", "exif-orientation-6.png"})
    if (vt::file_exists(kColour + f)) cases.push_back({kColour + f, all});
  for (const Case& c : cases) {
    for (const char* ext : {".png", ".jpg"}) {
      SCOPED_TRACE(c.in + " " + ext);
      const std::string got = dir_ / (std::string("got") + ext);
      Result r = resize(c.in, got, VORLIX_INTAKE_FIT, 40, 40, c.flags);
      ASSERT_EQ(r.ok, 1) << r.error;
      EXPECT_TRUE(vt::read_file(got) == library_fit(c.in, 40, 40, ext));
    }
  }
}

// A profile changes the colours, never the alpha channel.
TEST_F(Colour, AlphaIsLeftAsItIs) {
  const std::string in = png("p3-alpha.png", 4, {{"iCCP", iccp_body(p3_profile())}});
  ASSERT_EQ(resize(in, dir_ / "got.png", VORLIX_INTAKE_EXACT, 48, 32, 0).ok, 1);
  const std::string lib = dir_ / "lib.png";
  ASSERT_EQ(vorlix_exact(in.c_str(), lib.c_str(), 48, 32), 1);
  const Picture g = load(dir_ / "got.png", 4), l = load(lib, 4);
  ASSERT_EQ(g.px.size(), l.px.size());
  int colour_changed = 0;
  for (std::size_t i = 0; i < g.px.size(); i += 4) {
    EXPECT_EQ(g.px[i + 3], l.px[i + 3]) << "pixel " << i / 4;
    colour_changed +=
        g.px[i] != l.px[i] || g.px[i + 1] != l.px[i + 1] || g.px[i + 2] != l.px[i + 2];
  }
  EXPECT_GT(colour_changed, 48 * 32 / 2);
}

// A PNG's eXIf orientation turns it as a JPEG's EXIF one does: sizes are the
// upright picture's, the pixels those of the picture stored upright, and
// info reports it.
TEST_F(Colour, AnExifChunkTurnsAPng) {
  const int w = 30, h = 20;
  const std::vector<unsigned char> px = vt::make_pixels(w, h, 3, 3);
  // Orientation 6: the stored picture is turned a quarter clockwise to be upright.
  std::vector<unsigned char> upright(px.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        upright[((x * h) + (h - 1 - y)) * 3 + c] = px[(y * w + x) * 3 + c];
  const std::string stored = dir_ / "stored.png", turned = dir_ / "upright.png";
  ASSERT_TRUE(vt::write_image(stored, w, h, 3, px));
  ASSERT_TRUE(vt::write_image(turned, h, w, 3, upright));
  const std::string in = dir_ / "six.png";
  ASSERT_TRUE(vt::write_file(in, with_chunk(vt::read_file(stored), "eXIf", exif_body(6))));
  EXPECT_EQ(vorlix_intake_orientation(in.c_str()), 6);
  EXPECT_NE(std::string(vorlix_intake_info(in.c_str())).find(",\"orientation\":6}"),
            std::string::npos);
  Result r = resize(in, dir_ / "got.png", VORLIX_INTAKE_FIT, 15, 15, 0);
  ASSERT_EQ(r.ok, 1) << r.error;
  EXPECT_TRUE(vt::read_file(dir_ / "got.png") == library_fit(turned, 15, 15));
  // Kept as stored on request.
  ASSERT_EQ(
      resize(in, dir_ / "kept.png", VORLIX_INTAKE_FIT, 15, 15, VORLIX_INTAKE_KEEP_ORIENTATION).ok,
      1);
  EXPECT_TRUE(vt::read_file(dir_ / "kept.png") == library_fit(in, 15, 15));

  const std::string sample = kColour + "exif-orientation-6.png";
  if (!vt::file_exists(sample)) GTEST_SKIP() << "no corpus sample " << sample;
  int size[2];
  ASSERT_EQ(vorlix_intake_resize(sample.c_str(), (dir_ / "s.jpg").c_str(), VORLIX_INTAKE_FIT, 400,
                                 400, 0, size),
            1);
  EXPECT_EQ(size[0], 400);
  EXPECT_EQ(size[1], 267);
  EXPECT_NE(std::string(vorlix_intake_info(sample.c_str())).find("\"orientation\":6"),
            std::string::npos);
}

// A side beyond a TGA's 65535 pixels needs no TGA: only the small picture
// is handed on, so a long panorama is turned (and converted) as any other.
TEST_F(Colour, AVeryWidePngIsTurnedToo) {
  const int w = 70000, h = 4;
  const std::string stored = dir_ / "wide.png", in = dir_ / "wide6.png";
  ASSERT_TRUE(vt::write_image(stored, w, h, 3, vt::make_pixels(w, h, 3, 5)));
  ASSERT_TRUE(vt::write_file(in, with_chunk(vt::read_file(stored), "eXIf", exif_body(6))));
  int size[2] = {0, 0};
  ASSERT_EQ(vorlix_intake_resize(in.c_str(), (dir_ / "got.png").c_str(), VORLIX_INTAKE_FIT, 100,
                                 100, 0, size),
            1)
      << vorlix_intake_last_error();
  EXPECT_LT(size[0], size[1]) << "written as stored, not upright";
}

// A PNG the intake decodes itself, cut anywhere, fails as the library's own
// call fails on it (the same message, the input named as given) and writes
// nothing; a header claiming more pixels than the library decodes is
// refused before decoding.
TEST_F(Colour, ACutPngFailsAsTheLibrarySays) {
  const std::string whole = vt::read_file(
      png("whole.png", 4, {{"iCCP", iccp_body(p3_profile())}, {"eXIf", exif_body(6)}}, 40, 30));
  int failed = 0;
  for (std::size_t end = 8; end < whole.size(); end += 7) {
    SCOPED_TRACE("cut at " + std::to_string(end));
    const std::string in = dir_ / "cut.png", out = dir_ / "out.png";
    ASSERT_TRUE(vt::write_file(in, whole.substr(0, end)));
    Result r = resize(in, out, VORLIX_INTAKE_FIT, 20, 20, 0);
    const int library = vorlix_fit(in.c_str(), (dir_ / "lib.png").c_str(), 20, 20);
    EXPECT_EQ(r.ok, library);
    if (!r.ok) {
      ++failed;
      EXPECT_EQ(r.error, std::string(vorlix_last_error()));
      EXPECT_FALSE(vt::file_exists(out));
    }
  }
  EXPECT_GT(failed, 0);
  std::string huge = whole;
  for (int k = 0; k < 4; ++k) huge[16 + k] = huge[20 + k] = static_cast<char>(k == 1 ? 0x80 : 0);
  ASSERT_TRUE(vt::write_file(dir_ / "huge.png", huge));
  Result r = resize(dir_ / "huge.png", dir_ / "huge-out.png", VORLIX_INTAKE_FIT, 20, 20, 0);
  EXPECT_EQ(r.ok, 0);
  EXPECT_NE(r.error.find("more than the"), std::string::npos) << r.error;
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"), -1 if none.
long long status_bytes(const char* field) {
  const std::string status = vt::read_file("/proc/self/status");
  const std::size_t at = status.find(std::string(field) + ":");
  return at == std::string::npos ? -1
                                 : std::atoll(status.c_str() + at + std::strlen(field) + 1) * 1024;
}

// A PNG the intake would turn itself (an eXIf orientation) that the library
// refuses before decoding is the library's call, refused in its words and
// cheaply: compressed data far beyond what its one pixel needs (a sparse
// gigabyte IDAT, a few kB on disk), sides beyond PNG's limit (whose
// product overflows).
TEST_F(Colour, APngTheLibraryRefusesIsRefusedInItsWords) {
  const std::string one = png("one.png", 3, {{"eXIf", exif_body(6)}}, 1, 1);
  const std::string bytes = vt::read_file(one);
  const std::size_t idat = bytes.find("IDAT") - 4;
  ASSERT_LT(idat, bytes.size());
  const std::string sparse = dir_ / "sparse.png", wide = dir_ / "wide.png";
  const unsigned long gib = 1ul << 30;
  std::string head = bytes.substr(0, idat);
  for (int k = 0; k < 4; ++k) head += static_cast<char>(gib >> (24 - 8 * k));
  ASSERT_TRUE(vt::write_file(sparse, head + "IDAT"));
  ASSERT_EQ(truncate(sparse.c_str(), static_cast<off_t>(head.size() + 8 + gib)), 0);
  std::string huge = bytes;
  for (int k = 16; k < 24; ++k) huge[k] = '\xff';
  ASSERT_TRUE(vt::write_file(wide, huge));
  const struct {
    std::string in, said;
  } cases[] = {{sparse, "PNG compressed data larger than a 1x1 image can need"}, {wide, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    ASSERT_EQ(vorlix_fit(c.in.c_str(), (dir_ / "lib.png").c_str(), 10, 10), 0);
    const std::string library = vorlix_last_error();
    EXPECT_NE(library.find(c.said), std::string::npos) << library;
    const Result r = resize(c.in, dir_ / "out.png", VORLIX_INTAKE_FIT, 10, 10, 0);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.error, library);
    EXPECT_FALSE(vt::file_exists(dir_ / "out.png"));
  }
#if defined(VORLIX_SANITIZED) || defined(VORLIX_UNDER_VALGRIND)
  GTEST_SKIP() << "the sanitizers and valgrind keep memory of their own";
#endif
  // The peak the call reaches in a child, beyond what the child held.
  const vt::ChildResult r = vt::in_child([&] {
    if (!vt::write_file("/proc/self/clear_refs", "5")) return 3;
    const long long before = status_bytes("VmRSS");
    if (resize(sparse, dir_ / "out.png", VORLIX_INTAKE_FIT, 10, 10, 0).ok != 0) return 1;
    const long long peak = status_bytes("VmHWM");
    return before >= 0 && peak >= 0 && peak - before < (50LL << 20) ? 0 : 2;
  });
  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.code, 0) << "1: it succeeded, 2: it took 50 MB or more, 3: no peak to reset";
}

// Only the small picture is handed to the library: under a file-size limit
// below the decoded PNG (which the intake once handed over whole, and then
// left to the library's decode, converted on the way back, or with alpha
// to its own call, unconverted), both are written turned and converted
// exactly as without the limit.
TEST_F(Colour, APngIsHandedOverSmall) {
  const std::string in =
      png("big.png", 3, {{"iCCP", iccp_body(p3_profile())}, {"eXIf", exif_body(6)}}, 300, 200);
  const std::string alpha = png("big-alpha.png", 4, {{"iCCP", iccp_body(p3_profile())}}, 300, 200);
  const std::string want = dir_ / "want.png", alpha_want = dir_ / "alpha-want.png";
  ASSERT_EQ(resize(in, want, VORLIX_INTAKE_FIT, 30, 30, 0).ok, 1);
  ASSERT_EQ(resize(alpha, alpha_want, VORLIX_INTAKE_FIT, 30, 30, 0).ok, 1);
  ASSERT_EQ(vorlix_fit(alpha.c_str(), (dir_ / "library.png").c_str(), 30, 30), 1);
  const vt::ChildResult r = vt::in_child([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {64 * 1024, 64 * 1024};  // below the 180 kB picture, above the output
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 77;
    Result got = resize(in, dir_ / "got.png", VORLIX_INTAKE_FIT, 30, 30, 0);
    if (got.ok != 1 || !got.notice.empty()) return 1;
    Result with_alpha = resize(alpha, dir_ / "alpha-got.png", VORLIX_INTAKE_FIT, 30, 30, 0);
    if (with_alpha.ok != 1) return 2;
    return 0;
  });
  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  if (r.code == 77) GTEST_SKIP() << "no file-size limit here";
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(load(dir_ / "got.png", 3).w, 20);
  EXPECT_TRUE(vt::read_file(dir_ / "got.png") == vt::read_file(want));
  EXPECT_TRUE(vt::read_file(dir_ / "alpha-got.png") == vt::read_file(alpha_want));
  // The RGBA picture is converted, where the library's own call is not.
  EXPECT_FALSE(vt::read_file(alpha_want) == vt::read_file(dir_ / "library.png"));
}

// info names the colour space found, after the library's fields, as JSON.
TEST_F(Colour, InfoNamesTheColourSpace) {
  const Bytes quoted = p3_profile("P3 \"wide\" \\ test");
  const std::string cases[] = {png("named.png", 3, {{"iCCP", iccp_body(quoted)}}),
                               jpeg("named.jpg", quoted)};
  for (const std::string& in : cases) {
    SCOPED_TRACE(in);
    const std::string report = vorlix_intake_info(in.c_str());
    const std::string library = vorlix_info(in.c_str());
    ASSERT_FALSE(library.empty());
    EXPECT_EQ(report,
              library.substr(0, library.size() - 1) + ",\"colour\":\"P3 \\\"wide\\\" \\\\ test\"}");
  }
  const std::string plain = png("plain.png", 3, {});
  EXPECT_EQ(std::string(vorlix_intake_info(plain.c_str())),
            std::string(vorlix_info(plain.c_str())));
}

// A profile's description is reported as UTF-8 (a wide one from an mluc
// tag too), its first 128 characters, escaped whole: the report is valid
// JSON whatever the description holds.
TEST_F(Colour, InfoReportsAnyDescriptionAsValidJson) {
  std::wstring marks;
  for (int k = 0; k < 150; ++k) marks += k % 2 ? L"\\" : L"\"";
  const std::string escaped_marks = [] {
    std::string e;
    for (int k = 0; k < 128; ++k) e += k % 2 ? "\\\\" : "\\\"";
    return e;
  }();
  const struct {
    std::wstring description;
    std::string reported;  // as it stands in the JSON report
  } cases[] = {
      {L"Farbprofil f\u00fcr Monitore", "Farbprofil f\xc3\xbcr Monitore"},
      {L"\u00c9cran \u2014 \u65e5\u672c\ttab",
       "\xc3\x89"
       "cran \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac\\u0009tab"},
      {marks + marks, escaped_marks},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    cmsHPROFILE p = cmsCreate_sRGBProfile();
    cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
    ASSERT_TRUE(cmsMLUsetWide(mlu, "en", "US", c.description.c_str()));
    ASSERT_TRUE(cmsWriteTag(p, cmsSigProfileDescriptionTag, mlu));
    cmsMLUfree(mlu);
    const std::string in = jpeg("described" + std::to_string(n++) + ".jpg", saved(p, nullptr));
    const std::string library = vorlix_info(in.c_str());
    ASSERT_FALSE(library.empty());
    EXPECT_EQ(std::string(vorlix_intake_info(in.c_str())),
              library.substr(0, library.size() - 1) + ",\"colour\":\"" + c.reported + "\"}");
  }
}

}  // namespace
