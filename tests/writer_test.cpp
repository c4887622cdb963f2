// The writer under a hostile file system and process: what a replacement
// keeps, when it is written in place instead, and what a failure, a kill, a
// signal or a size limit leaves behind. Every call that changes limits,
// signals or system calls runs in a child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child.h"
#include "fixtures.h"
#include "mounts.h"
#include "vorlix.h"

namespace {

namespace fs = std::filesystem;
using vt::ChildResult;
using vt::in_child;
using vt::sorted_listing;

ino_t inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Makes one system call fail with EOPNOTSUPP in this process, as on a file
// system without the feature it asks for; with flag, only the calls whose
// third argument holds that bit. False where seccomp filters cannot be
// installed.
bool refuse(long call, std::uint32_t flag) {
#if defined(__x86_64__)
  std::vector<sock_filter> program{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0,
               static_cast<unsigned char>(flag != 0 ? 3 : 1)),
  };
  if (flag != 0) {
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, flag, 0, 1));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog prog{static_cast<unsigned short>(program.size()), program.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
#else
  (void)call;
  (void)flag;
  return false;
#endif
}

// open(O_TMPFILE) refused, so the named-temporary path runs.
bool without_unnamed_files() { return refuse(SYS_openat, 020000000 /* __O_TMPFILE */); }

// fallocate refused, so an in-place write makes its room by writing beyond
// the old end.
bool without_fallocate() { return refuse(SYS_fallocate, 0); }

constexpr int kNoFilter = 77;  // a child's exit code: the seccomp filter could not be installed

// The two ways a replacement is written: an unnamed file named at the end,
// and (where the file system has none) a named temporary file.
struct Variant {
  const char* name;
  bool unnamed;
};

bool enter(const Variant& v) { return v.unnamed || without_unnamed_files(); }

// Both ways where a child can install the seccomp filter (valgrind, for
// one, cannot run under it), otherwise the unnamed one with the reason.
bool filters_work() {
  static const bool works = [] {
    const ChildResult r = in_child([] { return without_unnamed_files() ? 0 : 1; });
    return r.exited && r.code == 0;
  }();
  return works;
}

std::vector<Variant> variants() {
  static const bool filter_works = [] {
    bool works = filters_work();
    if (!works) {
      std::printf(
          "the named-temporary rows are skipped: no seccomp filter can be installed here\n");
      std::fflush(stdout);  // not once more from every forked child
    }
    return works;
  }();
  if (filter_works) return {{"unnamed temporary", true}, {"named temporary", false}};
  return {{"unnamed temporary", true}};
}

// The message of a failed write to path, at the default quality (the
// children that compare with it call vorlix_init first).
std::string failure_message(const std::string& path) {
  std::string ext = path.substr(path.rfind('.'));
  if (ext == ".jpg") return "Failed to write JPEG output (quality 85): " + path;
  if (ext == ".bmp") return "Failed to write BMP output: " + path;
  if (ext == ".tga") return "Failed to write TGA output: " + path;
  return "Failed to write PNG output: " + path;
}

const char* const kFormats[] = {"png", "jpg", "bmp", "tga"};

// A failure to create the temporary file (no inode, no space, a read-only
// file system) fails the call and leaves the old file as it was; only a
// folder that refuses new entries sends the bytes to the target itself.
TEST(WriterFileSystem, NoTemporaryMeansNoWriteAndTheOldFileStays) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  vt::TempDir dir;
  const std::string in = dir / "in.png";
  ASSERT_TRUE(vt::make_image(in, 300, 200, 3));
  const struct {
    const char* story;
    const char* options;
    bool no_inode, read_only;
  } cases[] = {
      {"no inode left", "size=256k,nr_inodes=64", true, false},
      {"no space left", "size=256k,nr_inodes=64", false, false},
      {"read-only", "size=256k,nr_inodes=64", false, true},
  };
  int index = 0;
  for (const auto& c : cases) {
    for (const Variant& v : variants()) {
      for (const char* format : kFormats) {
        SCOPED_TRACE(testing::Message() << c.story << ", " << v.name << ", " << format);
        vt::SmallFileSystem m(dir / ("m" + std::to_string(index++)), c.options);
        if (!m.mounted()) GTEST_SKIP() << "tmpfs cannot be mounted here: " << std::strerror(errno);
        const std::string target = m / (std::string("photo.") + format);
        ASSERT_TRUE(vt::make_image(target, 8, 8, 3));
        const std::string before = vt::read_file(target);
        vt::fill(m, c.no_inode);
        if (c.read_only) {
          ASSERT_EQ(::mount("tmpfs", m.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr),
                    0);
        }
        const auto names = sorted_listing(m.path());
        ChildResult r = in_child([&] {
          if (!enter(v)) return kNoFilter;
          vorlix_init();
          if (vorlix_exact(in.c_str(), target.c_str(), 300, 200) != 0) return 1;
          return vorlix_last_error() == failure_message(target) ? 0 : 2;
        });
        EXPECT_TRUE(r.exited && r.code == 0) << "must fail with the write message: " << r.code;
        EXPECT_TRUE(vt::read_file(target) == before) << "the old file is intact";
        EXPECT_EQ(sorted_listing(m.path()), names) << "nothing is left behind";
      }
    }
  }
}

