// errno beside the message: after a failed call errno holds the error of the
// system call that made it fail, and 0 when the failure is not the
// system's; the message is the one the call has always left. Each cause is
// made real (a full or inode-less tmpfs, a read-only bind mount, resource
// limits, permissions as a normal user, names and types the system refuses)
// in a child process, for every operation it applies to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child.h"
#include "fixtures.h"
#include "mounts.h"
#include "vorlix.h"

namespace {

enum class Op { Exact, Fit, Percent, Thumbnail, Batch, Info };

const char* name(Op op) {
  static const char* const names[] = {"exact", "fit", "percent", "thumbnail", "batch", "info"};
  return names[static_cast<int>(op)];
}

// A call's outcome: whether it failed, its message and errno right after it.
struct Outcome {
  bool failed;
  std::string message;
  int error;
};

// Calls op from in to out; big asks for a target of 6000 x 4000 from the
// 60 x 40 input (every operation's sizes give that), otherwise a small one.
// errno is set to a value no call gives beforehand, so that a call that
// leaves it alone is seen.
Outcome call(Op op, const std::string& in, const std::string& out, bool big) {
  const char* i = in.c_str();
  const char* o = out.c_str();
  errno = EDOM;
  bool failed = false;
  switch (op) {
    case Op::Exact:
      failed = vorlix_exact(i, o, big ? 6000 : 30, big ? 4000 : 20) == 0;
      break;
    case Op::Fit:
      failed = vorlix_fit(i, o, big ? 6000 : 30, big ? 6000 : 30) == 0;
      break;
    case Op::Percent:
      failed = vorlix_percent(i, o, big ? 10000 : 50) == 0;
      break;
    case Op::Thumbnail:
      failed = vorlix_thumbnail(i, o, big ? 6000 : 30) == 0;
      break;
    case Op::Batch:
      // The outcome of its one entry, or of the call when it cannot start.
      failed = vorlix_batch(i, o, big ? 6000 : 30, big ? 6000 : 30) != 1;
      break;
    case Op::Info:
      failed = vorlix_info(i)[0] == '\0';
      break;
  }
  int error = errno;
  return {failed, vorlix_last_error(), error};
}

// The paths a row hands to its operation, and the message it must leave.
struct Paths {
  std::string in, out, message;
};

// The load message of a decoder failure with reason, as each operation
// words it (batch's comes from its entry, the input folder's photo.png).
std::string load_message(Op op, const std::string& in, const std::string& reason) {
  switch (op) {
    case Op::Exact:
      return "Failed to load image '" + in + "': " + reason;
    case Op::Info:
      return "Failed to read image info for '" + in + "': " + reason;
    case Op::Batch:
      return "Failed to inspect or load image '" + in + "/photo.png': " + reason;
    default:
      return "Failed to inspect or load image '" + in + "': " + reason;
  }
}

// The write message of the output (batch's entry for a folder).
std::string write_message(Op op, const std::string& out) {
  return "Failed to write PNG output: " + out + (op == Op::Batch ? "/photo.png" : "");
}

// A valid input for op under folder: a picture, or for batch a folder
// holding one as photo.png.
std::string good_input(Op op, const std::string& folder) {
  if (op != Op::Batch) {
    std::string in = folder + "/in.png";
    vt::make_image(in, 60, 40, 3);
    return in;
  }
  std::string in = folder + "/in";
  ::mkdir(in.c_str(), 0755);
  vt::make_image(in + "/photo.png", 60, 40, 3);
  return in;
}

// For batch, a folder holding what path names as photo.png; path itself
// for the other operations.
std::string as_input(Op op, const std::string& folder, const std::string& path) {
  if (op != Op::Batch) return path;
  std::string in = folder + "/in";
  ::mkdir(in.c_str(), 0755);
  ::rename(path.c_str(), (in + "/photo.png").c_str());
  return in;
}

// The lowest descriptor number this process has free: a limit there leaves
// it none to open.
rlim_t lowest_free_descriptor() {
  int fd = 0;
  while (fcntl(fd, F_GETFD) >= 0) ++fd;
  return static_cast<rlim_t>(fd);
}

// From the start of this test program, blocks of 128 KiB and more are
// mapped apart and unmapped when freed. By default glibc raises that
// threshold once a large block is freed, so that later large blocks come
// from the heap, which keeps them when they are freed; a child forked by a
// later test inherited that free heap, served its 72 MB buffer from it, and
// an address-space limit set above what the child used no longer bounded
// the allocation: the test below failed after tests that decode large
// pictures in this process.
const bool g_large_blocks_unmapped = mallopt(M_MMAP_THRESHOLD, 128 * 1024) == 1;

// How much address space this process holds now, in bytes.
rlim_t address_space_now() {
  unsigned long pages = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f != nullptr) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

enum class Limit { None, Descriptors, FileSize, AddressSpace };

// The tmpfs of a row, mounted in its child's own mount namespace and gone
// with it.
std::unique_ptr<vt::SmallFileSystem> g_mount;

struct Cause {
  const char* story;
  int error;  // the errno expected
  bool needs_root, unprivileged, writes, big;
  Limit limit;
  // Makes the cause real under folder for op; the paths and message.
  std::function<Paths(Op op, const std::string& folder)> prepare;
};

// A good input and an output on a tmpfs mounted with options, then filled
// (its inodes too when inodes is true).
Paths onto_full_tmpfs(Op op, const std::string& f, const char* options, bool inodes) {
  std::string in = good_input(op, f);
  g_mount = std::make_unique<vt::SmallFileSystem>(f + "/m", options);
  std::string out = *g_mount / (op == Op::Batch ? "out" : "o.png");
  if (op == Op::Batch) ::mkdir(out.c_str(), 0755);
  vt::fill(*g_mount, inodes);
  return {in, out, write_message(op, out)};
}

// An input the system will not open (error): batch's input folder, info's
// stat (when stat_fails) or open, and the others' load.
Paths unopenable(Op op, const std::string& f, const std::string& in, int error, bool stat_fails) {
  const std::string why = std::strerror(error);
  if (op == Op::Batch)
    return {in, f + "/out", "Failed to open input directory: " + in + " (" + why + ")"};
  if (op == Op::Info)
    return {in, "",
            stat_fails ? "Failed to stat file: " + in : "Failed to open file '" + in + "': " + why};
  return {in, f + "/o.png", load_message(op, in, "can't fopen")};
}

const Op kAll[] = {Op::Exact, Op::Fit, Op::Percent, Op::Thumbnail, Op::Batch, Op::Info};

TEST(Errno, EachFailureSaysTheSystemsReasonBesideItsMessage) {
#if defined(VORLIX_SANITIZED) || defined(VORLIX_UNDER_VALGRIND)
  static_cast<void>(g_large_blocks_unmapped);  // their allocators ignore it; the rows skip
#else
  ASSERT_TRUE(g_large_blocks_unmapped);
#endif
  vt::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the unprivileged rows read from here
  const std::string long_name(256, 'n');
  const std::vector<Cause> causes{
      {"a missing input", ENOENT, false, false, false, false, Limit::None,
       [](Op op, const std::string& f) {
         return unopenable(op, f, f + (op == Op::Batch ? "/missing" : "/missing.png"), ENOENT,
                           true);
       }},
      {"a 256-byte input name", ENAMETOOLONG, false, false, false, false, Limit::None,
       [&](Op op, const std::string& f) {
         return unopenable(op, f, f + "/" + long_name, ENAMETOOLONG, true);
       }},
      {"a directory as input", EISDIR, false, false, false, false, Limit::None,
       [](Op op, const std::string& f) -> Paths {
         std::string folder = f + "/folder.png";
         ::mkdir(folder.c_str(), 0755);
         std::string in = as_input(op, f, folder);
         return {in, f + "/out" + (op == Op::Batch ? "" : ".png"),
                 load_message(op, in, "unknown image type")};
       }},
      {"an unreadable input, as a normal user", EACCES, false, true, false, false, Limit::None,
       [](Op op, const std::string& f) {
         std::string in = good_input(op, f);
         ::chmod(in.c_str(), 0);
         return unopenable(op, f, in, EACCES, false);
       }},
      {"no descriptor left (RLIMIT_NOFILE)", EMFILE, false, false, false, false, Limit::Descriptors,
       [](Op op, const std::string& f) {
         return unopenable(op, f, good_input(op, f), EMFILE, false);
       }},
      {"a file that is no image (not the system's)", 0, false, false, false, false, Limit::None,
       [](Op op, const std::string& f) -> Paths {
         std::string file = f + "/text.png";
         vt::write_file(file, "hello, this is not a picture\n");
         std::string in = as_input(op, f, file);
         return {in, f + "/out" + (op == Op::Batch ? "" : ".png"),
                 load_message(op, in, "unknown image type")};
       }},
      {"a full tmpfs", ENOSPC, true, false, true, false, Limit::None,
       [](Op op, const std::string& f) { return onto_full_tmpfs(op, f, "size=256k", false); }},
      {"a tmpfs without a free inode", ENOSPC, true, false, true, false, Limit::None,
       [](Op op, const std::string& f) {
         return onto_full_tmpfs(op, f, "size=1m,nr_inodes=16", true);
       }},
      {"a file-size limit (RLIMIT_FSIZE)", EFBIG, false, false, true, false, Limit::FileSize,
       [](Op op, const std::string& f) -> Paths {
         std::string in = good_input(op, f), out = f + (op == Op::Batch ? "/out" : "/o.png");
         return {in, out, write_message(op, out)};
       }},
      {"a read-only bind mount", EROFS, true, false, true, false, Limit::None,
       [](Op op, const std::string& f) -> Paths {
         std::string in = good_input(op, f), ro = f + "/ro";
         ::mkdir(ro.c_str(), 0755);
         if (op == Op::Batch) ::mkdir((ro + "/out").c_str(), 0755);
         ::mount(ro.c_str(), ro.c_str(), "none", MS_BIND, nullptr);
         ::mount(ro.c_str(), ro.c_str(), "none", MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr);
         std::string out = ro + (op == Op::Batch ? "/out" : "/o.png");
         return {in, out, write_message(op, out)};
       }},
      {"an unwritable folder, as a normal user", EACCES, false, true, true, false, Limit::None,
       [](Op op, const std::string& f) -> Paths {
         std::string in = good_input(op, f), locked = f + "/locked";
         ::mkdir(locked.c_str(), 0755);
         if (op == Op::Batch) ::mkdir((locked + "/out").c_str(), 0555);
         ::chmod(locked.c_str(), 0555);
         std::string out = locked + (op == Op::Batch ? "/out" : "/o.png");
         return {in, out, write_message(op, out)};
       }},
      {"a 256-byte output name", ENAMETOOLONG, false, false, true, false, Limit::None,
       [&](Op op, const std::string& f) -> Paths {
         std::string in = good_input(op, f), out = f + "/" + long_name;
         return {in, out, write_message(op, out)};
       }},
      {"a directory as output", EISDIR, false, false, true, false, Limit::None,
       [](Op op, const std::string& f) -> Paths {
         std::string in = good_input(op, f), out = f + (op == Op::Batch ? "/out" : "/o.png");
         ::mkdir(out.c_str(), 0755);
         if (op == Op::Batch) ::mkdir((out + "/photo.png").c_str(), 0755);
         return {in, out, write_message(op, out)};
       }},
      {"a missing output folder", ENOENT, false, false, true, false, Limit::None,
       [](Op op, const std::string& f) -> Paths {
         std::string in = good_input(op, f);
         std::string out = f + (op == Op::Batch ? "/nodir/out" : "/nodir/o.png");
         return {in, out, write_message(op, out)};
       }},
      {"no memory for the target (RLIMIT_AS)", ENOMEM, false, false, true, true,
       Limit::AddressSpace,
       [](Op op, const std::string& f) -> Paths {
         std::string in = good_input(op, f), out = f + (op == Op::Batch ? "/out" : "/o.png");
         return {in, out, "Out of memory allocating 6000x4000 (72000000 bytes) destination buffer"};
       }},
      {"a target beyond the size limits (not the system's)", 0, false, false, true, false,
       Limit::None,
       [](Op op, const std::string& f) -> Paths {
         std::string in = good_input(op, f), out = f + (op == Op::Batch ? "/out" : "/o.png");
         return {in, out, ""};  // set below: exact alone asks for such a size here
       }},
  };
  const bool root = geteuid() == 0;
  int index = 0;
  for (const Cause& cause : causes) {
    if (cause.needs_root && !root) {
      std::printf("skipped '%s': needs root to mount\n", cause.story);
      continue;
    }
#if defined(VORLIX_UNDER_VALGRIND)
    if (cause.limit == Limit::Descriptors) {
      std::printf("skipped '%s': valgrind keeps descriptor limits to itself\n", cause.story);
      continue;
    }
#endif
#if defined(VORLIX_SANITIZED) || defined(VORLIX_UNDER_VALGRIND)
    if (cause.limit == Limit::AddressSpace) {
      std::printf("skipped '%s': the sanitizers and valgrind reserve address space of their own\n",
                  cause.story);
      continue;
    }
#endif
    const bool size_rule = cause.error == 0 && cause.writes;
    for (Op op : kAll) {
      if (cause.writes && op == Op::Info) continue;  // info writes nothing
      if (size_rule && op != Op::Exact) continue;
      SCOPED_TRACE(testing::Message() << cause.story << ", " << name(op));
      const std::string folder = dir / ("case" + std::to_string(index++));
      ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
      vt::ChildResult r = vt::in_child([&] {
        // In the child: its mounts go with its own namespace, its limits
        // and privileges with it.
        if (::unshare(CLONE_NEWNS) == 0) ::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr);
        Paths p = cause.prepare(op, folder);
        if (size_rule)
          p.message =
              "Target dimensions too large: 70000x20 (limit 65535 per side, "
              "500000000 pixels in all, 350000000 for PNG)";
        vorlix_init();
        signal(SIGXFSZ, SIG_IGN);
        if (cause.unprivileged && !vt::give_up_root()) return 10;
        struct rlimit rl {};
        if (cause.limit == Limit::Descriptors) {
          rl.rlim_cur = rl.rlim_max = lowest_free_descriptor();
          if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 11;
        } else if (cause.limit == Limit::FileSize) {
          rl.rlim_cur = rl.rlim_max = 100;
          if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 11;
        } else if (cause.limit == Limit::AddressSpace) {
          rl.rlim_cur = rl.rlim_max = address_space_now() + (48 << 20);
          if (setrlimit(RLIMIT_AS, &rl) != 0) return 11;
        }
        Outcome got = size_rule ? Outcome{vorlix_exact(p.in.c_str(), p.out.c_str(), 70000, 20) == 0,
                                          vorlix_last_error(), errno}
                                : call(op, p.in, p.out, cause.big);
        if (got.failed && got.message == p.message && got.error == cause.error) return 0;
        std::fprintf(stderr,
                     "failed %d, message '%s' (expected '%s'), errno %d %s (expected %d %s)\n",
                     got.failed, got.message.c_str(), p.message.c_str(), got.error,
                     std::strerror(got.error), cause.error, std::strerror(cause.error));
        return 1;
      });
      EXPECT_TRUE(r.exited && r.code == 0)
          << "exit " << r.code << ", signal " << r.signal << " (10: no setuid, 11: no limit)";
      for (const char* sub : {"/locked", "/in"}) ::chmod((folder + sub).c_str(), 0755);
    }
  }
}

}  // namespace
