// Files built to hurt the host: each must give a result or a clear message,
// never a crash, a hang, gigabytes of memory, or pixels made of whatever the
// memory held before. The hostile files are the committed regression inputs
// of the fuzz targets (fuzz/make_regressions.py describes each one).
#include <gtest/gtest.h>
#include <malloc.h>
#include <stb_image.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "mounts.h"
#include "settings_fixture.h"
#include "vorlix.h"

namespace {

std::string regression(const std::string& name) {
  return std::string(VORLIX_REGRESSION_DIR) + "/" + name;
}

struct Decoded {
  int w = 0, h = 0, channels = 0;
  std::vector<unsigned char> pixels;
};

Decoded decode(const std::string& path) {
  Decoded d;
  unsigned char* p = stbi_load(path.c_str(), &d.w, &d.h, &d.channels, 0);
  if (p != nullptr) {
    d.pixels.assign(p, p + static_cast<std::size_t>(d.w) * d.h * d.channels);
    stbi_image_free(p);
  }
  return d;
}

// Fills the stack below the caller, where the library's frames will lie, and
// makes every fresh heap block start out as ~value (glibc's M_PERTURB), so
// that a decoder reading memory it never wrote shows it in the pixels.
__attribute__((noinline)) void soil_memory(unsigned char value) {
  mallopt(M_PERTURB, value);
  volatile unsigned char area[1 << 16];
  for (std::size_t i = 0; i < sizeof area; ++i) area[i] = value;
}

// Resizes input 1:1 with point sampling into a PNG after soiling memory with
// value: the output holds exactly the pixels the decoder produced.
Decoded resize_after_soiling(const std::string& input, const std::string& output, int w, int h,
                             unsigned char value) {
  vorlix_set_filter(VORLIX_FILTER_POINT);
  soil_memory(value);
  int ok = vorlix_exact(input.c_str(), output.c_str(), w, h);
  mallopt(M_PERTURB, 0);
  vorlix_set_filter(VORLIX_FILTER_CATMULLROM);
  EXPECT_EQ(ok, 1) << vorlix_last_error();
  return decode(output);
}

// Corrupt files whose missing parts stb_image leaves unwritten: what the
// file does not hold must come out as zeros, the same whatever the memory
// held before. (Files that end before their pixels are refused as truncated:
// tests/truncation_test.cpp.)
struct ShortFile {
  const char* name;
  int w, h, channels;
  // The pixels the file does hold: {index of first byte, bytes}.
  std::size_t present_from;
  std::vector<unsigned char> present;
  std::size_t zero_from;  // every byte from here on is zero
};

// Names the case in test output (instead of a dump of its bytes).
void PrintTo(const ShortFile& c, std::ostream* os) { *os << c.name; }

class ShortFiles : public ::testing::TestWithParam<ShortFile> {};

TEST_P(ShortFiles, MissingPixelsAreZerosWhateverMemoryHeld) {
  const ShortFile& c = GetParam();
  vt::TempDir dir;
  Decoded first = resize_after_soiling(regression(c.name), dir / "a.png", c.w, c.h, 0x5A);
  Decoded second = resize_after_soiling(regression(c.name), dir / "b.png", c.w, c.h, 0xC3);
  ASSERT_EQ(first.w, c.w);
  ASSERT_EQ(first.h, c.h);
  ASSERT_EQ(first.channels, c.channels);
  EXPECT_EQ(first.pixels, second.pixels) << "the output depends on what memory held";
  ASSERT_GE(first.pixels.size(), c.present_from + c.present.size());
  EXPECT_EQ(std::vector<unsigned char>(first.pixels.begin() + c.present_from,
                                       first.pixels.begin() + c.present_from + c.present.size()),
            c.present);
  std::vector<unsigned char> rest(first.pixels.begin() + c.zero_from, first.pixels.end());
  EXPECT_EQ(rest, std::vector<unsigned char>(rest.size(), 0));
}

INSTANTIATE_TEST_SUITE_P(Decoders, ShortFiles,
                         ::testing::Values(
                             // 4x1 BMP with a one-colour palette: index 0 is (10,20,30), the
                             // indices 200, 255 and 7 have no palette entry.
                             ShortFile{"bmp-short-palette.bmp", 4, 1, 3, 0, {10, 20, 30}, 3}),
                         [](const ::testing::TestParamInfo<ShortFile>& info) {
                           std::string name = info.param.name;
                           return name.substr(0, name.find('-'));
                         });

// A Softimage PIC file: magic, 84 bytes, "PICT", size, ratio/fields/pad,
// one packet header and the data.
std::string pic_file(int w, int h, unsigned char channel_mask, const std::string& data) {
  std::string f("\x53\x80\xF6\x34", 4);
  f += std::string(84, '\0') + "PICT";
  f += {static_cast<char>(w >> 8), static_cast<char>(w), static_cast<char>(h >> 8),
        static_cast<char>(h)};
  f += std::string(8, '\0');
  f += {0, 8, 0, static_cast<char>(channel_mask)};  // last packet, 8 bits, uncompressed
  return f + data;
}

class PicFiles : public RestoresSettings<> {};

TEST_F(PicFiles, CorruptRgbFileFailsWithTheDecodersReason) {
  std::string in = regression("pic-corrupt-rgb.pic");
  vt::TempDir dir;
  EXPECT_EQ(vorlix_exact(in.c_str(), (dir / "out.png").c_str(), 4, 4), 0);
  EXPECT_EQ(std::string(vorlix_last_error()), "Failed to load image '" + in + "': bad file");
  EXPECT_FALSE(vt::file_exists(dir / "out.png"));
}

// Decoded as RGBA and reduced by the library, a valid PIC file must still
// give exactly what stb's own path gives.
TEST_F(PicFiles, ValidFilesGiveStbsOwnResult) {
  vt::TempDir dir;
  struct Case {
    const char* name;
    unsigned char mask;
    int channels;
  };
  for (Case c : {Case{"rgb.pic", 0xE0, 3}, Case{"rgba.pic", 0xF0, 4}}) {
    std::string data;
    for (int i = 0; i < 3 * 2 * c.channels; ++i) data += static_cast<char>(17 + i * 29);
    std::string in = dir / c.name;
    ASSERT_TRUE(vt::write_file(in, pic_file(3, 2, c.mask, data)));
    Decoded stb = decode(in);
    ASSERT_EQ(stb.channels, c.channels) << c.name;
    for (int filter = 0; filter < 4; ++filter) {
      vorlix_set_filter(filter);
      ASSERT_EQ(vorlix_exact(in.c_str(), (dir / "ours.png").c_str(), 5, 3), 1)
          << vorlix_last_error();
      ASSERT_TRUE(vt::stb_direct_resize(in, dir / "theirs.png", 5, 3, filter, 85));
      EXPECT_EQ(vt::read_file(dir / "ours.png"), vt::read_file(dir / "theirs.png"))
          << c.name << " filter " << filter;
    }
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Small files that would keep stb's decoder busy for seconds are refused
// before it runs, quickly, with a reason naming the file.
TEST(CostlyFiles, AreRefusedQuicklyWithTheirReason) {
  const struct {
    const char* file;
    const char* reason;
    double seconds;
  } cases[] = {
      // 46 KB of LZW codes that keep naming the longest chain: stb walked about
      // a hundred million chain links for one pixel (a 1 MB file of them took 8 s).
      {"gif-lzw-chains.gif",
       "GIF frame data would cost far more decoding work than its pixels (corrupt?)", 5.0},
      // 2 KB: 200 empty scans of an 8192 x 8192 progressive JPEG took stb 5.6 s
      // (each scan runs over every block of the image).
      {"jpeg-many-scans.jpg",
       "JPEG has more than 100 scans, each decoding the whole image again (corrupt?)", 2.0},
  };
  vt::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string in = regression(c.file);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vorlix_exact(in.c_str(), (dir / "out.png").c_str(), 1, 1), 0);
    EXPECT_EQ(std::string(vorlix_last_error()), "Failed to load image '" + in + "': " + c.reason);
    EXPECT_LT(seconds_since(start), c.seconds);
  }
}

// JPEGs that stb stops decoding early and calls decoded, the rest of the
// picture left zero: each fails as a file without its end marker does.
TEST(StoppedJpegs, FailAsTruncated) {
  vt::TempDir dir;
  for (const char* file : {"jpeg-restart-missing.jpg", "jpeg-stray-byte-between-scans.jpg",
                           "jpeg-hundred-bytes.jpg"}) {
    SCOPED_TRACE(file);
    std::string in = regression(file);
    errno = EINVAL;
    EXPECT_EQ(vorlix_exact(in.c_str(), (dir / "out.png").c_str(), 8, 8), 0);
    EXPECT_EQ(std::string(vorlix_last_error()),
              "Failed to load image '" + in + "': file is truncated");
    EXPECT_EQ(errno, 0);
  }
}

TEST(GifFiles, SmallValidGifStillDecodes) {
  // The classic one-pixel GIF: white, with a graphic control extension.
  static const unsigned char kGif[] = {'G', 'I', 'F', '8', '9', 'a',  1,    0,    1,    0,    0x80,
                                       0,   0,   0,   0,   0,   0xFF, 0xFF, 0xFF, 0x21, 0xF9, 4,
                                       0,   0,   0,   0,   0,   0x2C, 0,    0,    0,    0,    1,
                                       0,   1,   0,   0,   2,   2,    0x44, 0x01, 0,    0x3B};
  vt::TempDir dir;
  std::string in = dir / "dot.gif";
  ASSERT_TRUE(vt::write_file(in, std::string(reinterpret_cast<const char*>(kGif), sizeof kGif)));
  ASSERT_EQ(vorlix_exact(in.c_str(), (dir / "ours.png").c_str(), 3, 2), 1) << vorlix_last_error();
  ASSERT_TRUE(vt::stb_direct_resize(in, dir / "theirs.png", 3, 2, VORLIX_FILTER_CATMULLROM, 85));
  EXPECT_EQ(vt::read_file(dir / "ours.png"), vt::read_file(dir / "theirs.png"));
}

long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A few bytes claiming 20000 x 20000 pixels: stb allocated 1.2 GB (TGA) or
// 3.6 GB (GIF) before it found there was nothing to decode.
class Bombs : public ::testing::TestWithParam<const char*> {};

TEST_P(Bombs, RefusedByTheirHeaderBeforeAnyDecode) {
  std::string in = regression(GetParam());
  vt::TempDir dir;
  const std::string message =
      "Failed to load image '" + in +
      "': image claims 20000x20000 pixels, more than the 268435456 this library decodes";
  long rss_before = peak_rss_kb();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vorlix_exact(in.c_str(), (dir / "out.png").c_str(), 10, 10), 0);
  EXPECT_EQ(std::string(vorlix_last_error()), message);
  EXPECT_EQ(vorlix_fit(in.c_str(), (dir / "out.png").c_str(), 100, 100), 0);
  EXPECT_EQ(std::string(vorlix_last_error()), message);
  EXPECT_LT(seconds_since(start), 5.0);
  EXPECT_LT(peak_rss_kb() - rss_before, 64 * 1024) << "kB more at peak";
  // The report reads the header only and states what the file claims.
  std::string report = vorlix_info(in.c_str());
  EXPECT_EQ(report.rfind("{\"width\":20000,\"height\":20000,", 0), 0u) << report;
}

