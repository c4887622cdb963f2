// The hosts' request rules held against the library itself: the size each
// of its calls writes, the targets it refuses, its report.
#include "rules.h"

#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "vorlix.h"

namespace {

using vorlix_rules::Request;

class Rules : public ::testing::Test {
 protected:
  void SetUp() override { vorlix_init(); }
  vt::TempDir dir_;
};

// What the library's own call writes for a w x h source, as WxH.
std::string library_writes(const std::string& in, const std::string& out, const Request& r) {
  const int ok = r.op == VORLIX_INTAKE_EXACT     ? vorlix_exact(in.c_str(), out.c_str(), r.a, r.b)
                 : r.op == VORLIX_INTAKE_FIT     ? vorlix_fit(in.c_str(), out.c_str(), r.a, r.b)
                 : r.op == VORLIX_INTAKE_PERCENT ? vorlix_percent(in.c_str(), out.c_str(), r.a)
                                                 : vorlix_thumbnail(in.c_str(), out.c_str(), r.a);
  int w = 0, h = 0, n = 0;
  if (!ok || !vt::stb_info(out, &w, &h, &n)) return "refused";
  return std::to_string(w) + "x" + std::to_string(h);
}

std::string rule_gives(const Request& r, long w, long h) {
  int tw = 0, th = 0;
  if (!vorlix_rules::target_size(r, w, h, &tw, &th)) return "refused";
  return std::to_string(tw) + "x" + std::to_string(th);
}

// Each rounding the library does: halves of fit and percent, a side that
// would round to nothing, the thumbnail's square box, refused arguments.
TEST_F(Rules, TheTargetIsTheLibrarysOwn) {
  const struct {
    int w, h;
    Request r;
  } cases[] = {
      {25, 25, {VORLIX_INTAKE_PERCENT, 58, 0, 0}},  {3, 7, {VORLIX_INTAKE_PERCENT, 50, 0, 0}},
      {60, 40, {VORLIX_INTAKE_PERCENT, 250, 0, 0}}, {1, 9, {VORLIX_INTAKE_PERCENT, 10, 0, 0}},
      {60, 40, {VORLIX_INTAKE_FIT, 25, 25, 0}},     {40, 60, {VORLIX_INTAKE_FIT, 7, 100, 0}},
      {300, 2, {VORLIX_INTAKE_FIT, 10, 10, 0}},     {33, 21, {VORLIX_INTAKE_FIT, 100, 50, 0}},
      {60, 40, {VORLIX_INTAKE_THUMBNAIL, 9, 0, 0}}, {41, 60, {VORLIX_INTAKE_THUMBNAIL, 13, 0, 0}},
      {60, 40, {VORLIX_INTAKE_EXACT, 7, 3, 0}},     {60, 40, {VORLIX_INTAKE_FIT, 0, 5, 0}},
      {60, 40, {VORLIX_INTAKE_PERCENT, 0, 0, 0}},   {60, 40, {VORLIX_INTAKE_THUMBNAIL, -1, 0, 0}},
      {60, 40, {VORLIX_INTAKE_EXACT, 0, 3, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " op " + std::to_string(c.r.op) +
                 " " + std::to_string(c.r.a));
    const std::string in = dir_ / "in.png", out = dir_ / "out.png";
    ASSERT_TRUE(vt::make_image(in, c.w, c.h, 3));
    EXPECT_EQ(rule_gives(c.r, c.w, c.h), library_writes(in, out, c.r));
  }
}

// With SHRINK_ONLY a fit, thumbnail or percent that would enlarge keeps the
// source's size; one that shrinks is the library's; an exact size is taken
// as asked.
TEST_F(Rules, ShrinkOnlyKeepsWhatWouldGrow) {
  const int kShrink = VORLIX_INTAKE_SHRINK_ONLY;
  EXPECT_EQ(rule_gives({VORLIX_INTAKE_FIT, 800, 600, kShrink}, 60, 40), "60x40");
  EXPECT_EQ(rule_gives({VORLIX_INTAKE_THUMBNAIL, 60, 0, kShrink}, 60, 40), "60x40");
  EXPECT_EQ(rule_gives({VORLIX_INTAKE_PERCENT, 150, 0, kShrink}, 60, 40), "60x40");
  EXPECT_EQ(rule_gives({VORLIX_INTAKE_FIT, 30, 600, kShrink}, 60, 40), "30x20");
  EXPECT_EQ(rule_gives({VORLIX_INTAKE_EXACT, 800, 600, kShrink}, 60, 40), "800x600");
}

// The limits the library applies to a target before it decodes, the PNG
// encoder's lower one by the output's name as the library reads it (the
// last dot of the whole path; an extension it has no encoder for is a PNG).
TEST_F(Rules, TheLimitsAreTheLibrarysForEachOutput) {
  const struct {
    const char* out;
    int w, h;
    bool png;
  } cases[] = {
      {"a.png", 20000, 20000, true},   {"a", 20000, 20000, true},
      {"a.JPG", 20000, 20000, false},  {"a.jpeg", 20000, 20000, false},
      {"a.bmp", 27000, 18000, false},  {"a.Tga", 20000, 20000, false},
      {"d.jpg/a", 20000, 20000, true}, {"a.webp", 20000, 20000, true},
      {"a.png", 70000, 1, true},       {"a.jpg", 30000, 30000, false},
      {"a.png", 18000, 18000, true},
  };
  const std::string in = dir_ / "in.png";
  ASSERT_TRUE(vt::make_image(in, 4, 4, 3));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.out) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(vorlix_rules::png_output(c.out), c.png);
    // The library's refusal, from its message: the decode of a missing input
    // comes after the check, so nothing large is ever made.
    const std::string out = dir_ / c.out;
    ASSERT_EQ(vorlix_exact((dir_ / "missing.png").c_str(), out.c_str(), c.w, c.h), 0);
    const bool refused = std::string(vorlix_last_error()).find("too large") != std::string::npos;
    EXPECT_EQ(vorlix_rules::beyond_limits(c.w, c.h, out.c_str()), refused);
  }
  EXPECT_FALSE(vorlix_rules::beyond_limits(20000, 20000, nullptr));
  EXPECT_TRUE(vorlix_rules::beyond_limits(30000, 30000, nullptr));
}

