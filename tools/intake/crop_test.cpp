// Cover crops through the intake: every orientation, both windows, exact
// sizes, on the intake's own decode and on the library's.
#include "crop.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "intake.h"
#include "stb_image.h"
#include "vorlix.h"

namespace {

// The upright picture: 120 x 60, a grey ramp from left to right, with a textured skin-coloured
// square at x 95 to 115, y 20 to 40, off the middle and to the right.
constexpr int kW = 120, kH = 60;
constexpr int kSubjectX0 = 95, kSubjectX1 = 115, kSubjectY0 = 20, kSubjectY1 = 40;

void upright_pixel(int x, int y, int channels, unsigned char* out) {
  const auto grey = static_cast<unsigned char>(60 + x);  // a smooth ramp: no edges
  unsigned char rgb[3] = {grey, grey, grey};
  if (x >= kSubjectX0 && x < kSubjectX1 && y >= kSubjectY0 && y < kSubjectY1) {
    const int shade = ((x / 2 + y / 2) % 2) ? 30 : 0;  // texture: edges inside
    rgb[0] = static_cast<unsigned char>(225 - shade);
    rgb[1] = static_cast<unsigned char>(170 - shade);
    rgb[2] = static_cast<unsigned char>(135 - shade);
  }
  if (channels == 1) {
    out[0] = rgb[0];
    return;
  }
  for (int k = 0; k < 3; ++k) out[k] = rgb[k];
  if (channels == 4) out[3] = static_cast<unsigned char>(40 + (x * 3 + y) % 200);
}

// The stored pixels whose EXIF orientation `o` displays the upright picture.
std::vector<unsigned char> stored(int o, int channels, int* sw, int* sh) {
  const bool swap = o >= 5;
  *sw = swap ? kH : kW;
  *sh = swap ? kW : kH;
  std::vector<unsigned char> px(static_cast<std::size_t>(kW * kH * channels));
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      int sx = x, sy = y;  // where upright (x, y) is stored
      switch (o) {
        case 2:
          sx = kW - 1 - x;
          break;
        case 3:
          sx = kW - 1 - x, sy = kH - 1 - y;
          break;
        case 4:
          sy = kH - 1 - y;
          break;
        case 5:
          sx = y, sy = x;
          break;
        case 6:
          sx = y, sy = kW - 1 - x;
          break;
        case 7:
          sx = kH - 1 - y, sy = kW - 1 - x;
          break;
        case 8:
          sx = kH - 1 - y, sy = x;
          break;
        default:
          break;
      }
      upright_pixel(x, y, channels, &px[static_cast<std::size_t>((sy * *sw + sx) * channels)]);
    }
  return px;
}

// Pixels of the output that are skin-coloured, and their mean column.
struct Subject {
  int pixels = 0;
  double mean_x = 0;
};
Subject find_subject(const std::string& path, int* w, int* h) {
  int n = 0;
  unsigned char* px = stbi_load(path.c_str(), w, h, &n, 3);
  Subject s;
  if (!px) return s;
  for (int y = 0; y < *h; ++y)
    for (int x = 0; x < *w; ++x) {
      const unsigned char* p = px + (y * *w + x) * 3;
      if (p[0] > 170 && p[0] - p[2] > 50) {
        ++s.pixels;
        s.mean_x += x;
      }
    }
  if (s.pixels) s.mean_x /= s.pixels;
  stbi_image_free(px);
  return s;
}

class Crop : public ::testing::Test {
 protected:
  void SetUp() override { vorlix_init(); }
  vt::TempDir dir_;
};

