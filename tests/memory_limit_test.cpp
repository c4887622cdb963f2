// Every operation under an address-space limit: whatever allocation fails
// (decoder, resampler, encoder, the writer's own buffers), the call fails
// with a message and the old output file stays, or it succeeds with the
// same bytes as without the limit; never a signal.
//
// The reduced sweep runs with the suite (a 1200 x 900 and a 48 x 36 target,
// 8 to 30 MiB). scripts/memory-sweep.sh runs the full one
// (VORLIX_MEMORY_SWEEP=full): a 3000 x 2000 target instead of the larger,
// 1 MiB steps from 8 to 96 MiB, then 16 MiB steps up to 1 GiB.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "vorlix.h"

namespace {

// Address-space limits in MiB. A small process that has loaded the library
// holds about 10 MiB before the call; the reduced sweep steps by 1 MiB
// through the window where the large picture's decode, resample and encode
// run out in turn, and samples it for the small one.
bool full_sweep() {
  const char* mode = std::getenv("VORLIX_MEMORY_SWEEP");
  return mode != nullptr && std::strcmp(mode, "full") == 0;
}

std::vector<long long> limits_mib(bool large) {
  std::vector<long long> steps;
  if (full_sweep()) {
    for (long long m = 8; m <= 96; ++m) steps.push_back(m);
    for (long long m = 112; m <= 1024; m += 16) steps.push_back(m);
  } else {
    for (long long m = 8; m <= 30; m += large ? 1 : 4) steps.push_back(m);
    steps.push_back(256);
  }
  return steps;
}

// Runs the helper: one vorlix_exact call in a fresh process under the limit.
int exact_under_limit(const std::string& in, const std::string& out, int w, int h, long long mib) {
  const std::string width = std::to_string(w), height = std::to_string(h),
                    limit = std::to_string(mib * 1024 * 1024);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);  // the helper prints each failure's message
    execl(VORLIX_CALL_UNDER_LIMIT, VORLIX_CALL_UNDER_LIMIT, limit.c_str(), "exact", in.c_str(),
          out.c_str(), width.c_str(), height.c_str(), static_cast<char*>(nullptr));
    _exit(4);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

enum Outcome { kWritten = 0, kFailedWithMessage = 1, kFailedSilently = 2 };

TEST(MemoryLimit, EveryFormatFailsCleanlyOrWritesTheSameBytes) {
#if defined(VORLIX_SANITIZED) || defined(VORLIX_UNDER_VALGRIND)
  GTEST_SKIP()
      << "the sanitizers and valgrind reserve address space of their own; an address-space "
         "limit measures them, not the library (scripts/memory-sweep.sh runs a plain build)";
#endif
  vt::TempDir dir;
  const std::string in = dir / "in.png";
  ASSERT_TRUE(vt::make_image(in, 160, 120, 4));
  const struct {
    const char* story;
    int w, h;
  } pictures[] = {{"large", full_sweep() ? 3000 : 1200, full_sweep() ? 2000 : 900},
                  {"small", 48, 36}};
  for (const auto& p : pictures) {
    for (const char* format : {"png", "jpg", "bmp", "tga"}) {
      const std::string expected = dir / (std::string("expected.") + format);
      ASSERT_EQ(vorlix_exact(in.c_str(), expected.c_str(), p.w, p.h), 1) << vorlix_last_error();
      const std::string expected_bytes = vt::read_file(expected);
      const std::string target = dir / (std::string("target.") + format);
      long long first_written = -1, last_failed = -1;
      for (long long limit : limits_mib(p.w > 100)) {
        SCOPED_TRACE(testing::Message()
                     << p.story << " " << format << " under " << limit << " MiB");
        ASSERT_TRUE(vt::make_image(target, 8, 8, 3));
        const std::string before = vt::read_file(target);
        int status = exact_under_limit(in, target, p.w, p.h, limit);
        if (WIFSIGNALED(status)) {
          ADD_FAILURE() << "killed by signal " << WTERMSIG(status);
          continue;
        }
        ASSERT_TRUE(WIFEXITED(status));
        const int outcome = WEXITSTATUS(status);
        ASSERT_LT(outcome, 3) << "the helper could not set the limit or start";
        EXPECT_NE(outcome, kFailedSilently) << "a failure without a message";
        if (outcome == kWritten) {
          EXPECT_TRUE(vt::read_file(target) == expected_bytes) << "written, but other bytes";
          if (first_written < 0) first_written = limit;
        } else {
          EXPECT_TRUE(vt::read_file(target) == before) << "failed, and the old file changed";
          last_failed = limit;
        }
      }
      std::printf("%s %s (%dx%d): last clean failure under %lld MiB, first write under %lld MiB\n",
                  p.story, format, p.w, p.h, last_failed, first_written);
    }
  }
}

// Runs the helper with its address space limited from before its exec, as
// `prlimit --as` does: the loader, the first call's thread-local state and
// every allocation of the call share what is left. Returns the wait status.
int call_limited_from_exec(const std::vector<std::string>& args, long long kib) {
  std::vector<const char*> argv{VORLIX_CALL_UNDER_LIMIT, "-"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);  // the loader's complaints and the helper's messages
    struct rlimit rl;
    rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(kib) * 1024;
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(5);
    execv(VORLIX_CALL_UNDER_LIMIT, const_cast<char* const*>(argv.data()));
    _exit(4);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

constexpr int kLoaderFailed = 127;  // ld.so could not map a library: the call never ran

// Every operation in a process that starts under a few MiB of address space
// (the window where the loader just fits and the call's first allocations
// fail): each call fails with its message or succeeds, and nothing ends the
// process (no abort from a thread-local destructor that could not be
// registered, no exception that could not be allocated).
TEST(MemoryLimit, ATinyAddressSpaceFromTheStartFailsEachCallWithAMessage) {
#if defined(VORLIX_SANITIZED) || defined(VORLIX_UNDER_VALGRIND)
  GTEST_SKIP()
      << "the sanitizers and valgrind reserve address space of their own; an address-space "
         "limit measures them, not the library";
#endif
  vt::TempDir dir;
  // Names longer than a short string's inline buffer, so that any copy of
  // them allocates.
  const std::string in = dir / "the_input_picture.png", out = dir / "the_output_picture.png";
  const std::string in_dir = dir / "the_input_folder", out_dir = dir / "the_output_folder";
  ASSERT_TRUE(vt::make_image(in, 64, 48, 3));
  ASSERT_EQ(mkdir(in_dir.c_str(), 0755), 0);
  ASSERT_TRUE(vt::make_image(in_dir + "/first_of_two.png", 64, 48, 3));
  ASSERT_TRUE(vt::make_image(in_dir + "/second_of_two.jpg", 48, 64, 3));
  const std::vector<std::vector<std::string>> calls{{"exact", in, out, "20", "15"},
                                                    {"fit", in, out, "20", "20"},
                                                    {"percent", in, out, "50"},
                                                    {"thumbnail", in, out, "16"},
                                                    {"batch", in_dir, out_dir, "20", "20"},
                                                    {"info", in}};
  for (const auto& call : calls) {
    SCOPED_TRACE(call[0]);
    long long loads = -1;  // the first limit in 64 KiB steps at which the call runs at all
    for (long long kib = 2048; kib <= 65536 && loads < 0; kib += 64) {
      int status = call_limited_from_exec(call, kib);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != kLoaderFailed) loads = kib;
    }
    ASSERT_GE(loads, 0) << "the helper never started under 64 MiB";
    long long first_written = -1, last_failed = -1;
    for (long long kib = loads - 64; kib <= loads + 2048; kib += 4) {
      int status = call_limited_from_exec(call, kib);
      ASSERT_FALSE(WIFSIGNALED(status))
          << "under " << kib << " KiB: killed by signal " << WTERMSIG(status);
      ASSERT_TRUE(WIFEXITED(status));
      const int code = WEXITSTATUS(status);
      if (code == kLoaderFailed) continue;
      ASSERT_LT(code, 2) << "under " << kib << " KiB: " << (code == 2 ? "no message" : "not run");
      if (code == kFailedWithMessage) last_failed = kib;
      if (code == kWritten && first_written < 0) first_written = kib;
      if (first_written >= 0 && kib >= first_written + 64) break;
    }
    EXPECT_GE(last_failed, 0) << "no limit made the call fail: the window was not reached";
    EXPECT_GE(first_written, 0) << "the call never succeeded";
    std::printf(
        "%s: runs from %lld KiB, last clean failure under %lld KiB, first success under "
        "%lld KiB\n",
        call[0].c_str(), loads, last_failed, first_written);
  }
}

// In a fresh process (call_under_limit, started anew, so that no free heap
// of this one's can serve the decode): a call that fails for its own reason,
// then one whose decode runs out of memory extra bytes above the address
// space in use. The second call's message, read back from its stderr.
std::string second_message(const std::string& first, const std::string& png, const std::string& out,
                           long long extra) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  const std::string limit = "+" + std::to_string(extra);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 2);
    execl(VORLIX_CALL_UNDER_LIMIT, VORLIX_CALL_UNDER_LIMIT, limit.c_str(), "exact", first.c_str(),
          out.c_str(), "8", "8", "--", "exact", png.c_str(), out.c_str(), "300", "200",
          static_cast<char*>(nullptr));
    _exit(4);
  }
  close(fds[1]);
  std::string message;
  char buf[1024];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    message.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return "child failed";
  // call_under_limit adds " (errno N)" to the message.
  return message.substr(0, message.rfind(" (errno "));
}

