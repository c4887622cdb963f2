// The command-line host seen from the shell: exit status, standard output,
// standard error and the files it leaves behind.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "child.h"
#include "fixtures.h"
#include "vorlix.h"
#ifdef VORLIX_HAVE_INTAKE
#include "intake.h"
#endif

namespace {

struct Outcome {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out, err;
};

enum class Streams { Separate, Merged };

// How to start the program beyond its arguments.
struct Launch {
  std::string stdout_path;  // standard output into this file instead of `out`
  Streams streams = Streams::Separate;
  std::string stdin_path;         // standard input from this file (else /dev/null)
  std::string cwd;                // run in this folder
  long file_size_limit = -1;      // RLIMIT_FSIZE in bytes
  long open_files_limit = -1;     // RLIMIT_NOFILE, through prlimit(1)
  long address_space_limit = -1;  // RLIMIT_AS in bytes
  bool as_nobody = false;         // run as user and group nobody when root
  int cpus = 0;                   // run on this many of the allowed CPUs
  std::string stdin_bytes;        // standard input from a pipe that carries these
  // Mounted in a private mount namespace before the start: a read-only
  // tmpfs, or a tmpfs of this many KiB.
  std::string tmpfs_at;
  long tmpfs_kib = 0;
  bool tmpfs_read_only = false;
  std::vector<int> closed;     // descriptors among 0, 1, 2 to start closed
  long processes_limit = -1;   // RLIMIT_NPROC, under a user of its own when root
  std::string tmpdir;          // TMPDIR
  std::string cgroup;          // a cgroup folder to start in
  bool stdout_append = false;  // standard output's file opened to append, not emptied
};

// A user id no other process has, so that a process limit counts only the
// command's own processes.
uid_t lone_uid() { return 61000 + static_cast<uid_t>(getpid() % 3000); }

constexpr int kSetupFailed = 125;  // the child could not make the condition

bool limit(int resource, long value) {
  if (value < 0) return true;
  struct rlimit lim = {static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
  return setrlimit(resource, &lim) == 0;
}

// One write(2), as the kernel's files under /proc/self take them.
bool write_once(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && ok;
}

// Mounts the tmpfs `how` asks for in a mount namespace of the child's own
// (a user namespace too when not root).
bool mount_tmpfs(const Launch& how) {
  if (how.tmpfs_at.empty()) return true;
  if (unshare(CLONE_NEWNS) != 0) {
    // Not root: the same identity inside a user namespace, or the files
    // made on the tmpfs would belong to nobody the kernel can map.
    std::string uid = std::to_string(getuid()), gid = std::to_string(getgid());
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !write_once("/proc/self/setgroups", "deny") ||
        !write_once("/proc/self/uid_map", uid + " " + uid + " 1") ||
        !write_once("/proc/self/gid_map", gid + " " + gid + " 1"))
      return false;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  std::string opts = "size=" + std::to_string(how.tmpfs_kib > 0 ? how.tmpfs_kib : 64) + "k";
  return mount("vorlix-test", how.tmpfs_at.c_str(), "tmpfs", how.tmpfs_read_only ? MS_RDONLY : 0,
               opts.c_str()) == 0;
}

// A pipe whose writer (a child of the caller) writes `bytes` and ends.
int pipe_carrying(const std::string& bytes) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  if (fork() == 0) {
    close(fds[0]);
    ssize_t ignored = write(fds[1], bytes.data(), bytes.size());
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  return fds[0];
}

pid_t start_cli(const std::vector<std::string>& args, const Launch& how,
                const std::string& out_path, const std::string& err_path) {
  pid_t pid = fork();
  if (pid == 0) {
    int in = !how.stdin_bytes.empty()
                 ? pipe_carrying(how.stdin_bytes)
                 : open(how.stdin_path.empty() ? "/dev/null" : how.stdin_path.c_str(), O_RDONLY);
    int out =
        open(out_path.c_str(), O_WRONLY | O_CREAT | (how.stdout_append ? O_APPEND : O_TRUNC), 0644);
    if (!how.tmpdir.empty()) setenv("TMPDIR", how.tmpdir.c_str(), 1);
    if (!how.cgroup.empty() &&
        !vt::write_file(how.cgroup + "/cgroup.procs", std::to_string(getpid())))
      _exit(kSetupFailed);
    int err = how.streams == Streams::Merged
                  ? out
                  : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
      _exit(127);
    for (int fd : how.closed) close(fd);
    if (!how.cwd.empty() && chdir(how.cwd.c_str()) != 0) _exit(127);
    if (!mount_tmpfs(how)) _exit(kSetupFailed);
    if (how.cpus > 0) {
      cpu_set_t allowed, use;
      CPU_ZERO(&use);
      if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) _exit(127);
      for (int c = 0, n = 0; c < CPU_SETSIZE && n < how.cpus; ++c)
        if (CPU_ISSET(c, &allowed)) CPU_SET(c, &use), ++n;
      if (sched_setaffinity(0, sizeof use, &use) != 0) _exit(127);
    }
    if (how.as_nobody && !vt::give_up_root()) _exit(127);
    if (!limit(RLIMIT_NPROC, how.processes_limit)) _exit(127);
    if (how.processes_limit >= 0 && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(lone_uid()) != 0 || setuid(lone_uid()) != 0))
      _exit(127);
    if (!limit(RLIMIT_FSIZE, how.file_size_limit)) _exit(127);
    // The descriptor and address-space limits are set by prlimit, which
    // then starts the command: valgrind, running the tests, needs more of
    // both for itself than the command is given. Only the standard three
    // descriptors are open, as from a shell: the limit counts those already
    // open, and the loader needs one.
    std::vector<std::string> front;
    if (how.open_files_limit >= 0 || how.address_space_limit >= 0) {
      front = {"/usr/bin/prlimit"};
      if (how.open_files_limit >= 0) {
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        std::string n = std::to_string(how.open_files_limit);
        front.push_back("--nofile=" + n + ":" + n);
      }
      if (how.address_space_limit >= 0) {
        std::string n = std::to_string(how.address_space_limit);
        front.push_back("--as=" + n + ":" + n);
      }
      front.push_back("--");
    }
    front.push_back(VORLIX_CLI);
    std::vector<char*> argv;
    for (const auto& a : front) argv.push_back(const_cast<char*>(a.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int wait_status(pid_t pid) {
  int wstatus = 0;
  if (pid <= 0 || waitpid(pid, &wstatus, 0) != pid) return -1;
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  return WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus) : -1;
}

// Runs the program with `args`, its output captured in files of `dir`.
// Merged sends both streams into one file, as `2>&1` does, and returns it in
// `out`.
Outcome run_cli(const vt::TempDir& dir, const std::vector<std::string>& args, const Launch& how) {
  std::string out_path = how.stdout_path.empty() ? dir / ".stdout" : how.stdout_path,
              err_path = dir / ".stderr";
  Outcome r;
  r.status = wait_status(start_cli(args, how, out_path, err_path));
  if (how.stdout_path.empty()) r.out = vt::read_file(out_path);
  if (how.streams == Streams::Separate) r.err = vt::read_file(err_path);
  return r;
}

Outcome run_cli(const vt::TempDir& dir, const std::vector<std::string>& args,
                const std::string& stdout_path = "", Streams streams = Streams::Separate) {
  Launch how;
  how.stdout_path = stdout_path;
  how.streams = streams;
  return run_cli(dir, args, how);
}

mode_t current_umask() {
  mode_t m = umask(022);
  umask(m);
  return m;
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
      if (a == "IN")
        a = in_;
      else if (a == "MISSING")
        a = dir_ / "missing.png";
      else if (a.rfind("OUT", 0) == 0)
        a = dir_ / ("out" + a.substr(3));
    }
    return args;
  }
  // One pass, so that a key inside a value (the temporary folder's random
  // name may hold "IN" or "DIR") is left as it is.
  std::string expand_text(const std::string& text) const {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
      if (text.compare(at, 7, "MISSING") == 0)
        out += dir_ / "missing.png", at += 7;
      else if (text.compare(at, 2, "IN") == 0)
        out += in_, at += 2;
      else if (text.compare(at, 3, "DIR") == 0)
        out += dir_.path(), at += 3;
      else
        out += text[at++];
    }
    return out;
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
      {{"--quality", "40", "--filter", "point", "exact", "IN", "OUT.jpeg", "3", "3"},
       "out.jpeg",
       "3x3"},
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
  EXPECT_EQ(r.out, "{\"path\":\"" + in_ +
                       "\",\"width\":40,\"height\":20,\"format\":\"png\",\"file_size\":" +
                       png_size + "}\n" + "{\"path\":\"" + dir_ / "grey.jpg" +
                       "\",\"width\":9,\"height\":4,\"format\":\"jpeg\",\"file_size\":" + jpg_size +
                       "}\n");
  EXPECT_EQ(r.err, "");

  r = run_cli(dir_, {"info", dir_ / "missing.png", in_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"path\":\"" + in_ +
                       "\",\"width\":40,\"height\":20,\"format\":\"png\",\"file_size\":" +
                       png_size + "}\n");
  EXPECT_EQ(r.err, "vorlix: " + dir_ / "missing.png" +
                       ": Failed to stat file: No such file or directory\n");
}

// With both streams in one file (`2>&1 | less`), each failure appears
// between the reports of the files around it, in argument order.
TEST_F(Cli, InfoKeepsReportsAndFailuresInArgumentOrderWhenMerged) {
  std::string report = "{\"path\":\"" + in_ +
                       "\",\"width\":40,\"height\":20,\"format\":\"png\",\"file_size\":" +
                       std::to_string(vt::read_file(in_).size()) + "}\n";
  std::string failure =
      "vorlix: " + dir_ / "missing.png" + ": Failed to stat file: No such file or directory\n";
  Outcome r = run_cli(dir_, {"info", in_, dir_ / "missing.png", in_, dir_ / "missing.png"}, "",
                      Streams::Merged);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, report + failure + report + failure);
}

// A failed operation exits 1 with one line, "NAME: MESSAGE: REASON": the
// file it is about named once, the library's message without its own copy
// of the path, the system's reason when there is one, and nothing on
// standard output.
TEST_F(Cli, FailuresPrintTheLibraryMessageAndExit1) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"exact", "MISSING", "OUT.png", "5", "5"},
       "MISSING: Failed to load image: can't fopen: No such file or directory"},
      {{"fit", "MISSING", "OUT.png", "5", "5"},
       "MISSING: Failed to inspect or load image: can't fopen: No such file or directory"},
      {{"percent", "MISSING", "OUT.png", "5"},
       "MISSING: Failed to inspect or load image: can't fopen: No such file or directory"},
      {{"thumbnail", "IN", "", "5"}, "IN: Output path is NULL or empty"},
      {{"exact", "IN", "OUT.png", "65535x65535"},
       "IN: Target dimensions too large: 65535x65535 (limit 65535 per side, 500000000 pixels in "
       "all, 350000000 for PNG)"},
      {{"exact", "IN", "DIR/no/such/dir/out.png", "5", "5"},
       "DIR/no/such/dir/out.png: Failed to write PNG output: No such file or directory"},
      {{"batch", "DIR/absent", "DIR/dst", "5", "5"},
       "DIR/absent: Failed to open input directory: No such file or directory"},
      {{"info", "MISSING"}, "MISSING: Failed to stat file: No such file or directory"},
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
  const std::string general = "usage: vorlix [OPTIONS] COMMAND ARGS... (see vorlix --help)";
  const std::string exact = "usage: vorlix [OPTIONS] exact IN OUT WxH|W H (see vorlix --help)";
  const std::string fit =
      "usage: vorlix [OPTIONS] fit IN OUT WxH|W H  or  fit -o DIR IN... WxH|W H (see vorlix "
      "--help)";
  const std::string batch =
      "usage: vorlix [OPTIONS] batch IN_DIR OUT_DIR WxH|MAX_W MAX_H (see vorlix --help)";
  const std::string exact_w = "exact: W must be a whole number from 1 to 65535, not ";
  const struct {
    std::vector<std::string> args;
    std::string message, hint;
  } cases[] = {
      {{}, "no command given", general},
      {{"resize", "IN", "OUT.png"}, "unknown command 'resize'", general},
      {{"--size", "3", "exact"}, "unknown option '--size'", general},
      {{"exact", "IN", "OUT.png", "5"}, "exact: wrong number of arguments", exact},
      {{"exact", "IN", "OUT.png", "5", "5", "5"}, "exact: wrong number of arguments", exact},
      {{"info"},
       "info: wrong number of arguments",
       "usage: vorlix [OPTIONS] info FILE... (see vorlix --help)"},
      {{"exact", "IN", "OUT.png", "5x", "5"}, exact_w + "'5x'", exact},
      {{"exact", "IN", "OUT.png", "", "5"}, exact_w + "''", exact},
      {{"exact", "IN", "OUT.png", " 5", "5"}, exact_w + "' 5'", exact},
      // A leading "-" makes an option; after "--" it is an argument again.
      {{"exact", "IN", "OUT.png", "-5", "5"}, "unknown option '-5'", general},
      {{"exact", "IN", "--", "OUT.png", "-5", "5"}, exact_w + "'-5'", exact},
      {{"exact", "IN", "OUT.png", "+5", "5"}, exact_w + "'+5'", exact},
      {{"exact", "IN", "OUT.png", "0", "5"}, exact_w + "'0'", exact},
      {{"exact", "IN", "OUT.png", "65536", "5"}, exact_w + "'65536'", exact},
      {{"exact", "IN", "OUT.png", "2147483648", "5"}, exact_w + "'2147483648'", exact},
      {{"exact", "IN", "OUT.png", "5", "1e3"},
       "exact: H must be a whole number from 1 to 65535, not '1e3'",
       exact},
      {{"percent", "IN", "OUT.png", "12.5"},
       "percent: P must be a whole number from 1 to 2147483647, not '12.5'",
       "usage: vorlix [OPTIONS] percent IN OUT P  or  percent -o DIR IN... P (see vorlix --help)"},
      {{"batch", "IN", "OUT", "99999999999999999999", "5"},
       "batch: MAX_W must be a whole number from 1 to 65535, not '99999999999999999999'",
       batch},
      {{"exact", "IN", "OUT.png", "5x0"},
       "exact: the size must be WxH with whole numbers from 1 to 65535, not '5x0'",
       exact},
      {{"fit", "IN", "OUT.png", "5x5x5"},
       "fit: the size must be WxH with whole numbers from 1 to 65535, not '5x5x5'",
       fit},
      {{"batch", "IN", "OUT", "x5"},
       "batch: the size must be WxH with whole numbers from 1 to 65535, not 'x5'",
       batch},
      {{"exact", "IN", "OUT.heic", "5x5"},
       "exact: cannot write 'DIR/out.heic': the output name must end in .png, .jpg, .jpeg, .bmp, "
       ".tga or .webp, or be - for standard output with --format",
       exact},
      {{"fit", "IN", "OUT.gif", "5", "5"},
       "fit: cannot write 'DIR/out.gif': the output name must end in .png, .jpg, .jpeg, .bmp, "
       ".tga or .webp, or be - for standard output with --format",
       fit},
      {{"exact", "IN", "-", "5x5"},
       "exact: standard output (-) has no name to take the format from: give --format png, jpg, "
       "bmp, tga or webp, or write png:- (jpg:-, bmp:-, tga:-, webp:-)",
       exact},
      {{"fit", "IN", "bmp:-", "5x5", "--format", "png"},
       "fit: --format and 'bmp:-' name two formats",
       fit},
      // A size among the paths is named, wherever the size is expected.
      {{"fit", "IN", "10x10", "OUT.png"},
       "fit: '10x10' is a size where a path should be: the size comes last",
       fit},
      {{"fit", "IN", "10X10", "x.png"},
       "fit: '10X10' is a size where a path should be: the size comes last",
       fit},
      {{"thumbnail", "IN", "100", "OUT.png"},
       "thumbnail: '100' is a size where a path should be: the size comes last",
       "usage: vorlix [OPTIONS] thumbnail IN OUT SIZE  or  thumbnail -o DIR IN... SIZE (see vorlix "
       "--help)"},
      {{"batch", "5x5", "IN", "OUT"},
       "batch: '5x5' is a size where a path should be: the size comes last",
       batch},
      {{"help", "resize"}, "help: unknown command 'resize'", general},
      {{"help", "fit", "exact"}, "help: give at most one command", general},
      // Control bytes of what the user typed are not sent to the terminal.
      {{"fit", "IN", "a\x1b[2Jb.gif", "5x5"},
       "fit: cannot write 'a\\x1b[2Jb.gif': the output name must end in .png, .jpg, .jpeg, .bmp, "
       ".tga or .webp, or be - for standard output with --format",
       fit},
      {{"fit", "-o", "OUTDIR", "-", "5x5"}, "fit: - cannot be read with --output-dir", fit},
      {{"exact", "-o", "OUTDIR", "IN", "5x5"},
       "exact: --output-dir works with fit, percent and thumbnail",
       exact},
      {{"percent", "--shrink-only", "IN", "OUT.png", "50"},
       "percent: --shrink-only works with fit, thumbnail and batch",
       "usage: vorlix [OPTIONS] percent IN OUT P  or  percent -o DIR IN... P (see vorlix --help)"},
      {{"info", "--format", "png", "IN"},
       "info: --format does not apply to info",
       "usage: vorlix [OPTIONS] info FILE... (see vorlix --help)"},
      {{"--format", "gif", "exact", "IN", "OUT.png", "5x5"},
       "--format must be png, jpg, bmp, tga or webp, not 'gif'",
       general},
      {{"-j", "0", "batch", "IN", "OUT", "5x5"},
       "--jobs must be a whole number from 1 to 1024, not '0'",
       general},
      {{"batch", "IN", "OUT", "5x5", "--jobs"}, "--jobs needs a value", general},
      {{"exact", "IN", "OUT.png", "5x5", "-Z"}, "unknown option '-Z'", general},
      {{"-q", "500", "exact", "IN", "OUT.png", "5x5"},
       "--quality must be a whole number from 1 to 100, not '500'",
       general},
      {{"--quality", "0", "exact", "IN", "OUT.png", "5", "5"},
       "--quality must be a whole number from 1 to 100, not '0'",
       general},
      {{"--quality=101", "exact", "IN", "OUT.png", "5", "5"},
       "--quality must be a whole number from 1 to 100, not '101'",
       general},
      {{"--quality"}, "--quality needs a value", general},
      {{"--filter", "bicubic", "exact", "IN", "OUT.png", "5", "5"},
       "--filter must be point, triangle, catmullrom or lanczos3, not 'bicubic'",
       general},
      {{"--filter"}, "--filter needs a value", general},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = expand(c.args);
    for (auto& a : args) a = expand_text(a);
    Outcome r = run_cli(dir_, args);
    SCOPED_TRACE(c.message);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vorlix: " + expand_text(c.message) + "\n" + c.hint + "\n");
    EXPECT_FALSE(vt::file_exists(dir_ / "out.png"));
  }
}

