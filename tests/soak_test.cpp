// Tens of thousands of mixed calls in one process, as a long-running host
// makes them: successes, every kind of failure, hostile files and batches.
// Whatever a call holds it must give back, so the open file descriptors and
// the resident memory are the same at the end as after the first thousand.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "settings_fixture.h"
#include "vorlix.h"

namespace {

// Resident size comes from the second number in /proc/self/statm, which counts pages. With
// 4096-byte pages each one adds 4 kB, so 500 pages read as 2000 kB. A file that cannot be opened
// or parsed gives 0.
long resident_kb() {
  long pages_total = 0, pages_resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
    std::fclose(f);
  }
  return pages_resident * (sysconf(_SC_PAGESIZE) / 1024);
}

#if defined(VORLIX_UNDER_VALGRIND)
constexpr int kCalls = 3000, kWarmUp = 500;  // memcheck runs each call ~50 times slower
#else
// kWarmUp must stay below kCalls, or the baseline in the loop is never taken. Over the 20 entries
// of the table this is 1500 rounds, 50 of them before the baseline.
constexpr int kCalls = 30000, kWarmUp = 1000;
#endif

struct Call {
  const char* what;
  std::function<bool()> run;  // true when the call ended as it should
};

class Soak : public RestoresSettings<> {};

