// The intake's small picture: decoded at a DCT scale, resampled from the
// exact region the picture covers with the filter the host set, turned
// upright only once small, and written by the intake's own JPEG encoder
// through the library's writer, or by the library at that same size.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stb_image.h>
#include <stb_image_resize2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "child.h"
#include "fixtures.h"
#include "intake.h"
#include "vorlix.h"

namespace {

struct Pixels {
  int w = 0, h = 0, n = 0;
  std::vector<unsigned char> px;
};

Pixels load(const std::string& path) {
  Pixels p;
  unsigned char* data = stbi_load(path.c_str(), &p.w, &p.h, &p.n, 0);
  if (data) p.px.assign(data, data + static_cast<std::size_t>(p.w) * p.h * p.n);
  stbi_image_free(data);
  return p;
}

double psnr(const Pixels& a, const Pixels& b) {
  if (a.w != b.w || a.h != b.h || a.n != b.n || a.px.empty()) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < a.px.size(); ++i) {
    const double d = double(a.px[i]) - double(b.px[i]);
    sum += d * d;
  }
  return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.px.size()) / sum);
}

// The centre of what is bright in the first channel, in pixels.
bool bright_centre(const Pixels& p, double* cx, double* cy) {
  double sum = 0, sx = 0, sy = 0;
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) {
      const double v = std::max(0, int(p.px[(static_cast<std::size_t>(y) * p.w + x) * p.n]) - 40);
      sum += v;
      sx += v * (x + 0.5);
      sy += v * (y + 0.5);
    }
  if (sum <= 0) return false;
  *cx = sx / sum;
  *cy = sy / sum;
  return true;
}

// A dark w x h picture with one bright square near its far corner, where a
// partial last pixel of a scaled decode would pull it.
std::vector<unsigned char> spot_pixels(int w, int h) {
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3, 16);
  const int sx = w * 9 / 10, sy = h * 9 / 10, side = std::max(8, w / 25);
  for (int y = sy; y < std::min(h, sy + side); ++y)
    for (int x = sx; x < std::min(w, sx + side); ++x)
      std::memset(&px[(static_cast<std::size_t>(y) * w + x) * 3], 255, 3);
  return px;
}

int call(const std::string& in, const std::string& out, int op, int a, int b, int flags,
         int size[2] = nullptr) {
  int ignored[2];
  return vorlix_intake_resize(in.c_str(), out.c_str(), op, a, b, flags, size ? size : ignored);
}

constexpr int kLibrarysOwn = VORLIX_INTAKE_KEEP_ORIENTATION | VORLIX_INTAKE_LIBRARY_DECODE;

class SmallPicture : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    vorlix_init();
    vorlix_intake_set_quality(85);
    vorlix_intake_set_filter(VORLIX_FILTER_CATMULLROM);
  }
  vt::TempDir dir_;
};