INSTANTIATE_TEST_SUITE_P(Decoders, Bombs, ::testing::Values("tga-bomb.tga", "gif-bomb.gif"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           return name.substr(0, name.find('-'));
                         });

// Sets the apparent size of path to size (a sparse tail of zeros), or to
// the largest of the smaller sizes the file system takes; 0 when none.
std::int64_t make_sparse(const std::string& path, std::int64_t size) {
  for (std::int64_t s = size; s >= (std::int64_t{1} << 30); s /= 2)
    if (::truncate(path.c_str(), s) == 0) return s;
  return 0;
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// A 1x1 RGB PNG whose one IDAT chunk says it holds idat bytes, with its IEND
// after them; the chunk's data are a sparse run of zeros. (stb checks no CRC.)
bool write_png_with_idat(const std::string& path, std::uint32_t idat) {
  std::string head = std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(1) + be32(1) +
                     std::string("\x08\x02\x00\x00\x00", 5) + be32(0) + be32(idat) + "IDAT";
  const std::string tail = be32(0) + be32(0) + "IEND" + be32(0);
  if (!vt::write_file(path, head)) return false;
  const std::int64_t end = static_cast<std::int64_t>(head.size()) + idat;
  if (make_sparse(path, end) != end) return false;
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) return false;
  bool written = std::fwrite(tail.data(), 1, tail.size(), file) == tail.size();
  return std::fclose(file) == 0 && written;
}

