// The photo intake called as the hosts call it: sizes of the upright
// picture, the switches, and the library's promises kept for JPEGs it
// decodes itself (cut, damaged and oversized files fail with their reason
// and write nothing).
#include "intake.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "intake_call.h"

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "child.h"
#include "fixtures.h"
#include "vorlix.h"

namespace {

using vorlix_intake_test::resize;
using vorlix_intake_test::Written;

const std::string kCorpus = VORLIX_CORPUS_DIR;

// A JPEG made by libjpeg-turbo's compressor: grey, YCbCr or CMYK (or YCCK),
// baseline or progressive, Huffman or arithmetic coded, with restart
// markers every `restart_rows` MCU rows. The picture is lopsided (red
// grows to the right, green downwards), so that a turned copy differs.
struct JpegFixture {
  int width = 64, height = 48;
  int components = 3;  // 1, 3 or 4
  bool ycck = false, progressive = false, arithmetic = false, flat = false;
  // Dark, with one bright square of `spot` pixels whose corner is at 9/10
  // of each side (in place of the lopsided picture).
  int spot = 0;
  int restart_rows = 0;
  // A progression of its own: a DC scan, then the AC band 1..63 (with 1;
  // 0: libjpeg's own script).
  int ac_scans = 0;
};

std::string make_jpeg(const JpegFixture& s) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(s.width);
  c.image_height = static_cast<JDIMENSION>(s.height);
  c.input_components = s.components;
  c.in_color_space = s.components == 1 ? JCS_GRAYSCALE : s.components == 3 ? JCS_RGB : JCS_CMYK;
  jpeg_set_defaults(&c);
  if (s.ycck) jpeg_set_colorspace(&c, JCS_YCCK);
  jpeg_set_quality(&c, 90, TRUE);
  if (s.progressive) jpeg_simple_progression(&c);
  std::vector<jpeg_scan_info> script;
  if (s.ac_scans > 0) {
    script.push_back({1, {0, 0, 0, 0}, 0, 0, 0, 0});
    for (int k = 0; k < s.ac_scans; ++k) script.push_back({1, {0, 0, 0, 0}, 1, 63, 0, 0});
    c.scan_info = script.data();
    c.num_scans = static_cast<int>(script.size());
  }
  c.arith_code = s.arithmetic;
  c.restart_in_rows = s.restart_rows;
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(s.width * s.components));
  while (c.next_scanline < c.image_height) {
    const int y = static_cast<int>(c.next_scanline);
    for (int x = 0; x < s.width; ++x) {
      unsigned char* p = &row[static_cast<std::size_t>(x * s.components)];
      int r = s.flat ? 128 : x * 255 / s.width, g = s.flat ? 128 : y * 255 / s.height;
      if (s.spot) {
        const int sx = s.width * 9 / 10, sy = s.height * 9 / 10;
        r = g = x >= sx && x < sx + s.spot && y >= sy && y < sy + s.spot ? 255 : 16;
      }
      if (s.components == 1) p[0] = static_cast<unsigned char>((r + g) / 2);
      if (s.components >= 3) {
        p[0] = static_cast<unsigned char>(r);
        p[1] = static_cast<unsigned char>(g);
        p[2] = 64;
      }
      if (s.components == 4) p[3] = 200;
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string bytes(reinterpret_cast<char*>(out), size);
  std::free(out);
  return bytes;
}

// An EXIF APP1 segment inserted after the signature: IFD0 and, when given,
// IFD1 (the thumbnail's), each of (tag, type, value) entries, little- or
// big-endian.
struct Entry {
  int tag, type;  // 3 SHORT, 4 LONG
  unsigned value;
};

std::string with_exif(const std::string& jpeg, bool big_endian, const std::vector<Entry>& ifd0,
                      const std::vector<Entry>& ifd1 = {}) {
  std::string t;
  auto put = [&](unsigned v, int bytes) {
    for (int k = 0; k < bytes; ++k) {
      int shift = big_endian ? 8 * (bytes - 1 - k) : 8 * k;
      t += static_cast<char>((v >> shift) & 0xff);
    }
  };
  t += big_endian ? "MM" : "II";
  put(42, 2);
  put(8, 4);
  auto ifd = [&](const std::vector<Entry>& entries, bool more) {
    put(static_cast<unsigned>(entries.size()), 2);
    for (const Entry& e : entries) {
      put(static_cast<unsigned>(e.tag), 2);
      put(static_cast<unsigned>(e.type), 2);
      put(1, 4);
      if (e.type == 3) {
        put(e.value, 2);
        put(0, 2);
      } else {
        put(e.value, 4);
      }
    }
    put(more ? static_cast<unsigned>(t.size() + 4) : 0, 4);
  };
  ifd(ifd0, !ifd1.empty());
  if (!ifd1.empty()) ifd(ifd1, false);
  std::string body = std::string("Exif\0\0", 6) + t;
  std::string app1 = "\xff\xe1";
  app1 += static_cast<char>((body.size() + 2) >> 8);
  app1 += static_cast<char>((body.size() + 2) & 0xff);
  return jpeg.substr(0, 2) + app1 + body + jpeg.substr(2);
}

// The offset of the n-th (0 first) marker `code` outside segments and scan
// data, npos when there is none.
std::size_t marker_at(const std::string& j, unsigned char code, int n = 0) {
  for (std::size_t at = 2; at + 1 < j.size(); ++at) {
    if (static_cast<unsigned char>(j[at]) != 0xff) continue;
    const unsigned char m = static_cast<unsigned char>(j[at + 1]);
    if (m == code && n-- == 0) return at;
    if (m == 0 || m == 0xff || (m >= 0xd0 && m <= 0xd7)) continue;
    if (m == 0xd9) break;
    std::size_t len =
        static_cast<unsigned char>(j[at + 2]) << 8 | static_cast<unsigned char>(j[at + 3]);
    at += 1 + len;  // to the segment's last byte; a scan's data follows
  }
  return std::string::npos;
}

// A baseline JPEG with restart markers, one of them taken out.
std::string without_a_restart_marker() {
  JpegFixture s;
  s.width = 64;
  s.height = 64;
  s.restart_rows = 1;
  std::string j = make_jpeg(s);
  std::size_t rst = j.find("\xff\xd1");
  if (rst == std::string::npos) return j;
  return j.erase(rst, 2);
}

std::string size_of(const std::string& path) {
  int w = 0, h = 0, n = 0;
  if (!vt::stb_info(path, &w, &h, &n)) return "unreadable";
  return std::to_string(w) + "x" + std::to_string(h);
}

class Intake : public ::testing::Test {
 protected:
  void SetUp() override {
    vorlix_init();
    ASSERT_TRUE(vt::make_image(dir_ / "plain.jpg", 60, 40, 3));
    plain_ = vt::read_file(dir_ / "plain.jpg");
  }
  // The fixture stored with an EXIF orientation, written as NAME.
  std::string oriented(int orientation) {
    std::string path = dir_ / ("o" + std::to_string(orientation) + ".jpg");
    EXPECT_TRUE(vt::write_file(path, vt::with_orientation(plain_, orientation)));
    return path;
  }
  vt::TempDir dir_;
  std::string plain_;
};

TEST_F(Intake, EverySizeIsThatOfTheUprightPicture) {
  const struct {
    int op, a, b, flags;
    int w, h;    // orientations 1 to 4 and none
    int tw, th;  // orientations 5 to 8
  } cases[] = {
      {VORLIX_INTAKE_FIT, 30, 30, 0, 30, 20, 20, 30},
      {VORLIX_INTAKE_THUMBNAIL, 15, 0, 0, 15, 10, 10, 15},
      {VORLIX_INTAKE_PERCENT, 50, 0, 0, 30, 20, 20, 30},
      {VORLIX_INTAKE_EXACT, 16, 8, 0, 16, 8, 16, 8},
      {VORLIX_INTAKE_FIT, 100, 50, VORLIX_INTAKE_SHRINK_ONLY, 60, 40, 33, 50},
      {VORLIX_INTAKE_FIT, 100, 100, VORLIX_INTAKE_SHRINK_ONLY, 60, 40, 40, 60},
      {VORLIX_INTAKE_FIT, 30, 30, VORLIX_INTAKE_KEEP_ORIENTATION, 30, 20, 30, 20},
  };
  for (int orientation = 0; orientation <= 8; ++orientation) {
    const std::string in = orientation ? oriented(orientation) : dir_ / "plain.jpg";
    EXPECT_EQ(vorlix_intake_orientation(in.c_str()), orientation);
    for (const auto& c : cases) {
      SCOPED_TRACE("orientation " + std::to_string(orientation) + ", op " + std::to_string(c.op) +
                   " " + std::to_string(c.a) + " flags " + std::to_string(c.flags));
      const std::string out = dir_ / "out.png";
      Written r = resize(in, out, c.op, c.a, c.b, c.flags);
      ASSERT_EQ(r.ok, 1) << r.error;
      const bool turned = orientation >= 5;
      EXPECT_EQ(r.w, turned ? c.tw : c.w);
      EXPECT_EQ(r.h, turned ? c.th : c.h);
      int w = 0, h = 0, n = 0;
      ASSERT_TRUE(vt::stb_info(out, &w, &h, &n));
      EXPECT_EQ(w, r.w);
      EXPECT_EQ(h, r.h);
    }
  }
}

// The centre of green (above the dark ground) of a 24-bit BMP the
// library wrote, in pixels from its first column and its first stored row.
bool bright_centre(const std::string& path, double* cx, double* cy) {
  const std::string b = vt::read_file(path);
  auto u32 = [&](std::size_t at) {
    return static_cast<long>(
        static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8 |
        static_cast<unsigned char>(b[at + 2]) << 16 |
        static_cast<unsigned long>(static_cast<unsigned char>(b[at + 3])) << 24);
  };
  if (b.size() < 54 || b[0] != 'B' || b[28] != 24) return false;
  const long offset = u32(10), w = u32(18), h = u32(22), stride = (w * 3 + 3) / 4 * 4;
  if (w <= 0 || h <= 0 || static_cast<long>(b.size()) < offset + stride * h) return false;
  double sum = 0, sx = 0, sy = 0;
  for (long y = 0; y < h; ++y)
    for (long x = 0; x < w; ++x) {
      const double v = std::max(
          0,
          static_cast<unsigned char>(b[static_cast<std::size_t>(offset + y * stride + x * 3 + 1)]) -
              40);
      sum += v;
      sx += v * (static_cast<double>(x) + 0.5);
      sy += v * (static_cast<double>(y) + 0.5);
    }
  if (sum <= 0) return false;
  *cx = sx / sum;
  *cy = sy / sum;
  return true;
}

// A scaled decode's last column and row lie partly outside the picture when
// a side times the scale is not a multiple of 8 (1001 at 1/8 is 125.1
// pixels, decoded as 126): the intake hands on only the pixels that are
// mostly the picture's, so a feature near the far corner lands where the
// library's own decode of the whole picture puts it, in every orientation.
TEST_F(Intake, AScaledDecodeKeepsThePicturesGeometry) {
  const struct {
    int width, height, box_w, box_h;
  } cases[] = {
      {1001, 601, 50, 30},  // 1/8: 125.1 x 75.1 pixels, the last ones an eighth inside
      {1003, 803, 80, 64},  // 2/8: 250.75 x 200.75, the last ones kept
      {997, 797, 120, 96},  // 3/8: 373.9 x 298.9, kept (dropped, they would shift it)
  };
  for (const auto& c : cases) {
    JpegFixture fixture;
    fixture.width = c.width;
    fixture.height = c.height;
    fixture.spot = 40;
    const std::string stored = make_jpeg(fixture);
    for (int orientation : {1, 3, 6, 8})
      for (int crop : {0, VORLIX_INTAKE_CROP_CENTRE}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " orientation " +
                     std::to_string(orientation) + (crop ? ", cut" : ""));
        const std::string in = dir_ / "spot.jpg", ours = dir_ / "ours.bmp", lib = dir_ / "lib.bmp";
        ASSERT_TRUE(vt::write_file(in, vt::with_orientation(stored, orientation)));
        const bool swap = orientation >= 5;
        const int a = swap ? c.box_h : c.box_w, b = swap ? c.box_w : c.box_h;
        const int op = crop ? VORLIX_INTAKE_EXACT : VORLIX_INTAKE_FIT;
        Written o = resize(in, ours, op, a, b, crop);
        ASSERT_EQ(o.ok, 1) << o.error;
        Written l = resize(in, lib, op, a, b, crop | VORLIX_INTAKE_LIBRARY_DECODE);
        ASSERT_EQ(l.ok, 1) << l.error;
        ASSERT_EQ(o.w, l.w);
        ASSERT_EQ(o.h, l.h);
        double ox = 0, oy = 0, lx = 0, ly = 0;
        ASSERT_TRUE(bright_centre(ours, &ox, &oy));
        ASSERT_TRUE(bright_centre(lib, &lx, &ly));
        // Within a tenth of an output pixel (a cut: a fifth, its window's
        // edges being whole pixels at two scales); resampling the partial
        // pixels whole put it a third of one away.
        const double near = crop ? 0.2 : 0.1;
        EXPECT_NEAR(ox, lx, near);
        EXPECT_NEAR(oy, ly, near);
      }
  }
}

