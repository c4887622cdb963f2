// Fit, percent and thumbnail: the computed sizes, the argument checks, the
// probe, and byte equality with an exact resize at the computed size.
#include <gtest/gtest.h>
#include <stb_image.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "swapper.h"
#include "vorlix.h"

namespace {

// One row of the size table. run takes the input path and then the output path. The wanted size is
// used twice: to check the output's header, and as the target of the exact resize it is compared
// with.
struct SizeCase {
  const char* what;
  int src_w, src_h;
  std::function<int(const char*, const char*)> run;
  int want_w, want_h;
};

// Sizes round to the nearest pixel, halves up, and never fall below 1: 50% of 333 is 166.5, so
// 167, while 1% of 10 is 0.1, raised to 1. Two rows pin the arithmetic order. Fit computes the
// scale first: 150/28 times 21 lands just under 112.5 and gives 112, where 21*150/28 would be
// exactly 112.5 and give 113. Percent multiplies first: 25*58/100 is 14.5, so 15, where 0.58*25 in
// doubles falls short and would give 14.
TEST(Derived, TargetSizesFollowTheOrderOfOperations) {
  const SizeCase cases[] = {
      {"fit 4000x3000 into 800x800", 4000, 3000,
       [](auto i, auto o) { return vorlix_fit(i, o, 800, 800); }, 800, 600},
      {"fit 4000x3000 into 1000x2000", 4000, 3000,
       [](auto i, auto o) { return vorlix_fit(i, o, 1000, 2000); }, 1000, 750},
      {"fit enlarges 100x50 into 1000x1000", 100, 50,
       [](auto i, auto o) { return vorlix_fit(i, o, 1000, 1000); }, 1000, 500},
      {"fit 10000x1: height 0 raised to 1", 10000, 1,
       [](auto i, auto o) { return vorlix_fit(i, o, 100, 100); }, 100, 1},
      {"fit 21x28 into 200x150: just below .5", 21, 28,
       [](auto i, auto o) { return vorlix_fit(i, o, 200, 150); }, 112, 150},
      {"fit 3000x4000 into 200x150: exactly .5", 3000, 4000,
       [](auto i, auto o) { return vorlix_fit(i, o, 200, 150); }, 113, 150},
      {"50% of 333x333", 333, 333, [](auto i, auto o) { return vorlix_percent(i, o, 50); }, 167,
       167},
      {"1% of 10x10", 10, 10, [](auto i, auto o) { return vorlix_percent(i, o, 1); }, 1, 1},
      {"58% of 25x25: multiply before dividing", 25, 25,
       [](auto i, auto o) { return vorlix_percent(i, o, 58); }, 15, 15},
      {"250% of 10x4", 10, 4, [](auto i, auto o) { return vorlix_percent(i, o, 250); }, 25, 10},
      {"thumbnail 128 of 640x480", 640, 480,
       [](auto i, auto o) { return vorlix_thumbnail(i, o, 128); }, 128, 96},
  };
  vt::TempDir dir;
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // BMP: the large sources are quick to write and to decode.
    std::string in = dir / "in.bmp", out = dir / "out.png", exact = dir / "exact.png";
    ASSERT_TRUE(vt::make_image(in, c.src_w, c.src_h, 3));
    ASSERT_EQ(c.run(in.c_str(), out.c_str()), 1) << vorlix_last_error();
    // A successful call must leave an empty message, not just return 1.
    EXPECT_STREQ(vorlix_last_error(), "");
    int w = 0, h = 0, ch = 0;
    ASSERT_TRUE(vt::stb_info(out, &w, &h, &ch));
    EXPECT_EQ(w, c.want_w);
    EXPECT_EQ(h, c.want_h);
    ASSERT_EQ(vorlix_exact(in.c_str(), exact.c_str(), c.want_w, c.want_h), 1);
    // Whole files are compared, so the encoding has to match as well as the pixels.
    EXPECT_EQ(vt::read_file(out), vt::read_file(exact));
  }
}