// A 16x16 JPEG whose end marker is cut off, followed by zeros up to size
// bytes (or as many as the file system takes); the size made, 0 on failure.
std::int64_t write_endless_jpeg(const std::string& path, std::int64_t size) {
  if (!vt::make_image(path, 16, 16, 3)) return 0;
  std::string bytes = vt::read_file(path);
  if (bytes.size() < 2 || bytes.compare(bytes.size() - 2, 2, "\xFF\xD9") != 0) return 0;
  if (!vt::write_file(path, bytes.substr(0, bytes.size() - 2))) return 0;
  return make_sparse(path, size);
}

// Compressed data beyond what a picture of the size its header gives can
// need. stb read all of it: a 1x1 PNG with one 1 GiB IDAT chunk took 1 GiB
// of memory and 1.5 to 4 s, the zeros after a JPEG without its end 8 to 16 s
// per GiB (1 PiB: still reading after 20 s). Refused from the headers, with
// a message, in well under a second and without the memory.
TEST(DataBeyondTheImage, IsRefusedBeforeItIsRead) {
  vt::TempDir dir;
  // A tmpfs takes a sparse file of 1 PiB where ext4 stops at 16 TiB; only
  // root can mount one, and others get the largest their file system makes.
  vt::SmallFileSystem tmpfs(dir / "tmpfs", "size=16m");
  const std::string png = dir / "idat.png", jpeg_gib = dir / "gib.jpg",
                    jpeg_pib = tmpfs.mounted() ? tmpfs / "pib.jpg" : dir / "pib.jpg";
  ASSERT_TRUE(write_png_with_idat(png, 1u << 30));
  ASSERT_EQ(write_endless_jpeg(jpeg_gib, std::int64_t{1} << 30), std::int64_t{1} << 30);
  const std::int64_t pib = write_endless_jpeg(jpeg_pib, std::int64_t{1} << 50);
  ASSERT_GT(pib, 0);
  // Only a JFIF segment, then zeros where the frame header should come.
  const std::string headless = dir / "headless.jpg";
  ASSERT_TRUE(vt::write_file(headless, std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01"
                                                   "\x00\x00\x01\x00\x01\x00\x00",
                                                   20)));
  ASSERT_EQ(make_sparse(headless, std::int64_t{1} << 30), std::int64_t{1} << 30);
  std::printf("the sparse JPEG holds %lld bytes of zeros (1 PiB asked)\n",
              static_cast<long long>(pib));
  const struct {
    const std::string& path;
    const char* reason;
    const char* fit_failure;  // fit's words: its probe reads the header first
  } cases[] = {
      {png, "PNG compressed data larger than a 1x1 image can need (corrupt?)", "load image"},
      {jpeg_gib, "JPEG scan data larger than a 16x16 image can need (corrupt?)", "load image"},
      {jpeg_pib, "JPEG scan data larger than a 16x16 image can need (corrupt?)", "load image"},
      {headless, "JPEG holds more than a megabyte before its frame header (corrupt?)",
       "inspect or load image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    long rss_before = peak_rss_kb();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vorlix_exact(c.path.c_str(), (dir / "out.png").c_str(), 8, 8), 0);
    EXPECT_EQ(std::string(vorlix_last_error()),
              "Failed to load image '" + c.path + "': " + c.reason);
    EXPECT_EQ(vorlix_fit(c.path.c_str(), (dir / "out.png").c_str(), 8, 8), 0);
    EXPECT_EQ(std::string(vorlix_last_error()),
              std::string("Failed to ") + c.fit_failure + " '" + c.path + "': " + c.reason);
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_LT(peak_rss_kb() - rss_before, 64 * 1024) << "kB more at peak";
  }
}