// The corpus's one picture stored in eight orientations gives eight equal
// upright thumbnails; kept as stored, the mirrored ones are plainly not equal.
TEST_F(Intake, TheCorpusOrientationsGiveEqualUprightThumbnails) {
  const std::string folder = kCorpus + "/formats/jpeg/exif_orientation";
  if (!vt::file_exists(folder + "/Landscape_1.jpg")) GTEST_SKIP() << "no corpus at " << kCorpus;
  const std::string first = dir_ / "L1.png";
  ASSERT_EQ(resize(folder + "/Landscape_1.jpg", first, VORLIX_INTAKE_THUMBNAIL, 200, 0, 0).ok, 1);
  for (int n = 0; n <= 8; ++n) {
    for (int flags : {0, VORLIX_INTAKE_LIBRARY_DECODE}) {
      SCOPED_TRACE("Landscape_" + std::to_string(n) + " flags " + std::to_string(flags));
      const std::string out = dir_ / "L.png";
      Written r = resize(folder + "/Landscape_" + std::to_string(n) + ".jpg", out,
                         VORLIX_INTAKE_THUMBNAIL, 200, 0, flags);
      ASSERT_EQ(r.ok, 1) << r.error;
      EXPECT_EQ(r.w, 200);
      EXPECT_EQ(r.h, 133);
      // Each file also draws its own number, hence not more than ~30 dB.
      EXPECT_GT(vt::psnr(out, first), 25);
    }
  }
  for (int n : {2, 3, 4}) {
    const std::string out = dir_ / "kept.png";
    ASSERT_EQ(resize(folder + "/Landscape_" + std::to_string(n) + ".jpg", out,
                     VORLIX_INTAKE_THUMBNAIL, 200, 0, VORLIX_INTAKE_KEEP_ORIENTATION)
                  .ok,
              1);
    EXPECT_LT(vt::psnr(out, first), 15) << n;
  }
  Written portrait =
      resize(folder + "/Portrait_6.jpg", dir_ / "p6.png", VORLIX_INTAKE_THUMBNAIL, 200, 0, 0);
  EXPECT_EQ(portrait.w, 133);
  EXPECT_EQ(portrait.h, 200);
}