// Runs vorlix_exact in a child whose files may not grow beyond limit bytes
// (SIGXFSZ ignored, so the write fails with EFBIG): 0 when it failed with
// the write message.
ChildResult exact_under_size_limit(const Variant& v, const std::string& in, const std::string& out,
                                   int w, int h, rlim_t limit) {
  return in_child([&] {
    if (!enter(v)) return kNoFilter;
    vorlix_init();
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {limit, limit};
    setrlimit(RLIMIT_FSIZE, &rl);
    if (vorlix_exact(in.c_str(), out.c_str(), w, h) != 0) return 1;
    return vorlix_last_error() == failure_message(out) ? 0 : 2;
  });
}

// Names of up to 255 bytes are replaced like any other: the temporary name
// is cut to fit, so a failing write keeps the old file and a successful one
// puts a new file (a new inode) in place.
TEST(WriterFileSystem, LongNamesAreReplacedNotWrittenInPlace) {
  vt::TempDir dir;
  const std::string in = dir / "in.png";
  ASSERT_TRUE(vt::make_image(in, 120, 90, 3));
  for (std::size_t length : {200u, 243u, 244u, 250u, 255u}) {
    for (const Variant& v : variants()) {
      SCOPED_TRACE(testing::Message() << length << " bytes, " << v.name);
      const std::string name = std::string(length - 4, 'n') + ".png";
      const std::string target = dir / name;
      ASSERT_TRUE(vt::make_image(target, 8, 8, 3));
      const std::string before = vt::read_file(target);
      ChildResult r = exact_under_size_limit(v, in, target, 120, 90, before.size() + 16);
      EXPECT_TRUE(r.exited && r.code == 0) << r.code;
      EXPECT_TRUE(vt::read_file(target) == before) << "the old file is intact";
      const ino_t old_inode = inode(target);
      r = in_child([&] {
        if (!enter(v)) return kNoFilter;
        vorlix_init();
        return vorlix_exact(in.c_str(), target.c_str(), 12, 9) == 1 ? 0 : 1;
      });
      EXPECT_TRUE(r.exited && r.code == 0);
      EXPECT_NE(inode(target), old_inode) << "replaced, not written in place";
      EXPECT_EQ(sorted_listing(dir.path()),
                (std::vector<std::string>{in.substr(in.rfind('/') + 1), name}));
      ASSERT_EQ(::unlink(target.c_str()), 0);
    }
  }
}

// Killed in the middle of writing (here: at the moment its file passes a
// size limit), a writer leaves neither a temporary file nor a changed
// target, whether it replaces a file or makes a new one.
TEST(WriterProcess, AKilledWriterLeavesNothingBehind) {
  vt::TempDir dir;
  int probe = ::open(dir.path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (probe < 0)
    GTEST_SKIP() << "the temporary folder's file system has no unnamed files: "
                 << std::strerror(errno);
  ::close(probe);
  const std::string in = dir / "in.png";
  ASSERT_TRUE(vt::make_image(in, 200, 150, 3));
  for (const char* format : kFormats) {
    for (bool existing : {true, false}) {
      SCOPED_TRACE(testing::Message() << format << (existing ? ", replacing" : ", new file"));
      const std::string target = dir / (std::string("out.") + format);
      if (existing) {
        ASSERT_TRUE(vt::make_image(target, 8, 8, 3));
      }
      const std::string before = existing ? vt::read_file(target) : "";
      const auto names = sorted_listing(dir.path());
      ChildResult r = in_child([&] {
        signal(SIGXFSZ, [](int) { kill(getpid(), SIGKILL); });
        struct rlimit rl = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &rl);
        vorlix_exact(in.c_str(), target.c_str(), 200, 150);
        return 0;
      });
      EXPECT_FALSE(r.exited);
      EXPECT_EQ(r.signal, SIGKILL) << "killed while writing";
      EXPECT_EQ(sorted_listing(dir.path()), names);
      if (existing) {
        EXPECT_TRUE(vt::read_file(target) == before);
      }
      std::error_code ignored;
      fs::remove(target, ignored);
    }
  }
}

