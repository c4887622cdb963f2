// Recursive batches, --update and --name, seen from the shell: for each tree
// of the table, the outputs written, skipped and failed, and the files left
// in the output folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

// Runs the built command as a child process in a temporary folder and judges it by its exit
// status, its output and the files it leaves. The table test builds one tree per row, runs the
// batch on it, turns the summary on stdout into counts and holds stderr line by line to the row's
// reasons. The usage error test goes through the same capture. The progress test needs a terminal,
// so it forks its own child and reads what that draws.
struct Ran {
  // Stays -1 when the fork or the wait fails or a signal ends the child, so it matches no status a
  // test expects.
  int status = -1;
  std::string out, err;
};

// The output goes to files, not pipes, so the child cannot block on a full pipe and the parent has
// only to wait before it reads. O_TRUNC lets a second run in the same folder show its own output
// alone.
Ran run_cli(const vt::TempDir& dir, const std::vector<std::string>& args) {
  std::string out = dir / ".stdout", err = dir / ".stderr";
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int n = open("/dev/null", O_RDONLY);
    // Statuses 125 and 126 tell a failed setup and a failed exec from the 0, 1 and 2 the tests
    // expect of the command. _exit keeps the child from flushing stdio buffers or running exit
    // handlers copied from the test process.
    if (o < 0 || e < 0 || n < 0 || dup2(n, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(125);
    std::vector<char*> argv{const_cast<char*>(VORLIX_CLI)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(VORLIX_CLI, argv.data());
    _exit(126);
  }
  Ran r;
  int wstatus = 0;
  // WIFEXITED has a meaning only after waitpid has filled wstatus, so the order of these
  // conditions matters.
  if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
    r.status = WEXITSTATUS(wstatus);
  r.out = vt::read_file(out);
  r.err = vt::read_file(err);
  return r;
}

// Every regular file under `root`, as paths relative to it; links are not
// followed.
std::set<std::string> files_under(const std::string& root) {
  std::set<std::string> found;
  std::error_code ec;
  // The error_code forms make a missing root an empty set instead of an exception, and
  // increment(ec) does the same for an error on the way, where ++ would throw. is_regular_file
  // looks through a link at its target, hence the separate link test.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file() && !it->is_symlink())
      found.insert(std::filesystem::relative(it->path(), root).string());
  return found;
}

void make_dirs(const std::string& path) { std::filesystem::create_directories(path); }

// Sets the modification time of `path` to `seconds` past the epoch.
bool set_mtime(const std::string& path, time_t seconds, long nanoseconds = 0) {
  // The first entry is the access time, the second the modification time; utimensat takes both.
  timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// A summary that cannot be read leaves failed at -1, which no row expects. skipped starts at 0
// because the summary may leave that part out.
struct Counts {
  long written = -1, skipped = 0, failed = -1;
};

// "wrote W of N files into DIR[, S up to date]".
Counts counts_of(const std::string& summary) {
  Counts c;
  long n = 0;
  if (std::sscanf(summary.c_str(), "wrote %ld of %ld files", &c.written, &n) != 2) return c;
  std::size_t at = summary.find(", ");
  // The first comma and space must be the one after DIR, so the folders named by the rows hold
  // none. "wrote 1 of 2 files into DIR, 1 up to date" gives written 1, skipped 1 and failed 2 - 1
  // - 1 = 0.
  if (at != std::string::npos) c.skipped = std::strtol(summary.c_str() + at + 2, nullptr, 10);
  c.failed = n - c.written - c.skipped;
  return c;
}

// Rows are filled by position, so the order of the fields matters; `expected` reads as written,
// skipped, failed.
struct Row {
  const char* tree;
  // Builds the tree under `src` (and anything the row needs beside it);
  // returns the output folder to use.
  std::function<std::string(const std::string& src, const std::string& dir)> build;
  std::vector<std::string> options;
  Counts expected;
  std::set<std::string> outputs;     // the files in the output folder after the run
  std::vector<std::string> reasons;  // a text each failure line must hold, in order
  bool twice = false;                // run once before the run counted
};

TEST(CliTree, EachTreeGivesTheOutputsWrittenSkippedAndFailed) {
  const Row rows[] = {
      {"nested",
       [](const std::string& src, const std::string& dir) {
         make_dirs(src + "/2024/trip");
         make_dirs(src + "/2025");
         vt::make_image(src + "/c.png", 30, 20, 3);
         vt::make_image(src + "/2024/b.png", 30, 20, 3);
         // This file and 2025/a.png share a name; only the folders kept in the output paths hold
         // them apart.
         vt::make_image(src + "/2024/trip/a.png", 20, 30, 3);
         vt::make_image(src + "/2025/a.png", 20, 20, 1);
         return dir + "/out";
       },
       {"-r"},
       {4, 0, 0},
       {"c.png", "2024/b.png", "2024/trip/a.png", "2025/a.png"},
       {}},
      {"a symbolic link loop, and a link to a folder",
       [](const std::string& src, const std::string& dir) {
         make_dirs(src + "/sub");
         vt::make_image(src + "/a.png", 30, 20, 3);
         vt::make_image(src + "/sub/b.png", 30, 20, 3);
         // A link's text is resolved from the folder that holds it, so this one leads back to src.
         // A walk that followed it would meet a.png again as sub/loop/a.png.
         symlink("..", (src + "/sub/loop").c_str());
         symlink("sub", (src + "/link").c_str());
         return dir + "/out";
       },
       {"-r"},
       {2, 0, 0},
       {"a.png", "sub/b.png"},
       {}},
      {"links followed: the loop's folder once, a folder outside the tree",
       [](const std::string& src, const std::string& dir) {
         make_dirs(src + "/sub");
         make_dirs(dir + "/elsewhere");
         vt::make_image(src + "/a.png", 30, 20, 3);
         vt::make_image(src + "/sub/b.png", 30, 20, 3);
         vt::make_image(dir + "/elsewhere/e.png", 30, 20, 3);
         symlink("..", (src + "/sub/loop").c_str());
         // The target lies beside src, yet its output is expected under the link's own name, as
         // link/e.png.
         symlink("../elsewhere", (src + "/link").c_str());
         return dir + "/out";
       },
       {"-r", "--follow-links"},
       {3, 0, 0},
       {"a.png", "sub/b.png", "link/e.png"},
       {}},
      {"the output folder inside the input tree, run twice",
       [](const std::string& src, const std::string&) {
         make_dirs(src + "/sub");
         vt::make_image(src + "/a.png", 30, 20, 3);
         vt::make_image(src + "/sub/b.png", 30, 20, 3);
         // On the second run the walk can meet the first run's two outputs. Taken as inputs, they
         // would make the count 4 instead of 2.
         return src + "/sub/thumbs";
       },
       {"-r"},
       {2, 0, 0},
       {"a.png", "sub/b.png"},
       {},
       true},
      {"a hidden folder and a hidden file",
       [](const std::string& src, const std::string& dir) {
         make_dirs(src + "/.cache");
         vt::make_image(src + "/a.png", 30, 20, 3);
         vt::make_image(src + "/.b.png", 30, 20, 3);
         // c.png has a plain name, so only the dot of its folder keeps it out.
         vt::make_image(src + "/.cache/c.png", 30, 20, 3);
         return dir + "/out";
       },
       {"-r"},
       {1, 0, 0},
       {"a.png"},
       {}},
      {"two folders' files given one name by a template",
       [](const std::string& src, const std::string& dir) {
         make_dirs(src + "/x");
         make_dirs(src + "/y");
         // Both a.png files would become flat/a.jpg. Neither wins: each fails with its own line,
         // and b.png is still written.
         vt::make_image(src + "/x/a.png", 30, 20, 3);
         vt::make_image(src + "/y/a.png", 30, 20, 3);
         vt::make_image(src + "/x/b.png", 30, 20, 3);
         return dir + "/out";
       },
       {"-r", "--name", "flat/%s.jpg"},
       {1, 0, 2},
       {"flat/b.jpg"},
       {"would both be written as", "would both be written as"}},
      {"two files of one folder given one name by a template",
       [](const std::string& src, const std::string& dir) {
         make_dirs(src + "/x");
         // %s drops the extension, so p.png and p.bmp both ask for x/p_thumb.jpg. This template
         // names no folder, and the source's folder x is kept.
         vt::make_image(src + "/x/p.png", 30, 20, 3);
         vt::make_image(src + "/x/p.bmp", 30, 20, 3);
         vt::make_image(src + "/x/q.tga", 30, 20, 3);
         return dir + "/out";
       },
       {"-r", "--name", "%s_thumb.jpg"},
       {1, 0, 2},
       {"x/q_thumb.jpg"},
       {"would both be written as", "would both be written as"}},
      {"equal modification times are stale, a newer output is not",
       [](const std::string& src, const std::string& dir) {
         make_dirs(src + "/sub");
         make_dirs(dir + "/out/sub");
         for (const char* name : {"a.png", "sub/b.png"}) {
           vt::make_image(src + "/" + name, 30, 20, 3);
           vt::make_image(dir + "/out/" + name, 5, 5, 3);
           // The time is set after the image is written, since writing would change it. The
           // outputs below differ from their sources by 0 and by 1 nanosecond, so a comparison in
           // whole seconds would not tell them apart.
           set_mtime(src + "/" + name, 1700000000, 5);
         }
         set_mtime(dir + "/out/a.png", 1700000000, 5);
         set_mtime(dir + "/out/sub/b.png", 1700000000, 6);
         return dir + "/out";
       },
       {"-r", "--update"},
       {1, 1, 0},
       {"a.png", "sub/b.png"},
       {}},
      {"a leftover temporary is no output",
       [](const std::string& src, const std::string& dir) {
         make_dirs(dir + "/out");
         vt::make_image(src + "/a.png", 30, 20, 3);
         // With the source dated in the past, the temporary is newer; mistaken for the output, it
         // would turn the count into one skipped.
         set_mtime(src + "/a.png", 1700000000);
         vt::write_file(dir + "/out/.a.png.0a1b2c.tmp", "partial");
         return dir + "/out";
       },
       {"-r", "--update"},
       {1, 0, 0},
       {"a.png", ".a.png.0a1b2c.tmp"},
       {}},
      {"a path over the batch limit",
       [](const std::string& src, const std::string& dir) {
         std::string deep = src;
         // Each part adds 201 bytes, and five of them with /far.png add 1013 to src. Each name
         // stays under the usual limit of 255 bytes, so the folders can be made.
         for (int i = 0; i < 5; ++i) deep += "/" + std::string(200, static_cast<char>('k' + i));
         make_dirs(deep);
         vt::make_image(deep + "/far.png", 30, 20, 3);
         vt::make_image(src + "/near.png", 30, 20, 3);
         return dir + "/out";
       },
       {"-r"},
       {1, 0, 1},
       {"near.png"},
       {"exceeds 1023 bytes"}},
      {"without -r: the top folder only, with --update and --name",
       [](const std::string& src, const std::string& dir) {
         make_dirs(src + "/sub");
         make_dirs(dir + "/out");
         vt::make_image(src + "/a.png", 30, 20, 3);
         vt::make_image(src + "/b.png", 30, 20, 3);
         vt::make_image(src + "/sub/c.png", 30, 20, 3);
         // Newer than b.png under the name the template gives, so b.png is skipped; a.png has no
         // such output and is written. sub/c.png must not enter the total.
         vt::make_image(dir + "/out/b-small.bmp", 4, 4, 3);
         set_mtime(src + "/b.png", 1700000000);
         return dir + "/out";
       },
       {"--update", "--name", "%s-small.bmp"},
       {1, 1, 0},
       {"a-small.bmp", "b-small.bmp"},
       {}},
  };
  for (const char* jobs : {"1", "3"}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.tree) + ", -j " + jobs);
      // A fresh folder for each run, as outputs left by an earlier one would change what --update
      // and the file list see.
      vt::TempDir dir;
      std::string src = dir / "src";
      make_dirs(src);
      std::string out = row.build(src, dir.path());
      std::vector<std::string> args{"batch", src, out, "10x10", "-j", jobs};
      args.insert(args.end(), row.options.begin(), row.options.end());
      if (row.twice) {
        ASSERT_EQ(run_cli(dir, args).status, 0);
      }
      Ran r = run_cli(dir, args);
      Counts got = counts_of(r.out);
      EXPECT_EQ(got.written, row.expected.written) << r.out << r.err;
      EXPECT_EQ(got.skipped, row.expected.skipped) << r.out;
      EXPECT_EQ(got.failed, row.expected.failed) << r.out << r.err;
      // One failed file makes the whole batch exit with 1, even when others were written.
      EXPECT_EQ(r.status, row.expected.failed == 0 ? 0 : 1) << r.err;
      EXPECT_EQ(files_under(out), row.outputs);
      std::vector<std::string> lines;
      // Only lines ended by a newline are collected. A row without reasons thus expects no such
      // line on stderr.
      for (std::size_t at = 0, nl; (nl = r.err.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(r.err.substr(at, nl - at));
      // Must stop the test on a mismatch, because the loop below indexes `reasons` by line.
      ASSERT_EQ(lines.size(), row.reasons.size()) << r.err;
      for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_NE(lines[i].find(row.reasons[i]), std::string::npos) << lines[i];
    }
  }
}

// On a terminal, a walk's progress counts the files done of those found so
// far, and once the walk is over, of all of them.
TEST(CliTree, ProgressCountsTheFilesFoundSoFar) {
  vt::TempDir dir;
  for (int i = 0; i < 6; ++i) {
    std::string folder = dir / ("src/d" + std::to_string(i));
    make_dirs(folder);
    ASSERT_TRUE(vt::make_image(folder + "/a.png", 20, 20, 3));
  }
  int terminal = -1;
  // The child gets the new terminal as its stdin, stdout and stderr; the parent reads all it shows
  // from `terminal`.
  pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string src = dir / "src", out = dir / "out";
    // execl takes variable arguments, so the closing null needs its pointer type spelled out.
    execl(VORLIX_CLI, VORLIX_CLI, "batch", "-r", "-j", "2", src.c_str(), out.c_str(), "8x8",
          static_cast<char*>(nullptr));
    _exit(126);
  }
  std::string shown;
  char buf[4096];
  // Reading comes before waitpid, or the child could block on a full terminal buffer and never
  // end. On Linux the read fails with EIO once the child's side is closed, so a negative result is
  // a normal end here.
  for (ssize_t n; (n = read(terminal, buf, sizeof buf)) > 0;) shown.append(buf, n);
  close(terminal);
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << shown;
  // `shown` keeps every redraw, so both the interim and the final progress can be found in it.
  EXPECT_NE(shown.find("files found so far"), std::string::npos) << shown;
  EXPECT_NE(shown.find("6/6 files"), std::string::npos) << shown;
  EXPECT_NE(shown.find("wrote 6 of 6 files into"), std::string::npos) << shown;
}

// The new options where they do not apply, and templates that cannot be
// used, are usage errors that say why.
TEST(CliTree, MisplacedOptionsAndBadTemplatesAreUsageErrors) {
  vt::TempDir dir;
  ASSERT_TRUE(vt::make_image(dir / "a.png", 8, 8, 3));
  const std::string in = dir / "a.png", out = dir / "out";
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"fit", "-r", in, out + ".png", "5x5"}, "fit: --recursive works with batch"},
      {{"exact", "--update", in, out + ".png", "5x5"},
       "exact: --update works with batch and --output-dir"},
      {{"fit", "--name", "%s.jpg", in, out + ".png", "5x5"},
       "fit: --name works with batch and --output-dir"},
      {{"batch", "--follow-links", dir.path(), out, "5x5"},
       "batch: --follow-links works with batch -r"},
      {{"batch", "--format", "png", "--name", "%s.jpg", dir.path(), out, "5x5"},
       "batch: --format and --name name two formats"},
      {{"batch", "--name", "%q.png", dir.path(), out, "5x5"}, "not '%q'"},
      {{"batch", "--name", "%s.gif", dir.path(), out, "5x5"}, "which chooses the format"},
      {{"batch", "--name", "%s_%s", dir.path(), out, "5x5"}, "which chooses the format"},
      {{"batch", "--name", "/tmp/%s.png", dir.path(), out, "5x5"}, "not start with /"},
      {{"batch", "--name", "../%s.png", dir.path(), out, "5x5"}, "empty, . or .. part"},
  };
  // The cases can share one folder because none may write an output; a file left by one would fail
  // those after it too.
  for (const auto& c : cases) {
    Ran r = run_cli(dir, c.args);
    SCOPED_TRACE(c.message);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The single-image cases name out.png and the batch cases the folder out, so both are looked
    // for.
    EXPECT_FALSE(vt::file_exists(out) || vt::file_exists(out + ".png")) << "nothing is written";
  }
}

}  // namespace