// With both switches every output is the library's own, byte for byte; a
// file the intake does not decode is the library's with any switches.
TEST_F(Intake, BothSwitchesAndOtherFormatsGiveTheLibrarysBytes) {
  ASSERT_TRUE(vt::make_image(dir_ / "plain.png", 50, 30, 4));
  const int both = VORLIX_INTAKE_KEEP_ORIENTATION | VORLIX_INTAKE_LIBRARY_DECODE;
  const struct {
    std::string in;
    int flags;
  } cases[] = {
      {oriented(6), both},     {oriented(3), both},        {dir_ / "plain.jpg", both},
      {dir_ / "plain.png", 0}, {dir_ / "plain.png", both}, {dir_ / "plain.png", 1},
      {dir_ / "plain.png", 2},
  };
  for (const auto& c : cases) {
    for (const char* ext : {".png", ".jpg", ".bmp"}) {
      SCOPED_TRACE(c.in + " flags " + std::to_string(c.flags) + " " + ext);
      const std::string want = dir_ / (std::string("want") + ext),
                        got = dir_ / (std::string("got") + ext);
      ASSERT_EQ(vorlix_fit(c.in.c_str(), want.c_str(), 25, 25), 1);
      Written r = resize(c.in, got, VORLIX_INTAKE_FIT, 25, 25, c.flags);
      ASSERT_EQ(r.ok, 1) << r.error;
      EXPECT_TRUE(vt::read_file(got) == vt::read_file(want));
    }
  }
}

// A JPEG the intake decodes fails where libjpeg finds it short or damaged,
// warnings included, and leaves no output behind.
TEST_F(Intake, CutAndDamagedJpegsFailWithTheirReasonAndWriteNothing) {
  std::string eoi_less = plain_.substr(0, plain_.size() - 2);
  const struct {
    const char* story;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"cut at 35 %", plain_.substr(0, plain_.size() * 35 / 100), "file is truncated"},
      {"cut at 70 %", plain_.substr(0, plain_.size() * 70 / 100), "file is truncated"},
      {"cut at 95 %", plain_.substr(0, plain_.size() * 95 / 100), "file is truncated"},
      {"without its end marker", eoi_less, "file is truncated"},
      {"oriented and cut", vt::with_orientation(plain_, 6).substr(0, plain_.size() / 2),
       "file is truncated"},
      {"a restart marker removed", without_a_restart_marker(), "Corrupt JPEG data"},
      {"only the signature", "\xff\xd8\xff", "file is truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.story);
    const std::string in = dir_ / "cut.jpg", out = dir_ / "out.png";
    ASSERT_TRUE(vt::write_file(in, c.bytes));
    unlink(out.c_str());
    Written r = resize(in, out, VORLIX_INTAKE_FIT, 20, 20, 0);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.error.rfind("Failed to load image '" + in + "': " + c.reason, 0), 0u) << r.error;
    EXPECT_FALSE(vt::file_exists(out));
  }
}

// Bytes changed all over a JPEG: each copy either fails with a message and
// writes nothing or writes a picture of the size asked; none crashes.
TEST_F(Intake, MutatedJpegsFailCleanlyOrWriteTheirSize) {
  const std::string in = dir_ / "mutated.jpg", out = dir_ / "out.png";
  int failed = 0;
  for (std::size_t at = 2; at < plain_.size(); at += 7) {
    for (int flip : {0x01, 0x80, 0xff}) {
      std::string bytes = plain_;
      bytes[at] = static_cast<char>(bytes[at] ^ flip);
      ASSERT_TRUE(vt::write_file(in, vt::with_orientation(bytes, 6)));
      unlink(out.c_str());
      Written r = resize(in, out, VORLIX_INTAKE_FIT, 20, 20, 0);
      if (r.ok) {
        int w = 0, h = 0, n = 0;
        ASSERT_TRUE(vt::stb_info(out, &w, &h, &n)) << at;
        EXPECT_EQ(w * 1000 + h, r.w * 1000 + r.h) << at;
      } else {
        ++failed;
        EXPECT_EQ(r.error.rfind("Failed to load image '", 0), 0u) << at << ": " << r.error;
        EXPECT_FALSE(vt::file_exists(out)) << at;
      }
    }
  }
  EXPECT_GT(failed, 0);
}

// A header claiming more than the library decodes is refused at once, with
// the library's words, before libjpeg allocates anything for its pixels.
TEST_F(Intake, AnOversizedHeaderIsRefusedBeforeDecoding) {
  std::string bytes = plain_;
  std::size_t sof = bytes.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  for (int k : {5, 7}) {  // height, then width: 20000 each
    bytes[sof + k] = static_cast<char>(20000 >> 8);
    bytes[sof + k + 1] = static_cast<char>(20000 & 0xff);
  }
  const std::string in = dir_ / "huge.jpg";
  ASSERT_TRUE(vt::write_file(in, bytes));
  auto start = std::chrono::steady_clock::now();
  Written r = resize(in, dir_ / "out.png", VORLIX_INTAKE_FIT, 20, 20, 0);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.ok, 0);
  EXPECT_EQ(r.error, "Failed to load image '" + in +
                         "': image claims 20000x20000 pixels, more than the 268435456 this library "
                         "decodes");
  EXPECT_LT(seconds, 0.2);
}