TEST_F(Crop, EachOrientationAndWindowGivesTheExactSizeAndKeepsTheRightPart) {
  const int centre = VORLIX_INTAKE_CROP_CENTRE, attention = VORLIX_INTAKE_CROP_ATTENTION;
  const struct {
    const char* story;
    int op, a, b, crop;
    int w, h;       // written
    bool subject;   // the square is in the window
    double from_x;  // its mean column in the output is at least this
  } cases[] = {
      // Cover 60 x 30, cut 30 x 30: the middle holds no part of the square.
      {"square, centre", VORLIX_INTAKE_THUMBNAIL, 30, 0, centre, 30, 30, false, 0},
      {"square, attention", VORLIX_INTAKE_THUMBNAIL, 30, 0, attention, 30, 30, true, 15},
      // Cover 80 x 40, cut 20 x 40.
      {"tall, centre", VORLIX_INTAKE_EXACT, 20, 40, centre, 20, 40, false, 0},
      {"tall, attention", VORLIX_INTAKE_EXACT, 20, 40, attention, 20, 40, true, 2},
      // The picture's own shape: nothing to cut, the square stays right.
      {"same shape, centre", VORLIX_INTAKE_EXACT, 40, 20, centre, 40, 20, true, 28},
      {"same shape, attention", VORLIX_INTAKE_EXACT, 40, 20, attention, 40, 20, true, 28},
      // Sizes that do not divide: still exactly those.
      {"odd, attention", VORLIX_INTAKE_EXACT, 37, 23, attention, 37, 23, true, 20},
      {"odd, centre", VORLIX_INTAKE_EXACT, 23, 37, centre, 23, 37, false, 0},
      // Never enlarged: cut to at most the picture's sides at its own scale.
      {"shrink-only, attention", VORLIX_INTAKE_THUMBNAIL, 500, 0,
       attention | VORLIX_INTAKE_SHRINK_ONLY, 60, 60, true, 30},
      {"enlarged, attention", VORLIX_INTAKE_THUMBNAIL, 90, 0, attention, 90, 90, true, 45},
  };
  for (int o = 1; o <= 8; ++o) {
    int sw = 0, sh = 0;
    const std::string plain = dir_ / "stored.jpg", in = dir_ / ("o" + std::to_string(o) + ".jpg");
    std::vector<unsigned char> px = stored(o, 3, &sw, &sh);
    ASSERT_TRUE(vt::write_image(plain, sw, sh, 3, px, 95));
    ASSERT_TRUE(vt::write_file(in, vt::with_orientation(vt::read_file(plain), o)));
    for (int decode : {0, VORLIX_INTAKE_LIBRARY_DECODE}) {
      for (const auto& c : cases) {
        SCOPED_TRACE("orientation " + std::to_string(o) + ", " + c.story +
                     (decode ? ", the library's decode" : ""));
        const std::string out = dir_ / "out.png";
        int size[2] = {0, 0};
        ASSERT_EQ(
            vorlix_intake_resize(in.c_str(), out.c_str(), c.op, c.a, c.b, c.crop | decode, size), 1)
            << vorlix_intake_last_error();
        EXPECT_EQ(size[0], c.w);
        EXPECT_EQ(size[1], c.h);
        int w = 0, h = 0;
        Subject s = find_subject(out, &w, &h);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
        if (c.subject) {
          EXPECT_GT(s.pixels, c.w * c.h / 40);
          EXPECT_GE(s.mean_x, c.from_x);
        } else {
          EXPECT_EQ(s.pixels, 0);
        }
      }
    }
  }
}