TEST_F(Cli, HelpAndVersionGoToStandardOutput) {
  Outcome r = run_cli(dir_, {"--version"});
  EXPECT_EQ(r.status, 0);
#ifdef VORLIX_HAVE_INTAKE
  vorlix_intake_reads_heif();  // as -V asks, so that libheif is named as it loads
#endif
  const std::string version = std::string("vorlix ") + VORLIX_VERSION + "\n" + "photo intake: " +
#ifdef VORLIX_HAVE_INTAKE
                              vorlix_intake_version() + "\n";
#else
                              "not built (no libjpeg-turbo or libexif development files)\n";
#endif
  EXPECT_EQ(r.out, version);
  r = run_cli(dir_, {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("usage: vorlix ", 0), 0u);
  for (const char* synopsis : {"exact IN OUT W H",
                               "fit IN OUT MAX_W MAX_H",
                               "percent IN OUT P",
                               "thumbnail IN OUT SIZE",
                               "batch IN_DIR OUT_DIR MAX_W MAX_H",
                               "info FILE...",
                               "--quality N",
                               "--filter NAME",
                               "-j, --jobs N",
                               "--shrink-only",
                               "--format FORMAT",
                               "-o, --output-dir DIR",
                               "--quiet",
                               "-h, --help",
                               "-V, --version",
                               "WxH",
                               "65535",
                               "per worker",
                               "24-megapixel",
                               "--no-auto-orient",
                               "--library-decode",
                               "--no-colour-convert"})
    EXPECT_NE(r.out.find(synopsis), std::string::npos) << synopsis;
  EXPECT_EQ(run_cli(dir_, {"-h"}).out, r.out);
  EXPECT_EQ(run_cli(dir_, {"exact", "-V"}).out, version);
}

// A report that cannot be written is a failure, not a silent success.
TEST_F(Cli, AnUnwritableStandardOutputFails) {
  if (!vt::file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"info", in_}, std::vector<std::string>{"--version"}}) {
    Outcome r = run_cli(dir_, args, "/dev/full");
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, "vorlix: could not write to standard output: No space left on device\n");
  }
}

// ---------------------------------------------------------------------------
// Folders and several files.

// Every file of a folder, name by name: its bytes, or "<missing>".
std::map<std::string, std::string> folder_contents(const std::string& dir) {
  std::map<std::string, std::string> files;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.' ||
          (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0))
        files[e->d_name] = vt::read_file(dir + "/" + e->d_name);
    closedir(d);
  }
  return files;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  if (at < text.size()) lines.push_back(text.substr(at));
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Names and contents that qualify in many ways, and some that do not.
void make_mixed_folder(const std::string& dir) {
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_TRUE(vt::make_image(dir + "/rgb.png", 64, 40, 3, 1));
  ASSERT_TRUE(vt::make_image(dir + "/grey.JPG", 30, 50, 1, 2));
  ASSERT_TRUE(vt::make_image(dir + "/rgba.bmp", 41, 17, 4, 3));
  ASSERT_TRUE(vt::make_image(dir + "/grey-alpha.Tga", 23, 23, 2, 4));
  ASSERT_TRUE(vt::make_image(dir + "/archive.tar.PNG", 90, 12, 3, 5));
  ASSERT_TRUE(
      vt::make_image(dir + "/png-inside.jpeg", 33, 44, 4, 6));  // PNG bytes under a JPEG name
  ASSERT_TRUE(vt::make_image(dir + "/tiny.png", 3, 2, 3, 7));   // enlarged
  ASSERT_TRUE(vt::make_image(dir + "/.hidden.png", 20, 20, 3, 8));
  ASSERT_TRUE(vt::make_image(dir + "/anim.gif.bak", 20, 20, 3, 9));
  ASSERT_TRUE(vt::write_file(dir + "/README", "not an image"));
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
}

// Copies the files of a flat folder.
void copy_folder(const std::string& from, const std::string& to) {
  ASSERT_EQ(mkdir(to.c_str(), 0755), 0);
  for (const auto& f : folder_contents(from))
    if (f.first != "sub") {
      ASSERT_TRUE(vt::write_file(to + "/" + f.first, f.second));
    }
  ASSERT_EQ(mkdir((to + "/sub").c_str(), 0755), 0);
}

// With --no-auto-orient --library-decode, the same bytes as the library's own
// batch, whatever the number of workers, with the settings carried into each
// worker, and in place.
TEST_F(Cli, BatchWritesTheBytesOfTheLibrarysBatchForEveryJobCount) {
  std::string src = dir_ / "src";
  make_mixed_folder(src);
  const struct {
    std::vector<std::string> options;
    int quality, filter;
  } settings[] = {{{"--no-auto-orient", "--library-decode"}, 85, VORLIX_FILTER_CATMULLROM},
                  {{"-q", "40", "--filter=LANCZOS3", "--library-decode", "--no-auto-orient"},
                   40,
                   VORLIX_FILTER_LANCZOS3}};
  for (const auto& set : settings) {
    vorlix_set_quality(set.quality);
    vorlix_set_filter(set.filter);
    std::string want_dir = dir_ / ("want-" + std::to_string(set.quality));
    ASSERT_EQ(vorlix_batch(src.c_str(), want_dir.c_str(), 32, 24), 7) << vorlix_last_error();
    const auto want = folder_contents(want_dir);
    for (const char* jobs : {"1", "2", "3", "16", ""}) {
      std::string out = dir_ / ("got-" + std::to_string(set.quality) + "-j" + jobs);
      std::vector<std::string> args = set.options;
      for (const std::string& a : {std::string("batch"), src, out, std::string("32x24")})
        args.push_back(a);
      if (jobs[0]) args.insert(args.begin(), {"-j", jobs});
      Outcome r = run_cli(dir_, args);
      SCOPED_TRACE(std::string("-j ") + jobs + ", quality " + std::to_string(set.quality));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, "wrote 7 of 7 files into " + out + "\n");
      EXPECT_EQ(folder_contents(out), want);
    }

    // In place: each file replaced once, as the library does it.
    std::string lib_inplace = dir_ / ("lib-inplace-" + std::to_string(set.quality));
    copy_folder(src, lib_inplace);
    ASSERT_EQ(vorlix_batch(lib_inplace.c_str(), lib_inplace.c_str(), 32, 24), 7);
    for (const char* jobs : {"1", "3"}) {
      std::string inplace = dir_ / ("inplace-" + std::to_string(set.quality) + "-j" + jobs);
      copy_folder(src, inplace);
      std::vector<std::string> args = set.options;
      for (const std::string& a : {std::string("batch"), inplace, inplace, std::string("32"),
                                   std::string("24"), std::string("-j"), std::string(jobs)})
        args.push_back(a);
      Outcome r = run_cli(dir_, args);
      SCOPED_TRACE(std::string("in place, -j ") + jobs);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(folder_contents(inplace), folder_contents(lib_inplace));
    }
  }
  vorlix_init();
}