// Failures before any decoding are the library's own messages.
TEST_F(Intake, ArgumentsTheLibraryRefusesGetItsMessage) {
  const std::string in = dir_ / "plain.jpg", out = dir_ / "out.png";
  const struct {
    std::string in;
    int op, a, b;
  } cases[] = {
      {in, VORLIX_INTAKE_EXACT, 0, 5},     {in, VORLIX_INTAKE_FIT, 5, -1},
      {in, VORLIX_INTAKE_PERCENT, 0, 0},   {in, VORLIX_INTAKE_THUMBNAIL, -3, 0},
      {in, VORLIX_INTAKE_EXACT, 70000, 5}, {dir_ / "missing.jpg", VORLIX_INTAKE_FIT, 5, 5},
      {"", VORLIX_INTAKE_FIT, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in + " " + std::to_string(c.op) + " " + std::to_string(c.a));
    int ok = c.op == VORLIX_INTAKE_EXACT     ? vorlix_exact(c.in.c_str(), out.c_str(), c.a, c.b)
             : c.op == VORLIX_INTAKE_FIT     ? vorlix_fit(c.in.c_str(), out.c_str(), c.a, c.b)
             : c.op == VORLIX_INTAKE_PERCENT ? vorlix_percent(c.in.c_str(), out.c_str(), c.a)
                                             : vorlix_thumbnail(c.in.c_str(), out.c_str(), c.a);
    ASSERT_EQ(ok, 0);
    const std::string want = vorlix_last_error();
    Written r = resize(c.in, out, c.op, c.a, c.b, 0);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.error, want);
  }
  EXPECT_EQ(resize(in, out, 9, 5, 5, 0).error, "Unknown intake operation: 9");
}

// A PNG output holds fewer pixels than the others (VORLIX_MAX_PNG_PIXELS):
// such a target is refused before the intake decodes a pixel, in the
// library's words, even for a JPEG the decode would find cut short; the
// same target as a JPEG is within the limits, and the cut file's reason
// stands.
TEST_F(Intake, APngTargetBeyondItsLimitIsRefusedBeforeDecoding) {
  const std::string cut = dir_ / "cut.jpg";
  ASSERT_TRUE(vt::write_file(cut, plain_.substr(0, plain_.size() / 2)));
  const struct {
    int op, a, b;
  } cases[] = {{VORLIX_INTAKE_EXACT, 20000, 20000},
               {VORLIX_INTAKE_FIT, 27000, 27000},
               {VORLIX_INTAKE_THUMBNAIL, 27000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.op) + " " + std::to_string(c.a));
    const std::string png = dir_ / "out.png", jpg = dir_ / "out.jpg";
    const Written library = resize(cut, png, c.op, c.a, c.b,
                                   VORLIX_INTAKE_KEEP_ORIENTATION | VORLIX_INTAKE_LIBRARY_DECODE);
    ASSERT_EQ(library.ok, 0);
    EXPECT_NE(library.error.find("Target dimensions too large"), std::string::npos);
    EXPECT_EQ(resize(cut, png, c.op, c.a, c.b, 0).error, library.error);
    const Written as_jpeg = resize(cut, jpg, c.op, c.a, c.b, 0);
    EXPECT_EQ(as_jpeg.ok, 0);
    EXPECT_NE(as_jpeg.error.find("file is truncated"), std::string::npos) << as_jpeg.error;
    EXPECT_FALSE(vt::file_exists(png) || vt::file_exists(jpg));
  }
}

// The hosts' size rule through the C interface, for a host that has no
// copy of it: the upright sides given, the output's limits applied.
TEST(IntakeSizes, TheTargetSizeIsTheRulesOwn) {
  const struct {
    const char* out;
    int op, a, b, flags;
    long long w, h;
    int ok, tw, th;
  } cases[] = {
      {"o.jpg", VORLIX_INTAKE_FIT, 800, 600, 0, 4000, 3000, 1, 800, 600},
      {"o.jpg", VORLIX_INTAKE_FIT, 800, 600, 0, 3000, 4000, 1, 450, 600},
      {"o.jpg", VORLIX_INTAKE_PERCENT, 58, 0, 0, 25, 25, 1, 15, 15},
      {"o.jpg", VORLIX_INTAKE_THUMBNAIL, 100, 0, VORLIX_INTAKE_SHRINK_ONLY, 60, 40, 1, 60, 40},
      {"o.jpg", VORLIX_INTAKE_EXACT, 20000, 20000, 0, 60, 40, 1, 20000, 20000},
      {"o.png", VORLIX_INTAKE_EXACT, 20000, 20000, 0, 60, 40, 0, 0, 0},
      {nullptr, VORLIX_INTAKE_EXACT, 20000, 20000, 0, 60, 40, 1, 20000, 20000},
      {"o.jpg", VORLIX_INTAKE_FIT, 0, 600, 0, 60, 40, 0, 0, 0},
      {"o.jpg", VORLIX_INTAKE_FIT, 800, 600, 0, 0, 40, 0, 0, 0},
      {"o.jpg", 7, 800, 600, 0, 60, 40, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.op) + " " + std::to_string(c.a) + " " + std::to_string(c.w));
    int size[2] = {-1, -1};
    EXPECT_EQ(vorlix_intake_target_size(c.out, c.op, c.a, c.b, c.flags, c.w, c.h, size), c.ok);
    EXPECT_EQ(size[0], c.tw);
    EXPECT_EQ(size[1], c.th);
  }
}

// With colours left as stored, CMYK and YCCK JPEGs are decoded by the
// library (stb converts them); otherwise the intake converts them through
// their profile (colour_test.cpp).
TEST_F(Intake, FourComponentJpegsAreTheLibrarysDecode) {
  const std::string cmyk = kCorpus + "/formats/jpeg/pil_sample_cmyk.jpg";
  if (!vt::file_exists(cmyk)) GTEST_SKIP() << "no corpus at " << kCorpus;
  ASSERT_EQ(vorlix_fit(cmyk.c_str(), (dir_ / "want.png").c_str(), 40, 40), 1);
  ASSERT_EQ(resize(cmyk, dir_ / "got.png", VORLIX_INTAKE_FIT, 40, 40, VORLIX_INTAKE_NO_COLOUR).ok,
            1);
  EXPECT_TRUE(vt::read_file(dir_ / "got.png") == vt::read_file(dir_ / "want.png"));
}

// The picture's orientation is IFD0's, typed SHORT or LONG; IFD1 describes
// the embedded thumbnail and turns nothing.
TEST_F(Intake, TheOrientationIsThePicturesOwnShortOrLong) {
  JpegFixture fixture;
  fixture.width = 64;
  fixture.height = 32;
  const std::string jpeg = make_jpeg(fixture);
  const int kShort = 3, kLong = 4, kOrientation = 0x112, kWidth = 0x100;
  const struct {
    const char* story;
    bool big_endian;
    std::vector<Entry> ifd0, ifd1;
    int orientation;
  } cases[] = {
      {"6 in IFD1 only", false, {{kWidth, kLong, 64}}, {{kOrientation, kShort, 6}}, 0},
      {"8 in IFD1 only, big-endian", true, {{kWidth, kLong, 64}}, {{kOrientation, kShort, 8}}, 0},
      {"1 in IFD0, 6 in IFD1", false, {{kOrientation, kShort, 1}}, {{kOrientation, kShort, 6}}, 1},
      {"6 in IFD0 as LONG", false, {{kOrientation, kLong, 6}}, {}, 6},
      {"8 in IFD0 as LONG, big-endian", true, {{kOrientation, kLong, 8}}, {}, 8},
      {"6 in IFD0, big-endian", true, {{kOrientation, kShort, 6}}, {}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.story);
    const std::string in = dir_ / "exif.jpg";
    ASSERT_TRUE(vt::write_file(in, with_exif(jpeg, c.big_endian, c.ifd0, c.ifd1)));
    EXPECT_EQ(vorlix_intake_orientation(in.c_str()), c.orientation);
    const std::string report = vorlix_intake_info(in.c_str());
    const std::string field =
        c.orientation ? ",\"orientation\":" + std::to_string(c.orientation) + "}" : "";
    EXPECT_EQ(report.find("orientation") != std::string::npos, c.orientation != 0) << report;
    if (c.orientation) {
      EXPECT_EQ(report.rfind(field), report.size() - field.size()) << report;
    }
    for (int flags : {0, VORLIX_INTAKE_LIBRARY_DECODE}) {
      Written r = resize(in, dir_ / "out.png", VORLIX_INTAKE_FIT, 64, 64, flags);
      ASSERT_EQ(r.ok, 1) << r.error;
      const bool turned = c.orientation >= 5;
      EXPECT_EQ(r.w, turned ? 32 : 64) << flags;
      EXPECT_EQ(size_of(dir_ / "out.png"), turned ? "32x64" : "64x32") << flags;
    }
  }
}