// Sides whose scaled decode ends in a partial pixel (side * M / 8 not whole)
// at the scale the intake picks for the target: the picture resampled from
// the region it covers keeps a feature by the far corner where the
// library's decode of the whole picture puts it, and scores as the
// library's own picture does, in every orientation.
TEST_F(SmallPicture, AScaledDecodeIsResampledFromTheRegionThePictureCovers) {
  const struct {
    int w, h, box_w, box_h;
  } cases[] = {
      {1001, 601, 110, 66},   // 1/8 would be 125.1 x 75.1: a tenth of a pixel inside
      {1003, 803, 200, 160},  // 3/8: 376.1 x 301.1
      {997, 797, 240, 192},   // 4/8: 498.5 x 398.5, half inside
      {1005, 757, 400, 300},  // 7/8: 879.4 x 662.4
  };
  for (const auto& c : cases) {
    const std::string stored = dir_ / "stored.jpg";
    ASSERT_TRUE(vt::write_image(stored, c.w, c.h, 3, spot_pixels(c.w, c.h), 95));
    const std::string plain = vt::read_file(stored);
    for (int orientation : {1, 3, 6, 8}) {
      SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " into " +
                   std::to_string(c.box_w) + "x" + std::to_string(c.box_h) + ", orientation " +
                   std::to_string(orientation));
      const std::string in = dir_ / "in.jpg", ours = dir_ / "ours.png", lib = dir_ / "lib.png";
      ASSERT_TRUE(vt::write_file(in, vt::with_orientation(plain, orientation)));
      const bool swap = orientation >= 5;
      const int a = swap ? c.box_h : c.box_w, b = swap ? c.box_w : c.box_h;
      ASSERT_EQ(call(in, ours, VORLIX_INTAKE_FIT, a, b, 0), 1) << vorlix_intake_last_error();
      ASSERT_EQ(call(in, lib, VORLIX_INTAKE_FIT, a, b, VORLIX_INTAKE_LIBRARY_DECODE), 1);
      const Pixels o = load(ours), l = load(lib);
      ASSERT_EQ(o.w, l.w);
      ASSERT_EQ(o.h, l.h);
      double ox = 0, oy = 0, lx = 0, ly = 0;
      ASSERT_TRUE(bright_centre(o, &ox, &oy));
      ASSERT_TRUE(bright_centre(l, &lx, &ly));
      // Cut to whole pixels, the decode put it up to a tenth of an output
      // pixel away, and resampled whole, a third.
      EXPECT_NEAR(ox, lx, 0.04);
      EXPECT_NEAR(oy, ly, 0.04);
      EXPECT_GE(psnr(o, l), 34.0);
    }
  }
}

// Each filter the host sets reaches the intake's own resample: its picture
// is nearest the library's own with the same filter (at a target that
// needs the whole decode, so that both resample the same picture, decoded
// by two decoders).
TEST_F(SmallPicture, TheFilterTheHostSetIsTheResamplesOwn) {
  const std::string in = dir_ / "in.jpg";
  ASSERT_TRUE(vt::write_image(in, 280, 210, 3, vt::make_pixels(280, 210, 3, 7), 95));
  ASSERT_TRUE(vt::write_file(in, vt::with_orientation(vt::read_file(in), 1)));
  const int filters[] = {VORLIX_FILTER_POINT, VORLIX_FILTER_TRIANGLE, VORLIX_FILTER_CATMULLROM,
                         VORLIX_FILTER_LANCZOS3};
  std::vector<Pixels> ours, library;
  for (int f : filters) {
    vorlix_set_filter(f);
    vorlix_intake_set_filter(f);
    const std::string o = dir_ / ("ours" + std::to_string(f) + ".png");
    const std::string l = dir_ / ("lib" + std::to_string(f) + ".png");
    ASSERT_EQ(call(in, o, VORLIX_INTAKE_FIT, 200, 200, 0), 1) << vorlix_intake_last_error();
    ASSERT_EQ(call(in, l, VORLIX_INTAKE_FIT, 200, 200, kLibrarysOwn), 1);
    ours.push_back(load(o));
    library.push_back(load(l));
  }
  for (std::size_t i = 0; i < ours.size(); ++i)
    for (std::size_t j = 0; j < library.size(); ++j)
      if (i != j) {
        SCOPED_TRACE("filter " + std::to_string(filters[i]) + " against " +
                     std::to_string(filters[j]));
        EXPECT_GT(psnr(ours[i], library[i]), psnr(ours[i], library[j]));
      }
}

// Handed to the library at its own size, a picture keeps every pixel
// whatever the filter: the library encodes what the intake resampled.
TEST_F(SmallPicture, TheLibraryAtTheSameSizeChangesNoPixel) {
  for (int channels : {1, 3})
    for (int f : {VORLIX_FILTER_POINT, VORLIX_FILTER_TRIANGLE, VORLIX_FILTER_CATMULLROM,
                  VORLIX_FILTER_LANCZOS3}) {
      SCOPED_TRACE(std::to_string(channels) + " channels, filter " + std::to_string(f));
      const std::string in = dir_ / "in.pnm", out = dir_ / "out.png";
      const std::vector<unsigned char> px = vt::make_pixels(97, 61, channels, 3);
      ASSERT_TRUE(vt::write_image(in, 97, 61, channels, px));
      vorlix_set_filter(f);
      ASSERT_EQ(vorlix_exact(in.c_str(), out.c_str(), 97, 61), 1) << vorlix_last_error();
      const Pixels o = load(out);
      EXPECT_EQ(o.n, channels);
      EXPECT_TRUE(o.px == px);
    }
}