// Each failed file is named with the library's message, the summary counts
// the qualifying files, and the exit status says whether all were written.
TEST_F(Cli, BatchNamesEveryFailureAndExitsByTheOutcome) {
  std::string good = dir_ / "good", mixed = dir_ / "mixed", empty = dir_ / "empty",
              hidden = dir_ / "only-hidden";
  std::string blocker = dir_ / "a-file";
  ASSERT_EQ(mkdir(good.c_str(), 0755), 0);
  ASSERT_TRUE(vt::make_image(good + "/a.png", 30, 10, 3));
  ASSERT_EQ(mkdir(mixed.c_str(), 0755), 0);
  ASSERT_TRUE(vt::make_image(mixed + "/a.png", 30, 10, 3));
  ASSERT_TRUE(vt::make_image(mixed + "/b.JPG", 10, 30, 3));
  ASSERT_TRUE(vt::write_file(mixed + "/fake.png", "not an image"));
  ASSERT_TRUE(vt::write_file(mixed + "/empty.bmp", ""));
  ASSERT_EQ(mkdir((mixed + "/folder.tga").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(hidden.c_str(), 0755), 0);
  ASSERT_TRUE(vt::make_image(hidden + "/.a.png", 5, 5, 3));
  ASSERT_TRUE(vt::write_file(blocker, "x"));
  // The library's message for each broken entry, named once, with the
  // reason the system gives.
  const std::vector<std::string> mixed_errors = {
      "vorlix: " + mixed + "/empty.bmp: Failed to inspect or load image: unknown image type",
      "vorlix: " + mixed + "/fake.png: Failed to inspect or load image: unknown image type",
      "vorlix: " + mixed +
          "/folder.tga: Failed to inspect or load image: unknown image type: Is a directory"};
  const struct {
    std::string in, out;
    std::vector<std::string> extra;
    int status;
    std::string summary;
    std::vector<std::string> errors;  // sorted
  } cases[] = {
      {good, dir_ / "o1", {}, 0, "wrote 1 of 1 files into " + dir_ / "o1" + "\n", {}},
      {mixed,
       dir_ / "o2",
       {"-j", "1"},
       1,
       "wrote 2 of 5 files into " + dir_ / "o2" + "\n",
       mixed_errors},
      {mixed,
       dir_ / "o3",
       {"-j", "3"},
       1,
       "wrote 2 of 5 files into " + dir_ / "o3" + "\n",
       mixed_errors},
      {mixed, dir_ / "o4", {"--quiet"}, 1, "", mixed_errors},
      {empty, dir_ / "o5", {}, 0, "wrote 0 of 0 files into " + dir_ / "o5" + "\n", {}},
      {hidden, dir_ / "o6", {}, 0, "wrote 0 of 0 files into " + dir_ / "o6" + "\n", {}},
      {good,
       dir_ / "no/such/parent",
       {},
       1,
       "",
       {"vorlix: " + dir_ / "no/such/parent" +
        ": cannot create the output directory: No such file or directory"}},
      {good,
       blocker,
       {"-j", "4"},
       1,
       "",
       {"vorlix: " + blocker + ": cannot create the output directory: Not a directory"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"batch", c.in, c.out, "6x6"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Outcome r = run_cli(dir_, args);
    SCOPED_TRACE(c.in + " -> " + c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.summary);
    EXPECT_EQ(lines_of(r.err), c.errors);
  }
  EXPECT_FALSE(vt::file_exists(dir_ / "no"));
  // The good files of the mixed folder were written all the same.
  EXPECT_EQ(size_of(dir_ / "o3/a.png"), "6x2");
  EXPECT_EQ(size_of(dir_ / "o3/b.JPG"), "2x6");
  // The output folder is made as the library makes it: one level, 0755.
  struct stat st;
  ASSERT_EQ(stat((dir_ / "o1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~current_umask());
}

// An entry whose joined path the library would refuse is refused with the
// library's words, and counted as not written.
TEST_F(Cli, BatchSkipsJoinedPathsOverTheLibrarysLimitAsItDoes) {
  std::string src = dir_ / "src", out = dir_.path();
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  for (int i = 0; i < 4; ++i) {  // an output folder whose path is near 1000 bytes
    out += "/" + std::string(240, static_cast<char>('a' + i));
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  }
  std::string long_name = std::string(1020 - out.size(), 'n') + ".png";
  ASSERT_TRUE(vt::make_image(src + "/" + long_name, 8, 8, 3));
  ASSERT_TRUE(vt::make_image(src + "/ok.png", 8, 8, 3));
  ASSERT_EQ(vorlix_batch(src.c_str(), out.c_str(), 4, 4), 1);
  std::string library_says = vorlix_last_error();
  for (const char* jobs : {"1", "2"}) {
    unlink((out + "/ok.png").c_str());
    Outcome r = run_cli(dir_, {"batch", "-j", jobs, src, out, "4x4"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "wrote 1 of 2 files into " + out + "\n");
    EXPECT_EQ(r.err, "vorlix: " + src + "/" + long_name +
                         ": Skipped: the joined input or output path exceeds 1023 bytes\n");
    EXPECT_TRUE(vt::file_exists(out + "/ok.png"));
  }
  // The library names it the same way when it is the last entry it met.
  if (!library_says.empty()) {
    EXPECT_EQ(library_says,
              "Skipped '" + long_name + "': the joined input or output path exceeds 1023 bytes");
  }
}

// A FIFO in the output folder, which nobody reads, would hold a worker
// forever: the entry is skipped with the library's own words, as its batch
// skips it, and the rest of the folder is written.
TEST_F(Cli, BatchSkipsAnOutputThatIsAFifoAsTheLibraryDoes) {
  std::string src = dir_ / "src", out = dir_ / "out";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  ASSERT_TRUE(vt::make_image(src + "/a.png", 8, 8, 3));
  ASSERT_TRUE(vt::make_image(src + "/b.png", 8, 8, 3));
  ASSERT_EQ(mkfifo((out + "/a.png").c_str(), 0644), 0);
  ASSERT_EQ(vorlix_batch(src.c_str(), out.c_str(), 4, 4), 1);
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(jobs);
    unlink((out + "/b.png").c_str());
    const std::string out_path = dir_ / ".stdout", err_path = dir_ / ".stderr";
    pid_t pid = start_cli({"batch", "-j", jobs, src, out, "4x4"}, Launch{}, out_path, err_path);
    ASSERT_GT(pid, 0);
    int wstatus = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &wstatus, 0);
        FAIL() << "the batch waited on the FIFO for 20 s";
      }
      usleep(10000);
    }
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 1);
    EXPECT_EQ(vt::read_file(out_path), "wrote 1 of 2 files into " + out + "\n");
    EXPECT_EQ(vt::read_file(err_path),
              "vorlix: " + out + "/a.png: Skipped: the output exists and is not a regular file\n");
    EXPECT_TRUE(vt::file_exists(out + "/b.png"));
  }
}

// --format writes each name with its extension replaced; two inputs that
// would meet in one output name are both reported and neither is written.
TEST_F(Cli, FormatRenamesOutputsAndRefusesCollisions) {
  std::string src = dir_ / "src", out = dir_ / "out";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_TRUE(vt::make_image(src + "/photo.PNG", 40, 30, 3));
  ASSERT_TRUE(vt::make_image(src + "/scan.tga", 30, 40, 1));
  ASSERT_TRUE(vt::make_image(src + "/same.png", 20, 20, 3));
  ASSERT_TRUE(vt::make_image(src + "/same.jpg", 20, 20, 3));
  const struct {
    const char* format;
    std::vector<std::pair<std::string, std::string>> written;  // name, first bytes
  } cases[] = {
      {"jpg", {{"photo.jpg", "\xff\xd8\xff"}, {"scan.jpg", "\xff\xd8\xff"}}},
      {"BMP", {{"photo.bmp", "BM"}, {"scan.bmp", "BM"}}},
      {"png", {{"photo.png", "\x89PNG"}, {"scan.png", "\x89PNG"}}},
  };
  for (const auto& c : cases) {
    std::string dst = out + "-" + c.format;
    Outcome r = run_cli(dir_, {"batch", src, dst, "10x10", "--format", c.format, "-j", "2"});
    SCOPED_TRACE(c.format);
    std::set<std::string> names;
    for (const auto& w : c.written) names.insert(w.first);
    std::set<std::string> got;
    for (const auto& f : folder_contents(dst)) got.insert(f.first);
    EXPECT_EQ(got, names);
    for (const auto& w : c.written)
      EXPECT_EQ(vt::read_file(dst + "/" + w.first).substr(0, w.second.size()), w.second) << w.first;
    {
      std::string target = dst + "/same." + (std::string(c.format) == "BMP" ? "bmp" : c.format);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "wrote 2 of 4 files into " + dst + "\n");
      const std::string jpg = src + "/same.jpg", png = src + "/same.png";
      EXPECT_EQ(lines_of(r.err),
                (std::vector<std::string>{"vorlix: " + jpg + ": not written: it and " + png +
                                              " would both be written as " + target,
                                          "vorlix: " + png + ": not written: it and " + jpg +
                                              " would both be written as " + target}));
    }
  }
  // The same with -o: one name from two folders.
  std::string other = dir_ / "other";
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  ASSERT_TRUE(vt::make_image(other + "/photo.PNG", 8, 8, 3));
  Outcome r = run_cli(dir_, {"fit", "-o", dir_ / "multi", src + "/photo.PNG", other + "/photo.PNG",
                             src + "/scan.tga", "5x5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "wrote 1 of 3 files into " + dir_ / "multi" + "\n");
  EXPECT_EQ(lines_of(r.err).size(), 2u) << r.err;
  EXPECT_FALSE(vt::file_exists(dir_ / "multi/photo.PNG"));
  EXPECT_EQ(size_of(dir_ / "multi/scan.tga"), "4x5");
}

// fit, percent and thumbnail with -o take several inputs and report like a
// batch; --format and the workers apply.
TEST_F(Cli, OutputDirTakesSeveralInputs) {
  ASSERT_TRUE(vt::make_image(dir_ / "wide.png", 60, 20, 3));
  ASSERT_TRUE(vt::make_image(dir_ / "tall.jpg", 20, 60, 3));
  const std::string missing = dir_ / "missing.png";
  const struct {
    std::vector<std::string> args;
    int status;
    std::vector<std::pair<std::string, std::string>> sizes;  // output name, size
    int written, total;
  } cases[] = {
      {{"fit", "-o", "DIR/f", "DIR/wide.png", "DIR/tall.jpg", "30x30"},
       0,
       {{"wide.png", "30x10"}, {"tall.jpg", "10x30"}},
       2,
       2},
      {{"percent", "DIR/wide.png", "DIR/tall.jpg", "50", "--output-dir", "DIR/p", "-j", "1"},
       0,
       {{"wide.png", "30x10"}, {"tall.jpg", "10x30"}},
       2,
       2},
      {{"thumbnail", "--format", "tga", "-o", "DIR/t", "DIR/wide.png", "DIR/tall.jpg", "12"},
       0,
       {{"wide.tga", "12x4"}, {"tall.tga", "4x12"}},
       2,
       2},
      {{"fit", "-o", "DIR/m", "DIR/wide.png", "MISSING", "DIR/tall.jpg", "3", "3"},
       1,
       {{"wide.png", "3x1"}, {"tall.jpg", "1x3"}},
       2,
       3},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    for (auto& a : args) a = expand_text(a);
    Outcome r = run_cli(dir_, args);
    SCOPED_TRACE(args[0]);
    EXPECT_EQ(r.status, c.status) << r.err;
    std::string dst;
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "-o" || args[i] == "--output-dir") dst = args[i + 1];
    EXPECT_EQ(r.out, "wrote " + std::to_string(c.written) + " of " + std::to_string(c.total) +
                         " files into " + dst + "\n");
    for (const auto& s : c.sizes) EXPECT_EQ(size_of(dst + "/" + s.first), s.second) << s.first;
    if (c.status == 1)
      EXPECT_EQ(r.err, "vorlix: " + missing +
                           ": Failed to inspect or load image: can't fopen: No such file or "
                           "directory\n");
    else
      EXPECT_EQ(r.err, "");
  }
}

// -o over a glob of a phone's folder: a folder, a video and a picture of a
// format with no writable name are each one failed file with its reason;
// the pictures are written. With --format the folder is still skipped and
// the others are left to the library.
TEST_F(Cli, OutputDirFailsAnOddInputAloneAndWritesTheRest) {
  const std::string phone = dir_ / "phone";
  ASSERT_EQ(mkdir(phone.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((phone + "/Burst").c_str(), 0755), 0);
  ASSERT_TRUE(vt::make_image(phone + "/IMG_0001.jpg", 40, 20, 3));
  ASSERT_TRUE(vt::make_image(phone + "/IMG_0002.png", 20, 40, 3));
  ASSERT_TRUE(vt::write_file(phone + "/IMG_0006.MOV", std::string(64, '\0')));
  ASSERT_TRUE(vt::write_file(phone + "/x.webp", "RIFF\0\0\0\0WEBPVP8 "));
  const std::vector<std::string> inputs = {phone + "/Burst", phone + "/IMG_0001.jpg",
                                           phone + "/IMG_0002.png", phone + "/IMG_0006.MOV",
                                           phone + "/x.webp"};
  const std::string no_name =
      ": Skipped: the name does not end in .png, .jpg, .jpeg, .bmp, .tga or .webp; give --format "
      "png, jpg, bmp, tga or webp";
  // A .webp name is written (by the intake); this one is no WebP.
  const std::string not_a_picture = ": Failed to inspect or load image";
  const struct {
    std::vector<std::string> options;
    std::vector<std::string> written;  // output name and size
    std::vector<std::string> errors;   // the first words of each failure line
  } cases[] = {
      {{},
       {"IMG_0001.jpg 16x8", "IMG_0002.png 8x16"},
       {"vorlix: " + phone + "/Burst: Skipped: it is a directory",
        "vorlix: " + phone + "/IMG_0006.MOV" + no_name,
        "vorlix: " + phone + "/x.webp" + not_a_picture}},
      {{"-j", "1"},
       {"IMG_0001.jpg 16x8", "IMG_0002.png 8x16"},
       {"vorlix: " + phone + "/Burst: Skipped: it is a directory",
        "vorlix: " + phone + "/IMG_0006.MOV" + no_name,
        "vorlix: " + phone + "/x.webp" + not_a_picture}},
      {{"--format", "png"},
       {"IMG_0001.png 16x8", "IMG_0002.png 8x16"},
       {"vorlix: " + phone + "/Burst: Skipped: it is a directory",
        "vorlix: " + phone + "/IMG_0006.MOV: Failed to inspect or load image",
        "vorlix: " + phone + "/x.webp: Failed to inspect or load image"}},
  };
  int run = 0;
  for (const auto& c : cases) {
    const std::string out = dir_ / ("t" + std::to_string(run++));
    std::vector<std::string> args = {"thumbnail", "-o", out};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), inputs.begin(), inputs.end());
    args.push_back("16");
    Outcome r = run_cli(dir_, args);
    SCOPED_TRACE(out);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "wrote 2 of 5 files into " + out + "\n");
    std::vector<std::string> got;
    for (const auto& f : folder_contents(out))
      got.push_back(f.first + " " + size_of(out + "/" + f.first));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.written);
    std::vector<std::string> lines = lines_of(r.err);
    std::sort(lines.begin(), lines.end());
    ASSERT_EQ(lines.size(), c.errors.size()) << r.err;
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_EQ(lines[i].substr(0, c.errors[i].size()), c.errors[i]) << r.err;
  }
  // One output still names its own problems as usage errors.
  Outcome single = run_cli(dir_, {"thumbnail", phone + "/IMG_0001.jpg", dir_ / "one.gif", "16"});
  EXPECT_EQ(single.status, 2);
}