// A pipe whose writer has written `bytes` and gone, read as PATH by its
// /proc/self/fd name; -1 when none can be made.
int pipe_holding(const std::string& bytes) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  if (fcntl(fds[1], F_SETPIPE_SZ, 1 << 20) < static_cast<int>(bytes.size()) ||
      write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  close(fds[1]);
  return fds[0];
}

// One photo handed over as a regular file, a pipe (by its own name and as
// /dev/stdin), a FIFO, or a file with a sparse tail past the stream bound
// gives the same upright picture, and its report the same orientation.
TEST_F(Intake, EveryWayOfHandingOverAPhotoGivesItsPicture) {
  JpegFixture fixture;
  fixture.width = 90;
  fixture.height = 60;
  const std::string photo = vt::with_orientation(make_jpeg(fixture), 6);
  const std::string regular = dir_ / "photo.jpg", want = dir_ / "want.png";
  ASSERT_TRUE(vt::write_file(regular, photo));
  Written base = resize(regular, want, VORLIX_INTAKE_THUMBNAIL, 30, 0, 0);
  ASSERT_EQ(base.ok, 1) << base.error;
  ASSERT_EQ(size_of(want), "20x30");
  const std::string fifo = dir_ / "photo.fifo", tail = dir_ / "tail.jpg";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(vt::write_file(tail, photo));
  ASSERT_EQ(truncate(tail.c_str(), (256LL << 20) + 1), 0);
  enum How { kPipe, kStdin, kFifo, kTail };
  const struct {
    const char* story;
    How how;
    int flags;
  } cases[] = {
      {"a pipe", kPipe, 0},
      {"a pipe, shrink-only", kPipe, VORLIX_INTAKE_SHRINK_ONLY},
      {"a pipe, library decode", kPipe, VORLIX_INTAKE_LIBRARY_DECODE},
      {"/dev/stdin", kStdin, 0},
      {"a FIFO", kFifo, 0},
      {"a sparse tail", kTail, 0},
      {"a sparse tail, library decode", kTail, VORLIX_INTAKE_LIBRARY_DECODE},
  };
  for (const auto& c : cases) {
    for (bool report : {false, true}) {
      SCOPED_TRACE(std::string(c.story) + (report ? ", its report" : ""));
      std::string path = tail;
      int fd = -1, saved_stdin = -1;
      std::thread writer;
      if (c.how == kPipe || c.how == kStdin) {
        ASSERT_GE(fd = pipe_holding(photo), 0);
        path = "/proc/self/fd/" + std::to_string(fd);
        if (c.how == kStdin) {
          saved_stdin = dup(0);
          ASSERT_EQ(dup2(fd, 0), 0);
          path = "/dev/stdin";
        }
      } else if (c.how == kFifo) {
        path = fifo;
        writer = std::thread([&] {
          int w = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // counted as a writer once blocked
          if (w >= 0 && write(w, photo.data(), photo.size()) < 0) std::perror("fifo");
          if (w >= 0) close(w);
        });
        usleep(100000);  // the writer waits in its open
      }
      const std::string out = dir_ / "got.png";
      unlink(out.c_str());
      if (report) {
        const std::string info = vorlix_intake_info(path.c_str());
        EXPECT_NE(info.find("\"width\":90,\"height\":60,\"format\":\"jpeg\""), std::string::npos)
            << info << vorlix_intake_last_error();
        EXPECT_NE(info.find(",\"orientation\":6}"), std::string::npos) << info;
      } else {
        Written r = resize(path, out, VORLIX_INTAKE_THUMBNAIL, 30, 0, c.flags);
        EXPECT_EQ(r.ok, 1) << r.error;
        EXPECT_EQ(r.w * 1000 + r.h, 20030);
        if (c.flags & VORLIX_INTAKE_LIBRARY_DECODE)
          EXPECT_EQ(size_of(out), "20x30");
        else
          EXPECT_TRUE(vt::read_file(out) == vt::read_file(want));
      }
      if (writer.joinable()) writer.join();
      if (saved_stdin >= 0) {
        dup2(saved_stdin, 0);
        close(saved_stdin);
      }
      if (fd >= 0) close(fd);
    }
  }
}

// A stream the intake does not decode reaches the library as its bytes, of
// their own length: a PNG piped after a large JPEG (whose picture the
// intake kept memory for) is reported and resized as the file is, and an
// empty stream fails as the library fails it, naming the stream.
TEST_F(Intake, AStreamTheIntakeDoesNotDecodeIsTheLibrarys) {
  JpegFixture big;
  big.width = 1200;
  big.height = 800;
  ASSERT_TRUE(vt::write_file(dir_ / "big.jpg", make_jpeg(big)));
  ASSERT_EQ(resize(dir_ / "big.jpg", dir_ / "big.png", VORLIX_INTAKE_FIT, 1200, 1200, 0).ok, 1);
  ASSERT_TRUE(vt::make_image(dir_ / "p.png", 50, 30, 3));
  const std::string png = vt::read_file(dir_ / "p.png");
  ASSERT_EQ(vorlix_fit((dir_ / "p.png").c_str(), (dir_ / "want.png").c_str(), 25, 25), 1);
  int fd = pipe_holding(png);
  ASSERT_GE(fd, 0);
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  Written r = resize(path, dir_ / "got.png", VORLIX_INTAKE_FIT, 25, 25, VORLIX_INTAKE_SHRINK_ONLY);
  close(fd);
  EXPECT_EQ(r.ok, 1) << r.error;
  EXPECT_EQ(r.w * 1000 + r.h, 25015);
  EXPECT_TRUE(vt::read_file(dir_ / "got.png") == vt::read_file(dir_ / "want.png"));
  ASSERT_GE(fd = pipe_holding(png), 0);
  path = "/proc/self/fd/" + std::to_string(fd);
  EXPECT_EQ(std::string(vorlix_intake_info(path.c_str())),
            std::string(vorlix_info((dir_ / "p.png").c_str())));
  close(fd);
  for (bool report : {false, true}) {
    ASSERT_GE(fd = pipe_holding(""), 0);
    path = "/proc/self/fd/" + std::to_string(fd);
    const bool ok = report ? vorlix_intake_info(path.c_str())[0] != '\0'
                           : resize(path, dir_ / "empty.png", VORLIX_INTAKE_FIT, 5, 5, 0).ok == 1;
    const std::string error = vorlix_intake_last_error();
    close(fd);
    ASSERT_GE(fd = pipe_holding(""), 0);
    const std::string again = "/proc/self/fd/" + std::to_string(fd);
    if (report)
      EXPECT_STREQ(vorlix_info(again.c_str()), "");
    else
      EXPECT_EQ(vorlix_fit(again.c_str(), (dir_ / "empty.png").c_str(), 5, 5), 0);
    std::string want = vorlix_last_error();
    close(fd);
    want.replace(want.find(again), again.size(), path);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, want);
  }
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"), -1 if none.
long long status_bytes(const char* field) {
  const std::string status = vt::read_file("/proc/self/status");
  const std::size_t at = status.find(std::string(field) + ":");
  return at == std::string::npos ? -1
                                 : std::atoll(status.c_str() + at + std::strlen(field) + 1) * 1024;
}