// The intake's JPEG: the host's quality (the library's default without
// one), chroma subsampled as the library's encoder does it (4:2:0 up to
// 90, none above), and at every quality at least as near the picture
// before encoding as the library's encoder gets.
TEST_F(SmallPicture, TheJpegIsWrittenAtTheHostsQuality) {
  const std::string in = dir_ / "in.jpg";
  ASSERT_TRUE(vt::write_image(in, 800, 600, 3, vt::make_pixels(800, 600, 3, 11), 97));
  const std::string before = dir_ / "before.png";
  ASSERT_EQ(call(in, before, VORLIX_INTAKE_FIT, 200, 200, 0), 1);
  const Pixels picture = load(before);
  // What the library's encoder makes of the same picture.
  const std::string small = dir_ / "small.pnm";
  ASSERT_TRUE(vt::write_image(small, picture.w, picture.h, 3, picture.px));
  double last = 0;
  long last_size = 0;
  for (int quality : {0, 20, 60, 90, 91, 100}) {
    SCOPED_TRACE("quality " + std::to_string(quality));
    const int q = quality ? quality : 85;
    if (quality) {
      vorlix_set_quality(quality);
      vorlix_intake_set_quality(quality);
    }
    const std::string ours = dir_ / "ours.jpg", lib = dir_ / "lib.jpg";
    ASSERT_EQ(call(in, ours, VORLIX_INTAKE_FIT, 200, 200, 0), 1) << vorlix_intake_last_error();
    ASSERT_EQ(vorlix_exact(small.c_str(), lib.c_str(), picture.w, picture.h), 1);
    const Pixels o = load(ours), l = load(lib);
    EXPECT_GE(psnr(o, picture), psnr(l, picture) - 0.5);
    // The frame header's sampling factors of the first component.
    const std::string bytes = vt::read_file(ours);
    const std::size_t sof = bytes.find("\xff\xc0");
    ASSERT_NE(sof, std::string::npos);
    EXPECT_EQ(static_cast<unsigned char>(bytes[sof + 11]), q <= 90 ? 0x22 : 0x11);
    if (quality) {
      const long size = static_cast<long>(bytes.size());
      EXPECT_GT(psnr(o, picture), last);
      if (q != 91) {
        EXPECT_GT(size, last_size);
      }
      last = psnr(o, picture);
      last_size = size;
    }
  }
}