// Eight processes replacing one output at once, and writers killed at
// moments spread over their whole run: the output is always one complete
// image, old or new, never a mixture, and no temporary file stays behind
// where the file system has unnamed files.
TEST(WriterProcess, ConcurrentAndKilledWritersLeaveOneCompleteImage) {
#if defined(VORLIX_UNDER_VALGRIND)
  GTEST_SKIP() << "times its kills against the call's own duration, which memcheck stretches "
                  "fifty-fold; the plain and sanitizer builds run it";
#endif
  vt::TempDir dir;
  const std::string in = dir / "in.png";
  ASSERT_TRUE(vt::make_image(in, 300, 200, 3));
  for (const Variant& v : variants()) {
    for (const char* format : kFormats) {
      SCOPED_TRACE(testing::Message() << v.name << ", " << format);
      const std::string target = dir / (std::string("out.") + format);
      std::vector<std::string> complete;  // every image a writer may leave
      for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(vorlix_exact(in.c_str(), target.c_str(), 100 + 25 * i, 80 + 10 * i), 1);
        complete.push_back(vt::read_file(target));
      }
      std::vector<pid_t> writers;
      for (int i = 0; i < 8; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
          if (!enter(v)) _exit(kNoFilter);
          _exit(vorlix_exact(in.c_str(), target.c_str(), 100 + 25 * i, 80 + 10 * i) == 1 ? 0 : 1);
        }
        writers.push_back(pid);
      }
      for (pid_t pid : writers) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      }
      EXPECT_NE(std::find(complete.begin(), complete.end(), vt::read_file(target)), complete.end());
      const std::string whole = dir / (std::string("whole.") + format);
      timespec start{}, end{};
      clock_gettime(CLOCK_MONOTONIC, &start);
      ASSERT_EQ(vorlix_exact(in.c_str(), whole.c_str(), 600, 400), 1);
      clock_gettime(CLOCK_MONOTONIC, &end);
      // Kill moments spread over the whole call (and a little after it).
      const long run_us =
          (end.tv_sec - start.tv_sec) * 1000000L + (end.tv_nsec - start.tv_nsec) / 1000;
      const long step_us = std::max(1L, run_us * 6 / 5 / 20);
      complete.push_back(vt::read_file(whole));
      const auto names = sorted_listing(dir.path());
      for (long delay_us = 0; delay_us < 20 * step_us; delay_us += step_us) {
        pid_t pid = fork();
        if (pid == 0) {
          if (!enter(v)) _exit(kNoFilter);
          _exit(vorlix_exact(in.c_str(), target.c_str(), 600, 400) == 1 ? 0 : 1);
        }
        usleep(static_cast<useconds_t>(delay_us));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        EXPECT_NE(std::find(complete.begin(), complete.end(), vt::read_file(target)),
                  complete.end())
            << "killed after " << delay_us << " us: a mixed or partial file";
        // A named temporary file may stay: with the fallback, from a kill
        // at any moment of the write; with an unnamed file, only from one
        // between its naming and its rename, so then it is complete.
        for (const std::string& name : sorted_listing(dir.path())) {
          if (std::find(names.begin(), names.end(), name) != names.end()) continue;
          if (v.unnamed) {
            EXPECT_TRUE(vt::read_file(dir / name) == vt::read_file(whole))
                << name << " left, incomplete";
          }
          ::unlink((dir / name).c_str());
        }
      }
      std::error_code ignored;
      fs::remove(target, ignored);
    }
  }
}

