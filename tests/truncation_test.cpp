// Files that end too early, and files with more after their end: a file cut
// before its pixels fails as truncated, whatever stb makes of it; one with
// data after its image (phones append videos) resizes as without it; a huge
// sparse file costs no more than the image it starts with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.h"
#include "vorlix.h"

namespace {

namespace fs = std::filesystem;

// A 1x1 GIF89a, ending in its trailer.
const std::string kGif(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff"
    "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b",
    35);

// The test image in a format the test can write, or the GIF above.
bool make(const std::string& path, int w, int h) {
  if (fs::path(path).extension() == ".gif") return vt::write_file(path, kGif);
  return vt::make_image(path, w, h, 3);
}

std::string load_failure(const std::string& path) {
  return "Failed to load image '" + path + "': file is truncated";
}

// Formats the test can write itself, each cut at points that leave out
// pixel data (the headers are all far shorter than a third of the file).
const char* const kMadeFormats[] = {".png", ".jpg", ".bmp", ".tga", ".hdr", ".pnm"};

TEST(Truncated, CutFilesOfEveryFormatFailAsTruncated) {
  vt::TempDir dir;
  const std::string out = dir / "out.png";
  for (const char* ext : kMadeFormats) {
    SCOPED_TRACE(ext);
    const std::string whole = dir / (std::string("whole") + ext);
    ASSERT_TRUE(vt::make_image(whole, 64, 48, 3));
    ASSERT_EQ(vorlix_exact(whole.c_str(), out.c_str(), 20, 15), 1) << vorlix_last_error();
    const std::string bytes = vt::read_file(whole);
    for (double fraction : {0.35, 0.7, 0.95}) {
      SCOPED_TRACE(fraction);
      const std::string cut = dir / (std::string("cut") + ext);
      ASSERT_TRUE(
          vt::write_file(cut, bytes.substr(0, static_cast<std::size_t>(bytes.size() * fraction))));
      EXPECT_EQ(vorlix_exact(cut.c_str(), out.c_str(), 20, 15), 0);
      EXPECT_EQ(vorlix_last_error(), load_failure(cut));
      // The size is still read from the header; the decode then fails.
      EXPECT_EQ(vorlix_fit(cut.c_str(), out.c_str(), 20, 20), 0);
      EXPECT_EQ(vorlix_last_error(), load_failure(cut));
    }
  }
}

// The hostile short files of the fuzz regressions: a 64x64 TGA holding only
// its top row, a 4x2 HDR holding one pixel. stb decodes both "successfully".
TEST(Truncated, HostileShortFilesFailAsTruncated) {
  vt::TempDir dir;
  for (const char* name : {"tga-truncated.tga", "hdr-truncated.hdr"}) {
    const std::string in = std::string(VORLIX_REGRESSION_DIR) + "/" + name;
    EXPECT_EQ(vorlix_exact(in.c_str(), (dir / "out.png").c_str(), 8, 8), 0) << name;
    EXPECT_EQ(vorlix_last_error(), load_failure(in));
  }
}

// A bare TGA header claiming 16384 x 16384 pixels (within the source limit)
// holds none of them: refused as truncated before the decoder allocates a
// gigabyte and fills it from zeros, raw and run-length encoded alike. The
// same header followed by every pixel still decodes.
TEST(Truncated, ATgaHeaderWithoutItsPixelsIsRefusedAtOnce) {
  vt::TempDir dir;
  const struct {
    const char* story;
    unsigned char type;  // 2 raw true colour, 10 run-length encoded, 3 raw grey
    unsigned char bits;
    int side;
    bool with_pixels;
  } cases[] = {
      {"raw RGB header only", 2, 24, 16384, false},
      {"RLE RGBA header only", 10, 32, 16384, false},
      {"raw grey, one byte short", 3, 8, 64, false},
      {"raw grey, whole", 3, 8, 64, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.story);
    std::string tga(18, '\0');
    tga[2] = static_cast<char>(c.type);
    tga[12] = static_cast<char>(c.side & 0xff);
    tga[13] = static_cast<char>(c.side >> 8);
    tga[14] = tga[12];
    tga[15] = tga[13];
    tga[16] = static_cast<char>(c.bits);
    tga[17] = 0x20;  // top-left origin
    if (c.type == 3)
      tga.append(static_cast<std::size_t>(c.side * c.side) - (c.with_pixels ? 0 : 1), '\x80');
    const std::string in = dir / "header.tga";
    ASSERT_TRUE(vt::write_file(in, tga));
    auto start = std::chrono::steady_clock::now();
    int written = vorlix_exact(in.c_str(), (dir / "out.png").c_str(), 8, 8);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (c.with_pixels) {
      EXPECT_EQ(written, 1) << vorlix_last_error();
      continue;
    }
    EXPECT_EQ(written, 0);
    EXPECT_EQ(vorlix_last_error(), load_failure(in));
    EXPECT_LT(seconds, 0.2);
  }
}

// A file cut short and then read from a pipe fails the same way.
TEST(Truncated, ACutStreamFailsAsTruncated) {
  vt::TempDir dir;
  const std::string whole = dir / "whole.tga";
  ASSERT_TRUE(vt::make_image(whole, 64, 48, 3));
  const std::string bytes = vt::read_file(whole);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string cut = bytes.substr(0, bytes.size() / 2);
  ASSERT_EQ(::write(fds[1], cut.data(), cut.size()), static_cast<ssize_t>(cut.size()));
  ::close(fds[1]);
  const std::string in = "/proc/self/fd/" + std::to_string(fds[0]);
  EXPECT_EQ(vorlix_exact(in.c_str(), (dir / "out.png").c_str(), 8, 8), 0);
  EXPECT_EQ(vorlix_last_error(), load_failure(in));
  ::close(fds[0]);
}

// Without its end-of-image marker a JPEG is refused: stb leaves a
// progressive one unfinished (another picture), and for any JPEG the file
// then ends inside scan data, as a cut file does.
TEST(Truncated, AJpegWithoutItsEndMarkerIsRefused) {
  vt::TempDir dir;
  const std::string whole = dir / "whole.jpg", cut = dir / "no-eoi.jpg";
  ASSERT_TRUE(vt::make_image(whole, 64, 48, 3));
  std::string bytes = vt::read_file(whole);
  ASSERT_EQ(bytes.substr(bytes.size() - 2), "\xFF\xD9");
  ASSERT_TRUE(vt::write_file(cut, bytes.substr(0, bytes.size() - 2)));
  EXPECT_EQ(vorlix_exact(cut.c_str(), (dir / "out.png").c_str(), 20, 15), 0);
  EXPECT_EQ(vorlix_last_error(), load_failure(cut));
}

// 8 MiB of bytes after the image, a video's for instance. Its FF DA pairs
// once counted as JPEG scans.
std::string trailer() {
  std::string t;
  for (std::size_t i = 0; t.size() < (std::size_t{8} << 20); ++i)
    t += (i % 3 == 0) ? std::string("\xFF\xDA\x00\x08", 4)
                      : std::string(1, static_cast<char>(i * 131));
  return t;
}

TEST(DataAfterTheEnd, ResizesAsWithoutIt) {
  vt::TempDir dir;
  const std::string more = trailer();
  for (const char* ext : {".jpg", ".png", ".bmp", ".tga", ".gif"}) {
    SCOPED_TRACE(ext);
    const std::string whole = dir / (std::string("whole") + ext),
                      longer = dir / (std::string("longer") + ext);
    ASSERT_TRUE(make(whole, 64, 48));
    ASSERT_TRUE(vt::write_file(longer, vt::read_file(whole) + more));
    ASSERT_EQ(vorlix_fit(whole.c_str(), (dir / "a.png").c_str(), 20, 20), 1) << vorlix_last_error();
    ASSERT_EQ(vorlix_fit(longer.c_str(), (dir / "b.png").c_str(), 20, 20), 1)
        << vorlix_last_error();
    EXPECT_EQ(vt::read_file(dir / "a.png"), vt::read_file(dir / "b.png"));
  }
}

// An EXIF block may carry a whole thumbnail JPEG, scans and all: segments
// are skipped by their length, so those scans are not the image's.
TEST(JpegScanCounter, ScansInsideASegmentAreNotCounted) {
  vt::TempDir dir;
  const std::string plain = dir / "plain.jpg", tagged = dir / "tagged.jpg";
  ASSERT_TRUE(vt::make_image(plain, 40, 30, 3));
  std::string bytes = vt::read_file(plain);
  std::string payload;
  for (int i = 0; i < 150; ++i) payload += std::string("\xFF\xDA\x00\x02", 4);
  const std::size_t length = payload.size() + 2;
  std::string app1 = std::string("\xFF\xE1", 2) + static_cast<char>(length >> 8) +
                     static_cast<char>(length & 0xFF) + payload;
  ASSERT_TRUE(vt::write_file(tagged, bytes.substr(0, 2) + app1 + bytes.substr(2)));
  ASSERT_EQ(vorlix_exact(plain.c_str(), (dir / "a.png").c_str(), 10, 8), 1) << vorlix_last_error();
  ASSERT_EQ(vorlix_exact(tagged.c_str(), (dir / "b.png").c_str(), 10, 8), 1) << vorlix_last_error();
  EXPECT_EQ(vt::read_file(dir / "a.png"), vt::read_file(dir / "b.png"));
}

// A small image at the start of a file whose apparent size is enormous (a
// sparse file): only the image is read. Tried from 1 PiB down to what the
// file system allows.
TEST(SparseFiles, AHugeApparentSizeCostsOnlyTheImage) {
  vt::TempDir dir;
  for (const char* ext : {".jpg", ".png", ".tga", ".gif"}) {
    SCOPED_TRACE(ext);
    const std::string in = dir / (std::string("sparse") + ext);
    ASSERT_TRUE(make(in, 32, 32));
    std::int64_t size = 0;
    for (std::int64_t s : {std::int64_t{1} << 50, std::int64_t{1} << 43, std::int64_t{1} << 36})
      if (::truncate(in.c_str(), s) == 0) {
        size = s;
        break;
      }
    if (size == 0)
      GTEST_SKIP() << "the file system under " << dir.path() << " makes no sparse file of 64 GiB";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vorlix_exact(in.c_str(), (dir / "out.png").c_str(), 8, 8), 1) << vorlix_last_error();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(2)) << "apparent size " << size;
  }
}

}  // namespace