// The peak resident size a call reaches in a forked child, beyond what the
// child holds when it starts it (the heap the parent freed is given back
// first and the peak reset, so that neither is counted); -1 when the call
// failed.
long long peak_growth(const std::function<bool()>& call, const std::string& dir) {
  const std::string result = dir + "/growth";
  vt::ChildResult r = vt::in_child([&] {
    malloc_trim(0);
    if (!vt::write_file("/proc/self/clear_refs", "5")) return 3;
    const long long before = status_bytes("VmRSS");
    if (!call()) return 1;
    const long long peak = status_bytes("VmHWM");
    return before >= 0 && peak >= 0 && vt::write_file(result, std::to_string(peak - before)) ? 0
                                                                                             : 2;
  });
  if (!r.exited || r.code != 0) return -1;
  return std::stoll(vt::read_file(result));
}

// A JPEG is read as far as its picture: a long tail after its end marker
// (sparse here; a phone's video alike) costs nothing, for the intake's
// decode, the library's, the report and the orientation.
TEST_F(Intake, ATailAfterThePictureCostsNothing) {
#if defined(VORLIX_SANITIZED) || defined(VORLIX_UNDER_VALGRIND)
  GTEST_SKIP() << "the sanitizers and valgrind keep memory of their own";
#endif
  JpegFixture fixture;
  fixture.width = fixture.height = 128;
  const std::string in = dir_ / "tail.jpg", out = dir_ / "out.png";
  ASSERT_TRUE(vt::write_file(in, vt::with_orientation(make_jpeg(fixture), 6)));
  ASSERT_EQ(truncate(in.c_str(), 256LL << 20), 0);
  const struct {
    const char* story;
    std::function<bool()> call;
  } cases[] = {
      {"fit", [&] { return resize(in, out, VORLIX_INTAKE_FIT, 64, 64, 0).ok == 1; }},
      {"fit, library decode",
       [&] {
         return resize(in, out, VORLIX_INTAKE_FIT, 64, 64, VORLIX_INTAKE_LIBRARY_DECODE).ok == 1;
       }},
      {"info", [&] { return vorlix_intake_info(in.c_str())[0] == '{'; }},
      {"orientation", [&] { return vorlix_intake_orientation(in.c_str()) == 6; }},
  };
  for (const auto& c : cases) {
    long long growth = peak_growth(c.call, dir_.path());
    EXPECT_GE(growth, 0) << c.story;
    EXPECT_LT(growth, 16LL << 20) << c.story;
  }
}

// Bytes between two markers lose nothing: the copies give the clean file's
// bytes. Truncation and damaged scan data still fail (see above).
TEST_F(Intake, StrayBytesBetweenMarkersAreReadPast) {
  JpegFixture baseline;
  JpegFixture progressive;
  progressive.progressive = true;
  for (const JpegFixture& fixture : {baseline, progressive}) {
    const std::string clean = vt::with_orientation(make_jpeg(fixture), 6);
    const std::size_t first_end =
        2 + 2 + (static_cast<unsigned char>(clean[4]) << 8 | static_cast<unsigned char>(clean[5]));
    const std::size_t second_scan = marker_at(clean, 0xda, fixture.progressive ? 1 : 0);
    ASSERT_NE(second_scan, std::string::npos);
    const struct {
      const char* story;
      std::size_t at;
      std::string bytes;
    } cases[] = {
        {"2 bytes after the first segment", first_end, "\x12\x34"},
        {"8 bytes before the end marker", clean.size() - 2, "abcdefgh"},
        {"1 byte before a scan", second_scan, "\x5a"},
    };
    const std::string want = dir_ / "clean.png";
    ASSERT_TRUE(vt::write_file(dir_ / "clean.jpg", clean));
    ASSERT_EQ(resize(dir_ / "clean.jpg", want, VORLIX_INTAKE_FIT, 40, 40, 0).ok, 1);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.story) + (fixture.progressive ? ", progressive" : ", baseline"));
      std::string stray = clean;
      stray.insert(c.at, c.bytes);
      const std::string in = dir_ / "stray.jpg", out = dir_ / "stray.png";
      ASSERT_TRUE(vt::write_file(in, stray));
      Written r = resize(in, out, VORLIX_INTAKE_FIT, 40, 40, 0);
      ASSERT_EQ(r.ok, 1) << r.error;
      EXPECT_TRUE(vt::read_file(out) == vt::read_file(want));
    }
  }
}

// Makes memfd_create fail with EPERM in this process, as a seccomp
// profile does; false where no filter can be installed.
bool without_memfd() {
#if defined(__x86_64__)
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_memfd_create, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
#else
  return false;
#endif
}

// /proc unmounted in a mount namespace of this process's own (root only).
// (A source and type, ignored here, keep valgrind from reporting null ones.)
bool without_proc() {
  return unshare(CLONE_NEWNS) == 0 &&
         mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) == 0 &&
         umount2("/proc", MNT_DETACH) == 0 && access("/proc/self/fd", F_OK) != 0;
}

std::vector<std::string> listing(const std::string& dir) { return vt::sorted_listing(dir); }

