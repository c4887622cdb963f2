// Settings, their clamping, and the error buffer's lifecycle.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fixtures.h"
#include "settings_fixture.h"
#include "vorlix.h"

namespace {

// Settings are only observable through their effect: quality through the
// JPEG bytes, the filter through the resampled pixels. A fixture small
// enough to keep that cheap.
class Settings : public RestoresSettings<> {
 protected:
  void SetUp() override {
    RestoresSettings::SetUp();
    ASSERT_TRUE(vt::make_image(in_, 24, 18, 3));
  }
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
  std::string vorlix_png() {
    std::string out = dir_ / "v.png";
    EXPECT_EQ(vorlix_exact(in_.c_str(), out.c_str(), 31, 7), 1) << vorlix_last_error();
    return vt::read_file(out);
  }
  vt::TempDir dir_;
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
  for (int a = 0; a < 4; ++a)
    for (int b = a + 1; b < 4; ++b)
      ASSERT_NE(resized_with_filter(a), resized_with_filter(b))
          << "fixture must tell filters apart";
  const struct {
    int set, stored;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 2}, {100, 2}, {-1, 2}};
  for (const auto& c : cases) {
    vorlix_set_filter(c.set);
    EXPECT_EQ(vorlix_png(), resized_with_filter(c.stored)) << "set_filter(" << c.set << ")";
  }
}

TEST_F(Settings, InitAndCleanupRestoreDefaults) {
  for (auto reset : {+[] { vorlix_init(); }, +[] { vorlix_cleanup(); }}) {
    vorlix_set_quality(3);
    vorlix_set_filter(VORLIX_FILTER_POINT);
    reset();
    EXPECT_EQ(vorlix_jpeg(), jpeg_with_quality(85));
    EXPECT_EQ(vorlix_png(), resized_with_filter(VORLIX_FILTER_CATMULLROM));
  }
}

// Whatever ran before in this process has touched the message, so the state
// before any call is checked in a fresh run of this program that runs only
// this test: FreshProcess.EmptyBeforeAnyCall with VORLIX_TEST_FRESH_PROCESS
// set checks the process it is in.
TEST(FreshProcess, EmptyBeforeAnyCall) {
  if (getenv("VORLIX_TEST_FRESH_PROCESS") != nullptr) {
    const char* message = vorlix_last_error();
    ASSERT_NE(message, nullptr);
    EXPECT_STREQ(message, "") << "empty before any call";
    // A status of its own, so that a filter matching nothing cannot pass.
    std::exit(::testing::Test::HasFailure() ? 1 : 42);
  }
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("VORLIX_TEST_FRESH_PROCESS", "1", 1);
    char filter[] = "--gtest_filter=FreshProcess.EmptyBeforeAnyCall";
    char* argv[] = {self, filter, nullptr};
    execv(self, argv);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42) << "the fresh process found a message before any call";
}

class ErrorBuffer : public RestoresSettings<> {};

TEST_F(ErrorBuffer, SettersKeepTheMessageInitAndCleanupEmptyIt) {
  const char* first = vorlix_last_error();
  ASSERT_NE(first, nullptr);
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

TEST_F(ErrorBuffer, LongMessagesAreCutTo1023Bytes) {
  std::string path = "/nonexistent/" + std::string(3000, 'a') + ".png";
  EXPECT_EQ(vorlix_exact(path.c_str(), "out.png", 4, 4), 0);
  std::string message = vorlix_last_error();
  EXPECT_EQ(message.size(), 1023u);
  EXPECT_EQ(message.rfind("Failed to load image '/nonexistent/aaa", 0), 0u) << message;
}

}  // namespace
