// Exact resize: equality with stb called directly, the order of the checks,
// the choice of encoder, and what a failed write leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "child.h"
#include "feeders.h"
#include "fixtures.h"
#include "settings_fixture.h"
#include "vorlix.h"

namespace {

namespace fs = std::filesystem;

std::string resize(const std::string& in, const std::string& out, int w, int h) {
  if (vorlix_exact(in.c_str(), out.c_str(), w, h) != 1)
    return std::string("FAILED: ") + vorlix_last_error();
  EXPECT_STREQ(vorlix_last_error(), "");
  return vt::read_file(out);
}

// The oracle's Lanczos-3 kernel against sinc(x) sinc(x/3), computed here in
// double at points that tell a wrong window, width or scale apart: the
// byte-identity cases below only show that the library's kernel is the
// oracle's, not that either is right.
TEST(Lanczos3Kernel, IsSincTimesSincOfAThirdAtKnownPoints) {
  const double pi = std::acos(-1.0);
  auto sinc = [pi](double x) { return x == 0.0 ? 1.0 : std::sin(pi * x) / (pi * x); };
  for (double x : {0.0, 0.25, 0.5, 1.0, 1.5, -1.5, 2.0, 2.5, -2.75, 2.999, 3.0, 3.5, -4.0}) {
    const double want = std::fabs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
    EXPECT_NEAR(vt::lanczos3(static_cast<float>(x)), want, 2e-6) << "x = " << x;
  }
  // Two values written out, so that a wrong sinc in both places still fails.
  EXPECT_NEAR(vt::lanczos3(0.5f), 0.6079271, 1e-6);
  EXPECT_NEAR(vt::lanczos3(1.5f), -0.1350949, 1e-6);
}

class MatchesStbDirect : public RestoresSettings<::testing::TestWithParam<int>> {};

// One oracle for decoding, layout, filter and encoder options: the bytes stb
// itself writes for the same request, from every kind of input it reads.
TEST_P(MatchesStbDirect, AcrossInputsChannelsFormatsAndScales) {
  const int filter = GetParam();
  vt::TempDir dir;
  vorlix_set_filter(filter);
  vorlix_set_quality(77);
  const struct { int w, h; } targets[] = {{11, 9}, {23, 17}, {41, 30}, {1, 1}, {60, 5}};
  for (int channels = 1; channels <= 4; ++channels) {
    for (const char* input : {".png", ".jpg", ".bmp", ".tga", ".hdr", ".pnm"}) {
      std::string in = dir / ("in" + std::to_string(channels) + input);
      if (!vt::make_image(in, 23, 17, channels, channels)) continue;  // PNM: grey and RGB only
      for (const char* ext : {".png", ".jpg", ".bmp", ".tga"}) {
        for (const auto& t : targets) {
          SCOPED_TRACE(testing::Message() << input << " with " << channels << " channels to " << t.w
                                          << "x" << t.h << ext);
          std::string expected = dir / (std::string("expected") + ext);
          ASSERT_TRUE(vt::stb_direct_resize(in, expected, t.w, t.h, filter, 77));
          EXPECT_EQ(resize(in, dir / (std::string("got") + ext), t.w, t.h),
                    vt::read_file(expected));
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EachFilter, MatchesStbDirect,
                         ::testing::Values(VORLIX_FILTER_POINT, VORLIX_FILTER_TRIANGLE,
                                           VORLIX_FILTER_CATMULLROM, VORLIX_FILTER_LANCZOS3));

class ExactResize : public RestoresSettings<> {};

TEST_F(ExactResize, ChecksRunInOrderWithTheirMessages) {
  vt::TempDir dir;
  std::string good = dir / "good.png";
  ASSERT_TRUE(vt::make_image(good, 8, 8, 3));
  std::string missing = dir / "missing.png";
  const std::string not_image = dir / "text.png";
  ASSERT_TRUE(vt::write_file(not_image, "hello, not an image"));
  const struct {
    const char* in;
    const char* out;
    int w, h;
    std::string message;
  } cases[] = {
      {nullptr, nullptr, 0, 0, "Input path is NULL or empty"},
      {"", "o.png", 5, 5, "Input path is NULL or empty"},
      {missing.c_str(), nullptr, 0, 0, "Output path is NULL or empty"},
      {missing.c_str(), "", 5, 5, "Output path is NULL or empty"},
      {missing.c_str(), "o.png", 0, 5, "Invalid target dimensions: 0x5 (must be > 0)"},
      {missing.c_str(), "o.png", 5, -3, "Invalid target dimensions: 5x-3 (must be > 0)"},
      {missing.c_str(), "o.png", 65536, 1,
       "Target dimensions too large: 65536x1 (limit 65535 per side, 500000000 pixels in all, "
       "350000000 for PNG)"},
      {missing.c_str(), "o.png", 1, 1073741824,
       "Target dimensions too large: 1x1073741824 (limit 65535 per side, 500000000 pixels in all, "
       "350000000 for PNG)"},
      {missing.c_str(), "o.png", 30000, 30000,
       "Target dimensions too large: 30000x30000 (limit 65535 per side, 500000000 pixels in all, "
       "350000000 for PNG)"},
      {missing.c_str(), "o", 18709, 18708,
       "Target dimensions too large: 18709x18708 (limit 65535 per side, 500000000 pixels in all, "
       "350000000 for PNG)"},
      {missing.c_str(), "o.gif", 18709, 18708,
       "Target dimensions too large: 18709x18708 (limit 65535 per side, 500000000 pixels in all, "
       "350000000 for PNG)"},
      // The same size is within the limits of the other encoders: the check
      // passes and the missing input is what fails.
      {missing.c_str(), "o.jpg", 18709, 18708,
       "Failed to load image '" + missing + "': can't fopen"},
      {missing.c_str(), "o.png", 5, 5, "Failed to load image '" + missing + "': can't fopen"},
      {not_image.c_str(), "o.png", 5, 5,
       "Failed to load image '" + not_image + "': unknown image type"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorlix_exact(c.in, c.out, c.w, c.h), 0);
    EXPECT_EQ(vorlix_last_error(), c.message);
  }
  // A success empties what an earlier failure left.
  EXPECT_EQ(vorlix_exact(good.c_str(), (dir / "o.png").c_str(), 4, 4), 1);
  EXPECT_STREQ(vorlix_last_error(), "");
}

TEST_F(ExactResize, LargestAcceptedTargetsAreWritten) {
  vt::TempDir dir;
  std::string in = dir / "in.png";
  ASSERT_TRUE(vt::make_image(in, 16, 16, 4));
  for (const char* ext : {".png", ".jpg", ".bmp", ".tga"}) {
    for (auto [w, h] : {std::pair{VORLIX_MAX_SIDE, 1}, std::pair{1, VORLIX_MAX_SIDE}}) {
      std::string out = dir / (std::string("big") + ext);
      ASSERT_EQ(vorlix_exact(in.c_str(), out.c_str(), w, h), 1) << vorlix_last_error();
      int iw = 0, ih = 0, ic = 0;
      ASSERT_TRUE(vt::stb_info(out, &iw, &ih, &ic)) << out;
      EXPECT_EQ(iw, w);
      EXPECT_EQ(ih, h);
    }
  }
}

TEST_F(ExactResize, EncoderFollowsTheLastDotOfThePath) {
  vt::TempDir dir;
  std::string in = dir / "in.png";
  ASSERT_TRUE(vt::make_image(in, 20, 10, 3));
  fs::create_directory(dir / "album.old");
  const struct {
    std::string name;
    const char* as;  // the extension stb-direct writes for the same bytes
  } cases[] = {
      {"a.PNG", ".png"},       {"a.Jpg", ".jpg"},  {"a.JPEG", ".jpg"},
      {"a.jpeg", ".jpg"},      {"a.BmP", ".bmp"},  {"a.tga", ".tga"},
      {"a.gif", ".png"},       {"a.webp", ".png"}, {"a.png.bak", ".png"},
      {"noextension", ".png"}, {"a.", ".png"},     {"album.old/noext", ".png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected = dir / (std::string("expected") + c.as);
    ASSERT_TRUE(vt::stb_direct_resize(in, expected, 7, 5, VORLIX_FILTER_CATMULLROM, 85));
    EXPECT_EQ(resize(in, dir / c.name, 7, 5), vt::read_file(expected));
  }
}

TEST_F(ExactResize, WriteFailuresNameTheEncoderOfTheExtension) {
  vt::TempDir dir;
  std::string in = dir / "in.png";
  ASSERT_TRUE(vt::make_image(in, 20, 10, 3));
  vorlix_set_quality(64);
  const std::string gone = dir / "no-such-dir";
  // Links to /dev/full named for each encoder: written through, not replaced.
  const std::string full = dir / "full";
  for (const char* ext : {".jpg", ".bmp", ".tga"})
    ASSERT_EQ(symlink("/dev/full", (full + ext).c_str()), 0) << ext;
  const struct {
    std::string out, message;
  } cases[] = {
      {gone + "/a.png", "Failed to write PNG output: " + gone + "/a.png"},
      {gone + "/a", "Failed to write PNG output: " + gone + "/a"},
      {gone + "/a.JPG", "Failed to write JPEG output (quality 64): " + gone + "/a.JPG"},
      {gone + "/a.jpeg", "Failed to write JPEG output (quality 64): " + gone + "/a.jpeg"},
      {gone + "/a.bmp", "Failed to write BMP output: " + gone + "/a.bmp"},
      {gone + "/a.tga", "Failed to write TGA output: " + gone + "/a.tga"},
      {gone + "/a.gif", "Failed to write output image '" + gone + "/a.gif' with format fallback"},
      // A path through a device as if it were a folder: the output cannot
      // even be opened (ENOTDIR), and the message is the encoder's all the same.
      {"/dev/full/x.jpg", "Failed to write JPEG output (quality 64): /dev/full/x.jpg"},
      // A device that takes no bytes, opened fine: every write fails, and
      // each encoder's result must say so.
      {"/dev/full", "Failed to write PNG output: /dev/full"},
      {full + ".jpg", "Failed to write JPEG output (quality 64): " + full + ".jpg"},
      {full + ".bmp", "Failed to write BMP output: " + full + ".bmp"},
      {full + ".tga", "Failed to write TGA output: " + full + ".tga"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorlix_exact(in.c_str(), c.out.c_str(), 9, 9), 0) << c.out;
    EXPECT_EQ(vorlix_last_error(), c.message);
  }
  EXPECT_FALSE(vt::file_exists(gone)) << "no directory is created";
}

TEST_F(ExactResize, JpegWriteToAFullDeviceFails) {
  vt::TempDir dir;
  std::string in = dir / "in.png";
  ASSERT_TRUE(vt::make_image(in, 20, 10, 3));
  // /dev/full is a character device: written directly, every write checked.
  std::string link = dir / "full.jpg";
  ASSERT_EQ(symlink("/dev/full", link.c_str()), 0);
  EXPECT_EQ(vorlix_exact(in.c_str(), link.c_str(), 9, 9), 0);
  EXPECT_EQ(vorlix_last_error(), "Failed to write JPEG output (quality 85): " + link);
}

// Runs vorlix_exact in a child whose files may not grow beyond limit bytes.
int exact_under_size_limit(const std::string& in, const std::string& out, int w, int h,
                           rlim_t limit) {
  const vt::ChildResult r = vt::in_child([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {limit, limit};
    setrlimit(RLIMIT_FSIZE, &rl);
    int ok = vorlix_exact(in.c_str(), out.c_str(), w, h);
    bool message_ok = std::strncmp(vorlix_last_error(), "Failed to write", 15) == 0;
    return ok ? 0 : (message_ok ? 1 : 2);
  });
  return r.exited ? r.code : 100;
}

TEST_F(ExactResize, AFailedWriteLeavesTheExistingFileIntact) {
  vt::TempDir dir;
  std::string in = dir / "in.png";
  ASSERT_TRUE(vt::make_image(in, 64, 48, 3));
  for (const char* name : {"target.png", "target.jpg", "target.bmp", "target.tga"}) {
    SCOPED_TRACE(name);
    std::string target = dir / name;
    ASSERT_TRUE(vt::make_image(target, 10, 10, 3, 7));
    const std::string before = vt::read_file(target);
    // Big enough to exceed the limit in every format, the old file fits under it.
    EXPECT_EQ(exact_under_size_limit(in, target, 400, 300, before.size() + 64), 1)
        << "must fail with a write message";
    EXPECT_EQ(vt::read_file(target), before);
    // Writing the input over itself under the limit: the input survives too.
    const std::string input_before = vt::read_file(in);
    EXPECT_EQ(exact_under_size_limit(in, in, 400, 300, input_before.size() + 64), 1);
    EXPECT_EQ(vt::read_file(in), input_before);
  }
  EXPECT_EQ(
      vt::sorted_listing(dir.path()),
      (std::vector<std::string>{"in.png", "target.bmp", "target.jpg", "target.png", "target.tga"}))
      << "no temporary file is left behind";
}

TEST_F(ExactResize, ReplacingKeepsPermissionsNewFilesFollowTheUmask) {
  vt::TempDir dir;
  std::string in = dir / "in.png";
  ASSERT_TRUE(vt::make_image(in, 16, 16, 3));
  std::string kept = dir / "kept.png";
  ASSERT_TRUE(vt::make_image(kept, 4, 4, 3));
  ASSERT_EQ(chmod(kept.c_str(), 0640), 0);
  mode_t old_mask = umask(027);
  std::string fresh = dir / "fresh.png";
  EXPECT_EQ(vorlix_exact(in.c_str(), kept.c_str(), 5, 5), 1);
  EXPECT_EQ(vorlix_exact(in.c_str(), fresh.c_str(), 5, 5), 1);
  umask(old_mask);
  struct stat st {};
  ASSERT_EQ(stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "0666 less the umask 027";
}

TEST_F(ExactResize, HardLinkedTargetsAreWrittenInPlaceAndKeepTheirLinks) {
  vt::TempDir dir;
  std::string in = dir / "in.png", target = dir / "t.tga", other = dir / "other.tga";
  ASSERT_TRUE(vt::make_image(in, 16, 16, 3));
  ASSERT_TRUE(vt::make_image(target, 4, 4, 3));
  ASSERT_EQ(link(target.c_str(), other.c_str()), 0);
  std::string bytes = resize(in, target, 6, 6);
  EXPECT_EQ(vt::read_file(other), bytes) << "both names still name one file";
}

TEST_F(ExactResize, WritesThroughASymbolicLink) {
  vt::TempDir dir;
  std::string in = dir / "in.png", real = dir / "real.png", link = dir / "link.png";
  ASSERT_TRUE(vt::make_image(in, 16, 16, 3));
  ASSERT_TRUE(vt::make_image(real, 4, 4, 3));
  ASSERT_EQ(symlink("real.png", link.c_str()), 0);
  std::string bytes = resize(in, link, 6, 6);
  EXPECT_TRUE(fs::is_symlink(link)) << "the link stays a link";
  EXPECT_EQ(vt::read_file(real), bytes);
}

TEST_F(ExactResize, SamePathReplacesTheInputWithItsResizedVersion) {
  vt::TempDir dir;
  std::string in = dir / "in.png", expected = dir / "expected.png";
  ASSERT_TRUE(vt::make_image(in, 30, 20, 3));
  ASSERT_TRUE(vt::stb_direct_resize(in, expected, 15, 10, VORLIX_FILTER_CATMULLROM, 85));
  EXPECT_EQ(resize(in, in, 15, 10), vt::read_file(expected));
}

// The header of a top-down BMP gives a negative height; its claim is judged
// by magnitude, so 54 bytes cannot make the decoder allocate a gigabyte.
TEST_F(ExactResize, ATopDownBmpClaimingTooManyPixelsIsRefused) {
  vt::TempDir dir;
  std::string bomb = dir / "bomb.bmp", out = dir / "out.png";
  ASSERT_TRUE(vt::write_file(bomb, vt::top_down_bmp(20000, 20000, false)));
  const std::string reason =
      "image claims 20000x-20000 pixels, more than the 268435456 this library decodes";
  EXPECT_EQ(vorlix_exact(bomb.c_str(), out.c_str(), 10, 10), 0);
  EXPECT_EQ(vorlix_last_error(), "Failed to load image '" + bomb + "': " + reason);
  EXPECT_EQ(vorlix_fit(bomb.c_str(), out.c_str(), 10, 10), 0);
  EXPECT_EQ(vorlix_last_error(), "Failed to inspect or load image '" + bomb + "': " + reason);
}

TEST_F(ExactResize, AStreamThatCannotBeRewoundGetsTheSameChecksAndPixels) {
  vt::TempDir dir;
  std::string in = dir / "in.png", expected = dir / "expected.png", out = dir / "out.png";
  ASSERT_TRUE(vt::make_image(in, 30, 20, 4));
  ASSERT_TRUE(vt::stb_direct_resize(in, expected, 12, 9, VORLIX_FILTER_CATMULLROM, 85));
  {
    vt::FedFifo feed(dir / "pipe.png", vt::read_file(in));
    EXPECT_EQ(vorlix_exact((dir / "pipe.png").c_str(), out.c_str(), 12, 9), 1)
        << vorlix_last_error();
  }
  EXPECT_EQ(vt::read_file(out), vt::read_file(expected));
  {
    vt::FedFifo feed(dir / "bomb.bmp", vt::top_down_bmp(20000, 20000, false));
    EXPECT_EQ(vorlix_exact((dir / "bomb.bmp").c_str(), out.c_str(), 12, 9), 0);
  }
  EXPECT_NE(std::string(vorlix_last_error()).find("image claims 20000x-20000 pixels"),
            std::string::npos)
      << vorlix_last_error();
}

TEST_F(ExactResize, KeepsTheDecodersChannelCount) {
  vt::TempDir dir;
  // Grey-and-alpha stays two channels: no alpha weighting, no expansion to RGBA.
  std::string in = dir / "ga.png";
  ASSERT_TRUE(vt::make_image(in, 12, 12, 2));
  std::string out = dir / "out.png";
  ASSERT_EQ(vorlix_exact(in.c_str(), out.c_str(), 5, 3), 1);
  int w = 0, h = 0, c = 0;
  ASSERT_TRUE(vt::stb_info(out, &w, &h, &c));
  EXPECT_EQ(c, 2);
  EXPECT_EQ(w * 100 + h, 503);
}

}  // namespace