// The hand-off to the library takes the first way that works here: a
// memory file, an unnamed temporary file, the library's own decode of the
// original (a private folder in TMPDIR for a turned picture without
// /proc). Each photo is written at its size, nothing is left in TMPDIR,
// and no message names /proc/self/fd.
TEST_F(Intake, TheHandOffFindsAWayWhereverOneWorks) {
  JpegFixture rgb, cmyk, big;
  cmyk.components = 4;
  cmyk.progressive = true;
  big.width = 3000;
  big.height = 2000;
  const std::string plain = dir_ / "plain.jpg", turned = dir_ / "turned.jpg",
                    turned_cmyk = dir_ / "cmyk6.jpg", large = dir_ / "large.jpg",
                    large_turned = dir_ / "large6.jpg";
  ASSERT_TRUE(vt::write_file(plain, make_jpeg(rgb)));
  ASSERT_TRUE(vt::write_file(turned, vt::with_orientation(make_jpeg(rgb), 6)));
  ASSERT_TRUE(vt::write_file(turned_cmyk, vt::with_orientation(make_jpeg(cmyk), 8)));
  const std::string big_jpeg = make_jpeg(big);
  ASSERT_TRUE(vt::write_file(large, big_jpeg));
  ASSERT_TRUE(vt::write_file(large_turned, vt::with_orientation(big_jpeg, 6)));
  const std::string tmp = dir_ / "tmp", missing = dir_ / "missing";
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  struct Photo {
    std::string in;
    int flags;
    int w, h;
  };
  const std::vector<Photo> small = {
      {plain, 0, 40, 30},
      {turned, 0, 30, 40},
      {turned_cmyk, 0, 30, 40},
      {turned, VORLIX_INTAKE_LIBRARY_DECODE, 30, 40},
      {plain, VORLIX_INTAKE_LIBRARY_DECODE, 40, 30},
  };
  enum Setting { kNoMemfd, kNoProc, kNoTmpdir, kFileSizeLimit, kNoProcNoTmpdir };
  const struct {
    const char* story;
    Setting setting;
    std::vector<Photo> photos;
    const char* failure;  // what every turned photo says, when nothing works
  } cases[] = {
      {"memfd_create refused", kNoMemfd, small, nullptr},
      {"/proc unmounted", kNoProc, small, nullptr},
      {"TMPDIR missing", kNoTmpdir, small, nullptr},
      {"ulimit -f 8192",
       kFileSizeLimit,
       {{large, 0, 1500, 1000}, {large_turned, 0, 1000, 1500}},
       nullptr},
      {"/proc unmounted, TMPDIR missing", kNoProcNoTmpdir, small,
       "': cannot create a temporary folder: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.story);
    const std::string report = dir_ / "report";
    unlink(report.c_str());
    vt::ChildResult r = vt::in_child([&] {
      setenv("TMPDIR",
             c.setting == kNoTmpdir || c.setting == kNoProcNoTmpdir ? missing.c_str() : tmp.c_str(),
             1);
      if (c.setting == kNoMemfd && !without_memfd()) return 77;
      if ((c.setting == kNoProc || c.setting == kNoProcNoTmpdir) && !without_proc()) return 77;
      if (c.setting == kFileSizeLimit) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {8192 * 1024, 8192 * 1024};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 77;
      }
      std::string text;
      for (const Photo& p : c.photos) {
        const std::string out = dir_ / "out.png";
        unlink(out.c_str());
        Written w = resize(p.in, out, VORLIX_INTAKE_FIT, p.w > p.h ? p.w : p.h,
                           p.w > p.h ? p.w : p.h, p.flags);
        const bool turned_photo = p.in != plain && p.in != large;
        if (c.failure && turned_photo) {
          if (w.ok || w.error != "Failed to load image '" + p.in + c.failure)
            text += p.in + ": " + w.error + "\n";
          continue;
        }
        if (!w.ok || size_of(out) != std::to_string(p.w) + "x" + std::to_string(p.h))
          text += p.in + " " + std::to_string(p.flags) + ": " + w.error + " " + size_of(out) + "\n";
        if (w.error.find("/proc") != std::string::npos) text += "names /proc: " + w.error + "\n";
      }
      if (!listing(tmp).empty()) text += "left in TMPDIR: " + listing(tmp)[0] + "\n";
      return vt::write_file(report, text) ? 0 : 2;
    });
    if (r.exited && r.code == 77) {
      std::printf("'%s' is skipped: it cannot be made here (%s)\n", c.story,
                  c.setting == kNoMemfd ? "no seccomp filter can be installed" : "root needed");
      continue;
    }
    ASSERT_TRUE(r.exited && r.code == 0) << r.code << " " << r.signal;
    EXPECT_EQ(vt::read_file(report), "");
  }
}

// Whatever passes through TMPDIR is gone while the library writes the
// output: a turned picture with the library's decode, or a turned CMYK one.
// (Here the output is a FIFO, whose open keeps the call waiting.)
TEST_F(Intake, NothingLivesInTmpdirWhileTheOutputIsWritten) {
  JpegFixture cmyk;
  cmyk.components = 4;
  const std::string tmp = dir_ / "tmp", fifo = dir_ / "out.png";
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string in;
    int flags;
  } cases[] = {{oriented(6), VORLIX_INTAKE_LIBRARY_DECODE}, {dir_ / "cmyk6.jpg", 0}};
  ASSERT_TRUE(vt::write_file(cases[1].in, vt::with_orientation(make_jpeg(cmyk), 6)));
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string saved = old_tmpdir ? old_tmpdir : "";
  setenv("TMPDIR", tmp.c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::vector<std::string> seen;
    std::thread reader([&] {
      usleep(300000);  // the call waits in the open of its output
      seen = listing(tmp);
      int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
      char buf[4096];
      while (fd >= 0 && read(fd, buf, sizeof buf) > 0) {
      }
      if (fd >= 0) close(fd);
    });
    Written r = resize(c.in, fifo, VORLIX_INTAKE_FIT, 20, 20, c.flags);
    reader.join();
    EXPECT_EQ(r.ok, 1) << r.error;
    EXPECT_TRUE(seen.empty()) << seen[0];
    EXPECT_TRUE(listing(tmp).empty());
  }
  if (old_tmpdir)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

// The report covers every JPEG the intake reads: the library's fields in
// its order, then the orientation; the intake's header read where the
// library cannot read the file (arithmetic coding); the library's message
// where neither can.
TEST_F(Intake, TheReportCoversEveryJpegTheIntakeReads) {
  JpegFixture arith, arith_progressive;
  arith.arithmetic = true;
  arith_progressive.arithmetic = arith_progressive.progressive = true;
  const std::string a = dir_ / "arith.jpg", ap = dir_ / "arith-progressive.jpg";
  const std::string a_bytes = make_jpeg(arith),
                    ap_bytes = vt::with_orientation(make_jpeg(arith_progressive), 6);
  ASSERT_TRUE(vt::write_file(a, a_bytes));
  ASSERT_TRUE(vt::write_file(ap, ap_bytes));
  EXPECT_EQ(std::string(vorlix_intake_info(a.c_str())),
            "{\"width\":64,\"height\":48,\"format\":\"jpeg\",\"file_size\":" +
                std::to_string(a_bytes.size()) + "}")
      << vorlix_intake_last_error();
  EXPECT_EQ(std::string(vorlix_intake_info(ap.c_str())),
            "{\"width\":64,\"height\":48,\"format\":\"jpeg\",\"file_size\":" +
                std::to_string(ap_bytes.size()) + ",\"orientation\":6}")
      << vorlix_intake_last_error();
  Written r = resize(ap, dir_ / "out.png", VORLIX_INTAKE_FIT, 32, 32, 0);
  EXPECT_EQ(r.ok, 1) << r.error;
  EXPECT_EQ(size_of(dir_ / "out.png"), "24x32");
  // What the library reads, it reports.
  const std::string o6 = oriented(6);
  std::string library = vorlix_info(o6.c_str());
  library.insert(library.size() - 1, ",\"orientation\":6");
  EXPECT_EQ(std::string(vorlix_intake_info(o6.c_str())), library);
  const std::string png = dir_ / "p.png";
  ASSERT_TRUE(vt::make_image(png, 5, 4, 3));
  EXPECT_EQ(std::string(vorlix_intake_info(png.c_str())), std::string(vorlix_info(png.c_str())));
  for (const std::string& bad : {dir_ / "missing.jpg", dir_ / "cut.jpg"}) {
    ASSERT_TRUE(bad == dir_ / "missing.jpg" || vt::write_file(bad, a_bytes.substr(0, 30)));
    ASSERT_STREQ(vorlix_info(bad.c_str()), "");
    const std::string want = vorlix_last_error();
    EXPECT_STREQ(vorlix_intake_info(bad.c_str()), "");
    EXPECT_EQ(std::string(vorlix_intake_last_error()), want);
  }
}