// A valid PNG whose decode runs out of memory says so. The reason was the
// one stb left behind at an earlier step: its JPEG test, which runs before
// every PNG decode, and an earlier call ("no SOI" either way).
TEST(MemoryLimit, ADecodeThatRunsOutSaysSoWithItsOwnReason) {
#if defined(VORLIX_SANITIZED) || defined(VORLIX_UNDER_VALGRIND)
  GTEST_SKIP() << "the sanitizers and valgrind reserve address space of their own; an "
                  "address-space limit measures them, not the library";
#endif
  vt::TempDir dir;
  const std::string png = dir / "photo.png", out = dir / "out.png", not_jpeg = dir / "bad.jpg";
  ASSERT_TRUE(vt::make_image(png, 1600, 1200, 3));
  ASSERT_TRUE(vt::write_file(not_jpeg, "\xFF\xD8\xFF\xC0 not a frame"));
  const std::string prefix = "Failed to load image '" + png + "': ";
  int out_of_memory = 0;
  for (long long mib = 0; mib <= 24; ++mib) {
    SCOPED_TRACE(testing::Message() << mib << " MiB above the address space in use");
    std::string message = second_message(not_jpeg, png, out, mib << 20);
    ASSERT_NE(message, "child failed");
    // Written, or out of memory after the decode (the resampler's buffers).
    if (message.rfind(prefix, 0) != 0) continue;
    EXPECT_EQ(message, prefix + "outofmem");
    ++out_of_memory;
  }
  EXPECT_GT(out_of_memory, 0) << "no limit made the decode run out of memory";
}

}  // namespace
