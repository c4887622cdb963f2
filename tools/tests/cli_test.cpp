// The command-line host seen from the shell: exit status, standard output,
// standard error and the files it leaves behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"

namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

enum class Streams { Separate, Merged };

// Runs the program with `args`, its output captured in files of `dir`
// (standard output into `stdout_path` when one is given). Merged sends both
// streams into one file, as `2>&1` does, and returns it in `out`.
Outcome run_cli(const vt::TempDir& dir, const std::vector<std::string>& args,
                const std::string& stdout_path = "", Streams streams = Streams::Separate) {
  std::string out_path = stdout_path.empty() ? dir / ".stdout" : stdout_path, err_path = dir / ".stderr";
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = streams == Streams::Merged ? out : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    std::vector<char*> argv{const_cast<char*>(VORLIX_CLI)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(VORLIX_CLI, argv.data());
    _exit(127);
  }
  Outcome r;
  int wstatus = 0;
  if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  if (stdout_path.empty()) r.out = vt::read_file(out_path);
  if (streams == Streams::Separate) r.err = vt::read_file(err_path);
  return r;
}

std::string size_of(const std::string& path) {
  int w = 0, h = 0, c = 0;
  if (!vt::stb_info(path, &w, &h, &c)) return "unreadable";
  return std::to_string(w) + "x" + std::to_string(h);
}

class Cli : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(vt::make_image(in_, 40, 20, 3)); }
  // The arguments with IN, OUT and DIR replaced by paths in the test folder.
  std::vector<std::string> expand(std::vector<std::string> args) const {
    for (auto& a : args) {
      if (a == "IN") a = in_;
      else if (a == "MISSING") a = dir_ / "missing.png";
      else if (a.rfind("OUT", 0) == 0) a = dir_ / ("out" + a.substr(3));
    }
    return args;
  }
  std::string expand_text(std::string text) const {
    for (const std::string& key : {std::string("MISSING"), std::string("IN"), std::string("DIR")}) {
      std::string value = key == "IN" ? in_ : key == "MISSING" ? dir_ / "missing.png" : dir_.path();
      for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    }
    return text;
  }
  vt::TempDir dir_;
  std::string in_ = dir_ / "in.png";
};

TEST_F(Cli, OperationsWriteTheSizeTheyNameAndExit0) {
  const struct {
    std::vector<std::string> args;
    const char* output;
    const char* size;
  } cases[] = {
      {{"exact", "IN", "OUT.png", "7", "5"}, "out.png", "7x5"},
      {{"fit", "IN", "OUT.bmp", "10", "10"}, "out.bmp", "10x5"},
      {{"fit", "IN", "OUT.png", "100", "100"}, "out.png", "100x50"},
      {{"percent", "IN", "OUT.tga", "50"}, "out.tga", "20x10"},
      {{"thumbnail", "IN", "OUT.jpg", "8"}, "out.jpg", "8x4"},
      {{"--quality", "40", "--filter", "point", "exact", "IN", "OUT.jpeg", "3", "3"}, "out.jpeg", "3x3"},
  };
  for (const auto& c : cases) {
    std::string out = dir_ / c.output;
    unlink(out.c_str());
    Outcome r = run_cli(dir_, expand(c.args));
    SCOPED_TRACE(c.args[0] + " -> " + c.output);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(size_of(out), c.size);
  }
}

// The options reach the library: the bytes match stb run directly with the
// same filter and quality.
TEST_F(Cli, QualityAndFilterOptionsAreApplied) {
  const struct {
    std::vector<std::string> options;
    int filter, quality;
  } cases[] = {
      {{}, 2, 85},
      {{"--filter", "point"}, 0, 85},
      {{"--filter=triangle", "--quality=30"}, 1, 30},
      {{"--quality", "100", "--filter", "lanczos3"}, 3, 100},
      {{"--filter", "point", "--filter", "catmullrom"}, 2, 85},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.options;
    for (const char* a : {"exact", "IN", "OUT.jpg", "13", "29"}) args.push_back(a);
    Outcome r = run_cli(dir_, expand(args));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(vt::stb_direct_resize(in_, dir_ / "oracle.jpg", 13, 29, c.filter, c.quality));
    EXPECT_EQ(vt::read_file(dir_ / "out.jpg"), vt::read_file(dir_ / "oracle.jpg"))
        << "filter " << c.filter << ", quality " << c.quality;
  }
}