// The failures of the intake's JPEG writer are the library's: the same
// message and errno for the same output, the old bytes kept, nothing left
// behind.
TEST_F(SmallPicture, TheJpegWritersFailuresAreTheLibrarys) {
  const std::string in = dir_ / "in.jpg";
  ASSERT_TRUE(vt::write_image(in, 800, 600, 3, vt::make_pixels(800, 600, 3, 5), 95));
  const std::string gone = dir_ / "no-such-dir", full = dir_ / "full.jpg";
  ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
  const std::string target = dir_ / "target.jpg";
  ASSERT_TRUE(vt::write_image(target, 8, 8, 3, vt::make_pixels(8, 8, 3, 2), 90));
  const std::string old = vt::read_file(target);
  // A file with a second link is written in place: its room is taken before
  // its first byte is overwritten.
  const std::string linked = dir_ / "linked.jpg";
  ASSERT_EQ(link(target.c_str(), linked.c_str()), 0);
  // A folder nobody may write to, the call made as nobody (root gives up
  // root for it), the input readable by all.
  const std::string locked = dir_ / "locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(in.c_str(), 0644), 0);
  const struct {
    std::string out;
    rlim_t limit;  // RLIM_INFINITY: none
    bool as_nobody = false;
  } cases[] = {
      {locked + "/a.jpg", RLIM_INFINITY, true},
      {gone + "/a.jpg", RLIM_INFINITY},
      {"/dev/full/x.jpeg", RLIM_INFINITY},
      {full, RLIM_INFINITY},
      // Files may not grow past 2 KB: the new one outgrows it.
      {target, 2048},
      {linked, 2048},
      {in, 2048},  // over its own input
  };
  vorlix_set_quality(70);
  vorlix_intake_set_quality(70);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    const std::string input = vt::read_file(in);
    const std::vector<std::string> listing = vt::sorted_listing(dir_.path());
    std::string messages[2];
    int errors[2];
    for (int k = 0; k < 2; ++k) {
      int pipefd[2];
      ASSERT_EQ(pipe(pipefd), 0);
      const vt::ChildResult r = vt::in_child([&] {
        signal(SIGXFSZ, SIG_IGN);
        if (c.as_nobody && !vt::give_up_root()) return 4;
        struct rlimit rl = {c.limit, c.limit};
        if (c.limit != RLIM_INFINITY) setrlimit(RLIMIT_FSIZE, &rl);
        errno = 0;
        const int ok = call(in, c.out, VORLIX_INTAKE_FIT, 400, 400, k ? kLibrarysOwn : 0);
        const int error = errno;
        const std::string text = std::to_string(error) + " " + vorlix_intake_last_error();
        if (write(pipefd[1], text.data(), text.size()) < 0) return 3;
        return ok;
      });
      close(pipefd[1]);
      char buf[2048];
      const ssize_t n = read(pipefd[0], buf, sizeof buf);
      close(pipefd[0]);
      ASSERT_TRUE(r.exited && r.code == 0) << "must fail";
      ASSERT_GT(n, 0);
      const std::string text(buf, static_cast<std::size_t>(n));
      errors[k] = std::stoi(text);
      messages[k] = text.substr(text.find(' ') + 1);
    }
    EXPECT_EQ(messages[0], messages[1]);
    EXPECT_EQ(messages[0], "Failed to write JPEG output (quality 70): " + c.out);
    EXPECT_EQ(errors[0], errors[1]);
    EXPECT_NE(errors[0], 0);
    EXPECT_EQ(vt::read_file(target), old);
    EXPECT_EQ(vt::read_file(in), input);
    EXPECT_EQ(vt::sorted_listing(dir_.path()), listing) << "nothing is left behind";
  }
}

// A JPEG output whose EXIF data is kept is written by the intake's own
// encoder with the segment in it, at once: nothing is staged in TMPDIR, so
// it works where TMPDIR can hold nothing, and it is the same picture as
// without the metadata. The library's decode still stages its encode there.
TEST_F(SmallPicture, KeptMetadataGoesStraightIntoTheIntakesJpeg) {
  const std::string plain = dir_ / "plain.jpg";
  ASSERT_TRUE(vt::write_image(plain, 300, 200, 3, vt::make_pixels(300, 200, 3, 4), 95));
  const std::string in = dir_ / "in.jpg";
  ASSERT_TRUE(vt::write_file(in, vt::with_orientation(vt::read_file(plain), 6)));
  const std::string bare = dir_ / "bare.jpg", kept = dir_ / "kept.jpg";
  ASSERT_EQ(call(in, bare, VORLIX_INTAKE_FIT, 100, 100, 0), 1) << vorlix_intake_last_error();
  const char* was = std::getenv("TMPDIR");
  const std::string saved = was ? was : "";
  ASSERT_EQ(setenv("TMPDIR", (dir_ / "no-such-folder").c_str(), 1), 0);
  int size[2] = {0, 0};
  const int ok = call(in, kept, VORLIX_INTAKE_FIT, 100, 100, VORLIX_INTAKE_KEEP_METADATA, size);
  const std::string error = vorlix_intake_last_error();
  const int library = call(in, dir_ / "library.jpg", VORLIX_INTAKE_FIT, 100, 100,
                           VORLIX_INTAKE_KEEP_METADATA | VORLIX_INTAKE_LIBRARY_DECODE);
  const std::string library_error = vorlix_intake_last_error();
  if (was) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  ASSERT_EQ(ok, 1) << error;
  EXPECT_EQ(size[0], 67);
  EXPECT_EQ(size[1], 100);
  EXPECT_EQ(library, 0);
  EXPECT_NE(library_error.find("cannot create a temporary folder"), std::string::npos)
      << library_error;
  const Pixels a = load(bare), b = load(kept);
  EXPECT_TRUE(a.px == b.px && !a.px.empty());
  // The EXIF segment right after the SOI and the JFIF APP0, its orientation
  // set to 1 (the pixels were turned).
  const std::string bytes = vt::read_file(kept);
  ASSERT_GT(bytes.size(), 30u);
  const std::size_t app0 =
      4 + (static_cast<unsigned char>(bytes[4]) << 8 | static_cast<unsigned char>(bytes[5]));
  EXPECT_EQ(bytes.substr(2, 2), "\xff\xe0");
  EXPECT_EQ(bytes.substr(app0, 2), "\xff\xe1");
  EXPECT_EQ(bytes.substr(app0 + 4, 6), std::string("Exif\0\0", 6));
  EXPECT_EQ(vorlix_intake_orientation(kept.c_str()), 1);
  EXPECT_EQ(vorlix_intake_orientation(bare.c_str()), 0);
}