// stb's PIC header reader gives up on claims above 2^28 pixels, yet its
// decoder allocates for up to 2^29: the claim is read from the header then.
TEST(Bombs, PicClaimStbsHeaderReaderRefusesIsStillJudged) {
  std::string in = regression("pic-bomb.pic");
  vt::TempDir dir;
  const std::string claim =
      "image claims 20000x20000 pixels, more than the 268435456 this library decodes";
  long rss_before = peak_rss_kb();
  EXPECT_EQ(vorlix_exact(in.c_str(), (dir / "out.png").c_str(), 10, 10), 0);
  EXPECT_EQ(std::string(vorlix_last_error()), "Failed to load image '" + in + "': " + claim);
  EXPECT_STREQ(vorlix_info(in.c_str()), "");
  EXPECT_EQ(std::string(vorlix_last_error()),
            "Failed to read image info for '" + in + "': " + claim);
  EXPECT_LT(peak_rss_kb() - rss_before, 64 * 1024) << "kB more at peak";
}

// The limit is on the pixel count, not on a side: a long strip is decoded.
TEST(Bombs, WideStripBelowTheLimitIsDecoded) {
  vt::TempDir dir;
  std::string in = dir / "strip.png";
  ASSERT_TRUE(vt::make_image(in, 70000, 2, 1));
  ASSERT_EQ(vorlix_fit(in.c_str(), (dir / "out.png").c_str(), 700, 700), 1) << vorlix_last_error();
  int w = 0, h = 0, c = 0;
  ASSERT_TRUE(vt::stb_info(dir / "out.png", &w, &h, &c));
  EXPECT_EQ(w, 700);
  EXPECT_EQ(h, 1);
}

// Names that are not regular files, and files that are not images.
TEST(OddInputs, FailWithTheDecodersReasonNamingThePath) {
  vt::TempDir dir;
  ASSERT_TRUE(vt::write_file(dir / "empty.png", ""));
  ASSERT_TRUE(vt::write_file(dir / "text.jpg", "not an image at all\n"));
  struct Case {
    std::string path;
    const char* reason;
  };
  for (const Case& c :
       {Case{dir / "empty.png", "unknown image type"}, Case{dir / "text.jpg", "unknown image type"},
        Case{dir.path(), "unknown image type"}, Case{"/dev/null", "unknown image type"},
        Case{dir / "missing.png", "can't fopen"}}) {
    EXPECT_EQ(vorlix_exact(c.path.c_str(), (dir / "out.png").c_str(), 4, 4), 0);
    EXPECT_EQ(std::string(vorlix_last_error()),
              "Failed to load image '" + c.path + "': " + c.reason);
  }
}

}  // namespace
