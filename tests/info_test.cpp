// The information report: format by signature, then by extension, the
// report's exact text, and each failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "child.h"
#include "fixtures.h"
#include "swapper.h"
#include "vorlix.h"

namespace {

namespace fs = std::filesystem;

// The length is read from disk at the time of the call, so the file must already be complete. Key
// order and the lack of spaces count, since callers compare the whole text.
std::string report(int w, int h, const char* format, const std::string& path) {
  return "{\"width\":" + std::to_string(w) + ",\"height\":" + std::to_string(h) + ",\"format\":\"" +
         format + "\",\"file_size\":" + std::to_string(fs::file_size(path)) + "}";
}

// An uncompressed 8-bit RGB Photoshop file: header, three empty sections,
// then planar samples.
std::string tiny_psd(int w, int h) {
  std::string b = "8BPS";
  // Appends the low bytes of v, most significant first, as the format stores its numbers: be(3, 2)
  // adds 00 03.
  auto be = [&](unsigned v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) b += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  // Version 1, six reserved zero bytes, 3 channels, then height before width, 8 bits per sample
  // and colour mode 3, which is RGB.
  be(1, 2), be(0, 4), be(0, 2), be(3, 2), be(h, 4), be(w, 4), be(8, 2), be(3, 2);
  // Three zero lengths make the empty sections; the final 16-bit zero says the samples are
  // uncompressed.
  be(0, 4), be(0, 4), be(0, 4), be(0, 2);
  // The cast comes first so that the whole product is computed as size_t; a 6x4 image gets 72
  // sample bytes.
  b += std::string(static_cast<std::size_t>(3) * w * h, '\x80');
  return b;
}

// A 1x1 GIF89a.
const std::string kGif(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff"
    "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b",
    35);

TEST(Info, FormatBySignatureThenByExtension) {
  vt::TempDir dir;
  std::string png = dir / "src.png", tga = dir / "src.tga", jpg = dir / "src.jpg",
              bmp = dir / "src.bmp";
  ASSERT_TRUE(vt::make_image(png, 64, 48, 3));
  ASSERT_TRUE(vt::make_image(tga, 30, 20, 4));
  ASSERT_TRUE(vt::make_image(jpg, 17, 9, 3));
  ASSERT_TRUE(vt::make_image(bmp, 5, 7, 3));
  fs::create_directory(dir / "album.v2");
  const struct {
    std::string source, name;
    int w, h;
    const char* format;
  } cases[] = {
      {png, "photo.jpg", 64, 48, "png"},  // the signature wins
      {jpg, "photo.png", 17, 9, "jpeg"},          {bmp, "image.tga", 5, 7, "bmp"},
      {tga, "photo.TGA", 30, 20, "tga"},  // no signature: by extension, any case
      {tga, "photo.tga", 30, 20, "tga"},          {tga, "photo.png", 30, 20, "png"},
      {tga, "photo.JPG", 30, 20, "jpeg"},         {tga, "photo.jpeg", 30, 20, "jpeg"},
      {tga, "photo.Bmp", 30, 20, "bmp"},          {tga, "photo.gif", 30, 20, "gif"},
      {tga, "photo.webp", 30, 20, "webp"},        {tga, "photo.targa", 30, 20, "unknown"},
      {tga, "photo", 30, 20, "unknown"},          {tga, "photo.", 30, 20, "unknown"},
      {tga, "album.v2/photo", 30, 20, "unknown"},  // a "." only in a folder name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / c.name;
    // Only the name changes, never the bytes, so the signature and the extension can disagree.
    ASSERT_TRUE(vt::write_file(path, vt::read_file(c.source)));
    const char* text = vorlix_info(path.c_str());
    // Compared before the next vorlix_info call, which may change the text behind this pointer.
    EXPECT_EQ(text, report(c.w, c.h, c.format, path));
    EXPECT_STREQ(vorlix_last_error(), "");
  }
}

TEST(Info, FormatsWithoutANameOfTheirOwnAndGif) {
  vt::TempDir dir;
  // The name anim.dat offers no known extension, so "gif" can come only from the signature. The
  // PSD shows that a size can be reported while the format stays "unknown".
  std::string psd = dir / "layers.psd", gif = dir / "anim.dat";
  ASSERT_TRUE(vt::write_file(psd, tiny_psd(6, 4)));
  ASSERT_TRUE(vt::write_file(gif, kGif));
  EXPECT_EQ(vorlix_info(psd.c_str()), report(6, 4, "unknown", psd));
  EXPECT_EQ(vorlix_info(gif.c_str()), report(1, 1, "gif", gif));
}

TEST(Info, FailuresReturnAConstantEmptyTextAndEmptyTheReport) {
  vt::TempDir dir;
  std::string good = dir / "good.png", empty = dir / "empty.png", webp = dir / "photo.webp";
  std::string missing = dir / "missing.png";
  ASSERT_TRUE(vt::make_image(good, 8, 8, 1));
  ASSERT_TRUE(vt::write_file(empty, ""));
  // The explicit length 20 keeps the zero bytes inside the literal. The sizes agree with the data:
  // a chunk of 24 bytes, and 4 + 8 + 24 = 36 (0x24) for the RIFF part.
  ASSERT_TRUE(vt::write_file(
      webp, std::string("RIFF\x24\0\0\0WEBPVP8 \x18\0\0\0", 20) + std::string(24, '\0')));
  const struct {
    const char* path;
    std::string message;
  } cases[] = {
      {nullptr, "Input path is NULL or empty"},
      {"", "Input path is NULL or empty"},
      {missing.c_str(), "Failed to stat file: " + missing},
      {empty.c_str(), "Failed to read image info for '" + empty + "': "},
      {webp.c_str(), "Failed to read image info for '" + webp + "': "},
  };
  for (const auto& c : cases) {
    // A successful call comes first in each round, so that there is a report for the failure to
    // empty.
    const char* report_text = vorlix_info(good.c_str());
    ASSERT_STRNE(report_text, "");
    const char* failed = vorlix_info(c.path);
    EXPECT_STREQ(failed, "");
    EXPECT_NE(failed, report_text) << "a failure never returns the report buffer";
    EXPECT_STREQ(report_text, "") << "the earlier report is emptied";
    std::string message = vorlix_last_error();
    // Just the start is compared, because the decoder's own words may follow. An expected text
    // that ends in a space marks the cases where something must follow.
    EXPECT_EQ(message.substr(0, c.message.size()), c.message);
    if (c.message.back() == ' ') {
      EXPECT_GT(message.size(), c.message.size()) << "the decoder's reason follows";
    }
  }
}

TEST(Info, AnUnreadableFileCarriesTheSystemsReason) {
  vt::TempDir dir;
  std::string secret = dir / "secret.png";
  ASSERT_TRUE(vt::make_image(secret, 4, 4, 3));
  ASSERT_EQ(chmod(secret.c_str(), 0), 0);
  // After the switch to another user, the child must still be able to search the folder. Otherwise
  // the path lookup itself would fail, and not just the opening of the file.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  // Mode 000 keeps the owner out too, but root reads anything: the check runs
  // in a child that gives up root for nobody first. Where the file still
  // opens (a capability that overrides permissions), none can be made.
  enum { kChecked = 0, kWrongMessage = 1, kCannotDropRoot = 3, kStillReadable = 4 };
  // The verdict comes back as the child's exit code, because a gtest failure recorded in the child
  // would not reach this process.
  const vt::ChildResult r = vt::in_child([&] {
    if (!vt::give_up_root()) return kCannotDropRoot;
    // Tries the open directly first: if it succeeds, the file is not unreadable here and the check
    // of the message would prove nothing.
    int fd = open(secret.c_str(), O_RDONLY);
    if (fd >= 0) {
      close(fd);
      return kStillReadable;
    }
    const char* text = vorlix_info(secret.c_str());
    std::string want = "Failed to open file '" + secret + "': " + std::strerror(EACCES);
    return text[0] == '\0' && want == vorlix_last_error() ? kChecked : kWrongMessage;
  });
  // Comes before any use of r.code, so a child that died is not mistaken for one of the verdicts.
  ASSERT_TRUE(r.exited);
  if (r.code == kCannotDropRoot)
    GTEST_SKIP()
        << "running as root and cannot switch to uid 65534: no unreadable file can be made";
  if (r.code == kStillReadable)
    GTEST_SKIP() << "a mode 000 file stays readable for this process (it may override permissions)";
  EXPECT_EQ(r.code, kChecked) << "the report or the message was not the open failure's";
}

// A PNG and a BMP of other sizes renamed over the input in turn: each report
// is one file's, its size, format and length together (the signature and
// the length once came from an open of their own).
TEST(Info, AnInputSwappedDuringTheCallIsReportedAsOneFile) {
  vt::TempDir dir;
  // The input has no extension, so the format has to come from the signature of whichever file is
  // in place.
  const std::string png = dir / "a.png", bmp = dir / "b.bmp", in = dir / "in";
  ASSERT_TRUE(vt::make_image(png, 64, 32, 3));
  ASSERT_TRUE(vt::make_image(bmp, 32, 64, 3));
  // Built before the swapping starts, from each source under its own name. The sides are
  // exchanged, so a mix such as 64x32 with "bmp" matches neither report.
  const std::string reports[] = {report(64, 32, "png", png), report(32, 64, "bmp", bmp)};
  // The input must exist before the first call. After that a rename replaces it in one step, which
  // is why every call in the loop is expected to succeed.
  ASSERT_TRUE(vt::write_file(in, vt::read_file(png)));
  vt::Swapper swapper(png, bmp, in);
  int calls = 0, mixed = 0;
  // Runs for half a second rather than a fixed number of calls; the count is printed on failure to
  // show how often the mix occurred.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
       std::chrono::steady_clock::now() < end; ++calls) {
    std::string got = vorlix_info(in.c_str());
    ASSERT_NE(got, "") << vorlix_last_error();
    if (got != reports[0] && got != reports[1]) ++mixed;
  }
  EXPECT_EQ(mixed, 0) << "of " << calls << " calls";
}

}  // namespace