// --shrink-only never enlarges; an image inside the box is re-encoded at its
// own size in the format of the output name.
TEST_F(Cli, ShrinkOnlyKeepsImagesThatAlreadyFit) {
  // in_ is 40x20.
  const struct {
    std::vector<std::string> args;
    const char* output;
    const char* size;
  } cases[] = {
      {{"fit", "--shrink-only", "IN", "OUT.png", "100x100"}, "out.png", "40x20"},
      {{"fit", "IN", "OUT.png", "100x100"}, "out.png", "100x50"},
      {{"fit", "--shrink-only", "IN", "OUT.png", "40", "20"}, "out.png", "40x20"},
      {{"fit", "--shrink-only", "IN", "OUT.png", "10x10"}, "out.png", "10x5"},
      {{"fit", "--shrink-only", "IN", "OUT.png", "100x10"}, "out.png", "20x10"},
      {{"thumbnail", "IN", "OUT.jpg", "50", "--shrink-only"}, "out.jpg", "40x20"},
      {{"thumbnail", "IN", "OUT.jpg", "50"}, "out.jpg", "50x25"},
      {{"thumbnail", "--shrink-only", "IN", "OUT.bmp", "8"}, "out.bmp", "8x4"},
  };
  for (const auto& c : cases) {
    std::string out = dir_ / c.output;
    unlink(out.c_str());
    Outcome r = run_cli(dir_, expand(c.args));
    SCOPED_TRACE(c.args[0] + " " + c.size);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(size_of(out), c.size);
  }
  // Re-encoded, so the format follows the name: the bytes of exact at its own size.
  ASSERT_TRUE(vorlix_exact(in_.c_str(), (dir_ / "oracle.jpg").c_str(), 40, 20));
  ASSERT_EQ(run_cli(dir_, expand({"thumbnail", "--shrink-only", "IN", "OUT.jpg", "50"})).status, 0);
  EXPECT_EQ(vt::read_file(dir_ / "out.jpg"), vt::read_file(dir_ / "oracle.jpg"));

  // In a batch: the small file kept at its size, the large one shrunk.
  std::string src = dir_ / "src";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_TRUE(vt::make_image(src + "/small.png", 12, 9, 3));
  ASSERT_TRUE(vt::make_image(src + "/large.png", 300, 100, 3));
  for (const char* jobs : {"1", "2"}) {
    std::string dst = dir_ / (std::string("dst") + jobs);
    Outcome r = run_cli(dir_, {"batch", "--shrink-only", "-j", jobs, src, dst, "60x60"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(size_of(dst + "/small.png"), "12x9");
    EXPECT_EQ(size_of(dst + "/large.png"), "60x20");
  }
  // A file the report cannot read gets the resize call's own message.
  Outcome r = run_cli(dir_, expand({"fit", "--shrink-only", "MISSING", "OUT.png", "5x5"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vorlix: " + dir_ / "missing.png" +
                       ": Failed to inspect or load image: can't fopen: No such file or "
                       "directory\n");
}

// WxH in place of two numbers, options anywhere, short forms.
TEST_F(Cli, SizeConventionsAndOptionPlacement) {
  const struct {
    std::vector<std::string> args;
    const char* output;
    const char* size;
  } cases[] = {
      {{"exact", "IN", "OUT.png", "7x5"}, "out.png", "7x5"},
      {{"fit", "IN", "OUT.png", "10x10"}, "out.png", "10x5"},
      {{"exact", "IN", "OUT.png", "7", "5", "-q", "50"}, "out.png", "7x5"},
      {{"exact", "-f", "Point", "IN", "OUT.png", "9x3"}, "out.png", "9x3"},
      {{"fit", "IN", "--filter", "TRIANGLE", "OUT.png", "8x8"}, "out.png", "8x4"},
      {{"thumbnail", "IN", "OUT.png", "6", "--quiet"}, "out.png", "6x3"},
      {{"exact", "IN", "OUT.png", "65535x1"}, "out.png", "65535x1"},
  };
  for (const auto& c : cases) {
    std::string out = dir_ / c.output;
    unlink(out.c_str());
    Outcome r = run_cli(dir_, expand(c.args));
    SCOPED_TRACE(c.size);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(size_of(out), c.size);
  }
  // Options after the arguments reach the library like options before them.
  run_cli(dir_, expand({"exact", "IN", "OUT.jpg", "13x29", "-q", "30", "-f", "lanczos3"}));
  ASSERT_TRUE(vt::stb_direct_resize(in_, dir_ / "oracle.jpg", 13, 29, 3, 30));
  EXPECT_EQ(vt::read_file(dir_ / "out.jpg"), vt::read_file(dir_ / "oracle.jpg"));
  // After "--" a name that starts with "-" is a file.
  Launch how;
  how.cwd = dir_.path();
  Outcome r = run_cli(dir_, {"exact", "--", "in.png", "-dash.png", "4x4"}, how);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(size_of(dir_ / "-dash.png"), "4x4");
}

// --format for one file names the format its name already says (a name
// without a "." says PNG, as for the library).
TEST_F(Cli, FormatNamesWhatASingleOutputGets) {
  const struct {
    std::vector<std::string> args;
    const char* output;
    std::string magic;
  } cases[] = {
      {{"exact", "IN", "OUT.TGA", "5x5", "--format", "tga"}, "out.TGA", ""},
      {{"exact", "IN", "OUT.JPEG", "5x5"}, "out.JPEG", "\xff\xd8\xff"},
      {{"exact", "IN", "OUT.jpeg", "5x5", "--format", "jpeg"}, "out.jpeg", "\xff\xd8\xff"},
      {{"exact", "IN", "OUT.jpg", "5x5", "--format", "JPEG"}, "out.jpg", "\xff\xd8\xff"},
      {{"exact", "IN", "OUT", "5x5", "--format", "png"}, "out", "\x89PNG"},
      {{"exact", "IN", "OUT", "5x5"}, "out", "\x89PNG"},
  };
  for (const auto& c : cases) {
    std::string out = dir_ / c.output;
    Outcome r = run_cli(dir_, expand(c.args));
    SCOPED_TRACE(c.output);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(size_of(out), "5x5");
    EXPECT_EQ(vt::read_file(out).substr(0, c.magic.size()), c.magic);
  }
  // The TGA went through a private folder that is gone afterwards.
  for (const auto& f : folder_contents(dir_.path()))
    EXPECT_NE(f.first.rfind(".vorlix-", 0), 0u) << f.first;
}

// A --format the single output's name contradicts (another extension, or
// none for a format other than PNG) is a usage error: the library takes
// the format from the name, and moving a file written under another name
// into place would lose what the library keeps when it replaces a file
// (mode, group, ACL, hard links). The existing file is left as it was.
TEST_F(Cli, FormatThatTheOutputNameContradictsIsAUsageError) {
  const std::string old_bytes = "the old file";
  const struct {
    const char* output;
    const char* format;
    const char* wanted;
  } cases[] = {
      {"out.webp", "png", ".png"},
      {"out.png", "tga", ".tga"},
      {"out.bmp", "jpg", ".jpg or .jpeg"},
      {"out", "bmp", ".bmp"},
  };
  for (const auto& c : cases) {
    std::string out = dir_ / c.output, link = dir_ / "second-link";
    ASSERT_TRUE(vt::write_file(out, old_bytes));
    ASSERT_EQ(chmod(out.c_str(), 0640), 0);
    unlink(link.c_str());
    ASSERT_EQ(::link(out.c_str(), link.c_str()), 0);
    Outcome r = run_cli(dir_, {"fit", in_, out, "10x10", "--format", c.format});
    SCOPED_TRACE(c.output);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "vorlix: fit: --format " + std::string(c.format) +
                         " does not match the output name '" + out + "': end it in " + c.wanted +
                         "\nusage: vorlix [OPTIONS] fit IN OUT WxH|W H  or  fit -o DIR IN... "
                         "WxH|W H (see vorlix --help)\n");
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(vt::read_file(out), old_bytes);
    unlink(out.c_str());
  }
  for (const auto& f : folder_contents(dir_.path()))
    EXPECT_NE(f.first.rfind(".vorlix-", 0), 0u) << f.first;
}

// "-" reads standard input into memory, so every command works on it; "-" as
// output writes the file's bytes to standard output, and nothing on failure.
// What the command writes for `fit`: the photo intake's output where it is
// built in (for a JPEG, not the library's bytes), else the library's.
bool command_fit(const std::string& in, const std::string& out, int w, int h) {
#ifdef VORLIX_HAVE_INTAKE
  return vorlix_intake_resize(in.c_str(), out.c_str(), VORLIX_INTAKE_FIT, w, h, 0, nullptr) == 1;
#else
  return vorlix_fit(in.c_str(), out.c_str(), w, h) == 1;
#endif
}

TEST_F(Cli, StandardInputAndOutput) {
  ASSERT_TRUE(vt::make_image(dir_ / "photo.jpg", 48, 32, 3));
  ASSERT_TRUE(vt::write_file(dir_ / "garbage", "not an image at all"));
  ASSERT_TRUE(command_fit(dir_ / "photo.jpg", dir_ / "want.png", 12, 12));
  ASSERT_TRUE(command_fit(dir_ / "photo.jpg", dir_ / "want.bmp", 12, 12));
  const std::string want_png = vt::read_file(dir_ / "want.png"),
                    want_bmp = vt::read_file(dir_ / "want.bmp");
  const struct {
    std::vector<std::string> args;
    std::string stdin_file;
    int status;
    std::string out;   // expected standard output
    std::string file;  // expected bytes of DIR/out.png when not empty
  } cases[] = {
      {{"fit", "-", "OUT.png", "12x12"}, "photo.jpg", 0, "", want_png},
      {{"fit", "DIR/photo.jpg", "-", "12x12", "--format", "bmp"}, "", 0, want_bmp, ""},
      {{"fit", "-", "-", "12", "12", "--format", "png"}, "photo.jpg", 0, want_png, ""},
      {{"thumbnail", "-", "-", "12", "--format=png"}, "photo.jpg", 0, want_png, ""},
      {{"fit", "-", "-", "12x12", "--format", "png"}, "garbage", 1, "", ""},
      {{"fit", "MISSING", "-", "12x12", "--format", "png"}, "", 1, "", ""},
      {{"exact", "DIR/photo.jpg", "-", "70000x5", "--format", "png"}, "", 2, "", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = expand(c.args);
    for (auto& a : args) a = expand_text(a);
    Launch how;
    if (!c.stdin_file.empty()) how.stdin_path = dir_ / c.stdin_file;
    unlink((dir_ / "out.png").c_str());
    Outcome r = run_cli(dir_, args, how);
    SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(r.out == c.out) << r.out.size() << " bytes on standard output";
    if (!c.file.empty()) {
      EXPECT_TRUE(vt::read_file(dir_ / "out.png") == c.file);
    }
    if (c.status == 1) {
      EXPECT_EQ(r.err.rfind("vorlix: ", 0), 0u);
    }
  }
  Launch how;
  how.stdin_path = dir_ / "photo.jpg";
  Outcome r = run_cli(dir_, {"info", "-"}, how);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"path\":\"-\",\"width\":48,\"height\":32,\"format\":\"jpeg\",\"file_size\":" +
                       std::to_string(vt::read_file(dir_ / "photo.jpg").size()) + "}\n");
}

// Standard input is held in memory up to the bound the library keeps for
// streams, and refused beyond it before anything is decoded.
TEST_F(Cli, StandardInputBeyondTheStreamBoundIsRefused) {
  const long long bound = VORLIX_MAX_STREAM_BYTES;
  const struct {
    long long size;
    std::string err;
  } cases[] = {
      {bound + 1, "vorlix: -: the stream is larger than 268435456 bytes\n"},
      // Read whole, then not an image.
      {bound, "vorlix: -: Failed to load image: unknown image type\n"},
  };
  for (const auto& c : cases) {
    std::string zeros = dir_ / "zeros";
    int fd = open(zeros.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, c.size), 0);  // sparse: cheap to make and to read
    close(fd);
    Launch how;
    how.stdin_path = zeros;
    Outcome r = run_cli(dir_, expand({"exact", "-", "OUT.png", "5x5"}), how);
    SCOPED_TRACE(c.size);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    EXPECT_FALSE(vt::file_exists(dir_ / "out.png"));
  }
}

// info's path member is valid JSON for any name, and a failing file in the
// middle is named on standard error while the others are reported.
TEST_F(Cli, InfoNamesEachFileInValidJson) {
  const std::string size = std::to_string(vt::read_file(in_).size());
  const struct {
    std::string name, json;
  } cases[] = {
      {"plain.png", "plain.png"},
      {"quote\"d.png", "quote\\\"d.png"},
      {"back\\slash.png", "back\\\\slash.png"},
      {"new\nline.png", "new\\nline.png"},
      {"tab\t.png", "tab\\t.png"},
      {"\x01start.png", "\\u0001start.png"},
      {"del\x7f.png", "del\\u007f.png"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7.png",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7.png"},
      {"latin1-\xe9.png", "latin1-\\ufffd.png"},
      {"overlong-\xc0\xaf.png", "overlong-\\ufffd\\ufffd.png"},
      {"surrogate-\xed\xa0\x80.png", "surrogate-\\ufffd\\ufffd\\ufffd.png"},
      {"cut-\xe2\x82.png", "cut-\\ufffd\\ufffd.png"},
  };
  std::vector<std::string> args = {"info"};
  std::string want;
  for (const auto& c : cases) {
    ASSERT_TRUE(vt::write_file(dir_ / c.name, vt::read_file(in_)));
    args.push_back(dir_ / c.name);
    want += "{\"path\":\"" + dir_ / c.json +
            "\",\"width\":40,\"height\":20,\"format\":\"png\",\"file_size\":" + size + "}\n";
    if (&c == &cases[5]) args.push_back(dir_ / "missing.png");
  }
  Outcome r = run_cli(dir_, args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "vorlix: " + dir_ / "missing.png" +
                       ": Failed to stat file: No such file or directory\n");
}

// The progress line appears only on a terminal, is cleared at the end, and
// --quiet silences it with the summary.
TEST_F(Cli, ProgressIsShownOnlyOnATerminal) {
  std::string src = dir_ / "src";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  for (const char* name : {"a.png", "b.png", "c.png"})
    ASSERT_TRUE(vt::make_image(src + "/" + name, 20, 20, 3));
  auto run_on_terminal = [&](const std::vector<std::string>& args, int* status) {
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      std::vector<char*> argv{const_cast<char*>(VORLIX_CLI)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(VORLIX_CLI, argv.data());
      _exit(127);
    }
    std::string seen;
    char buf[4096];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
      if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
    close(master);
    *status = wait_status(pid);
    return seen;
  };
  int status = -1;
  std::string seen = run_on_terminal({"batch", "-j", "2", src, dir_ / "t1", "10x10"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(seen.find("3/3 files, "), std::string::npos) << seen;
  EXPECT_NE(seen.find(" files/s, "), std::string::npos) << seen;
  EXPECT_NE(seen.find(" s left"), std::string::npos) << seen;
  // Cleared before the summary, which stays.
  std::string tail = "\r\033[Kwrote 3 of 3 files into " + dir_ / "t1";
  EXPECT_NE(seen.find(tail), std::string::npos) << seen;

  seen = run_on_terminal({"batch", "--quiet", src, dir_ / "t2", "10x10"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(seen, "");
  EXPECT_EQ(size_of(dir_ / "t2/c.png"), "10x10");

  // A stop signal takes the progress line off the terminal too. The FIFO,
  // held open for writing here, keeps one worker busy until the signal.
  std::string stuck = src + "/stuck.png";
  ASSERT_EQ(mkfifo(stuck.c_str(), 0644), 0);
  int hold = open(stuck.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(hold, 0);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    close(hold);
    std::string out = dir_ / "t4";
    execl(VORLIX_CLI, VORLIX_CLI, "batch", "-j", "2", src.c_str(), out.c_str(), "10x10", nullptr);
    _exit(127);
  }
  seen.clear();
  char buf[4096];
  bool stopped = false;
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);) {
    if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
    if (!stopped && seen.find("/4 files, ") != std::string::npos) stopped = kill(pid, SIGINT) == 0;
  }
  close(master);
  close(hold);
  EXPECT_EQ(wait_status(pid), 128 + SIGINT);
  EXPECT_TRUE(stopped) << seen;
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.substr(seen.size() - 4), "\r\033[K") << seen;
  ASSERT_EQ(unlink(stuck.c_str()), 0);

  // Not a terminal: only the summary.
  Outcome r = run_cli(dir_, {"batch", src, dir_ / "t3", "10x10"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "wrote 3 of 3 files into " + dir_ / "t3" + "\n");
}

// Processes whose parent is `parent`, from /proc.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> kids;
  std::string list = vt::read_file("/proc/" + std::to_string(parent) + "/task/" +
                                   std::to_string(parent) + "/children");
  std::size_t at = 0;
  while (at < list.size()) {
    std::size_t end = list.find(' ', at);
    if (end == std::string::npos) end = list.size();
    if (end > at) kids.push_back(static_cast<pid_t>(std::stol(list.substr(at, end - at))));
    at = end + 1;
  }
  return kids;
}

// Whether process `pid` holds a descriptor open on `path`.
bool holds_open(pid_t pid, const std::string& path) {
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(fd_dir.c_str());
  if (!d) return false;
  bool found = false;
  char target[4096];
  while (dirent* e = readdir(d)) {
    ssize_t n = readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path) found = true;
  }
  closedir(d);
  return found;
}

// The worker of `cli` other than `before` that holds `path` open, waited
// for up to 20 s; -1 when none does.
pid_t worker_holding(pid_t cli, const std::string& path, pid_t before = -1) {
  for (int tries = 0; tries < 20000; ++tries) {
    for (pid_t kid : children_of(cli))
      if (kid != before && holds_open(kid, path)) return kid;
    usleep(1000);
  }
  return -1;
}

// A worker that dies of a signal costs only the file it held: that file is
// reported with the signal, a fresh worker takes over, the batch goes on.
// SIGKILL, what the kernel's out-of-memory killer sends, earns the file one
// more try alone before it fails with a word on memory.
TEST_F(Cli, AWorkerKilledByASignalFailsOnlyItsFile) {
  const struct {
    int sig;
    int kills;           // of the worker that reads the FIFO, each try
    bool fed;            // the FIFO then gets a picture
    const char* reason;  // on the failure line, or nullptr when written
  } cases[] = {
      {SIGTERM, 1, false, "killed by signal 15"},
      {SIGKILL, 1, true, nullptr},
      {SIGKILL, 2, false, "killed by signal 9"},
  };
  ASSERT_TRUE(vt::make_image(dir_ / "picture.png", 16, 16, 3));
  const std::string picture = vt::read_file(dir_ / "picture.png");
  std::string src = dir_ / "src";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(vt::make_image(src + "/p" + std::to_string(i) + ".png", 16, 16, 3));
  // A FIFO that is held open but never written: the worker that reads it
  // waits until it is killed.
  std::string stuck = src + "/stuck.png";
  ASSERT_EQ(mkfifo(stuck.c_str(), 0644), 0);
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sig) + " x" + std::to_string(c.kills));
    std::string dst = dir_ / ("dst" + std::to_string(round++));
    // Close-on-exec, so that only the worker that opens the FIFO holds it.
    int hold = open(stuck.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(hold, 0);
    Launch how;
    pid_t cli =
        start_cli({"batch", "-j", "2", src, dst, "8x8"}, how, dir_ / ".stdout", dir_ / ".stderr");
    ASSERT_GT(cli, 0);
    pid_t victim = -1;
    for (int k = 0; k < c.kills; ++k) {
      victim = worker_holding(cli, stuck, victim);
      if (victim > 0) {
        EXPECT_EQ(kill(victim, c.sig), 0);
      } else {
        ADD_FAILURE() << "no worker opened the FIFO";
        for (pid_t kid : children_of(cli)) kill(kid, SIGKILL);
      }
    }
    if (c.fed) {
      EXPECT_GT(worker_holding(cli, stuck, victim), 0) << "the file was not tried again";
      EXPECT_EQ(write(hold, picture.data(), picture.size()), static_cast<ssize_t>(picture.size()));
    }
    close(hold);  // a worker still reading now sees the end of the FIFO
    int status = wait_status(cli);
    std::string err = vt::read_file(dir_ / ".stderr");
    if (c.reason) {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(vt::read_file(dir_ / ".stdout"), "wrote 6 of 7 files into " + dst + "\n");
      EXPECT_EQ(err.rfind("vorlix: " + stuck + ": the worker processing it was " + c.reason, 0), 0u)
          << err;
      EXPECT_EQ(err.find("memory") != std::string::npos, c.sig == SIGKILL) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    } else {
      EXPECT_EQ(status, 0) << err;
      EXPECT_EQ(err, "");
      EXPECT_EQ(size_of(dst + "/stuck.png"), "8x8");
    }
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(size_of(dst + "/p" + std::to_string(i) + ".png"), "8x8") << i;
  }
}

