// The photo intake called as the hosts call it: sizes of the upright
// picture, the switches, and the library's promises kept for JPEGs it
// decodes itself (cut, damaged and oversized files fail with their reason
// and write nothing).
#include "intake.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "fixtures.h"
#include "vorlix.h"

namespace {

const std::string kCorpus = VORLIX_CORPUS_DIR;

struct Written {
  int ok = 0, w = 0, h = 0;
  std::string error;
};

Written resize(const std::string& in, const std::string& out, int op, int a, int b, int flags) {
  int size[2] = {-1, -1};
  Written r;
  r.ok = vorlix_intake_resize(in.c_str(), out.c_str(), op, a, b, flags, size);
  r.w = size[0];
  r.h = size[1];
  r.error = vorlix_intake_last_error();
  return r;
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
  // stb writes SOI and an 18-byte JFIF segment first.
  std::string extraneous = plain_.substr(0, 20) + "abc" + plain_.substr(20);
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
      {"bytes between two markers", extraneous, "Corrupt JPEG data"},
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

// CMYK and YCCK JPEGs are decoded by the library (stb converts them), and
// turned upright after it when they carry an orientation.
TEST_F(Intake, FourComponentJpegsAreTheLibrarysDecode) {
  const std::string cmyk = kCorpus + "/formats/jpeg/pil_sample_cmyk.jpg";
  if (!vt::file_exists(cmyk)) GTEST_SKIP() << "no corpus at " << kCorpus;
  ASSERT_EQ(vorlix_fit(cmyk.c_str(), (dir_ / "want.png").c_str(), 40, 40), 1);
  ASSERT_EQ(resize(cmyk, dir_ / "got.png", VORLIX_INTAKE_FIT, 40, 40, 0).ok, 1);
  EXPECT_TRUE(vt::read_file(dir_ / "got.png") == vt::read_file(dir_ / "want.png"));
}

}  // namespace