// A temporary file of another writer (same pattern, same folder) survives
// this writer's failures and successes.
TEST(WriterProcess, AnotherWritersTemporaryFileIsNeverRemoved) {
  vt::TempDir dir;
  const std::string in = dir / "in.png", target = dir / "t.png", theirs = dir / ".t.png.0a1b2c.tmp";
  ASSERT_TRUE(vt::make_image(in, 100, 80, 3));
  ASSERT_TRUE(vt::make_image(target, 8, 8, 3));
  ASSERT_TRUE(vt::write_file(theirs, "half an image"));
  for (const Variant& v : variants()) {
    SCOPED_TRACE(v.name);
    ChildResult r = exact_under_size_limit(v, in, target, 100, 80, 512);
    EXPECT_EQ(r.code, 0);
    r = in_child(
        [&] { return enter(v) && vorlix_exact(in.c_str(), target.c_str(), 10, 8) == 1 ? 0 : 1; });
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(vt::read_file(theirs), "half an image");
  }
}

// A host with a signal handler installed without SA_RESTART (every Python
// handler is) writing to a slow pipe: the writes are interrupted and cut
// short again and again, and every byte still arrives.
TEST(WriterProcess, ASlowPipeInterruptedBySignalsGetsEveryByte) {
  vt::TempDir dir;
  const std::string in = dir / "in.png";
  ASSERT_TRUE(vt::make_image(in, 400, 300, 3));  // 1:1 keeps the noise: every format passes 64 KiB
  for (const char* format : kFormats) {
    SCOPED_TRACE(format);
    const std::string expected_path = dir / (std::string("expected.") + format);
    ASSERT_EQ(vorlix_exact(in.c_str(), expected_path.c_str(), 400, 300), 1);
    const std::string fifo = dir / (std::string("pipe.") + format);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    pid_t pid = fork();
    if (pid == 0) {
      struct sigaction sa {};
      sa.sa_handler = [](int) {};
      sa.sa_flags = 0;  // no SA_RESTART
      sigaction(SIGALRM, &sa, nullptr);
#if defined(VORLIX_UNDER_VALGRIND)
      const suseconds_t interval = 5000;  // memcheck spends longer than 200 us on each signal
#else
      const suseconds_t interval = 200;
#endif
      struct itimerval every {
        {0, interval}, { 0, interval }
      };
      setitimer(ITIMER_REAL, &every, nullptr);
      int ok = vorlix_exact(in.c_str(), fifo.c_str(), 400, 300);
      _exit(ok == 1 && vorlix_last_error()[0] == '\0' ? 0 : 1);
    }
    std::string got;
    char chunk[4096];
    int status = 0;
    bool done = false;
    while (true) {
      ssize_t n = ::read(reader, chunk, sizeof chunk);
      if (n > 0) {
        got.append(chunk, static_cast<std::size_t>(n));
        usleep(100);  // slow: the writer fills the pipe and waits
      } else if (done) {
        break;
      } else {
        // Nothing yet (EAGAIN, or no writer so far): once the child is gone,
        // one last read drains what it left.
        done = waitpid(pid, &status, WNOHANG) == pid;
        if (!done) usleep(200);
      }
    }
    ::close(reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the call must succeed";
    EXPECT_EQ(got.size(), vt::read_file(expected_path).size());
    EXPECT_TRUE(got == vt::read_file(expected_path)) << "every byte, in order";
  }
}

// Descriptors the writer holds during a write, seen from a signal handler
// that runs in the middle of it (SIGXFSZ, when the file passes a size limit):
// all close-on-exec, so a child started by another thread inherits none.
// The write then fails with its message and leaves no temporary file.
int g_leaky_descriptor = -1;  // set by the handler: a descriptor without FD_CLOEXEC
bool g_open_before[1024];
bool g_handler_ran = false;

void inspect_descriptors(int) {
  g_handler_ran = true;
  for (int fd = 0; fd < 1024; ++fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC) && !g_open_before[fd]) g_leaky_descriptor = fd;
  }
}