// The rows also fix the order of the checks. Bad bounds or percentages are paired with a missing
// input, so their message shows that they are tested before the file is opened; thumbnail reports
// a bad size even when both paths are null.
TEST(Derived, ArgumentAndProbeFailuresHaveTheirMessages) {
  vt::TempDir dir;
  std::string in = dir / "in.png", out = dir / "out.png", missing = dir / "missing.png";
  ASSERT_TRUE(vt::make_image(in, 101, 101, 3));
  const std::string not_image = dir / "notes.png";
  ASSERT_TRUE(vt::write_file(not_image, "plain text"));
  const char* i = in.c_str();
  // These pointers borrow from the strings above, and the lambdas capture them by reference, so
  // the strings must stay unchanged until the loop has run.
  const char* o = out.c_str();
  const char* m = missing.c_str();
  const struct {
    std::function<int()> run;
    // Compared in full, so any change of wording, number or path in a message fails its row.
    std::string message;
  } cases[] = {
      {[&] { return vorlix_fit(nullptr, o, 5, 5); }, "Input path is NULL or empty"},
      {[&] { return vorlix_fit(i, "", 5, 5); }, "Output path is NULL or empty"},
      {[&] { return vorlix_fit(m, o, 0, 5); },
       "Invalid bounds: max_width=0, max_height=5 (must be > 0)"},
      {[&] { return vorlix_fit(m, o, 5, -1); },
       "Invalid bounds: max_width=5, max_height=-1 (must be > 0)"},
      {[&] { return vorlix_fit(m, o, 5, 5); },
       "Failed to inspect or load image '" + missing + "': can't fopen"},
      {[&] { return vorlix_fit(not_image.c_str(), o, 5, 5); },
       "Failed to inspect or load image '" + not_image + "': unknown image type"},
      {[&] { return vorlix_percent("", o, 5); }, "Input path is NULL or empty"},
      {[&] { return vorlix_percent(i, nullptr, 5); }, "Output path is NULL or empty"},
      {[&] { return vorlix_percent(m, o, 0); }, "Invalid percent: 0 (must be > 0)"},
      {[&] { return vorlix_percent(m, o, 50); },
       "Failed to inspect or load image '" + missing + "': can't fopen"},
      // Within int but beyond what the exact resize accepts: its own message.
      {[&] { return vorlix_percent(i, o, 100000); },
       "Target dimensions too large: 101000x101000 (limit 65535 per side, 500000000 pixels in all, "
       "350000000 for PNG)"},
      // Beyond int: converting would be undefined, so it is refused here.
      {[&] { return vorlix_percent(i, o, 2147483647); },
       "Scaled size too large: 2168958483x2168958483 (2147483647% of 101x101)"},
      {[&] { return vorlix_thumbnail(nullptr, nullptr, 0); },
       "Invalid thumbnail size: 0 (must be > 0)"},
      {[&] { return vorlix_thumbnail(nullptr, nullptr, -1); },
       "Invalid thumbnail size: -1 (must be > 0)"},
      {[&] { return vorlix_thumbnail(nullptr, o, 5); }, "Input path is NULL or empty"},
      {[&] { return vorlix_thumbnail(m, o, 5); },
       "Failed to inspect or load image '" + missing + "': can't fopen"},
      // A failure after the hand-over is the exact resize's own.
      {[&] { return vorlix_fit(i, (dir / "none/out.bmp").c_str(), 5, 5); },
       "Failed to write BMP output: " + (dir / "none/out.bmp")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.run(), 0);
    EXPECT_EQ(vorlix_last_error(), c.message);
  }
  // One check after the loop is enough, because the rows share this output path and no failed call
  // may create it.
  EXPECT_FALSE(vt::file_exists(out));
}