// A file the intake does not decode (PNG, with and without alpha) is
// decoded by the library at its own size and cut before the one resample:
// a window of the target's own size comes out pixel for pixel.
TEST_F(Crop, OtherFormatsAreCutBeforeTheOneResample) {
  // The library's decode is staged in TMPDIR: nothing may stay there.
  vt::TempDir tmp;
  const char* old = std::getenv("TMPDIR");
  const std::string before = old ? old : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
  for (int channels : {1, 3, 4}) {
    SCOPED_TRACE(std::to_string(channels) + " channels");
    int sw = 0, sh = 0;
    std::vector<unsigned char> px = stored(1, channels, &sw, &sh);
    const std::string in = dir_ / "in.png", out = dir_ / "out.png";
    ASSERT_TRUE(vt::write_image(in, sw, sh, channels, px));
    for (int crop : {VORLIX_INTAKE_CROP_CENTRE, VORLIX_INTAKE_CROP_ATTENTION}) {
      int size[2] = {0, 0};
      ASSERT_EQ(
          vorlix_intake_resize(in.c_str(), out.c_str(), VORLIX_INTAKE_THUMBNAIL, 60, 0, crop, size),
          1)
          << vorlix_intake_last_error();
      int w = 0, h = 0, n = 0;
      unsigned char* got = stbi_load(out.c_str(), &w, &h, &n, 0);
      ASSERT_TRUE(got);
      ASSERT_EQ(w * 1000 + h, 60 * 1000 + 60);
      ASSERT_EQ(n, channels);
      // The window of the source it equals: the middle is x 30 to 90, and
      // attention's holds the whole square (from x 56 its right edge too).
      int found = -1;
      for (int x0 = 0; x0 <= kW - 60 && found < 0; ++x0) {
        bool same = true;
        for (int y = 0; y < 60 && same; ++y)
          same = std::memcmp(got + y * 60 * n, &px[static_cast<std::size_t>((y * kW + x0) * n)],
                             static_cast<std::size_t>(60 * n)) == 0;
        if (same) found = x0;
      }
      stbi_image_free(got);
      if (crop == VORLIX_INTAKE_CROP_CENTRE)
        EXPECT_EQ(found, 30);
      else
        EXPECT_GE(found, 55);
      EXPECT_TRUE(vt::sorted_listing(tmp.path()).empty());
    }
  }
  if (old)
    setenv("TMPDIR", before.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

// A flat picture has nothing to draw the eye: attention keeps the middle.
TEST_F(Crop, AFlatPictureKeepsTheMiddle) {
  std::vector<unsigned char> grey(static_cast<std::size_t>(kW * kH * 3), 90);
  for (auto [tw, th] : {std::pair<int, int>{30, 30}, {20, 40}, {10, 60}}) {
    vorlix_intake::Window a = vorlix_intake::choose_window(grey.data(), kW, kH, 3, tw, th,
                                                           vorlix_intake::CropMode::Attention);
    vorlix_intake::Window c = vorlix_intake::choose_window(grey.data(), kW, kH, 3, tw, th,
                                                           vorlix_intake::CropMode::Centre);
    EXPECT_EQ(a.x * 1000 + a.y, c.x * 1000 + c.y);
    EXPECT_EQ(c.x, (kW - c.w) / 2);
    EXPECT_EQ(c.w * th, c.h * tw);  // the target's shape
    EXPECT_EQ(c.h, kH);
  }
}

// A crop is for exact and thumbnail, one kind at a time; the message says so
// and nothing is written.
TEST_F(Crop, OtherOperationsAndBothKindsAreRefused) {
  const std::string in = dir_ / "in.png", out = dir_ / "out.png";
  ASSERT_TRUE(vt::make_image(in, 40, 20, 3));
  const struct {
    int op, flags;
  } cases[] = {
      {VORLIX_INTAKE_FIT, VORLIX_INTAKE_CROP_CENTRE},
      {VORLIX_INTAKE_PERCENT, VORLIX_INTAKE_CROP_ATTENTION},
      {VORLIX_INTAKE_EXACT, VORLIX_INTAKE_CROP_CENTRE | VORLIX_INTAKE_CROP_ATTENTION},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorlix_intake_resize(in.c_str(), out.c_str(), c.op, 10, 10, c.flags, nullptr), 0);
    EXPECT_STREQ(vorlix_intake_last_error(),
                 "A cover crop is one of centre and attention, for exact and thumbnail");
    EXPECT_FALSE(vt::file_exists(out));
  }
  // A picture the library reports without a height fails with a message.
  const std::string flat = dir_ / "flat.bmp";
  ASSERT_TRUE(vt::write_file(flat, vt::top_down_bmp(4, 0)));
  EXPECT_EQ(vorlix_intake_resize(flat.c_str(), out.c_str(), VORLIX_INTAKE_THUMBNAIL, 10, 0,
                                 VORLIX_INTAKE_CROP_CENTRE, nullptr),
            0);
  EXPECT_STRNE(vorlix_intake_last_error(), "");
  EXPECT_FALSE(vt::file_exists(out));
  // A size the library refuses is its message, as without a crop.
  ASSERT_EQ(vorlix_exact(in.c_str(), out.c_str(), 0, 10), 0);
  const std::string want = vorlix_last_error();
  EXPECT_EQ(vorlix_intake_resize(in.c_str(), out.c_str(), VORLIX_INTAKE_EXACT, 0, 10,
                                 VORLIX_INTAKE_CROP_CENTRE, nullptr),
            0);
  EXPECT_EQ(vorlix_intake_last_error(), want);
}

}  // namespace