TEST(WriterProcess, DescriptorsAreCloseOnExecAndAFileSizeLimitFailsWithTheMessage) {
  vt::TempDir dir;
  const std::string in = dir / "in.png";
  ASSERT_TRUE(vt::make_image(in, 200, 150, 3));
  const struct {
    const char* story;
    bool existing, hard_linked;
  } cases[] = {
      {"replacing", true, false},
      {"new file", false, false},
      {"in place (hard-linked)", true, true},
  };
  for (const auto& c : cases) {
    for (const Variant& v : variants()) {
      for (const char* format : kFormats) {
        SCOPED_TRACE(testing::Message() << c.story << ", " << v.name << ", " << format);
        const std::string target = dir / (std::string("out.") + format), other = dir / "link";
        if (c.existing) {
          ASSERT_TRUE(vt::make_image(target, 8, 8, 3));
        }
        if (c.hard_linked) {
          ASSERT_EQ(::link(target.c_str(), other.c_str()), 0);
        }
        const auto names = sorted_listing(dir.path());
        ChildResult r = in_child([&] {
          if (!enter(v)) return kNoFilter;
          vorlix_init();
          for (int fd = 0; fd < 1024; ++fd) g_open_before[fd] = fcntl(fd, F_GETFD) >= 0;
          signal(SIGXFSZ, inspect_descriptors);
          struct rlimit rl = {2048, 2048};
          setrlimit(RLIMIT_FSIZE, &rl);
          if (vorlix_exact(in.c_str(), target.c_str(), 200, 150) != 0) return 1;
          if (vorlix_last_error() != failure_message(target)) return 2;
          if (!g_handler_ran) return 3;
          return g_leaky_descriptor < 0 ? 0 : 10;
        });
        EXPECT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(r.code, 0) << "1: succeeded, 2: wrong message, 3: no limit reached, 10: a "
                                "descriptor without close-on-exec";
        EXPECT_EQ(sorted_listing(dir.path()), names) << "no temporary file is left";
        std::error_code ignored;
        fs::remove(target, ignored);
        fs::remove(other, ignored);
      }
    }
  }
}

