// The orientation reader of the command's build without the photo intake,
// and the one warning that build gives for a photo it cannot turn.
#include "orientation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "vorlix.h"

namespace {

// A small JPEG made by stb, without any Exif segment.
std::string plain_jpeg(const vt::TempDir& dir) {
  std::string path = dir / "plain.jpg";
  EXPECT_TRUE(vt::make_image(path, 12, 8, 3));
  return vt::read_file(path);
}

// The Exif APP1 segment of vt::with_orientation, in big-endian order.
std::string motorola_exif(const std::string& jpeg, int orientation) {
  const char tiff[] = {'M',  'M',  0, 42, 0, 0, 0, 8,  // header
                       0,    2,                        // 2 entries
                       0x01, 0x0f, 0, 2,  0, 0, 0, 4, 'C', 'a',
                       'm',  0,  // Make
                       0x01, 0x12, 0, 3,  0, 0, 0, 1, 0,   static_cast<char>(orientation),
                       0,    0,    0, 0,  0, 0};
  std::string body = std::string("Exif\0\0", 6) + std::string(tiff, sizeof tiff);
  std::string app1 = "\xff\xe1";
  app1 += static_cast<char>((body.size() + 2) >> 8);
  app1 += static_cast<char>((body.size() + 2) & 0xff);
  return jpeg.substr(0, 2) + app1 + body + jpeg.substr(2);
}

TEST(OrientationReader, ReadsTheFirstIfdInEitherByteOrderAndNothingElse) {
  vt::TempDir dir;
  const std::string jpeg = plain_jpeg(dir);
  std::string with6 = vt::with_orientation(jpeg, 6);
  // An APP0 segment before the Exif one, as cameras write JFIF + Exif.
  std::string after_app0 = jpeg.substr(0, 2) + std::string("\xff\xe0\x00\x04\x01\x02", 6) +
                           vt::with_orientation(jpeg, 8).substr(2);
  std::string cut = with6.substr(0, 20);  // inside the Exif segment
  std::string bad_tag = vt::with_orientation(jpeg, 9);
  std::string after_scan = jpeg + vt::with_orientation(jpeg, 6).substr(2, 40);
  const struct {
    const char* name;
    std::string bytes;
    int expected;
  } cases[] = {
      {"intel.jpg", with6, 6},
      {"motorola.jpg", motorola_exif(jpeg, 3), 3},
      {"one.jpg", vt::with_orientation(jpeg, 1), 1},
      {"after-app0.jpg", after_app0, 8},
      {"no-exif.jpg", jpeg, 0},
      {"out-of-range.jpg", bad_tag, 0},
      {"cut.jpg", cut, 0},
      {"exif-after-the-image.jpg", after_scan, 0},
      {"not-a-jpeg.png", "\x89PNG\r\n\x1a\n" + with6.substr(2), 0},
      {"empty.jpg", "", 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(vt::write_file(dir / c.name, c.bytes));
    EXPECT_EQ(vorlix_cli::jpeg_orientation(dir / c.name), c.expected) << c.name;
  }
  // Real camera files, where the corpus is.
  const std::string photos = std::string(VORLIX_CORPUS_DIR) + "/formats/jpeg/exif_orientation/";
  if (vt::file_exists(photos + "Portrait_6.jpg")) {
    EXPECT_EQ(vorlix_cli::jpeg_orientation(photos + "Portrait_6.jpg"), 6);
    EXPECT_EQ(vorlix_cli::jpeg_orientation(photos + "Portrait_8.jpg"), 8);
    EXPECT_EQ(vorlix_cli::jpeg_orientation(photos + "Portrait_1.jpg"), 1);
  }
  EXPECT_EQ(vorlix_cli::jpeg_orientation(dir / "missing.jpg"), 0);
  EXPECT_EQ(vorlix_cli::jpeg_orientation(dir.path()), 0);
  // A FIFO is never opened: the reading would take what the resize needs.
  ASSERT_EQ(mkfifo((dir / "fifo.jpg").c_str(), 0600), 0);
  EXPECT_EQ(vorlix_cli::jpeg_orientation(dir / "fifo.jpg"), 0);
}

struct Outcome {
  int status;
  std::string err;
};

Outcome run(const vt::TempDir& dir, const std::vector<std::string>& args) {
  std::string command = "'" VORLIX_CLI_WITHOUT_INTAKE "'";
  for (const std::string& a : args) command += " '" + a + "'";
  command += " >/dev/null 2>'" + (dir / ".stderr") + "'";
  int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, vt::read_file(dir / ".stderr")};
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Without the intake the command writes a photo as stored: it says so once
// for a whole run, workers included, names the file and the reason, and
// says nothing for upright photos or when asked not to turn.
TEST(CommandWithoutIntake, WarnsOnceThatASidewaysPhotoIsNotTurned) {
  vt::TempDir dir;
  const std::string jpeg = plain_jpeg(dir);
  ASSERT_EQ(mkdir((dir / "in").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0700), 0);
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"})
    ASSERT_TRUE(vt::write_file(dir / "in/" + name, vt::with_orientation(jpeg, 6)));
  ASSERT_TRUE(vt::write_file(dir / "upright.jpg", vt::with_orientation(jpeg, 1)));
  ASSERT_TRUE(vt::write_file(dir / "sideways.jpg", vt::with_orientation(jpeg, 6)));
  const std::string warning = "EXIF orientation 6 is not applied";

  Outcome r = run(dir, {"fit", dir / "sideways.jpg", dir / "out.png", "6", "6"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.err, "vorlix: warning: " + (dir / "sideways.jpg") + ": " + warning), 1u)
      << r.err;
  EXPECT_NE(r.err.find("built without the photo intake (libjpeg-turbo and libexif)"),
            std::string::npos);
  EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;

  for (const char* jobs : {"1", "3"}) {
    r = run(dir, {"batch", "-j", jobs, dir / "in", dir / "out", "4x4"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.err, warning), 1u) << jobs << " workers:\n" << r.err;
  }

  r = run(dir, {"fit", dir / "upright.jpg", dir / "out.png", "6", "6"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  r = run(dir, {"fit", "--no-auto-orient", dir / "sideways.jpg", dir / "out.png", "6", "6"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// Without the intake every operation is the library's own call on the
// request the intake would take: its bytes, and with --shrink-only an image
// inside the box re-encoded at its size.
TEST(CommandWithoutIntake, EachOperationIsTheLibrarysOwnCall) {
  vorlix_init();
  vt::TempDir dir;
  const std::string in = dir / "in.png", mine = dir / "mine.png", its = dir / "its.png";
  ASSERT_TRUE(vt::make_image(in, 60, 40, 3));
  const struct {
    std::vector<std::string> args;
    std::function<int()> library;
  } cases[] = {
      {{"exact", in, mine, "7", "9"}, [&] { return vorlix_exact(in.c_str(), its.c_str(), 7, 9); }},
      {{"fit", in, mine, "30", "30"}, [&] { return vorlix_fit(in.c_str(), its.c_str(), 30, 30); }},
      {{"percent", in, mine, "58"}, [&] { return vorlix_percent(in.c_str(), its.c_str(), 58); }},
      {{"thumbnail", in, mine, "25"},
       [&] { return vorlix_thumbnail(in.c_str(), its.c_str(), 25); }},
      {{"fit", "--shrink-only", in, mine, "100", "100"},
       [&] { return vorlix_exact(in.c_str(), its.c_str(), 60, 40); }},
      {{"thumbnail", "--shrink-only", in, mine, "25"},
       [&] { return vorlix_thumbnail(in.c_str(), its.c_str(), 25); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const Outcome r = run(dir, c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(c.library(), 1);
    EXPECT_EQ(vt::read_file(mine), vt::read_file(its));
  }
}

}  // namespace