TEST(Derived, AHeaderTheProbeCannotUseFallsBackToAFullDecode) {
  vt::TempDir dir;
  std::string in = dir / "topdown.bmp", out = dir / "out.png", exact = dir / "exact.png";
  ASSERT_TRUE(vt::write_file(in, vt::top_down_bmp(40, 20)));
  int w = 0, h = 0, c = 0;
  ASSERT_TRUE(vt::stb_info(in, &w, &h, &c));
  // Without a negative height the probe would succeed and the test would pass without reaching the
  // fallback.
  ASSERT_LT(h, 0) << "the fixture must report a negative height in its header";
  ASSERT_EQ(vorlix_fit(in.c_str(), out.c_str(), 20, 20), 1) << vorlix_last_error();
  // 40x20 scaled by 0.5 to fit 20x20 is 20x10, the size a full decode must lead to.
  ASSERT_EQ(vorlix_exact(in.c_str(), exact.c_str(), 20, 10), 1);
  EXPECT_EQ(vt::read_file(out), vt::read_file(exact));
  ASSERT_EQ(vorlix_percent(in.c_str(), out.c_str(), 50), 1) << vorlix_last_error();
  ASSERT_TRUE(vt::stb_info(out, &w, &h, &c));
  // Packs both sides into one comparison: 20 wide and 10 high give 20*1000 + 10.
  EXPECT_EQ(w * 1000 + h, 20010);
}

}  // namespace

// What a fit or percent makes of each picture: its own size, filled with its
// own colour. Reading one file for the size and the other for the pixels
// gives one picture's size filled with the other's colour.
TEST(Derived, AnInputSwappedDuringTheCallGivesOneWholePicture) {
  const struct {
    const char* what;
    std::function<int(const char*, const char*)> run;
    int wide_w, wide_h;  // the 64x32 red picture's output; the blue one is its transpose
  } cases[] = {
      {"fit", [](auto i, auto o) { return vorlix_fit(i, o, 16, 16); }, 16, 8},
      {"percent", [](auto i, auto o) { return vorlix_percent(i, o, 50); }, 32, 16},
      {"thumbnail", [](auto i, auto o) { return vorlix_thumbnail(i, o, 16); }, 16, 8},
  };
  vt::TempDir dir;
  const std::string red = dir / "red.png", blue = dir / "blue.png", in = dir / "in.png";
  // Builds w*h RGB pixels of one colour with green at 0, so that any single pixel tells which
  // picture it came from.
  auto solid = [](int w, int h, unsigned char r, unsigned char b) {
    std::vector<unsigned char> px;
    for (int i = 0; i < w * h; ++i) px.insert(px.end(), {r, 0, b});
    return px;
  };
  ASSERT_TRUE(vt::write_image(red, 64, 32, 3, solid(64, 32, 255, 0)));
  ASSERT_TRUE(vt::write_image(blue, 32, 64, 3, solid(32, 64, 0, 255)));
  // The input must already hold a whole picture before the first call reads it.
  ASSERT_TRUE(vt::write_file(in, vt::read_file(red)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = dir / (std::string(c.what) + ".png");
    // Scoped to one case, so it is destroyed before the next case starts its own.
    vt::Swapper swapper(red, blue, in);
    int calls = 0, mixed = 0;
    // Whether a swap falls inside a call is a matter of timing, so the call is repeated for half a
    // second.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
         std::chrono::steady_clock::now() < end; ++calls) {
      ASSERT_EQ(c.run(in.c_str(), out.c_str()), 1) << vorlix_last_error();
      int w = 0, h = 0, n = 0;
      // The owner frees the pixels even when an assertion below returns early. The 3 asks for RGB
      // whatever the file holds, which keeps blue at index 2.
      std::unique_ptr<unsigned char, void (*)(void*)> px(stbi_load(out.c_str(), &w, &h, &n, 3),
                                                         stbi_image_free);
      ASSERT_TRUE(px);
      bool wide = w == c.wide_w && h == c.wide_h;
      // A size that belongs to neither picture ends the test at once.
      ASSERT_TRUE(wide || (w == c.wide_h && h == c.wide_w)) << w << "x" << h;
      // The size says which colour to expect: for fit, 16x8 must be red and 8x16 blue, so a 16x8
      // output with a blue first pixel counts as mixed.
      if (px.get()[0] != (wide ? 255 : 0) || px.get()[2] != (wide ? 0 : 255)) ++mixed;
    }
    EXPECT_EQ(mixed, 0) << "of " << calls << " calls";
  }
}