// The targets written in place (a second hard link, another owner's file
// whose owner the writer cannot give a new file, a symbolic link written
// through, and such a link in a batch's output folder pointing outside it),
// each failing for lack of space (a full tmpfs) and under a file-size limit:
// the old bytes stay exactly as they were, and the call fails with its write
// message. Once the cause is gone the same target is rewritten in place to
// exactly the new image (shorter than the failed one, so cut to length).
// Both with fallocate and, as on a file system without it, by writing
// beyond the old end.
TEST(WriterInPlace, AFailedWriteKeepsTheOldBytes) {
  const bool root = geteuid() == 0;
  if (!root)
    std::printf(
        "the full-tmpfs rows and another owner's file are skipped: mounting a tmpfs and "
        "owning a file for another user need root\n");
  vt::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // the unprivileged row reads from here
  const std::string in = dir / "in.png";
  ASSERT_TRUE(vt::make_image(in, 300, 200, 3));
  // Each returns the path the library is given; the target written is
  // m/outside/photo.EXT, made beforehand.
  const struct {
    const char* story;
    std::function<std::string(const std::string& m, const std::string& target)> prepare;
    bool as_nobody, batch;
  } cases[] = {
      {"a second hard link",
       [](const std::string& m, const std::string& t) {
         return ::link(t.c_str(), (m + "/link").c_str()) == 0 ? t : "";
       },
       false, false},
      {"another owner's file",
       [](const std::string& m, const std::string& t) {
         return ::chmod(m.c_str(), 0777) == 0 && ::chmod(t.c_str(), 0666) == 0 &&
                        ::chmod((m + "/outside").c_str(), 0777) == 0
                    ? t
                    : "";
       },
       true, false},
      {"a symbolic link",
       [](const std::string& m, const std::string& t) {
         std::string link = m + "/link" + t.substr(t.rfind('.'));
         return ::symlink(t.c_str(), link.c_str()) == 0 ? link : "";
       },
       false, false},
      {"a batch's link pointing outside its folder",
       [](const std::string& m, const std::string&) { return m + "/batch"; }, false, true},
  };
  struct Cause {
    const char* story;
    bool full, with_fallocate;
  };
  std::vector<Cause> causes{{"full tmpfs", true, true}, {"size limit", false, true}};
  if (filters_work()) {
    causes.push_back({"full tmpfs without fallocate", true, false});
    causes.push_back({"size limit without fallocate", false, false});
  } else {
    std::printf("the rows without fallocate are skipped: no seccomp filter can be installed\n");
  }
  int index = 0;
  for (const auto& c : cases) {
    for (const Cause& cause : causes) {
      const bool full = cause.full;
      if (!root && (full || c.as_nobody)) continue;
      for (const char* format : kFormats) {
        SCOPED_TRACE(testing::Message() << c.story << ", " << cause.story << ", " << format);
        // A full tmpfs, or for the size limit a plain folder.
        const std::string m = dir / ("m" + std::to_string(index++));
        std::unique_ptr<vt::SmallFileSystem> small;
        if (full) {
          small = std::make_unique<vt::SmallFileSystem>(m, "size=512k");
          if (!small->mounted())
            GTEST_SKIP() << "tmpfs cannot be mounted here: " << std::strerror(errno);
        } else {
          ASSERT_EQ(::mkdir(m.c_str(), 0755), 0);
        }
        ASSERT_EQ(::mkdir((m + "/outside").c_str(), 0755), 0);
        const std::string ext = std::string(".") + format;
        const std::string target = m + "/outside/photo" + ext;
        ASSERT_TRUE(vt::make_image(target, 40, 30, 3));
        const std::string before = vt::read_file(target);
        std::string given = c.prepare(m, target);
        ASSERT_FALSE(given.empty()) << std::strerror(errno);
        std::string batch_in;
        if (c.batch) {
          batch_in = dir / ("in" + std::to_string(index));
          ASSERT_EQ(::mkdir(batch_in.c_str(), 0755), 0);
          ASSERT_EQ(::link(in.c_str(), (batch_in + "/photo" + ext).c_str()), 0);
          ASSERT_EQ(::mkdir(given.c_str(), 0755), 0);
          ASSERT_EQ(::symlink(("../outside/photo" + ext).c_str(), (given + "/photo" + ext).c_str()),
                    0);
        }
        const std::string written = c.batch ? given + "/photo" + ext : given;
        const ino_t old_inode = inode(target);
        if (full) vt::fill(*small, false);
        auto call = [&](int w, int h) {
          return c.batch ? vorlix_batch(batch_in.c_str(), given.c_str(), w, h)
                         : vorlix_exact(in.c_str(), given.c_str(), w, h);
        };
        ChildResult r = in_child([&] {
          if (!cause.with_fallocate && !without_fallocate()) return kNoFilter;
          vorlix_init();
          signal(SIGXFSZ, SIG_IGN);
          if (c.as_nobody && !vt::give_up_root()) return 3;
          struct rlimit rl = {before.size() + 100, before.size() + 100};
          if (!full) setrlimit(RLIMIT_FSIZE, &rl);
          if (call(300, 200) != 0) return 1;
          return vorlix_last_error() == failure_message(written) ? 0 : 2;
        });
        EXPECT_TRUE(r.exited && r.code == 0) << "1: succeeded, 2: another message, 3: no setuid";
        EXPECT_TRUE(vt::read_file(target) == before) << "the old bytes are intact";
        EXPECT_EQ(inode(target), old_inode);

        ::unlink((m + "/filler").c_str());
        const std::string expected = dir / ("expected" + ext);
        ASSERT_EQ(vorlix_exact(in.c_str(), expected.c_str(), 30, 20), 1);
        r = in_child([&] {
          if (!cause.with_fallocate && !without_fallocate()) return kNoFilter;
          if (c.as_nobody && !vt::give_up_root()) return 3;
          return call(30, 20) == 1 ? 0 : 1;
        });
        EXPECT_TRUE(r.exited && r.code == 0);
        EXPECT_TRUE(vt::read_file(target) == vt::read_file(expected)) << "exactly the new image";
        EXPECT_EQ(inode(target), old_inode) << "written in place";
      }
    }
  }
}

// A POSIX access ACL in the kernel's extended-attribute form: the owner,
// one named user, the owning group, the mask and others.
std::string access_acl(uid_t user, unsigned user_perm, unsigned group_perm, unsigned mask) {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  const Entry entries[] = {{0x01, 6, ~0u},
                           {0x02, static_cast<std::uint16_t>(user_perm), user},
                           {0x04, static_cast<std::uint16_t>(group_perm), ~0u},
                           {0x10, static_cast<std::uint16_t>(mask), ~0u},
                           {0x20, 0, ~0u}};
  std::uint32_t version = 2;
  std::string bytes(reinterpret_cast<const char*>(&version), sizeof version);
  bytes.append(reinterpret_cast<const char*>(entries), sizeof entries);
  return bytes;
}

std::string attribute(const std::string& path, const char* name) {
  char value[4096];
  ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? std::string("(none: ") + std::strerror(errno) + ")"
               : std::string(value, static_cast<std::size_t>(n));
}

struct Metadata {
  mode_t mode;
  uid_t uid;
  gid_t gid;
  std::string acl, note;
  bool operator==(const Metadata& o) const {
    return mode == o.mode && uid == o.uid && gid == o.gid && acl == o.acl && note == o.note;
  }
};