TEST_F(Soak, MixedCallsGiveBackEveryDescriptorAndByte) {
  vt::TempDir dir;
  const std::string png = dir / "photo.png", jpg = dir / "photo.jpg", tga = dir / "grey.tga",
                    bmp = dir / "alpha.bmp";
  ASSERT_TRUE(vt::make_image(png, 40, 30, 3));
  ASSERT_TRUE(vt::make_image(jpg, 48, 32, 3));
  ASSERT_TRUE(vt::make_image(tga, 17, 9, 1));
  ASSERT_TRUE(vt::make_image(bmp, 12, 12, 4));
  const std::string corrupt = dir / "corrupt.png";
  std::string bytes = vt::read_file(png);
  // Half of a valid PNG keeps the signature and loses the tail, so the failure comes after the
  // type has been recognised.
  ASSERT_TRUE(vt::write_file(corrupt, bytes.substr(0, bytes.size() / 2)));
  const std::string hostile = VORLIX_REGRESSION_DIR;
  const std::string batch_in = dir / "batch", batch_out = dir / "batch-out";
  ASSERT_EQ(::mkdir(batch_in.c_str(), 0755), 0);
  ASSERT_TRUE(vt::make_image(batch_in + "/a.png", 20, 10, 3));
  ASSERT_TRUE(vt::make_image(batch_in + "/b.jpg", 10, 20, 1));
  ASSERT_TRUE(vt::write_file(batch_in + "/c.bmp", "not a bitmap"));
  // Each entry adds its own extension to out, so every round overwrites the same few files instead
  // of filling the folder. The parent of missing_dir is never created, which is what makes that
  // write fail.
  const std::string out = dir / "out", missing_dir = dir / "no-such-folder/out.png";

  auto exact = [](const std::string& in, const std::string& o, int w, int h) {
    return vorlix_exact(in.c_str(), o.c_str(), w, h);
  };
  // The lambdas capture the paths by reference, so the table must not outlive this scope. Each
  // checks the exact result: 1 for a written file, 0 for a failure, -1 for a batch that cannot
  // start, and an empty string for a failed info. The batch expects 2 because a.png and b.jpg are
  // written and c.bmp is not an image.
  const std::vector<Call> calls = {
      {"exact png->jpg", [&] { return exact(png, out + ".jpg", 20, 15) == 1; }},
      {"exact jpg->png", [&] { return exact(jpg, out + ".png", 7, 9) == 1; }},
      {"exact tga->bmp", [&] { return exact(tga, out + ".bmp", 30, 4) == 1; }},
      {"fit bmp->tga", [&] { return vorlix_fit(bmp.c_str(), (out + ".tga").c_str(), 8, 5) == 1; }},
      {"percent", [&] { return vorlix_percent(png.c_str(), (out + ".png").c_str(), 35) == 1; }},
      {"thumbnail", [&] { return vorlix_thumbnail(jpg.c_str(), (out + ".jpg").c_str(), 16) == 1; }},
      {"info", [&] { return vorlix_info(png.c_str())[0] == '{'; }},
      {"missing input", [&] { return exact(dir / "missing.png", out + ".png", 5, 5) == 0; }},
      {"corrupt input", [&] { return exact(corrupt, out + ".png", 5, 5) == 0; }},
      {"unwritable output", [&] { return exact(png, missing_dir, 5, 5) == 0; }},
      {"bad size", [&] { return exact(png, out + ".png", 0, 5) == 0; }},
      {"target too large", [&] { return exact(png, out + ".png", 70000, 5) == 0; }},
      {"info of missing", [&] { return vorlix_info((dir / "missing.png").c_str())[0] == '\0'; }},
      {"info of non-image", [&] { return vorlix_info((batch_in + "/c.bmp").c_str())[0] == '\0'; }},
      {"short tga", [&] { return exact(hostile + "/tga-truncated.tga", out + ".png", 9, 9) == 0; }},
      {"corrupt pic",
       [&] { return exact(hostile + "/pic-corrupt-rgb.pic", out + ".png", 9, 9) == 0; }},
      {"costly gif",
       [&] { return exact(hostile + "/gif-lzw-chains.gif", out + ".png", 9, 9) == 0; }},
      {"bomb",
       [&] {
         return vorlix_fit((hostile + "/gif-bomb.gif").c_str(), (out + ".png").c_str(), 9, 9) == 0;
       }},
      {"batch", [&] { return vorlix_batch(batch_in.c_str(), batch_out.c_str(), 6, 6) == 2; }},
      {"batch of missing",
       [&] { return vorlix_batch((dir / "nothing").c_str(), batch_out.c_str(), 6, 6) == -1; }},
  };

  int fds_after_warm_up = 0;
  long rss_after_warm_up = 0;
  for (int i = 0; i < kCalls; ++i) {
    // The index wraps around the table, so successes and failures alternate in a fixed order. As 5
    // divides the 20 entries, entry k always runs with filter k % 5, and its quality cycles
    // through k + 1, k + 21, up to k + 81.
    const Call& call = calls[static_cast<std::size_t>(i) % calls.size()];
    vorlix_set_filter(i % 5);  // 4 is out of range and selects the default
    vorlix_set_quality(1 + i % 100);
    // Stops at the first wrong result, since the counts below mean something only if each call
    // took its intended path.
    ASSERT_TRUE(call.run()) << "call " << i << " (" << call.what << "): " << vorlix_last_error();
    // i is zero-based, so with kWarmUp at 1000 the baseline is taken after call 999, once every
    // entry has run.
    if (i + 1 == kWarmUp) {
      fds_after_warm_up = vt::count_open_fds();
      rss_after_warm_up = resident_kb();
    }
  }
  // Descriptors must match exactly, while memory is allowed some slack below. Growth may be
  // negative when pages were returned, and that passes.
  EXPECT_EQ(vt::count_open_fds(), fds_after_warm_up);
  long growth = resident_kb() - rss_after_warm_up;
  std::printf("%d calls: %d open descriptors; resident %ld kB after %d calls, %ld kB at the end\n",
              kCalls, vt::count_open_fds(), rss_after_warm_up, kWarmUp, rss_after_warm_up + growth);
#if defined(VORLIX_SANITIZED) || defined(VORLIX_UNDER_VALGRIND)
  // Their allocators keep freed blocks aside on purpose; they check leaks themselves.
#else
  EXPECT_LE(growth, 1024) << "kB of resident memory gained after the warm-up";
#endif
}

}  // namespace