// Under a file-size limit the write fails with the library's message and the
// old file stays, instead of the process dying of SIGXFSZ.
TEST_F(Cli, AFileSizeLimitGivesTheLibrarysMessage) {
  ASSERT_TRUE(vt::make_image(dir_ / "big.png", 256, 256, 3));
  const std::string old_bytes = "the old file";
  for (const char* ext : {"png", "bmp", "tga"}) {
    std::string out = dir_ / (std::string("limited.") + ext);
    ASSERT_TRUE(vt::write_file(out, old_bytes));
    Launch how;
    how.file_size_limit = 4096;
    Outcome r = run_cli(dir_, {"exact", dir_ / "big.png", out, "200x200"}, how);
    SCOPED_TRACE(ext);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vorlix: " + out + ": Failed to write " +
                         (std::string(ext) == "png"   ? "PNG"
                          : std::string(ext) == "bmp" ? "BMP"
                                                      : "TGA") +
                         " output: File too large\n");
    EXPECT_EQ(vt::read_file(out), old_bytes);
  }
}
// A standard stream that starts closed is no free descriptor for the
// command's own files and sockets: with standard error closed, a worker's
// socket took descriptor 2, failure lines went into it and most files were
// never written.
TEST_F(Cli, AClosedStandardStreamLosesNoWork) {
  std::string src = dir_ / "src";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  const int kGood = 40;
  for (int i = 0; i < kGood; ++i)
    ASSERT_TRUE(vt::make_image(src + "/p" + std::to_string(i) + ".png", 24, 16, 3, i));
  // Larger than the pictures, so that they run first (largest first) and
  // their failure lines are written while the good files are still to go.
  for (const char* bad : {"bad1.png", "bad2.png"})
    ASSERT_TRUE(vt::write_file(src + "/" + bad, std::string(1 << 16, 'x')));
  for (int fd : {0, 1, 2}) {
    SCOPED_TRACE("descriptor " + std::to_string(fd) + " closed");
    std::string dst = dir_ / ("dst" + std::to_string(fd));
    Launch how;
    how.closed = {fd};
    Outcome r = run_cli(dir_, {"batch", "-j", "8", src, dst, "8x8"}, how);
    EXPECT_EQ(r.status, 1);
    if (fd != 1) {
      EXPECT_EQ(r.out, "wrote " + std::to_string(kGood) + " of 42 files into " + dst + "\n");
    }
    if (fd != 2) {
      EXPECT_NE(r.err.find("bad1.png: "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("bad2.png: "), std::string::npos) << r.err;
    }
    for (int i = 0; i < kGood; ++i)
      EXPECT_EQ(size_of(dst + "/p" + std::to_string(i) + ".png"), "8x5") << i;
  }
}

// A standard stream that starts closed fails as a closed one would, not
// as an empty input or an output that took everything: `info` into a
// closed standard output said nothing and exited 0, and a fit of a closed
// standard input said "unknown image type".
TEST_F(Cli, AClosedStandardStreamIsNoEmptyOne) {
  const std::string kNoStdout = "vorlix: could not write to standard output: Bad file descriptor\n";
  const struct {
    int fd;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {1, {"info", in_}, kNoStdout},
      {1, {"--version"}, kNoStdout},
      {1, {"fit", in_, "png:-", "8x8"}, kNoStdout},
      {0,
       {"fit", "-", dir_ / "o.png", "8x8"},
       "vorlix: -: cannot read the stream: Bad file descriptor\n"},
      {0, {"info", "-"}, "vorlix: -: cannot read the stream: Bad file descriptor\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + ", descriptor " + std::to_string(c.fd) + " closed");
    Launch how;
    how.closed = {c.fd};
    Outcome r = run_cli(dir_, c.args, how);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(vt::file_exists(dir_ / "o.png"));
}

#ifdef VORLIX_HAVE_INTAKE
// The photo intake seen from the command: a JPEG's EXIF orientation is
// applied to every command's sizes, and the switches turn it off.

// The corpus's picture stored in eight orientations (and once with an
// orientation of 0) gives the same upright thumbnail; a portrait stored on
// its side comes out standing.
TEST_F(Cli, CorpusPhotosComeOutUpright) {
  const std::string folder = std::string(VORLIX_CORPUS_DIR) + "/formats/jpeg/exif_orientation";
  if (!vt::file_exists(folder + "/Landscape_1.jpg"))
    GTEST_SKIP() << "no corpus at " << VORLIX_CORPUS_DIR;
  const std::string out = dir_ / "upright";
  std::vector<std::string> args = {"-q", "95", "--quiet", "thumbnail", "-o", out};
  for (int n = 0; n <= 8; ++n) args.push_back(folder + "/Landscape_" + std::to_string(n) + ".jpg");
  for (const char* name : {"Portrait_1.jpg", "Portrait_6.jpg", "Portrait_8.jpg"})
    args.push_back(folder + "/" + name);
  args.push_back("200");
  Outcome r = run_cli(dir_, args);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string first = out + "/Landscape_1.jpg";
  for (int n = 0; n <= 8; ++n) {
    const std::string name = out + "/Landscape_" + std::to_string(n) + ".jpg";
    EXPECT_EQ(size_of(name), "200x133") << name;
    EXPECT_GT(vt::psnr(name, first), 25) << name;  // each also draws its number
  }
  for (const char* name : {"Portrait_1.jpg", "Portrait_6.jpg", "Portrait_8.jpg"})
    EXPECT_EQ(size_of(out + "/" + name), "133x200") << name;
  r = run_cli(dir_, {"info", folder + "/Landscape_6.jpg", folder + "/Landscape_0.jpg"});
  EXPECT_NE(r.out.find("\"height\":1800,\"format\":\"jpeg\",\"file_size\":352727,"
                       "\"orientation\":6}\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("\"orientation\"", r.out.find('\n')), std::string::npos) << r.out;
}

// Each switch alone and both together, for a JPEG stored turned (EXIF 6),
// one without EXIF, and a PNG: what is written and its size.
TEST_F(Cli, IntakeSwitchesChooseOrientationAndDecoder) {
  ASSERT_TRUE(vt::make_image(dir_ / "plain.jpg", 60, 40, 3));
  ASSERT_TRUE(vt::write_file(dir_ / "turned.jpg",
                             vt::with_orientation(vt::read_file(dir_ / "plain.jpg"), 6)));
  const struct {
    const char* input;
    std::vector<std::string> switches;
    const char* size;
    bool library_bytes;  // the library's own vorlix_fit output
  } cases[] = {
      {"turned.jpg", {}, "20x30", false},
      {"turned.jpg", {"--no-auto-orient"}, "30x20", false},
      {"turned.jpg", {"--library-decode"}, "20x30", false},
      {"turned.jpg", {"--no-auto-orient", "--library-decode"}, "30x20", true},
      {"plain.jpg", {}, "30x20", false},
      {"plain.jpg", {"--library-decode"}, "30x20", true},
      {"in.png", {}, "30x15", true},
      {"in.png", {"--no-auto-orient"}, "30x15", true},
  };
  for (const auto& c : cases) {
    const std::string in = dir_ / c.input, got = dir_ / "got.png", want = dir_ / "want.png";
    std::vector<std::string> args = c.switches;
    for (const std::string& a : {std::string("fit"), in, got, std::string("30x30")})
      args.push_back(a);
    Outcome r = run_cli(dir_, args);
    SCOPED_TRACE(std::string(c.input) + " " + std::to_string(c.switches.size()) + " switches");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(size_of(got), c.size);
    ASSERT_EQ(vorlix_fit(in.c_str(), want.c_str(), 30, 30), 1);
    EXPECT_EQ(vt::read_file(got) == vt::read_file(want), c.library_bytes);
  }
  // A batch writes per file what the single command writes.
  ASSERT_EQ(mkdir((dir_ / "photos").c_str(), 0755), 0);
  ASSERT_TRUE(vt::write_file(dir_ / "photos/turned.jpg", vt::read_file(dir_ / "turned.jpg")));
  Outcome r =
      run_cli(dir_, {"--quiet", "-j", "2", "batch", dir_ / "photos", dir_ / "small", "30x30"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(run_cli(dir_, {"fit", dir_ / "turned.jpg", dir_ / "one.jpg", "30x30"}).status, 0);
  EXPECT_EQ(size_of(dir_ / "small/turned.jpg"), "20x30");
  EXPECT_TRUE(vt::read_file(dir_ / "small/turned.jpg") == vt::read_file(dir_ / "one.jpg"));
}

// With every switch off the colour samples are written as the library
// writes them; a profile the intake cannot use is one warning line and the
// numbers as stored; info names the colour space and a PNG's orientation.
TEST_F(Cli, TheColourSwitchWarningsAndReport) {
  const std::string colour = std::string(VORLIX_CORPUS_DIR) + "/formats/colour/";
  int samples = 0;
  for (const char* f :
       {"p3-apples.jpg", "cmyk-fogra39-citrus.jpg", "p3-chart.png", "exif-orientation-6.png"}) {
    const std::string in = colour + f;
    if (!vt::file_exists(in)) continue;
    ++samples;
    SCOPED_TRACE(f);
    Outcome r = run_cli(dir_, {"--no-auto-orient", "--library-decode", "--no-colour-convert", "fit",
                               in, dir_ / "got.jpg", "40x40"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(vorlix_fit(in.c_str(), (dir_ / "want.jpg").c_str(), 40, 40), 1);
    EXPECT_TRUE(vt::read_file(dir_ / "got.jpg") == vt::read_file(dir_ / "want.jpg"));
  }
  if (std::string(vorlix_intake_version()).find("Little CMS") == std::string::npos)
    GTEST_SKIP() << "the photo intake is built without Little CMS";
  // An iCCP chunk whose profile does not inflate (stb and the library pass
  // over chunk CRCs).
  ASSERT_TRUE(vt::make_image(dir_ / "plain.png", 40, 30, 3));
  const std::string png = vt::read_file(dir_ / "plain.png");
  const std::string body = std::string("icc\0\0", 5) + "not zlib";
  const std::string chunk = std::string("\0\0\0", 3) + static_cast<char>(body.size()) + "iCCP" +
                            body + std::string(4, '\0');
  ASSERT_TRUE(vt::write_file(dir_ / "broken.png", png.substr(0, 33) + chunk + png.substr(33)));
  Outcome r = run_cli(dir_, {"fit", dir_ / "broken.png", dir_ / "got.png", "20x20"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "vorlix: warning: " + dir_ / "broken.png" +
                       ": its colour profile (iCCP) does not inflate: the colours are kept as "
                       "stored\n");
  ASSERT_EQ(vorlix_fit((dir_ / "broken.png").c_str(), (dir_ / "want.png").c_str(), 20, 20), 1);
  EXPECT_TRUE(vt::read_file(dir_ / "got.png") == vt::read_file(dir_ / "want.png"));
  EXPECT_EQ(
      run_cli(dir_, {"--no-colour-convert", "fit", dir_ / "broken.png", dir_ / "off.png", "20x20"})
          .err,
      "");
  if (samples == 0) GTEST_SKIP() << "no colour samples in " << colour;
  const std::string sideways = colour + "exif-orientation-6.png";
  if (vt::file_exists(sideways)) {
    ASSERT_EQ(run_cli(dir_, {"fit", sideways, dir_ / "upright.png", "400x400"}).status, 0);
    EXPECT_EQ(size_of(dir_ / "upright.png"), "400x267");
    EXPECT_NE(run_cli(dir_, {"info", sideways}).out.find(",\"orientation\":6}"), std::string::npos);
  }
  const std::string apples = colour + "p3-apples.jpg";
  if (vt::file_exists(apples)) {
    EXPECT_NE(run_cli(dir_, {"info", apples}).out.find(",\"colour\":\"Display P3"),
              std::string::npos);
  }
}

// A cut JPEG fails through the intake with the library's reason, in a batch
// too, and its output is not written.
TEST_F(Cli, ACutJpegFailsThroughTheIntake) {
  ASSERT_TRUE(vt::make_image(dir_ / "whole.jpg", 60, 40, 3));
  const std::string whole = vt::read_file(dir_ / "whole.jpg");
  ASSERT_EQ(mkdir((dir_ / "cut").c_str(), 0755), 0);
  ASSERT_TRUE(vt::write_file(dir_ / "cut/a.jpg", vt::with_orientation(whole, 6).substr(0, 500)));
  Outcome r = run_cli(dir_, {"--quiet", "batch", dir_ / "cut", dir_ / "out", "30x30"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vorlix: " + dir_ / "cut/a.jpg" + ": Failed to load image: file is truncated\n");
  EXPECT_FALSE(vt::file_exists(dir_ / "out/a.jpg"));
  // Cut in its scan data and turned by the host after the library's own
  // decode: the clean-up of that path adds no reason of its own.
  ASSERT_TRUE(vt::make_image(dir_ / "big.jpg", 600, 400, 3));
  const std::string big = vt::with_orientation(vt::read_file(dir_ / "big.jpg"), 6);
  ASSERT_TRUE(vt::write_file(dir_ / "cut.jpg", big.substr(0, big.size() / 2)));
  r = run_cli(dir_, {"--library-decode", "fit", dir_ / "cut.jpg", dir_ / "o.png", "30x30"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vorlix: " + dir_ / "cut.jpg" + ": Failed to load image: file is truncated\n");
}
// Two small JPEGs the library does not read as the intake does: 32x16,
// arithmetic-coded (stb has no arithmetic decoder) and CMYK (which the
// library decodes).
std::string arithmetic_jpeg() {
  return std::string(
      "\xff\xd8\xff\xdb\x00\x43\x00\x10\x0b\x0c\x0e\x0c\x0a\x10\x0e\x0d\x0e\x12\x11\x10\x13\x18\x28"
      "\x1a"
      "\x18\x16\x16\x18\x31\x23\x25\x1d\x28\x3a\x33\x3d\x3c\x39\x33\x38\x37\x40\x48\x5c\x4e\x40\x44"
      "\x57"
      "\x45\x37\x38\x50\x6d\x51\x57\x5f\x62\x67\x68\x67\x3e\x4d\x71\x79\x70\x64\x78\x5c\x65\x67\x63"
      "\xff"
      "\xdb\x00\x43\x01\x11\x12\x12\x18\x15\x18\x2f\x1a\x1a\x2f\x63\x42\x38\x42\x63\x63\x63\x63\x63"
      "\x63"
      "\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63"
      "\x63"
      "\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\xff\xc9\x00"
      "\x11"
      "\x08\x00\x10\x00\x20\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01\xff\xcc\x00\x0a\x00\x10\x10\x05"
      "\x01"
      "\x10\x11\x05\xff\xda\x00\x0c\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00\xff\x00\x68\xbf\x31\x04"
      "\xe8"
      "\xd5\xc8\xaa\x6f\x52\x1c\x2f\xca\x7c\x95\xf4\x13\x53\x2f\x6f\x29\xb2\x03\xfb\x68\x82\xcf\x8a"
      "\x62"
      "\x20\xe7\x71\xe0\x29\xbe\xe4\xc4\xff\xd9",
      226);
}

std::string cmyk_jpeg() {
  return std::string(
      "\xff\xd8\xff\xee\x00\x0e\x41\x64\x6f\x62\x65\x00\x64\x00\x00\x00\x00\x00\xff\xdb\x00\x43\x00"
      "\x10"
      "\x0b\x0c\x0e\x0c\x0a\x10\x0e\x0d\x0e\x12\x11\x10\x13\x18\x28\x1a\x18\x16\x16\x18\x31\x23\x25"
      "\x1d"
      "\x28\x3a\x33\x3d\x3c\x39\x33\x38\x37\x40\x48\x5c\x4e\x40\x44\x57\x45\x37\x38\x50\x6d\x51\x57"
      "\x5f"
      "\x62\x67\x68\x67\x3e\x4d\x71\x79\x70\x64\x78\x5c\x65\x67\x63\xff\xc0\x00\x14\x08\x00\x10\x00"
      "\x20"
      "\x04\x43\x11\x00\x4d\x11\x00\x59\x11\x00\x4b\x11\x00\xff\xc4\x00\x17\x00\x01\x01\x01\x01\x00"
      "\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x06\x05\x07\xff\xc4\x00\x18\x10\x01\x00\x03\x01"
      "\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x04\x15\x41\x62\xff\xda\x00\x0e\x04\x43\x00"
      "\x4d"
      "\x00\x59\x00\x4b\x00\x00\x3f\x00\x8d\x85\x89\xba\x7e\x53\xe9\xf6\xfc\x2c\x29\xf9\x05\x0c\x2c"
      "\x29"
      "\xf9\x05\x04\x2c\x29\xf9\x07\x1f\x85\x8e\x81\x4f\xc8\x37\xe1\x61\x4f\xc8\x28\x61\x61\x4f\xc8"
      "\x28"
      "\x21\x61\x4f\xc8\x3f\xff\xd9",
      223);
}

// One photo arriving as a regular file, as standard input by its own name,
// with --shrink-only, and as "-" gives one upright picture, and `info`
// reports its orientation each way; an arithmetic-coded JPEG, which the
// library cannot read, is reported from the intake's header read.
TEST_F(Cli, OnePhotoHoweverItArrives) {
  ASSERT_TRUE(vt::make_image(dir_ / "plain.jpg", 90, 60, 3));
  const std::string photo = vt::with_orientation(vt::read_file(dir_ / "plain.jpg"), 6);
  ASSERT_TRUE(vt::write_file(dir_ / "photo.jpg", photo));
  const struct {
    const char* story;
    std::vector<std::string> args;
    bool piped;
  } cases[] = {
      {"a regular file", {"thumbnail", dir_ / "photo.jpg", dir_ / "o.png", "30"}, false},
      {"/dev/stdin", {"thumbnail", "/dev/stdin", dir_ / "o.png", "30"}, true},
      {"/dev/stdin, shrink-only",
       {"--shrink-only", "thumbnail", "/dev/stdin", dir_ / "o.png", "30"},
       true},
      {"-", {"thumbnail", "-", dir_ / "o.png", "30"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.story);
    Launch how;
    if (c.piped) how.stdin_bytes = photo;
    unlink((dir_ / "o.png").c_str());
    Outcome r = run_cli(dir_, c.args, how);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(size_of(dir_ / "o.png"), "20x30");
    std::vector<std::string> info = {"info",
                                     c.piped ? c.args[c.args.size() - 3] : dir_ / "photo.jpg"};
    r = run_cli(dir_, info, how);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"width\":90,\"height\":60,\"format\":\"jpeg\",\"file_size\":" +
                         std::to_string(photo.size()) + ",\"orientation\":6}\n"),
              std::string::npos)
        << r.out;
  }
  const std::string arith = vt::with_orientation(arithmetic_jpeg(), 8);
  ASSERT_TRUE(vt::write_file(dir_ / "arith.jpg", arith));
  Outcome r = run_cli(dir_, {"info", dir_ / "arith.jpg"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"path\":\"" + dir_ / "arith.jpg" +
                       "\",\"width\":32,\"height\":16,\"format\":\"jpeg\",\"file_size\":" +
                       std::to_string(arith.size()) + ",\"orientation\":8}\n");
  r = run_cli(dir_, {"fit", dir_ / "arith.jpg", dir_ / "a.png", "16x16"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(size_of(dir_ / "a.png"), "8x16");
}

// A turned photo that passes through the library's decode (with
// --library-decode, or CMYK) leaves nothing in TMPDIR while the command
// writes its output, nor after a stop signal then. (The output is a FIFO,
// whose open keeps the command waiting.)
TEST_F(Cli, ATurnedPhotoLeavesNothingInTmpdir) {
  ASSERT_TRUE(vt::make_image(dir_ / "plain.jpg", 60, 40, 3));
  ASSERT_TRUE(vt::write_file(dir_ / "turned.jpg",
                             vt::with_orientation(vt::read_file(dir_ / "plain.jpg"), 6)));
  ASSERT_TRUE(vt::write_file(dir_ / "cmyk.jpg", vt::with_orientation(cmyk_jpeg(), 6)));
  const std::string tmp = dir_ / "tmp", fifo = dir_ / "out.png";
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::vector<std::string> args;
    int sig;
  } cases[] = {
      {{"--library-decode", "fit", dir_ / "turned.jpg", fifo, "20x20"}, SIGINT},
      {{"--library-decode", "fit", dir_ / "turned.jpg", fifo, "20x20"}, SIGTERM},
      {{"fit", dir_ / "cmyk.jpg", fifo, "20x20"}, SIGHUP},
      {{"fit", dir_ / "cmyk.jpg", fifo, "20x20"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 3] + " " + std::to_string(c.sig));
    Launch how;
    how.tmpdir = tmp;
    pid_t cli = start_cli(c.args, how, dir_ / ".stdout", dir_ / ".stderr");
    ASSERT_GT(cli, 0);
    usleep(300000);  // the command waits in the open of its output
    EXPECT_TRUE(folder_contents(tmp).empty()) << folder_contents(tmp).begin()->first;
    if (c.sig) {
      EXPECT_EQ(kill(cli, c.sig), 0);
      EXPECT_EQ(wait_status(cli), 128 + c.sig);
    } else {
      int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
      char buf[4096];
      while (fd >= 0 && read(fd, buf, sizeof buf) > 0) {
      }
      if (fd >= 0) close(fd);
      EXPECT_EQ(wait_status(cli), 0) << vt::read_file(dir_ / ".stderr");
    }
    EXPECT_TRUE(folder_contents(tmp).empty()) << folder_contents(tmp).begin()->first;
  }
  // A batch of four workers stopped while they work leaves nothing either.
  const std::string src = dir_ / "src", dst = dir_ / "dst";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_TRUE(vt::make_image(dir_ / "big.jpg", 1500, 1000, 3));
  const std::string big = vt::with_orientation(vt::read_file(dir_ / "big.jpg"), 6);
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(vt::write_file(src + "/p" + std::to_string(i) + ".jpg", big));
  Launch how;
  how.tmpdir = tmp;
  pid_t cli = start_cli({"--library-decode", "--quiet", "batch", "-j", "4", src, dst, "300x300"},
                        how, dir_ / ".stdout", dir_ / ".stderr");
  ASSERT_GT(cli, 0);
  for (int tries = 0; tries < 10000 && folder_contents(dst).empty(); ++tries) usleep(500);
  EXPECT_EQ(kill(cli, SIGINT), 0);
  EXPECT_EQ(wait_status(cli), 128 + SIGINT);
  EXPECT_TRUE(folder_contents(tmp).empty()) << folder_contents(tmp).size() << " left";
}

// Without /proc, a turned photo through the library's decode passes
// through a private folder in TMPDIR during the file; a stop signal then
// removes it with the command (root only: /proc is unmounted in a mount
// namespace of the command's own).
TEST_F(Cli, WithoutProcTheTurnedPhotosFolderGoesWithAStopSignal) {
  ASSERT_TRUE(vt::make_image(dir_ / "plain.jpg", 60, 40, 3));
  const std::string turned = dir_ / "turned.jpg", tmp = dir_ / "tmp", fifo = dir_ / "out.png";
  ASSERT_TRUE(vt::write_file(turned, vt::with_orientation(vt::read_file(dir_ / "plain.jpg"), 6)));
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    pid_t cli = fork();
    if (cli == 0) {
      if (unshare(CLONE_NEWNS) != 0 ||
          mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
          umount2("/proc", MNT_DETACH) != 0)
        _exit(kSetupFailed);
      setenv("TMPDIR", tmp.c_str(), 1);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      const char* argv[] = {
          VORLIX_CLI, "--library-decode", "fit", turned.c_str(), fifo.c_str(), "20x20", nullptr};
      execv(argv[0], const_cast<char**>(argv));
      _exit(127);
    }
    ASSERT_GT(cli, 0);
    for (int tries = 0; tries < 5000 && folder_contents(tmp).empty(); ++tries) {
      int status = 0;
      if (waitpid(cli, &status, WNOHANG) == cli) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == kSetupFailed)
          GTEST_SKIP() << "/proc cannot be unmounted here (root needed)";
        FAIL() << "the command ended early: " << status;
      }
      usleep(1000);
    }
    EXPECT_FALSE(folder_contents(tmp).empty()) << "nothing was staged";
    EXPECT_EQ(kill(cli, sig), 0);
    EXPECT_EQ(wait_status(cli), 128 + sig);
    EXPECT_TRUE(folder_contents(tmp).empty()) << folder_contents(tmp).begin()->first;
  }
}
#endif

// ---------------------------------------------------------------------------
// Each cause of a failure, made real, is named with the system's reason.

class CliCauses : public Cli {
 protected:
  void SetUp() override {
    Cli::SetUp();
    // Readable by the unprivileged user the permission row runs as.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(in_.c_str(), 0644), 0);
    ASSERT_EQ(mkdir((dir_ / "folder").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ / "locked").c_str(), 0555), 0);
    ASSERT_EQ(mkdir((dir_ / "mnt").c_str(), 0755), 0);
    ASSERT_TRUE(vt::make_image(dir_ / "big.png", 256, 256, 3));
  }
  struct Case {
    const char* cause;
    std::vector<std::string> args;
    Launch how;
    std::string line;  // after "vorlix: ", with IN and DIR expanded
  };
  void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::vector<std::string> args = c.args;
      for (auto& a : args) a = expand_text(a);
      Outcome r = run_cli(dir_, args, c.how);
      SCOPED_TRACE(c.cause);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "vorlix: " + expand_text(c.line) + "\n");
    }
  }
};

TEST_F(CliCauses, EachCauseGivesTheSystemsReason) {
  Launch plain, nobody, fsize, nofile;
  nobody.as_nobody = true;
  fsize.file_size_limit = 4096;
  nofile.open_files_limit = 4;
  const std::string long_name(300, 'n');
  std::vector<Case> cases = {
      {"missing folder",
       {"fit", "IN", "DIR/no/o.png", "10x10"},
       plain,
       "DIR/no/o.png: Failed to write PNG output: No such file or directory"},
      {"directory as output",
       {"fit", "IN", "DIR/folder", "10x10"},
       plain,
       "DIR/folder: Failed to write PNG output: Is a directory"},
      {"directory as input",
       {"fit", "DIR/folder", "DIR/o.png", "10x10"},
       plain,
       "DIR/folder: Failed to inspect or load image: unknown image type: Is a directory"},
      {"directory as input of info",
       {"info", "DIR/folder"},
       plain,
       "DIR/folder: Failed to read image info: unknown image type: Is a directory"},
      {"no permission",
       {"fit", "IN", "DIR/locked/o.png", "10x10"},
       nobody,
       "DIR/locked/o.png: Failed to write PNG output: Permission denied"},
      {"file-size limit",
       {"exact", "DIR/big.png", "DIR/o.bmp", "200x200"},
       fsize,
       "DIR/o.bmp: Failed to write BMP output: File too large"},
      {"name too long",
       {"fit", "IN", "DIR/" + long_name + ".png", "10x10"},
       plain,
       "DIR/" + long_name + ".png: Failed to write PNG output: File name too long"},
      {"no free descriptors",
       {"fit", "IN", "DIR/o.png", "10x10"},
       nofile,
       "DIR/o.png: Failed to write PNG output: Too many open files"},
  };
  if (geteuid() == 0 || access((dir_ / "locked").c_str(), W_OK) != 0) {
    check(cases);
  } else {
    ADD_FAILURE() << "a folder of mode 0555 is writable to this user";
  }
#if defined(VORLIX_SANITIZED)
  std::printf("the no-memory row is not run: the sanitizers reserve address space of their own\n");
#else
  Launch small;
  small.address_space_limit = 256L << 20;
  check({{"no memory",
          {"exact", "IN", "DIR/o.bmp", "20000x20000"},
          small,
          "IN: Out of memory allocating 20000x20000 (1200000000 bytes) destination buffer: Cannot "
          "allocate memory"}});
#endif
}

// Under an address-space limit just above what the loader needs, the
// command's own first allocations fail; libstdc++ may then have no room for
// the exception object itself. Each step up to the first success must end
// with a message and status 1, never a signal.
TEST_F(Cli, ATinyAddressSpaceEndsInAMessageNotASignal) {
#if defined(VORLIX_SANITIZED)
  GTEST_SKIP() << "the sanitizers reserve address space of their own";
#else
  // To a file, and to standard output, whose image is staged in TMPDIR
  // first: that must be gone after every step too.
  const std::string tmp = dir_ / "tmp";
  ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
  for (const std::string& out : {dir_ / "o.png", std::string("png:-")}) {
    bool loaded = false, written = false;
    for (long kib = 4096; kib <= 65536 && !written; kib += 20) {
      Launch tiny;
      tiny.address_space_limit = kib << 10;
      tiny.tmpdir = tmp;
      Outcome r = run_cli(dir_, {"exact", in_, out, "10x10"}, tiny);
      SCOPED_TRACE(out + " at " + std::to_string(kib) + " KiB: " + r.err);
      EXPECT_TRUE(folder_contents(tmp).empty()) << "left in TMPDIR";
      // The loader's own failures ("error while loading shared libraries",
      // "cannot allocate TLS data structures") come before the command runs;
      // so does its SIGSEGV in init_tls, where glibc's loader does not check
      // the allocation of the TLS block, at a limit just below the first the
      // command starts under (which one depends on the libraries it maps).
      const bool loader_signal = r.status == 128 + SIGSEGV && r.err.empty() && !loaded;
      if ((r.status == 127 && r.err.rfind("vorlix: ", 0) != 0) || loader_signal) {
        EXPECT_FALSE(loaded) << "the loader failed above a limit the command started under";
        continue;
      }
      loaded = true;
      written = r.status == 0;
      if (!written) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("vorlix: ", 0), 0u);
        EXPECT_EQ(r.err.find("terminate called"), std::string::npos);
      }
    }
    EXPECT_TRUE(written) << "no limit up to 64 MiB let the command write";
  }
#endif
}

// A read-only file system and a full disk, as tmpfs mounts in a mount
// namespace of the command's own.
TEST_F(CliCauses, AReadOnlyOrFullFileSystemGivesTheSystemsReason) {
  Launch ro, full;
  ro.tmpfs_at = full.tmpfs_at = dir_ / "mnt";
  ro.tmpfs_read_only = true;
  full.tmpfs_kib = 16;
  Launch ro_tmpdir = ro, full_tmpdir = full;
  ro_tmpdir.tmpdir = full_tmpdir.tmpdir = dir_ / "mnt";
  Outcome probe = run_cli(dir_, {"--version"}, ro);
  if (probe.status == kSetupFailed)
    GTEST_SKIP() << "this machine lets no process mount a tmpfs in a namespace of its own";
  check({{"read-only file system",
          {"fit", "IN", "DIR/mnt/o.png", "10x10"},
          ro,
          "DIR/mnt/o.png: Failed to write PNG output: Read-only file system"},
         {"full disk",
          {"exact", "DIR/big.png", "DIR/mnt/o.bmp", "256x256"},
          full,
          "DIR/mnt/o.bmp: Failed to write BMP output: No space left on device"},
         // Standard output's image is made in TMPDIR first: the line says
         // where, since standard output itself did not fail.
         {"read-only TMPDIR",
          {"fit", "IN", "png:-", "10x10"},
          ro_tmpdir,
          "DIR/mnt: cannot create a temporary folder: Read-only file system"},
         {"full TMPDIR",
          {"exact", "DIR/big.png", "bmp:-", "256x256"},
          full_tmpdir,
          "- (made first in DIR/mnt): Failed to write BMP output: No space left on device"}});
}

// --shrink-only reads the input twice (its size, then the resize): a pipe
// or a FIFO is held once, as - is.
TEST_F(Cli, ShrinkOnlyReadsAPipeOrAFifo) {
  const std::string bytes = vt::read_file(in_);  // 40x20
  const std::string out = dir_ / "out.png";
  {
    Launch how;
    how.stdin_bytes = bytes;
    Outcome r = run_cli(dir_, {"fit", "--shrink-only", "/dev/stdin", out, "100x100"}, how);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(size_of(out), "40x20");
  }
  unlink(out.c_str());
  {
    const std::string fifo = dir_ / "fifo.png";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // The bytes wait in the FIFO while this process holds it open for
    // reading; with no writer left, the command reads them and then its end.
    int keep = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(keep, 0);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(writer);
    Outcome r = run_cli(dir_, {"thumbnail", "--shrink-only", fifo, out, "64"});
    close(keep);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(size_of(out), "40x20");
  }
}

// A name's control bytes do not reach the terminal raw: failure lines
// quote it as the shell does, the JSON of info stays JSON.
TEST_F(Cli, ControlBytesInNamesAreEscaped) {
  const struct {
    std::string name, shown;  // shown with SRC for the folder
  } cases[] = {
      {"new\nline.png", "$'SRC/new\\nline.png'"},
      {"esc\x1b[2J.png", "$'SRC/esc\\x1b[2J.png'"},
      {"tab\t'q'.png", "$'SRC/tab\\t\\'q\\'.png'"},
      {"c1-\xc2\x9b.png", "$'SRC/c1-\\xc2\\x9b.png'"},
      {"latin1-\xe9.png", "$'SRC/latin1-\\xe9.png'"},
      {"caf\xc3\xa9 ok.png", "SRC/caf\xc3\xa9 ok.png"},
  };
  std::string src = dir_ / "src";
  auto shown = [&](std::string text) { return text.replace(text.find("SRC"), 3, src); };
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  std::vector<std::string> want;
  for (const auto& c : cases) {
    ASSERT_TRUE(vt::write_file(src + "/" + c.name, "not an image"));
    want.push_back("vorlix: " + shown(c.shown) +
                   ": Failed to inspect or load image: unknown image type");
  }
  std::sort(want.begin(), want.end());
  Outcome r = run_cli(dir_, {"batch", "-j", "2", src, dir_ / "dst", "8x8"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines_of(r.err), want);
  // The summary names the output folder the same way.
  ASSERT_EQ(mkdir((dir_ / "one").c_str(), 0755), 0);
  ASSERT_TRUE(vt::write_file(dir_ / "one/a.png", vt::read_file(in_)));
  r = run_cli(dir_, {"batch", dir_ / "one", dir_ / "dst\nx", "8x8"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "wrote 1 of 1 files into $'" + dir_ / "dst\\nx'\n");
  // Single files and info likewise; info's JSON is unchanged.
  r = run_cli(dir_, {"fit", src + "/" + cases[0].name, dir_ / "o.png", "8x8"});
  EXPECT_EQ(r.err, "vorlix: " + shown(cases[0].shown) +
                       ": Failed to inspect or load image: unknown image type\n");
  ASSERT_TRUE(vt::write_file(dir_ / "new\nline.png", vt::read_file(in_)));
  r = run_cli(dir_, {"info", dir_ / "new\nline.png", dir_ / "gone\n.png"});
  EXPECT_EQ(r.out.rfind("{\"path\":\"" + dir_ / "new\\nline.png\",", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "vorlix: $'" + dir_ / "gone\\n.png'" +
                       ": Failed to stat file: No such file or directory\n");
}

// help and help COMMAND print the help; -j's default is the CPUs the
// process may run on.
TEST_F(Cli, HelpCommandAndTheJobsDefault) {
  Launch two;
  two.cpus = 1;
  Outcome help = run_cli(dir_, {"--help"}, two);
  EXPECT_NE(help.out.find("may run on, now 1)"), std::string::npos) << help.out;
  Outcome r = run_cli(dir_, {"help"}, two);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, help.out);
  r = run_cli(dir_, {"help", "thumbnail"}, two);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "usage: vorlix [OPTIONS] thumbnail IN OUT SIZE  or  thumbnail -o DIR IN... "
            "SIZE\n\n" +
                help.out);
}

// FORMAT:- is standard output in that format.
TEST_F(Cli, FormatColonDashWritesStandardOutput) {
  ASSERT_TRUE(vorlix_fit(in_.c_str(), (dir_ / "want.bmp").c_str(), 12, 12));
  Launch here;  // where a file of such a name would go
  here.cwd = dir_.path();
  Outcome r = run_cli(dir_, {"fit", in_, "bmp:-", "12X12"}, here);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == vt::read_file(dir_ / "want.bmp")) << r.out.size() << " bytes";
  r = run_cli(dir_, {"fit", in_, "BMP:-", "12x12", "--format", "bmp"}, here);
  EXPECT_EQ(r.status, 0) << r.err;
  r = run_cli(dir_, {"fit", in_, "png:-", "12x12"}, here);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 4), "\x89PNG");
  EXPECT_FALSE(vt::file_exists(dir_ / "png:-"));
}

// pid's state letter from /proc ('Z' for a zombie), or 0 when it is gone.
char process_state(pid_t pid) {
  std::string stat = vt::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// Workers die with the command, however it ends, and write nothing after
// it: a worker kept waiting on a FIFO is fed a picture once the command has
// ended, which a surviving worker would write. SIGINT, SIGTERM and SIGHUP
// end the command by their own status.
TEST_F(Cli, WorkersDoNotOutliveTheCommand) {
  ASSERT_TRUE(vt::make_image(dir_ / "picture.png", 16, 16, 3));
  const std::string picture = vt::read_file(dir_ / "picture.png");
  std::string src = dir_ / "src";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(vt::make_image(src + "/p" + std::to_string(i) + ".png", 16, 16, 3));
  std::string stuck = src + "/stuck.png";
  ASSERT_EQ(mkfifo(stuck.c_str(), 0644), 0);
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    std::string dst = dir_ / ("dst" + std::to_string(sig));
    int hold = open(stuck.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(hold, 0);
    Launch how;
    pid_t cli =
        start_cli({"batch", "-j", "3", src, dst, "8x8"}, how, dir_ / ".stdout", dir_ / ".stderr");
    ASSERT_GT(cli, 0);
    pid_t worker = worker_holding(cli, stuck);
    EXPECT_GT(worker, 0) << "no worker opened the FIFO";
    std::vector<pid_t> workers = children_of(cli);
    EXPECT_EQ(kill(cli, sig), 0);
    EXPECT_EQ(wait_status(cli), 128 + sig);
    for (pid_t w : workers) {
      char state = 'R';
      for (int tries = 0; tries < 5000 && (state = process_state(w)) != 0 && state != 'Z'; ++tries)
        usleep(1000);
      EXPECT_TRUE(state == 0 || state == 'Z') << "worker " << w << " still runs";
    }
    EXPECT_EQ(write(hold, picture.data(), picture.size()), static_cast<ssize_t>(picture.size()));
    close(hold);
    usleep(100000);
    EXPECT_EQ(size_of(dst + "/stuck.png"), "unreadable") << "written after the command ended";
    for (const auto& f : folder_contents(dst)) {
      // A worker killed with the command between the writer's link of its
      // finished temporary and the rename can leave it, always whole; the
      // command cannot remove it, as it is killed too. Any other signal
      // gives the command the time to.
      if (sig == SIGKILL && f.first[0] == '.' && size_of(dst + "/" + f.first) == "8x8") continue;
      EXPECT_NE(f.first[0], '.') << f.first << " left";
    }
  }
}

// When worker processes cannot be had (a process limit, too few file
// descriptors for a worker beside the library's own), the command says so
// once and does the files itself: every file written.
TEST_F(Cli, WithoutWorkersTheCommandDoesTheFilesItself) {
  std::string shared = dir_ / "shared", src = shared + "/src";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  const int kFiles = 12;
  for (int i = 0; i < kFiles; ++i)
    ASSERT_TRUE(vt::make_image(src + "/p" + std::to_string(i) + ".png", 24, 16, 3, i));
  const struct {
    const char* what;
    long processes, files;
  } cases[] = {{"one process", 1, -1}, {"six descriptors", -1, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
#if defined(VORLIX_SANITIZED)
    if (c.processes == 1) {
      std::printf("the one-process row is not run: LeakSanitizer starts a thread at exit\n");
      continue;
    }
#endif
#if defined(VORLIX_UNDER_VALGRIND)
    if (c.files >= 0) {
      std::printf("the descriptor row is not run: valgrind keeps a limit of its own\n");
      continue;
    }
#endif
    std::string dst = shared + "/" + c.what;
    Launch how;
    how.processes_limit = c.processes;
    how.open_files_limit = c.files;
    Outcome r = run_cli(dir_, {"batch", "-j", "4", src, dst, "8x8"}, how);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote 12 of 12 files into " + dst + "\n");
    EXPECT_EQ(r.err.rfind("vorlix: cannot start worker processes (", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    for (int i = 0; i < kFiles; ++i)
      EXPECT_EQ(size_of(dst + "/p" + std::to_string(i) + ".png"), "8x5") << i;
  }
}
// An image for standard output leaves nothing in TMPDIR however the
// command ends: a reader that goes away (SIGPIPE), or a signal while the
// library writes.
TEST_F(Cli, StandardOutputLeavesNothingBehind) {
  ASSERT_TRUE(vt::make_image(dir_ / "big.png", 300, 300, 3, 9));
  std::string tmp = dir_ / "tmp", reader = dir_ / "reader", input = dir_ / "input.png";
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(reader.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    Launch how;
    how.tmpdir = tmp;
    if (sig == SIGPIPE) {
      // `| head -c 10`: the reader takes ten bytes and goes.
      pid_t cli = start_cli({"fit", dir_ / "big.png", "-", "280x280", "--format", "png"}, how,
                            reader, dir_ / ".stderr");
      int fd = open(reader.c_str(), O_RDONLY);
      char ten[10];
      EXPECT_EQ(read(fd, ten, sizeof ten), 10);
      close(fd);
      EXPECT_EQ(wait_status(cli), 128 + SIGPIPE);
    } else {
      // The library is kept reading an input that never ends.
      int hold = open(input.c_str(), O_RDWR | O_CLOEXEC);
      pid_t cli = start_cli({"fit", input, "-", "20x20", "--format", "png"}, how, dir_ / ".stdout",
                            dir_ / ".stderr");
      for (int tries = 0; tries < 5000 && folder_contents(tmp).empty(); ++tries) usleep(1000);
      EXPECT_FALSE(folder_contents(tmp).empty()) << "nothing was staged";
      EXPECT_EQ(kill(cli, sig), 0);
      EXPECT_EQ(wait_status(cli), 128 + sig);
      close(hold);
      EXPECT_EQ(vt::read_file(dir_ / ".stdout"), "");
    }
    EXPECT_TRUE(folder_contents(tmp).empty()) << folder_contents(tmp).begin()->first;
  }
}

// A failed write to standard output is said once; a regular file is cut
// back to where the command found it, so it holds no part of the image.
TEST_F(Cli, AFailedStandardOutputIsSaidOnceAndLeavesNoPartialImage) {
  ASSERT_TRUE(vt::make_image(dir_ / "big.png", 300, 300, 3, 9));
  const std::vector<std::string> args = {"fit",     dir_ / "big.png", "-",
                                         "280x280", "--format",       "png"};
  Outcome whole = run_cli(dir_, args);
  ASSERT_EQ(whole.status, 0) << whole.err;
  const long image = static_cast<long>(whole.out.size());
  ASSERT_GT(image, 4096);
  // Space for the staged copy in TMPDIR, not for the image after what
  // standard output already holds.
  const std::string kept(static_cast<std::size_t>(image), 'k');
  const struct {
    const char* what;
    const char* stdout_path;
    bool closed;
    const char* reason;
  } cases[] = {
      {"full device", "/dev/full", false, "No space left on device"},
      {"closed", "", true, "Bad file descriptor"},
      {"regular file at its limit", "FILE", false, "File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Launch how;
    std::string path = c.stdout_path;
    if (path == "FILE") {
      path = dir_ / "out.bin";
      ASSERT_TRUE(vt::write_file(path, kept));
      how.stdout_append = true;
      how.file_size_limit = image + image / 2;
    }
    if (c.closed) how.closed = {1};
    how.stdout_path = path.empty() ? dir_ / ".stdout" : path;
    Outcome r = run_cli(dir_, args, how);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("vorlix: could not write to standard output: ") + c.reason + "\n");
    if (std::string(c.stdout_path) == "FILE") {
      EXPECT_TRUE(vt::read_file(path) == kept) << vt::read_file(path).size() << " bytes";
    }
  }
}

// A JPEG whose samples are not 8-bit (its frame header made to say 12) says
// that this precision is not supported, not only stb's "only 8-bit".
TEST_F(Cli, A12BitJpegSaysThePrecisionIsNotSupported) {
  ASSERT_TRUE(vt::make_image(dir_ / "eight.jpg", 16, 16, 3));
  std::string bytes = vt::read_file(dir_ / "eight.jpg");
  std::size_t sof = bytes.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  ASSERT_EQ(bytes[sof + 4], 8);  // after the marker and the segment's length
  bytes[sof + 4] = 12;
  const std::string twelve = dir_ / "twelve.jpg";
  ASSERT_TRUE(vt::write_file(twelve, bytes));
  std::vector<std::string> args = {"fit", twelve, dir_ / "o.png", "8x8"};
#ifdef VORLIX_HAVE_INTAKE
  args.push_back("--library-decode");  // the library's decoder, not the intake's
#endif
  Outcome r = run_cli(dir_, args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vorlix: " + twelve +
                       ": Failed to inspect or load image: only 8-bit: JPEG samples of 12 bits "
                       "(any precision but 8) are not supported\n");
}

// Jobs start while their estimated peaks fit into --memory: two FIFOs,
// each estimated at a process's own start (16 MiB), are read at once under
// the default budget and one after the other under --memory 20M. A size
// that is no size is a usage error.
TEST_F(Cli, MemoryBoundsTheJobsThatRunAtOnce) {
  for (const char* bad : {"0", "4GB", "lots", "-1"}) {
    Outcome r = run_cli(dir_, {"batch", "--memory", bad, dir_.path(), dir_ / "o", "8x8"});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_NE(r.err.find("--memory must be a size"), std::string::npos) << r.err;
  }
  ASSERT_TRUE(vt::make_image(dir_ / "picture.png", 16, 16, 3));
  const std::string picture = vt::read_file(dir_ / "picture.png");
  std::string src = dir_ / "src";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  const std::string first = src + "/f1.png", second = src + "/f2.png";
  for (const std::string& fifo : {first, second}) ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  for (bool bounded : {false, true}) {
    SCOPED_TRACE(bounded ? "--memory 20M" : "default budget");
    std::string dst = dir_ / (bounded ? "bounded" : "default");
    int hold1 = open(first.c_str(), O_RDWR | O_CLOEXEC),
        hold2 = open(second.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(hold1, 0);
    ASSERT_GE(hold2, 0);
    std::vector<std::string> args = {"batch", "-j", "2", src, dst, "8x8"};
    if (bounded) args.insert(args.begin(), {"--memory", "20M"});
    Launch how;
    pid_t cli = start_cli(args, how, dir_ / ".stdout", dir_ / ".stderr");
    auto holder = [&](const std::string& fifo) {
      for (pid_t kid : children_of(cli))
        if (holds_open(kid, fifo)) return kid;
      return -1;
    };
    pid_t one = -1, two = -1;
    for (int tries = 0; tries < 20000 && (bounded ? one < 0 && two < 0 : one < 0 || two < 0);
         ++tries) {
      one = holder(first);
      two = holder(second);
      usleep(1000);
    }
    EXPECT_TRUE(one > 0 || two > 0) << "neither FIFO was opened";
    if (bounded) {
      // The one running is fed; only then may the other start.
      int fed = one > 0 ? hold1 : hold2;
      usleep(200000);
      bool both = one > 0 && two > 0;
      EXPECT_FALSE(both) << "both read at once";
      for (pid_t kid : children_of(cli))
        EXPECT_FALSE(holds_open(kid, one > 0 ? second : first)) << "the other started";
      EXPECT_EQ(write(fed, picture.data(), picture.size()), static_cast<ssize_t>(picture.size()));
      close(fed);
      EXPECT_GT(worker_holding(cli, one > 0 ? second : first), 0) << "the other never started";
      int other = fed == hold1 ? hold2 : hold1;
      EXPECT_EQ(write(other, picture.data(), picture.size()), static_cast<ssize_t>(picture.size()));
      close(other);
    } else {
      EXPECT_GT(one, 0);
      EXPECT_GT(two, 0);
      for (int fd : {hold1, hold2}) {
        EXPECT_EQ(write(fd, picture.data(), picture.size()), static_cast<ssize_t>(picture.size()));
        close(fd);
      }
    }
    EXPECT_EQ(wait_status(cli), 0) << vt::read_file(dir_ / ".stderr");
    EXPECT_EQ(size_of(dst + "/f1.png"), "8x8");
    EXPECT_EQ(size_of(dst + "/f2.png"), "8x8");
  }
}
// A memory cgroup of the test's own, limited to `limit` bytes: under the
// unified hierarchy when it offers the memory controller, else a child of
// this process's own group of cgroup v1's memory controller. Removed with
// the object; path() is "" when neither can be made (not root, no cgroups).
class MemoryCgroup {
 public:
  explicit MemoryCgroup(long long limit) {
    std::string self = vt::read_file("/proc/self/cgroup"), base;
    if (vt::read_file("/sys/fs/cgroup/cgroup.controllers").find("memory") != std::string::npos) {
      base = "/sys/fs/cgroup";
      limit_file_ = "memory.max";
      events_ = "memory.events";
    } else if (std::size_t at = self.find(":memory:"); at != std::string::npos) {
      base = "/sys/fs/cgroup/memory" + self.substr(at + 8, self.find('\n', at) - at - 8);
      limit_file_ = "memory.limit_in_bytes";
      events_ = "memory.oom_control";
    }
    if (base.empty()) return;
    std::string dir = base + "/vorlix-test-" + std::to_string(getpid());
    if (mkdir(dir.c_str(), 0755) != 0) return;
    path_ = dir;
    if (!vt::write_file(dir + "/" + limit_file_, std::to_string(limit))) path_.clear();
  }
  ~MemoryCgroup() {
    std::string dir = path_.empty() ? "" : path_;
    for (int tries = 0; !dir.empty() && rmdir(dir.c_str()) != 0 && tries < 1000; ++tries)
      usleep(1000);
  }
  const std::string& path() const { return path_; }
  // How many processes the kernel killed for lack of memory in it so far.
  long kills() const {
    std::string events = vt::read_file(path_ + "/" + events_);
    std::size_t at = events.find("oom_kill ");
    return at == std::string::npos ? -1 : std::strtol(events.c_str() + at + 9, nullptr, 10);
  }

 private:
  std::string path_, limit_file_, events_;
};

// In a cgroup whose limit cannot hold every worker's file at once, the
// default budget runs as many as fit: nothing is killed and every file is
// written. With the budget lifted the kernel kills workers, and the files
// they held are tried again alone.
TEST_F(Cli, AMemoryLimitedCgroupKillsNoWorker) {
#if defined(VORLIX_SANITIZED) || defined(VORLIX_UNDER_VALGRIND)
  GTEST_SKIP() << "under the sanitizers or valgrind the peaks are theirs";
#endif
  const long long kLimit = 300LL << 20;
  {
    MemoryCgroup probe(kLimit);
    if (probe.path().empty()) GTEST_SKIP() << "no memory cgroup can be made here (root needed)";
  }
  // 4096x4096 RGBA, one colour: 64 MiB decoded, some 130 MiB at its peak.
  ASSERT_TRUE(vt::make_image(dir_ / "dot.png", 1, 1, 4));
  std::string src = dir_ / "src";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(vorlix_exact((dir_ / "dot.png").c_str(), (src + "/b0.png").c_str(), 4096, 4096), 1);
  const std::string bomb = vt::read_file(src + "/b0.png");
  for (int i = 1; i < 6; ++i)
    ASSERT_TRUE(vt::write_file(src + "/b" + std::to_string(i) + ".png", bomb));
  for (bool lifted : {false, true}) {
    SCOPED_TRACE(lifted ? "--memory 1T" : "default budget");
    MemoryCgroup group(kLimit);
    ASSERT_FALSE(group.path().empty());
    Launch how;
    how.cgroup = group.path();
    std::string dst = dir_ / (lifted ? "lifted" : "default");
    std::vector<std::string> args = {"batch", "-j", "6", src, dst, "64x64"};
    if (lifted) args.insert(args.begin(), {"--memory", "1T"});
    Outcome r = run_cli(dir_, args, how);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(size_of(dst + "/b" + std::to_string(i) + ".png"), "64x64") << i;
    if (lifted)
      EXPECT_GT(group.kills(), 0) << "the limit held every worker: the test shows nothing";
    else
      EXPECT_EQ(group.kills(), 0);
  }
}
// Where the file system has no O_TMPFILE the library writes under a hidden
// name beside the output (".NAME.xxxxxx.tmp", NAME cut to fit), which a
// killed worker leaves; the command removes those of the file it held, and
// nothing else.
TEST_F(Cli, AKilledWorkersTemporaryFileIsRemoved) {
  std::string src = dir_ / "src", dst = dir_ / "dst";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
  ASSERT_TRUE(vt::make_image(src + "/p.png", 16, 16, 3));
  std::string stuck = src + "/stuck.png";
  ASSERT_EQ(mkfifo(stuck.c_str(), 0644), 0);
  // Kept: other outputs' names, near misses of the pattern, a name cut
  // short of the folder's limit (a user's own file: the library cuts only
  // to the limit), and one made before the command started.
  const std::vector<std::string> removed = {".stuck.png.0a1b2c.tmp"};
  const std::vector<std::string> kept = {".p.png.0a1b2c.tmp",       ".stuck.png.zzzzzz.tmp",
                                         ".stuck.png.0a1b2c.tmp.x", "stuck.png.0a1b2c.tmp",
                                         ".stu.ffffff.tmp",         ".stuck.png.abcdef.tmp"};
  for (const auto& name : removed) ASSERT_TRUE(vt::write_file(dst + "/" + name, "half"));
  for (const auto& name : kept) ASSERT_TRUE(vt::write_file(dst + "/" + name, "other"));
  const timespec an_hour_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dst + "/.stuck.png.abcdef.tmp").c_str(), an_hour_ago, 0), 0);
  int hold = open(stuck.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(hold, 0);
  Launch how;
  pid_t cli =
      start_cli({"batch", "-j", "2", src, dst, "8x8"}, how, dir_ / ".stdout", dir_ / ".stderr");
  pid_t victim = worker_holding(cli, stuck);
  EXPECT_GT(victim, 0);
  if (victim > 0) kill(victim, SIGTERM);
  close(hold);
  EXPECT_EQ(wait_status(cli), 1);
  auto left = folder_contents(dst);
  for (const auto& name : removed) EXPECT_EQ(left.count(name), 0u) << name;
  for (const auto& name : kept) EXPECT_EQ(left.count(name), 1u) << name;
  EXPECT_EQ(size_of(dst + "/p.png"), "8x8");
}

// --crop fills the size asked for exact and thumbnail; --keep-metadata
// keeps a JPEG's EXIF data (orientation 1 once turned) in JPEG outputs, one
// file, several, a batch and standard output alike. Where they do not
// apply they are usage errors.
TEST_F(Cli, CropAndKeepMetadata) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } refused[] = {
      {{"fit", "--crop", "centre", "IN", "OUT.png", "8x8"},
       "fit: --crop works with exact and thumbnail"},
      {{"batch", "--crop", "attention", "DIR", "OUT", "8x8"},
       "batch: --crop works with exact and thumbnail"},
      {{"thumbnail", "--crop", "middle", "IN", "OUT.png", "8"},
       "--crop must be centre or attention, not 'middle'"},
      {{"fit", "--keep-gps", "IN", "OUT.jpg", "8x8"}, "--keep-gps works with --keep-metadata"},
#ifdef VORLIX_HAVE_INTAKE
      {{"thumbnail", "--keep-metadata", "IN", "OUT.png", "8"},
       "thumbnail: --keep-metadata keeps EXIF data in JPEG outputs only"},
#else
      {{"thumbnail", "--crop", "centre", "IN", "OUT.png", "8"},
       "thumbnail: --crop and --keep-metadata need the photo intake, which this build lacks"},
#endif
  };
  for (const auto& c : refused) {
    Outcome r = run_cli(dir_, expand(c.args));
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.err.rfind("vorlix: " + expand_text(c.message) + "\n", 0), 0u) << r.err;
  }
#ifdef VORLIX_HAVE_INTAKE
  EXPECT_EQ(run_cli(dir_, {"thumbnail", "--crop", "centre", in_, dir_ / "sq.png", "16"}).status, 0);
  EXPECT_EQ(size_of(dir_ / "sq.png"), "16x16");
  EXPECT_EQ(run_cli(dir_, {"exact", "--crop=attention", in_, dir_ / "tall.png", "10x20"}).status,
            0);
  EXPECT_EQ(size_of(dir_ / "tall.png"), "10x20");
  // The library's thumbnail is unchanged without it.
  ASSERT_EQ(run_cli(dir_, {"thumbnail", in_, dir_ / "plain.png", "16"}).status, 0);
  EXPECT_EQ(size_of(dir_ / "plain.png"), "16x8");

  ASSERT_TRUE(vt::make_image(dir_ / "plain.jpg", 60, 40, 3));
  const std::string turned = dir_ / "src/turned.jpg";
  ASSERT_EQ(mkdir((dir_ / "src").c_str(), 0755), 0);
  ASSERT_TRUE(vt::write_file(turned, vt::with_orientation(vt::read_file(dir_ / "plain.jpg"), 6)));
  ASSERT_EQ(run_cli(dir_, {"fit", "--keep-metadata", turned, dir_ / "one.jpg", "30x30"}).status, 0);
  ASSERT_EQ(
      run_cli(dir_, {"--quiet", "--keep-metadata", "batch", dir_ / "src", dir_ / "b", "30x30"})
          .status,
      0);
  ASSERT_EQ(run_cli(dir_, {"--quiet", "--keep-metadata", "fit", "-o", dir_ / "o", turned, "30x30"})
                .status,
            0);
  Launch to_file;
  to_file.stdout_path = dir_ / "stdout.jpg";
  ASSERT_EQ(run_cli(dir_, {"fit", "--keep-metadata", turned, "jpg:-", "30x30"}, to_file).status, 0);
  ASSERT_EQ(run_cli(dir_, {"fit", turned, dir_ / "bare.jpg", "30x30"}).status, 0);
  for (const std::string& out :
       {dir_ / "one.jpg", dir_ / "b/turned.jpg", dir_ / "o/turned.jpg", dir_ / "stdout.jpg"}) {
    SCOPED_TRACE(out);
    EXPECT_EQ(size_of(out), "20x30");
    EXPECT_EQ(vorlix_intake_orientation(out.c_str()), 1);
    EXPECT_TRUE(vt::read_file(out) == vt::read_file(dir_ / "one.jpg"));
  }
  EXPECT_EQ(vorlix_intake_orientation((dir_ / "bare.jpg").c_str()), 0);
#endif
}
#ifdef VORLIX_HAVE_INTAKE
// A .webp output by each way the command names one: a path, --format webp
// to standard output or with -o, webp:-, --name, batch --format webp. Each
// is a WebP of the size asked (the intake's report reads it); without
// libwebp each fails with the intake's reason.
TEST_F(Cli, EveryWayOfNamingAWebpOutputWritesOne) {
  const bool webp = std::string(vorlix_intake_version()).find(", libwebp ") != std::string::npos;
  const std::string src = dir_ / "src", piped = dir_ / "piped";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_TRUE(vt::make_image(src + "/a.png", 40, 20, 3));
  const struct {
    std::vector<std::string> args;
    std::string written;  // the output, or "-" for standard output
    const char* size;
  } cases[] = {
      {{"fit", in_, dir_ / "out.webp", "20x20"}, dir_ / "out.webp", "20x10"},
      {{"fit", "--format", "webp", in_, "-", "20x20"}, "-", "20x10"},
      {{"fit", "-q", "40", in_, "webp:-", "20x20"}, "-", "20x10"},
      {{"thumbnail", "-o", dir_ / "o", "--format", "webp", in_, "16"}, dir_ / "o/in.webp", "16x8"},
      {{"fit", "-o", dir_ / "n", "--name", "%s_t.webp", in_, "10x10"},
       dir_ / "n/in_t.webp",
       "10x5"},
      {{"batch", "--format", "webp", src, dir_ / "b", "10", "10"}, dir_ / "b/a.webp", "10x5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    Launch how;
    how.stdout_path = piped;
    Outcome r = run_cli(dir_, c.args, how);
    const std::string out = c.written == "-" ? piped : c.written;
    if (!webp) {
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.err.find("this build has no WebP encoder (libwebp)"), std::string::npos) << r.err;
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string report = vorlix_intake_info(out.c_str());
    const std::string size = c.size;
    const std::string w = size.substr(0, size.find('x')), h = size.substr(size.find('x') + 1);
    EXPECT_NE(report.find("\"width\":" + w + ",\"height\":" + h + ",\"format\":\"webp\""),
              std::string::npos)
        << report;
  }
}
#endif

}  // namespace

// A folder of the files a phone writes: batch (and batch -r) takes every
// format the intake decodes, as fit does; without --format, a name the
// command cannot write is one failed file with its reason.
TEST_F(Cli, BatchTakesEveryFormatTheIntakeDecodes) {
  const std::string version = vorlix_intake_version();
  const bool webp = version.find(", libwebp ") != std::string::npos;
  const bool heif = version.find(", libheif ") != std::string::npos &&
                    version.find("not loadable") == std::string::npos;
  const std::string colour = std::string(VORLIX_CORPUS_DIR) + "/formats/colour/";
  const struct {
    const char* file;
    const char* name;  // as it is found in the folder
    bool built;
    const char* size;  // fitted into 100x100
  } files[] = {
      {"p3-citrus.webp", "citrus.webp", webp, "67x100"},
      {"phone-p3-irot.heic", "IMG_0001.HEIC", heif, "67x100"},
      {"phone-p3-irot.heic", "portrait.heif", heif, "67x100"},
      {"p3-nclx-flowers.avif", "flowers.avif", heif, "100x100"},
  };
  const std::string src = dir_ / "phone";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  int taken = 0;
  for (const auto& f : files) {
    if (!f.built || !vt::file_exists(colour + f.file)) continue;
    ASSERT_TRUE(vt::write_file(src + "/" + f.name, vt::read_file(colour + f.file)));
    ++taken;
  }
  if (taken == 0) GTEST_SKIP() << "no corpus at " << VORLIX_CORPUS_DIR << ", or no decoder built";
  for (const char* recursive : {"", "-r"}) {
    SCOPED_TRACE(recursive);
    const std::string out = dir_ / (std::string("out") + recursive);
    std::vector<std::string> args = {"batch", "--format", "png"};
    if (recursive[0]) args.push_back(recursive);
    args.insert(args.end(), {src, out, "100", "100"});
    Outcome r = run_cli(dir_, args);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& f : files) {
      if (!f.built || !vt::file_exists(colour + f.file)) continue;
      std::string name = f.name;
      EXPECT_EQ(size_of(out + "/" + name.substr(0, name.rfind('.')) + ".png"), f.size) << name;
    }
  }
  // Without --format every one is taken and refused by name, none in silence.
  Outcome r = run_cli(dir_, {"batch", src, dir_ / "same", "100", "100"});
  EXPECT_NE(r.status, 0);
  for (const auto& f : files) {
    if (!f.built || !vt::file_exists(colour + f.file)) continue;
    const std::string name = f.name;
    const bool writable = name.size() > 5 && name.compare(name.size() - 5, 5, ".webp") == 0;
    EXPECT_EQ(
        r.err.find(src + "/" + name + ": Skipped: the name does not end in") != std::string::npos,
        !writable)
        << r.err;
  }
}