Metadata metadata(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return {st.st_mode & 07777, st.st_uid, st.st_gid, attribute(path, "system.posix_acl_access"),
          attribute(path, "user.note")};
}

std::ostream& operator<<(std::ostream& os, const Metadata& m) {
  return os << std::oct << m.mode << std::dec << " " << m.uid << ":" << m.gid << " acl "
            << m.acl.size() << " bytes, note '" << m.note << "'";
}

// A replacement keeps the old file's group, bits, ACL and other extended
// attributes, checked on the new file; where they cannot be kept the file is
// written in place, which keeps them by keeping the file.
TEST(WriterMetadata, AReplacementKeepsGroupAclAndAttributes) {
  vt::TempDir dir;
  const std::string in = dir / "in.png";
  ASSERT_TRUE(vt::make_image(in, 40, 30, 3));
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);  // the unprivileged row writes here too
  const bool root = geteuid() == 0;
  const struct {
    const char* story;
    bool needs_root;
    std::function<bool(const std::string& folder, const std::string& file)> prepare;
    bool as_nobody;  // the write is done by uid/gid 65534
    bool in_place;   // expected: the same inode, rewritten
  } cases[] = {
      {"an ACL naming another user", false,
       [](const std::string&, const std::string& f) {
         std::string acl = access_acl(65534, 6, 4, 6);
         return ::chmod(f.c_str(), 0640) == 0 &&
                ::setxattr(f.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
       },
       false, false},
      {"a user attribute", false,
       [](const std::string&, const std::string& f) {
         return ::setxattr(f.c_str(), "user.note", "kept", 4, 0) == 0;
       },
       false, false},
      {"a setgid folder of another group", true,
       [](const std::string& d, const std::string& f) {
         return ::chown(d.c_str(), 0, 100) == 0 && ::chmod(d.c_str(), 02775) == 0 &&
                ::chown(f.c_str(), 0, 0) == 0 && ::chmod(f.c_str(), 0640) == 0;
       },
       false, false},
      {"a folder default ACL the old file lacks", false,
       [](const std::string& d, const std::string& f) {
         std::string acl = access_acl(65534, 7, 5, 7);
         return ::setxattr(d.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) == 0 &&
                (::removexattr(f.c_str(), "system.posix_acl_access") == 0 || errno == ENODATA) &&
                ::chmod(f.c_str(), 0644) == 0;
       },
       false, false},
      {"a group the writer is not in", true,
       [](const std::string& d, const std::string& f) {
         return ::chown(d.c_str(), 65534, 65534) == 0 && ::chown(f.c_str(), 65534, 0) == 0 &&
                ::chmod(f.c_str(), 0664) == 0;
       },
       true, true},
  };
  int index = 0;
  for (const auto& c : cases) {
    for (const Variant& v : variants()) {
      SCOPED_TRACE(testing::Message() << c.story << ", " << v.name);
      if (c.needs_root && !root) {
        std::printf("skipped '%s': needs root to set owners and groups\n", c.story);
        std::fflush(stdout);
        continue;
      }
      const std::string folder = dir / ("d" + std::to_string(index++));
      ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
      ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
      const std::string target = folder + "/photo.png";
      ASSERT_TRUE(vt::make_image(target, 8, 8, 3));
      if (!c.prepare(folder, target)) {
        if (errno == ENOTSUP) {
          std::printf("skipped '%s': the file system has no such attributes\n", c.story);
          std::fflush(stdout);
          continue;
        }
        FAIL() << "cannot prepare: " << std::strerror(errno);
      }
      const Metadata before = metadata(target);
      const ino_t old_inode = inode(target);
      ChildResult r = in_child([&] {
        if (!enter(v)) return kNoFilter;
        vorlix_init();
        if (c.as_nobody && !vt::give_up_root()) return 3;
        return vorlix_exact(in.c_str(), target.c_str(), 20, 15) == 1 ? 0 : 1;
      });
      EXPECT_EQ(r.code, 0) << vorlix_last_error();
      EXPECT_EQ(metadata(target), before);
      if (c.in_place)
        EXPECT_EQ(inode(target), old_inode) << "written in place";
      else
        EXPECT_NE(inode(target), old_inode) << "replaced by a new file";
      EXPECT_EQ(sorted_listing(folder), std::vector<std::string>{"photo.png"});
    }
  }
}

}  // namespace