TEST_F(Rules, TheReportGivesItsSize) {
  const std::string in = dir_ / "in.bmp";
  ASSERT_TRUE(vt::make_image(in, 7, 5, 3));
  long w = 0, h = 0;
  ASSERT_TRUE(vorlix_rules::report_size(vorlix_info(in.c_str()), &w, &h));
  EXPECT_EQ(w, 7);
  EXPECT_EQ(h, 5);
  EXPECT_FALSE(vorlix_rules::report_size("", &w, &h));
  EXPECT_FALSE(vorlix_rules::report_size("{\"width\":0,\"height\":5}", &w, &h));
  EXPECT_FALSE(vorlix_rules::report_size("{\"width\":3}", &w, &h));
}

// The library's own call: its bytes, the size it wrote, and with
// SHRINK_ONLY an image inside the box re-encoded at its own size.
TEST_F(Rules, TheLibrarysCallIsItsOwn) {
  const std::string in = dir_ / "in.png", mine = dir_ / "mine.png", its = dir_ / "its.png";
  ASSERT_TRUE(vt::make_image(in, 60, 40, 3));
  int size[2] = {0, 0};
  ASSERT_EQ(
      vorlix_rules::library_resize(in.c_str(), mine.c_str(), {VORLIX_INTAKE_FIT, 30, 30, 0}, size),
      1);
  ASSERT_EQ(vorlix_fit(in.c_str(), its.c_str(), 30, 30), 1);
  EXPECT_EQ(vt::read_file(mine), vt::read_file(its));
  EXPECT_EQ(size[0], 30);
  EXPECT_EQ(size[1], 20);
  const Request kept{VORLIX_INTAKE_THUMBNAIL, 100, 0, VORLIX_INTAKE_SHRINK_ONLY};
  ASSERT_EQ(vorlix_rules::library_resize(in.c_str(), mine.c_str(), kept, size), 1);
  ASSERT_EQ(vorlix_exact(in.c_str(), its.c_str(), 60, 40), 1);
  EXPECT_EQ(vt::read_file(mine), vt::read_file(its));
  EXPECT_EQ(size[0], 60);
  EXPECT_EQ(size[1], 40);
  const std::string missing = dir_ / "missing.png";
  EXPECT_EQ(vorlix_rules::library_resize(missing.c_str(), mine.c_str(), kept, nullptr), 0);
  ASSERT_EQ(vorlix_thumbnail(missing.c_str(), its.c_str(), 100), 0);
  const std::string message = vorlix_last_error();
  vorlix_rules::library_resize(missing.c_str(), mine.c_str(), kept, nullptr);
  EXPECT_EQ(vorlix_last_error(), message);
}

}  // namespace
