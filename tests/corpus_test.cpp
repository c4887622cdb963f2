// Real files: every valid PngSuite image resizes, every corrupt one fails
// with a message. Skipped when the shared corpus is not beside the checkout.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixtures.h"
#include "vorlix.h"

namespace {

namespace fs = std::filesystem;

TEST(PngSuite, ValidFilesResizeCorruptOnesFailWithAMessage) {
  fs::path suite = fs::path(VORLIX_CORPUS_DIR) / "pngsuite";
  if (!fs::is_directory(suite)) GTEST_SKIP() << "no corpus at " << suite;
  vt::TempDir dir;
  std::string out = dir / "out.png";
  int valid = 0, corrupt = 0;
  for (const auto& entry : fs::recursive_directory_iterator(suite)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".png") continue;
    std::string in = entry.path().string();
    // The decoder does not check CRCs, so the two files broken only there decode.
    std::string name = entry.path().filename().string();
    bool broken = entry.path().parent_path().filename() == "corrupt" && name != "xcsn0g01.png" &&
                  name != "xhdn0g08.png";
    int ok = vorlix_exact(in.c_str(), out.c_str(), 13, 7);
    if (broken) {
      ++corrupt;
      EXPECT_EQ(ok, 0) << in;
      EXPECT_STRNE(vorlix_last_error(), "") << in;
    } else {
      ++valid;
      EXPECT_EQ(ok, 1) << in << ": " << vorlix_last_error();
      int w = 0, h = 0, c = 0;
      EXPECT_TRUE(vt::stb_info(out, &w, &h, &c) && w == 13 && h == 7) << in;
    }
  }
  EXPECT_GT(valid, 100);
  EXPECT_GT(corrupt, 5);
}

TEST(PngSuite, SixteenBitGreyAlphaBecomesEightBitTwoChannels) {
  fs::path in = fs::path(VORLIX_CORPUS_DIR) / "pngsuite/16bit/basn4a16.png";
  if (!fs::exists(in)) GTEST_SKIP() << "no corpus file " << in;
  vt::TempDir dir;
  std::string out = dir / "out.png";
  ASSERT_EQ(vorlix_exact(in.c_str(), out.c_str(), 16, 16), 1) << vorlix_last_error();
  std::string png = vt::read_file(out);
  ASSERT_GT(png.size(), 26u);
  EXPECT_EQ(png[24], 8) << "bit depth";
  EXPECT_EQ(png[25], 4) << "colour type grey+alpha";
}

// The bounds on compressed data are generous: no real PNG or JPEG of the
// corpus comes near them (scripts/data-bound-sweep.py prints the margins).
TEST(Corpus, NoRealFileIsRefusedForItsDataSize) {
#if defined(VORLIX_UNDER_VALGRIND)
  GTEST_SKIP() << "decodes 24-megapixel photos, minutes under memcheck; the other builds run it";
#endif
  fs::path corpus(VORLIX_CORPUS_DIR);
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
  vt::TempDir dir;
  std::string out = dir / "out.png";
  int tried = 0;
  for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
    std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".png" && ext != ".jpg")) continue;
    std::string in = entry.path().string();
    ++tried;
    if (vorlix_exact(in.c_str(), out.c_str(), 1, 1) == 1) continue;
    std::string message = vorlix_last_error();
    EXPECT_EQ(message.find("image can need"), std::string::npos) << message;
    EXPECT_EQ(message.find("before its frame header"), std::string::npos) << message;
  }
  EXPECT_GT(tried, 300);
}

}  // namespace
