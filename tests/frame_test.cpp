// Settings, their clamping, and the error buffer's lifecycle.
#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "vorlix.h"

namespace {

// Settings are only observable through their effect: quality through the
// JPEG bytes, the filter through the resampled pixels. A fixture small
// enough to keep that cheap.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    vorlix_init();
    ASSERT_TRUE(vt::make_image(in_, 24, 18, 3));
  }
  void TearDown() override { vorlix_init(); }
  // Gives the expected bytes: the same 12x9 resize done by stb directly. The filter is fixed to
  // Catmull-Rom, so a match with vorlix_jpeg also needs the library's filter at its default.
  std::string jpeg_with_quality(int quality) {
    std::string out = dir_ / "q.jpg";
    EXPECT_TRUE(vt::stb_direct_resize(in_, out, 12, 9, VORLIX_FILTER_CATMULLROM, quality));
    return vt::read_file(out);
  }
  std::string vorlix_jpeg() {
    std::string out = dir_ / "v.jpg";
    EXPECT_EQ(vorlix_exact(in_.c_str(), out.c_str(), 12, 9), 1) << vorlix_last_error();
    return vt::read_file(out);
  }
  std::string resized_with_filter(int filter) {
    std::string out = dir_ / "f.png";
    EXPECT_TRUE(vt::stb_direct_resize(in_, out, 31, 7, filter, 0));
    return vt::read_file(out);
  }
  // Uses whatever filter the library holds at the time. Going from 24x18 to 31x7 enlarges one axis
  // and reduces the other, so both kinds of resampling are compared.
  std::string vorlix_png() {
    std::string out = dir_ / "v.png";
    EXPECT_EQ(vorlix_exact(in_.c_str(), out.c_str(), 31, 7), 1) << vorlix_last_error();
    return vt::read_file(out);
  }
  vt::TempDir dir_;
  // Must stay declared after dir_, which its initialiser uses: members are initialised in
  // declaration order.
  std::string in_ = dir_ / "in.png";
};

TEST_F(Settings, QualityIsClampedTo1Through100) {
  const struct {
    int set, stored;
  } cases[] = {{0, 1}, {-5, 1}, {1, 1}, {100, 100}, {101, 100}, {1000, 100}, {50, 50}};
  for (const auto& c : cases) {
    vorlix_set_quality(c.set);
    EXPECT_EQ(vorlix_jpeg(), jpeg_with_quality(c.stored)) << "set_quality(" << c.set << ")";
  }
}

TEST_F(Settings, UnknownFilterCodesSelectCatmullRom) {
  // If two filters wrote the same bytes, a wrong mapping could pass the comparisons below, so all
  // six pairs must differ first.
  for (int a = 0; a < 4; ++a)
    for (int b = a + 1; b < 4; ++b)
      ASSERT_NE(resized_with_filter(a), resized_with_filter(b)) << "fixture must tell filters apart";
  // Codes outside 0 to 3 fall back to 2 and are not clamped to the nearest end: -1 gives 2, not 0.
  const struct {
    int set, stored;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 2}, {100, 2}, {-1, 2}};
  for (const auto& c : cases) {
    vorlix_set_filter(c.set);
    EXPECT_EQ(vorlix_png(), resized_with_filter(c.stored)) << "set_filter(" << c.set << ")";
  }
}

TEST_F(Settings, InitAndCleanupRestoreDefaults) {
  // The unary plus turns each lambda into a plain function pointer; without it the two have
  // different types and the list's type cannot be deduced.
  for (auto reset : {+[] { vorlix_init(); }, +[] { vorlix_cleanup(); }}) {
    vorlix_set_quality(3);
    vorlix_set_filter(VORLIX_FILTER_POINT);
    reset();
    EXPECT_EQ(vorlix_jpeg(), jpeg_with_quality(85));
    EXPECT_EQ(vorlix_png(), resized_with_filter(VORLIX_FILTER_CATMULLROM));
  }
}

TEST(ErrorBuffer, SettersKeepTheMessageInitAndCleanupEmptyIt) {
  const char* first = vorlix_last_error();
  ASSERT_NE(first, nullptr);
  // Holds even when the Settings tests ran earlier in this process, because their TearDown calls
  // vorlix_init.
  EXPECT_STREQ(first, "") << "empty before any call";
  EXPECT_EQ(vorlix_init(), 1);
  EXPECT_STREQ(vorlix_last_error(), "");

  for (auto reset : {+[] { vorlix_init(); }, +[] { vorlix_cleanup(); }}) {
    EXPECT_EQ(vorlix_exact(nullptr, "x.png", 1, 1), 0);
    vorlix_set_quality(40);
    vorlix_set_filter(9);
    EXPECT_STREQ(vorlix_last_error(), "Input path is NULL or empty");
    reset();
    EXPECT_STREQ(vorlix_last_error(), "");
    EXPECT_EQ(vorlix_last_error(), first) << "the buffer's address never changes";
  }
}

TEST(ErrorBuffer, LongMessagesAreCutTo1023Bytes) {
  std::string path = "/nonexistent/" + std::string(3000, 'a') + ".png";
  EXPECT_EQ(vorlix_exact(path.c_str(), "out.png", 4, 4), 0);
  std::string message = vorlix_last_error();
  EXPECT_EQ(message.size(), 1023u);
  // Searching back from position 0 makes this a prefix test: the cut drops the end of the message,
  // not its start.
  EXPECT_EQ(message.rfind("Failed to load image '/nonexistent/aaa", 0), 0u) << message;
}

}  // namespace