TEST_F(Cli, InfoPrintsOneJsonLinePerFileAndGoesOnAfterAFailure) {
  ASSERT_TRUE(vt::make_image(dir_ / "grey.jpg", 9, 4, 1));
  std::string png_size = std::to_string(vt::read_file(in_).size());
  std::string jpg_size = std::to_string(vt::read_file(dir_ / "grey.jpg").size());
  Outcome r = run_cli(dir_, {"info", in_, dir_ / "grey.jpg"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"width\":40,\"height\":20,\"format\":\"png\",\"file_size\":" + png_size + "}\n" +
                       "{\"width\":9,\"height\":4,\"format\":\"jpeg\",\"file_size\":" + jpg_size + "}\n");
  EXPECT_EQ(r.err, "");

  r = run_cli(dir_, {"info", dir_ / "missing.png", in_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"width\":40,\"height\":20,\"format\":\"png\",\"file_size\":" + png_size + "}\n");
  EXPECT_EQ(r.err, "vorlix: Failed to stat file: " + dir_ / "missing.png" + "\n");
}

// With both streams in one file (`2>&1 | less`), each failure appears
// between the reports of the files around it, in argument order.
TEST_F(Cli, InfoKeepsReportsAndFailuresInArgumentOrderWhenMerged) {
  std::string report = "{\"width\":40,\"height\":20,\"format\":\"png\",\"file_size\":" +
                       std::to_string(vt::read_file(in_).size()) + "}\n";
  std::string failure = "vorlix: Failed to stat file: " + dir_ / "missing.png" + "\n";
  Outcome r = run_cli(dir_, {"info", in_, dir_ / "missing.png", in_, dir_ / "missing.png"}, "", Streams::Merged);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, report + failure + report + failure);
}

TEST_F(Cli, BatchReportsTheCountAndTheLastFailure) {
  std::string src = dir_ / "src", dst = dir_ / "dst";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_TRUE(vt::make_image(src + "/a.png", 30, 10, 3));
  ASSERT_TRUE(vt::make_image(src + "/b.JPG", 10, 30, 3));
  ASSERT_TRUE(vt::write_file(src + "/notes.txt", "not an image"));
  Outcome r = run_cli(dir_, {"batch", src, dst, "6", "6"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "wrote 2 files into " + dst + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(size_of(dst + "/a.png"), "6x2");
  EXPECT_EQ(size_of(dst + "/b.JPG"), "2x6");

  // Only a broken file qualifies: nothing written, but the run itself worked.
  std::string broken = dir_ / "broken";
  ASSERT_EQ(mkdir(broken.c_str(), 0755), 0);
  ASSERT_TRUE(vt::write_file(broken + "/fake.png", "not an image"));
  r = run_cli(dir_, {"batch", broken, dst, "6", "6"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "wrote 0 files into " + dst + "\n");
  EXPECT_EQ(r.err.rfind("vorlix: the last file processed failed: Failed to inspect or load image '" +
                            broken + "/fake.png': ", 0),
            0u)
      << r.err;
}

// A failed operation exits 1 with the library's own message and nothing on
// standard output.
TEST_F(Cli, FailuresPrintTheLibraryMessageAndExit1) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"exact", "MISSING", "OUT.png", "5", "5"}, "Failed to load image 'MISSING': can't fopen"},
      {{"fit", "MISSING", "OUT.png", "5", "5"}, "Failed to inspect or load image 'MISSING': can't fopen"},
      {{"percent", "MISSING", "OUT.png", "5"}, "Failed to inspect or load image 'MISSING': can't fopen"},
      {{"thumbnail", "IN", "", "5"}, "Output path is NULL or empty"},
      {{"exact", "IN", "OUT.png", "70000", "5"},
       "Target dimensions too large: 70000x5 (limit 65535 per side, 500000000 pixels in all, 350000000 for PNG)"},
      {{"exact", "IN", "DIR/no/such/dir/out.png", "5", "5"}, "Failed to write PNG output: DIR/no/such/dir/out.png"},
      {{"batch", "DIR/absent", "DIR/dst", "5", "5"}, "Failed to open input directory: DIR/absent (No such file or directory)"},
      {{"info", "MISSING"}, "Failed to stat file: MISSING"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = expand(c.args);
    for (auto& a : args) a = expand_text(a);
    Outcome r = run_cli(dir_, args);
    SCOPED_TRACE(c.message);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vorlix: " + expand_text(c.message) + "\n");
  }
}

// A usage error exits 2 with one line on what is wrong and a one-line hint,
// and runs no operation at all.
TEST_F(Cli, UsageErrorsExit2WithAHint) {
  const std::string general = "usage: vorlix [--quality N] [--filter NAME] COMMAND ARGS... (see vorlix --help)";
  const std::string exact = "usage: vorlix [OPTIONS] exact IN OUT W H (see vorlix --help)";
  const std::string exact_w = "exact: W must be a whole number from 1 to 2147483647, not ";
  const struct {
    std::vector<std::string> args;
    std::string message, hint;
  } cases[] = {
      {{}, "no command given", general},
      {{"resize", "IN", "OUT.png"}, "unknown command 'resize'", general},
      {{"--size", "3", "exact"}, "unknown option '--size'", general},
      {{"exact", "IN", "OUT.png", "5"}, "exact: wrong number of arguments", exact},
      {{"exact", "IN", "OUT.png", "5", "5", "5"}, "exact: wrong number of arguments", exact},
      {{"info"}, "info: wrong number of arguments", "usage: vorlix [OPTIONS] info FILE... (see vorlix --help)"},
      {{"exact", "IN", "OUT.png", "5x", "5"}, exact_w + "'5x'", exact},
      {{"exact", "IN", "OUT.png", "", "5"}, exact_w + "''", exact},
      {{"exact", "IN", "OUT.png", " 5", "5"}, exact_w + "' 5'", exact},
      {{"exact", "IN", "OUT.png", "-5", "5"}, exact_w + "'-5'", exact},
      {{"exact", "IN", "OUT.png", "+5", "5"}, exact_w + "'+5'", exact},
      {{"exact", "IN", "OUT.png", "0", "5"}, exact_w + "'0'", exact},
      {{"exact", "IN", "OUT.png", "2147483648", "5"}, exact_w + "'2147483648'", exact},
      {{"exact", "IN", "OUT.png", "5", "1e3"}, "exact: H must be a whole number from 1 to 2147483647, not '1e3'",
       exact},
      {{"percent", "IN", "OUT.png", "12.5"}, "percent: P must be a whole number from 1 to 2147483647, not '12.5'",
       "usage: vorlix [OPTIONS] percent IN OUT P (see vorlix --help)"},
      {{"batch", "IN", "OUT", "99999999999999999999", "5"},
       "batch: MAX_W must be a whole number from 1 to 2147483647, not '99999999999999999999'",
       "usage: vorlix [OPTIONS] batch IN_DIR OUT_DIR MAX_W MAX_H (see vorlix --help)"},
      {{"--quality", "0", "exact", "IN", "OUT.png", "5", "5"},
       "--quality must be a whole number from 1 to 100, not '0'", general},
      {{"--quality=101", "exact", "IN", "OUT.png", "5", "5"},
       "--quality must be a whole number from 1 to 100, not '101'", general},
      {{"--quality"}, "--quality needs a value", general},
      {{"--filter", "bicubic", "exact", "IN", "OUT.png", "5", "5"},
       "--filter must be point, triangle, catmullrom or lanczos3, not 'bicubic'", general},
      {{"--filter"}, "--filter needs a value", general},
  };
  for (const auto& c : cases) {
    Outcome r = run_cli(dir_, expand(c.args));
    SCOPED_TRACE(c.message);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vorlix: " + c.message + "\n" + c.hint + "\n");
    EXPECT_FALSE(vt::file_exists(dir_ / "out.png"));
  }
}

TEST_F(Cli, HelpAndVersionGoToStandardOutput) {
  Outcome r = run_cli(dir_, {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("vorlix ") + VORLIX_VERSION + "\n");
  r = run_cli(dir_, {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("usage: vorlix ", 0), 0u);
  for (const char* synopsis : {"exact IN OUT W H", "fit IN OUT MAX_W MAX_H", "percent IN OUT P",
                               "thumbnail IN OUT SIZE", "batch IN_DIR OUT_DIR MAX_W MAX_H", "info FILE...",
                               "--quality N", "--filter NAME"})
    EXPECT_NE(r.out.find(synopsis), std::string::npos) << synopsis;
}

// A report that cannot be written is a failure, not a silent success.
TEST_F(Cli, AnUnwritableStandardOutputFails) {
  if (!vt::file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"info", in_},
                                                std::vector<std::string>{"--version"}}) {
    Outcome r = run_cli(dir_, args, "/dev/full");
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, "vorlix: could not write to standard output: No space left on device\n");
  }
}

}  // namespace
