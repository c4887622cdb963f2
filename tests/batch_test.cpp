// Batch: which entries qualify, where the results go, what the count and the
// last error say afterwards, and that nothing is left open.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.h"
#include "vorlix.h"

namespace {

namespace fs = std::filesystem;

// Names of a folder in the order readdir yields them, hidden ones left out.
std::vector<std::string> readdir_listing(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

class Batch : public ::testing::Test {
 protected:
  void SetUp() override {
    vorlix_init();
    ASSERT_EQ(fs::create_directory(in_), true);
  }
  void TearDown() override { vorlix_init(); }

  // A 40x20 image: a 12x30 box limits the width and gives 12x6, while the
  // bounds swapped would give 24x12.
  void add_image(const std::string& name, std::uint32_t seed = 1) {
    ASSERT_TRUE(vt::make_image(dir_ / "src.png", 40, 20, 3, seed));
    ASSERT_TRUE(vt::write_file(in_ + "/" + name, vt::read_file(dir_ / "src.png")));
  }
  // What a fit of input into 12x30 written as out_name must hold.
  std::string expected(const std::string& input, const std::string& out_name) {
    std::string oracle = dir_ / ("oracle-" + out_name);
    EXPECT_TRUE(vt::stb_direct_resize(input, oracle, 12, 6, VORLIX_FILTER_CATMULLROM, 85));
    return vt::read_file(oracle);
  }
  int run(const std::string& in, const std::string& out) {
    return vorlix_batch(in.c_str(), out.c_str(), 12, 30);
  }

  vt::TempDir dir_;
  std::string in_ = dir_ / "in";
  std::string out_ = dir_ / "out";
};

TEST_F(Batch, BadArgumentsFailBeforeTheOutputFolderIsMade) {
  const std::string in = in_, out = out_;
  const struct {
    const char *in, *out;
    int w, h;
    std::string message;
  } cases[] = {
      {nullptr, out.c_str(), 10, 10, "Input directory is NULL or empty"},
      {"", out.c_str(), 10, 10, "Input directory is NULL or empty"},
      {nullptr, nullptr, 0, 0, "Input directory is NULL or empty"},
      {in.c_str(), nullptr, 10, 10, "Output directory is NULL or empty"},
      {in.c_str(), "", 0, 0, "Output directory is NULL or empty"},
      {in.c_str(), out.c_str(), 0, 10, "Invalid batch bounds: 0x10 (must be > 0)"},
      {in.c_str(), out.c_str(), 10, -3, "Invalid batch bounds: 10x-3 (must be > 0)"},
  };
  add_image("a.png");
  for (const auto& c : cases) {
    vorlix_exact(nullptr, nullptr, 1, 1);  // leaves a message to be replaced
    EXPECT_EQ(vorlix_batch(c.in, c.out, c.w, c.h), -1) << c.message;
    EXPECT_EQ(vorlix_last_error(), c.message);
    EXPECT_FALSE(vt::file_exists(out_)) << c.message;
  }
}

TEST_F(Batch, UnopenableInputFolderFailsAfterTheOutputFolderIsMade) {
  ASSERT_TRUE(vt::write_file(dir_ / "plain-file", "x"));
  const struct {
    std::string in, reason;
  } cases[] = {
      {dir_ / "missing", "No such file or directory"},
      {dir_ / "plain-file", "Not a directory"},
  };
  for (const auto& c : cases) {
    fs::remove(out_);
    int fds = vt::count_open_fds();
    EXPECT_EQ(run(c.in, out_), -1);
    EXPECT_EQ(vorlix_last_error(),
              "Failed to open input directory: " + c.in + " (" + c.reason + ")");
    EXPECT_TRUE(fs::is_directory(out_)) << c.in;
    EXPECT_EQ(vt::count_open_fds(), fds);
  }
}

// Only the name decides, and each output is encoded as its name says: every
// input here holds PNG data.
TEST_F(Batch, QualifyingNamesAreFittedIntoTheFormatTheirNameSays) {
  const std::vector<std::string> qualifying = {"Photo.JPG",  "scan.Tga", "archive.tar.PNG",
                                               "plain.jpeg", "pic.bmp",  "a.png"};
  const std::vector<std::string> ignored = {"anim.gif",    "README", "photo.png.bak",
                                            ".hidden.png", "dot.",   "photo.webp"};
  std::uint32_t seed = 1;
  for (const auto& name : qualifying) add_image(name, seed++);
  for (const auto& name : ignored) add_image(name, seed++);
  // Not entered; and one named like an image qualifies but fails in vorlix_fit.
  ASSERT_TRUE(fs::create_directory(in_ + "/nested"));
  ASSERT_TRUE(vt::make_image(in_ + "/nested/deep.png", 40, 20, 3));
  ASSERT_TRUE(fs::create_directory(in_ + "/album.png"));

  int fds = vt::count_open_fds();
  EXPECT_EQ(run(in_, out_), static_cast<int>(qualifying.size())) << vorlix_last_error();
  EXPECT_EQ(vt::count_open_fds(), fds);
  EXPECT_EQ(sorted(readdir_listing(out_)), sorted(qualifying));
  for (const auto& name : qualifying)
    EXPECT_EQ(vt::read_file(out_ + "/" + name), expected(in_ + "/" + name, name)) << name;
}

TEST_F(Batch, AFolderWithNothingQualifyingGivesZeroAndNoMessage) {
  const std::vector<std::vector<std::string>> folders = {{},
                                                         {".hidden.png", "notes.txt", "README"}};
  for (const auto& names : folders) {
    fs::remove_all(in_);
    fs::create_directory(in_);
    for (const auto& name : names) add_image(name);
    fs::create_directory(in_ + "/sub");
    vorlix_exact(nullptr, nullptr, 1, 1);
    EXPECT_EQ(run(in_, out_), 0);
    EXPECT_STREQ(vorlix_last_error(), "");
    EXPECT_TRUE(readdir_listing(out_).empty());
  }
}

// A ".png" that holds text is not counted and does not stop the loop; the
// message left behind is the outcome of the entry readdir yields last.
TEST_F(Batch, FailedEntriesAreNotCountedAndOnlyTheLastOneLeavesItsMessage) {
  for (const char* name : {"one.png", "two.png", "three.png"}) add_image(name);
  const std::vector<std::string> order = readdir_listing(in_);
  ASSERT_EQ(order.size(), 3u);
  const struct {
    bool good[3];
    int written;
  } cases[] = {
      {{false, true, false}, 1},
      {{false, false, true}, 1},
      {{true, false, true}, 2},
  };
  for (const auto& c : cases) {
    fs::remove_all(out_);
    for (int i = 0; i < 3; ++i) {
      if (c.good[i])
        add_image(order[i]);
      else
        ASSERT_TRUE(vt::write_file(in_ + "/" + order[i], "not an image"));
    }
    ASSERT_EQ(readdir_listing(in_), order) << "the cases rely on a stable listing order";

    EXPECT_EQ(run(in_, out_), c.written);
    std::vector<std::string> want;
    for (int i = 0; i < 3; ++i)
      if (c.good[i]) want.push_back(order[i]);
    EXPECT_EQ(sorted(readdir_listing(out_)), sorted(want));
    const std::string message = vorlix_last_error();
    if (c.good[2]) {
      EXPECT_EQ(message, "");
    } else {
      const std::string prefix = "Failed to inspect or load image '" + in_ + "/" + order[2] + "': ";
      EXPECT_EQ(message.substr(0, prefix.size()), prefix);
      EXPECT_GT(message.size(), prefix.size()) << "the decoder's reason is missing";
    }
  }
}

// Each file is replaced by one resize of itself. JPEG shows a second pass:
// decoding and encoding again changes the bytes.
TEST_F(Batch, SameFolderInAndOutReplacesEachFileExactlyOnce) {
  const std::vector<std::string> names = {"a.jpg", "b.JPEG", "c.jpg", "d.png", "e.jpg"};
  std::vector<std::string> want;
  std::uint32_t seed = 7;
  for (const auto& name : names) {
    ASSERT_TRUE(vt::make_image(dir_ / ("orig-" + name), 40, 20, 3, seed++));
    ASSERT_TRUE(vt::write_file(in_ + "/" + name, vt::read_file(dir_ / ("orig-" + name))));
    want.push_back(expected(dir_ / ("orig-" + name), name));
  }
  EXPECT_EQ(run(in_, in_), static_cast<int>(names.size())) << vorlix_last_error();
  std::vector<std::string> all;
  for (const auto& entry : fs::directory_iterator(in_)) all.push_back(entry.path().filename());
  EXPECT_EQ(sorted(all), sorted(names)) << "stray or missing files";
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(vt::read_file(in_ + "/" + names[i]), want[i]) << names[i];
}

TEST_F(Batch, OutputFolderIsMadeOneLevelDeepWithMode0755) {
  add_image("a.png");
  mode_t old_mask = umask(0);
  EXPECT_EQ(run(in_, out_), 1);
  umask(old_mask);
  struct stat st {};
  ASSERT_EQ(stat(out_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  const std::string deep = dir_ / "missing/out";
  EXPECT_EQ(run(in_, deep), 0);
  EXPECT_FALSE(vt::file_exists(dir_ / "missing"));
  EXPECT_EQ(vorlix_last_error(), "Failed to write PNG output: " + deep + "/a.png");
}

TEST_F(Batch, TrailingSeparatorsAreAccepted) {
  add_image("a.png");
  ASSERT_TRUE(fs::create_directory(out_));
  EXPECT_EQ(run(in_ + "/", out_ + "/"), 1) << vorlix_last_error();
  EXPECT_EQ(vt::read_file(out_ + "/a.png"), expected(in_ + "/a.png", "a.png"));
}

// A path cut to fit its buffer would name another file; such an entry is
// skipped with a message, while shorter names in the same folder go ahead.
TEST_F(Batch, EntriesWhosePathWouldBeCutAreSkipped) {
  const std::string long_name = std::string(60, 'n') + ".png";
  // A folder path of exactly 1000 bytes: "/a.png" fits, "/" + long_name not.
  auto deep_folder = [&](const std::string& base) {
    std::string path = base;
    while (999 - path.size() > 255) path += "/" + std::string(200, 'd');
    path += "/" + std::string(999 - path.size(), 'e');
    return path;
  };
  const struct {
    std::string in, out;
  } cases[] = {
      {deep_folder(dir_ / "deep-in"), out_},
      {in_, deep_folder(dir_ / "deep-out")},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.in);
    fs::create_directories(fs::path(c.out).parent_path());
    in_ = c.in;
    add_image(long_name);
    EXPECT_EQ(run(c.in, c.out), 0);
    EXPECT_EQ(vorlix_last_error(),
              "Skipped '" + long_name + "': the joined input or output path exceeds 1023 bytes");
    EXPECT_TRUE(readdir_listing(c.out).empty()) << "nothing under a cut name";

    add_image("a.png");
    EXPECT_EQ(run(c.in, c.out), 1) << vorlix_last_error();
    EXPECT_EQ(readdir_listing(c.out), std::vector<std::string>{"a.png"});
  }
}

// Real TGA files of every layout the decoder reads; the subfolder beside
// them is not entered.
TEST(BatchCorpus, FitsEveryTgaFileOfAFolder) {
  const std::string folder = std::string(VORLIX_CORPUS_DIR) + "/formats/tga";
  if (!fs::is_directory(folder)) GTEST_SKIP() << "no corpus at " << folder;
  vorlix_init();
  std::vector<std::string> files;
  for (const auto& name : readdir_listing(folder))
    if (fs::is_regular_file(folder + "/" + name)) files.push_back(name);
  ASSERT_FALSE(files.empty());

  vt::TempDir dir;
  const std::string out = dir / "out";
  EXPECT_EQ(vorlix_batch(folder.c_str(), out.c_str(), 64, 64), static_cast<int>(files.size()))
      << vorlix_last_error();
  EXPECT_EQ(sorted(readdir_listing(out)), sorted(files));
  for (const auto& name : files) {
    int w = 0, h = 0, c = 0, ow = 0, oh = 0, oc = 0;
    ASSERT_TRUE(vt::stb_info(folder + "/" + name, &w, &h, &c)) << name;
    ASSERT_TRUE(vt::stb_info(out + "/" + name, &ow, &oh, &oc)) << name;
    EXPECT_EQ(std::max(ow, oh), 64) << name;
    EXPECT_EQ(ow >= oh, w >= h) << name;
    ASSERT_TRUE(vt::stb_direct_resize(folder + "/" + name, dir / ("oracle-" + name), ow, oh,
                                      VORLIX_FILTER_CATMULLROM, 85));
    EXPECT_EQ(vt::read_file(out + "/" + name), vt::read_file(dir / ("oracle-" + name))) << name;
  }
}

}  // namespace