// The library's bound on scans, before any is decoded: 10,000 empty scans
// over a 4096x4096 frame are refused at once, in the library's words; the
// hundredth is still decoded.
TEST_F(Intake, AScanBombIsRefusedBeforeDecoding) {
  const struct {
    int side, ac_scans;
    bool refused;
  } cases[] = {{4096, 9999, true}, {64, 99, false}, {64, 100, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.ac_scans + 1) + " scans");
    JpegFixture fixture;
    fixture.width = fixture.height = c.side;
    fixture.components = 1;
    fixture.flat = true;
    fixture.progressive = true;
    fixture.ac_scans = 1;
    std::string bytes = make_jpeg(fixture);
    {  // its one AC scan (empty: the picture is flat), repeated
      const std::size_t ac = marker_at(bytes, 0xda, 1), end = bytes.size() - 2;
      ASSERT_NE(ac, std::string::npos);
      std::string scan = bytes.substr(ac, end - ac), more;
      for (int k = 1; k < c.ac_scans; ++k) more += scan;
      bytes.insert(end, more);
    }
    const std::string in = dir_ / "scans.jpg", out = dir_ / "out.png";
    ASSERT_TRUE(vt::write_file(in, bytes));
    unlink(out.c_str());
    auto start = std::chrono::steady_clock::now();
    Written r = resize(in, out, VORLIX_INTAKE_FIT, 64, 64, 0);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!c.refused) {
      EXPECT_EQ(r.ok, 1) << r.error;
      continue;
    }
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.error, "Failed to load image '" + in +
                           "': JPEG has more than 100 scans, each decoding the whole image again "
                           "(corrupt?)");
    EXPECT_FALSE(vt::file_exists(out));
    EXPECT_LT(seconds, 0.5);
  }
}

// The estimate of a call's peak is never below what the call reaches and
// not far above it, on each path: the intake's decode of baseline,
// progressive and arithmetic files, turned or not, the library's of CMYK
// ones and with --library-decode, a file with a sparse tail.
TEST_F(Intake, ThePeakEstimateCoversWhatTheCallReaches) {
#if defined(VORLIX_SANITIZED) || defined(VORLIX_UNDER_VALGRIND)
  GTEST_SKIP() << "the sanitizers and valgrind keep memory of their own";
#endif
  JpegFixture base, progressive, arith, cmyk, ycck, grey;
  base.width = progressive.width = arith.width = cmyk.width = ycck.width = grey.width = 2400;
  base.height = progressive.height = arith.height = cmyk.height = ycck.height = grey.height = 1600;
  progressive.progressive = true;
  arith.arithmetic = arith.progressive = true;
  cmyk.components = ycck.components = 4;
  cmyk.progressive = true;
  ycck.ycck = true;
  grey.components = 1;
  JpegFixture small;
  small.width = small.height = 128;
  const struct {
    const char* name;
    std::string bytes;
    long long tail;
  } files[] = {
      {"baseline", make_jpeg(base), 0},
      {"progressive", make_jpeg(progressive), 0},
      {"arithmetic progressive", make_jpeg(arith), 0},
      {"CMYK progressive", make_jpeg(cmyk), 0},
      {"YCCK baseline", make_jpeg(ycck), 0},
      {"grey", make_jpeg(grey), 0},
      {"turned progressive", vt::with_orientation(make_jpeg(progressive), 6), 0},
      {"128x128, sparse tail", make_jpeg(small), 256LL << 20},
  };
  std::printf("%-24s %-10s %-14s %12s %12s\n", "file", "target", "flags", "measured", "estimate");
  for (const auto& f : files) {
    const std::string in = dir_ / "peak.jpg";
    ASSERT_TRUE(vt::write_file(in, f.bytes));
    if (f.tail) {
      ASSERT_EQ(truncate(in.c_str(), f.tail), 0);
    }
    for (int box : {200, 1200}) {
      for (int flags : {0, VORLIX_INTAKE_LIBRARY_DECODE, VORLIX_INTAKE_CROP_ATTENTION,
                        VORLIX_INTAKE_CROP_ATTENTION | VORLIX_INTAKE_LIBRARY_DECODE,
                        VORLIX_INTAKE_KEEP_METADATA}) {
        // A cover crop is a thumbnail's; the others fit.
        const int op =
            flags & VORLIX_INTAKE_CROP_ATTENTION ? VORLIX_INTAKE_THUMBNAIL : VORLIX_INTAKE_FIT;
        SCOPED_TRACE(std::string(f.name) + " into " + std::to_string(box) + " flags " +
                     std::to_string(flags));
        if ((flags & VORLIX_INTAKE_LIBRARY_DECODE) &&
            std::string(f.name).find("arithmetic") != std::string::npos)
          continue;
        const std::string out =
            dir_ / (flags & VORLIX_INTAKE_KEEP_METADATA ? "peak.jpg.jpg" : "peak.png");
        long long estimate = vorlix_intake_peak_bytes(in.c_str(), op, box, box, flags);
        long long measured =
            peak_growth([&] { return resize(in, out, op, box, box, flags).ok == 1; }, dir_.path());
        const char* named = flags == VORLIX_INTAKE_LIBRARY_DECODE  ? "library-decode"
                            : flags & VORLIX_INTAKE_LIBRARY_DECODE ? "crop, library"
                            : flags & VORLIX_INTAKE_CROP_ATTENTION ? "crop attention"
                            : flags                                ? "keep-metadata"
                                                                   : "-";
        std::printf("%-24s %-10d %-14s %10.1f M %10.1f M\n", f.name, box, named,
                    static_cast<double>(measured) / 1048576.0,
                    static_cast<double>(estimate) / 1048576.0);
        ASSERT_GE(measured, 0);
        EXPECT_GE(estimate, measured);
        EXPECT_LE(estimate, measured * 2 + (16LL << 20));
      }
    }
  }
  EXPECT_EQ(vorlix_intake_peak_bytes((dir_ / "missing.jpg").c_str(), VORLIX_INTAKE_FIT, 5, 5, 0),
            -1);
  EXPECT_EQ(vorlix_intake_peak_bytes((dir_ / "plain.jpg").c_str(), VORLIX_INTAKE_FIT, 0, 5, 0), -1);
}

}  // namespace