// The upright picture of a stored one by its EXIF orientation, pixel by
// pixel as the standard defines each of the eight.
Pixels upright(const Pixels& s, int orientation) {
  const bool swap = orientation >= 5;
  Pixels u;
  u.w = swap ? s.h : s.w;
  u.h = swap ? s.w : s.h;
  u.n = s.n;
  u.px.resize(s.px.size());
  for (int y = 0; y < u.h; ++y)
    for (int x = 0; x < u.w; ++x) {
      int sx = x, sy = y;
      switch (orientation) {
        case 2:
          sx = s.w - 1 - x;
          break;
        case 3:
          sx = s.w - 1 - x, sy = s.h - 1 - y;
          break;
        case 4:
          sy = s.h - 1 - y;
          break;
        case 5:
          sx = y, sy = x;
          break;
        case 6:
          sx = y, sy = s.h - 1 - x;
          break;
        case 7:
          sx = s.w - 1 - y, sy = s.h - 1 - x;
          break;
        case 8:
          sx = s.w - 1 - y, sy = x;
          break;
        default:
          break;
      }
      std::memcpy(&u.px[(static_cast<std::size_t>(y) * u.w + x) * u.n],
                  &s.px[(static_cast<std::size_t>(sy) * s.w + sx) * s.n],
                  static_cast<std::size_t>(s.n));
    }
  return u;
}

// A photo is turned once small: in every orientation its picture is, pixel
// for pixel, the picture of the same photo stored upright, turned (the
// large decoded picture is never turned, so that a turned photo costs what
// an upright one does).
TEST_F(SmallPicture, ATurnedPhotoIsItsUprightPictureTurned) {
  const int w = 1203, h = 805;
  const std::string plain_path = dir_ / "plain.jpg";
  ASSERT_TRUE(vt::write_image(plain_path, w, h, 3, vt::make_pixels(w, h, 3, 9), 90));
  const std::string plain = vt::read_file(plain_path);
  const std::string in = dir_ / "in.jpg", out = dir_ / "out.png";
  ASSERT_TRUE(vt::write_file(in, vt::with_orientation(plain, 1)));
  ASSERT_EQ(call(in, out, VORLIX_INTAKE_FIT, 300, 200, 0), 1) << vorlix_intake_last_error();
  const Pixels stored = load(out);
  for (int orientation = 2; orientation <= 8; ++orientation) {
    SCOPED_TRACE("orientation " + std::to_string(orientation));
    ASSERT_TRUE(vt::write_file(in, vt::with_orientation(plain, orientation)));
    const bool swap = orientation >= 5;
    ASSERT_EQ(call(in, out, VORLIX_INTAKE_FIT, swap ? 200 : 300, swap ? 300 : 200, 0), 1);
    const Pixels turned = load(out), expected = upright(stored, orientation);
    ASSERT_EQ(turned.w, expected.w);
    ASSERT_EQ(turned.h, expected.h);
    EXPECT_TRUE(turned.px == expected.px);
  }
}

}  // namespace
