// The command's memory budget: sizes as the user writes them, the room a
// cgroup or the system leaves, and estimates from a file's header.
#include "budget.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#ifdef VORLIX_HAVE_INTAKE
#include "intake.h"
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#endif

#include "fixtures.h"
#include "vorlix.h"

namespace {

TEST(Budget, SizesAreWholeNumbersWithAnOptionalUnit) {
  const struct {
    const char* text;
    bool ok;
    std::uint64_t bytes;
  } cases[] = {
      {"65536", true, 65536},   {"512M", true, 512ull << 20},
      {"4G", true, 4ull << 30}, {"64k", true, 64ull << 10},
      {"1T", true, 1ull << 40}, {"0", false, 0},
      {"", false, 0},           {"G", false, 0},
      {"4GB", false, 0},        {"-1G", false, 0},
      {"1.5G", false, 0},       {"99999999999T", false, 0},
  };
  // The output starts at 0 and must still be 0 after a refusal, so a rejected text may not leave a
  // partial value behind. The last row is refused for its size: 99999999999 times 2^40 is about
  // 1.1e23, past the 1.8e19 that 64 bits hold.
  for (const auto& c : cases) {
    std::uint64_t bytes = 0;
    EXPECT_EQ(budget::parse_size(c.text, &bytes), c.ok) << c.text;
    EXPECT_EQ(bytes, c.ok ? c.bytes : 0) << c.text;
  }
}

// A tree that stands for / : /proc/self/cgroup, the cgroup files, meminfo.
void write_tree(const vt::TempDir& root, const std::string& self_cgroup,
                const std::vector<std::pair<std::string, std::string>>& files,
                const std::string& available_kib) {
  for (const auto& f : files) {
    std::string path = root / f.first;
    // The search starts just past the root's own path and slash, so each later slash ends one
    // parent folder: for sys/fs/cgroup/a/memory.max that makes sys, sys/fs, sys/fs/cgroup and
    // sys/fs/cgroup/a. The result of mkdir is ignored because files of one case share parents that
    // already exist.
    for (std::size_t at = root.path().size() + 1; (at = path.find('/', at)) != std::string::npos;
         ++at)
      mkdir(path.substr(0, at).c_str(), 0755);
    ASSERT_TRUE(vt::write_file(path, f.second));
  }
  // mkdir makes one level at a time, so proc has to come before proc/self.
  mkdir((root / "proc").c_str(), 0755);
  mkdir((root / "proc/self").c_str(), 0755);
  ASSERT_TRUE(vt::write_file(root / "proc/self/cgroup", self_cgroup));
  // MemAvailable sits between two other entries, so the value has to be found by its key and not
  // by its position.
  ASSERT_TRUE(vt::write_file(root / "proc/meminfo", "MemTotal: 99999999 kB\nMemAvailable: " +
                                                        available_kib + " kB\nCached: 1 kB\n"));
}

TEST(Budget, TheDefaultIsTheTightestRoomLessAnEighth) {
  const std::uint64_t G = 1ull << 30;
  const struct {
    const char* what;
    std::string self;
    std::vector<std::pair<std::string, std::string>> files;
    std::uint64_t room;
  } cases[] = {
      {"no limit: the available memory",
       "0::/a/b\n",
       {{"sys/fs/cgroup/a/b/memory.max", "max\n"}},
       8 * G},
      {"its own group, less what it uses",
       "0::/a/b\n",
       {{"sys/fs/cgroup/a/b/memory.max", "6442450944\n"},
        {"sys/fs/cgroup/a/b/memory.current", "1073741824\n"}},
       5 * G},
      {"a group above is tighter",
       "0::/a/b\n",
       {{"sys/fs/cgroup/a/b/memory.max", "max\n"}, {"sys/fs/cgroup/a/memory.max", "2147483648\n"}},
       2 * G},
      {"cgroup v1's memory controller",
       "4:memory:/box\n0::/\n",
       {{"sys/fs/cgroup/memory/box/memory.limit_in_bytes", "3221225472\n"},
        {"sys/fs/cgroup/memory/box/memory.usage_in_bytes", "1073741824\n"},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       2 * G},
      // Page cache the kernel can drop is no use: the working set is what
      // is used less the inactive file pages.
      {"the working set: page cache written just before is room",
       "0::/a/b\n",
       {{"sys/fs/cgroup/a/b/memory.max", "1610612736\n"},
        {"sys/fs/cgroup/a/b/memory.current", "1395864371\n"},
        {"sys/fs/cgroup/a/b/memory.stat",
         "anon 107374182\nfile 1288490189\nactive_file 21474836\ninactive_file 1267015353\n"
         "file_mapped 0\n"}},
       1610612736ull - (1395864371ull - 1267015353ull)},
      {"an inactive_file larger than the usage leaves the whole limit",
       "0::/a\n",
       {{"sys/fs/cgroup/a/memory.max", "1073741824\n"},
        {"sys/fs/cgroup/a/memory.current", "1000\n"},
        {"sys/fs/cgroup/a/memory.stat", "inactive_file 4096\n"}},
       1 * G},
      {"cgroup v1's memory controller named among others",
       "4:cpu:/other\n3:cpuacct,memory:/job\n",
       {{"sys/fs/cgroup/memory/job/memory.limit_in_bytes", "1073741824\n"},
        {"sys/fs/cgroup/memory/job/memory.usage_in_bytes", "536870912\n"}},
       G / 2},
      {"cgroup v1's working set: total_inactive_file, not inactive_file",
       "4:memory:/box\n0::/\n",
       {{"sys/fs/cgroup/memory/box/memory.limit_in_bytes", "3221225472\n"},
        {"sys/fs/cgroup/memory/box/memory.usage_in_bytes", "2147483648\n"},
        {"sys/fs/cgroup/memory/box/memory.stat",
         "cache 1073741824\ninactive_file 1\ntotal_cache 1073741824\n"
         "total_inactive_file 1073741824\n"}},
       2 * G},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vt::TempDir root;
    write_tree(root, c.self, c.files, std::to_string(8 * G >> 10));
    EXPECT_EQ(budget::default_budget(root.path()), c.room - c.room / 8);
  }
}

// A PNG's estimate follows its samples (grey 8-bit to RGBA 16-bit is eight
// times the bytes), and a header that cannot be read is taken at the
// deepest.
TEST(Budget, ThePngEstimateFollowsItsHeader) {
  vt::TempDir dir;
  ASSERT_TRUE(vt::make_image(dir / "grey.png", 8, 8, 1));
  ASSERT_TRUE(vt::make_image(dir / "rgba.png", 8, 8, 4));
  const long side = 10000;
  auto beyond_start = [&](const std::string& path, const char* format, double out) {
    return static_cast<double>(budget::estimate(path, side, side, format, out) -
                               budget::kProcessBytes);
  };
  double grey = beyond_start(dir / "grey.png", "png", 0);
  EXPECT_NEAR(beyond_start(dir / "rgba.png", "png", 0) / grey, 4.0, 0.01);
  EXPECT_GT(beyond_start(dir / "missing.png", "png", 0), beyond_start(dir / "rgba.png", "png", 0));
  EXPECT_GT(beyond_start(dir / "grey.png", "png", 1e6), grey);
}

// The resident peak of one run of the command, in bytes; -1 when it failed.
long long measured_peak(const std::vector<std::string>& args) {
  std::vector<const char*> argv{VORLIX_CLI};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execv(VORLIX_CLI, const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return static_cast<long long>(usage.ru_maxrss) * 1024;
}

// Runs `make` in a child: a child's ru_maxrss starts at its parent's
// resident size when it was forked, so the fixtures' buffers are kept out
// of this process, whose later children are measured.
template <typename Make>
bool made_apart(Make make) {
  pid_t pid = fork();
  if (pid == 0) _exit(make() ? 0 : 1);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// What the command budgets a fit of `path` into w x h at: through the
// intake where it is built, else the library's report and the table.
std::uint64_t command_estimate(const std::string& path, int w, int h) {
#ifdef VORLIX_HAVE_INTAKE
  long long got =
      vorlix_intake_estimate(path.c_str(), VORLIX_INTAKE_FIT, w, h, 0, VORLIX_INTAKE_HOST_COMMAND);
  return got > 0 ? static_cast<std::uint64_t>(got) : budget::kProcessBytes;
#else
  int iw = 0, ih = 0, n = 0;
  if (!vt::stb_info(path, &iw, &ih, &n)) return budget::kProcessBytes;
  const std::string report = vorlix_info(path.c_str());
  const std::size_t f = report.find("\"format\":\"");
  const std::string format =
      f == std::string::npos ? "" : report.substr(f + 10, report.find('"', f + 10) - f - 10);
  const double scale = std::min(static_cast<double>(w) / iw, static_cast<double>(h) / ih);
  return budget::estimate(path, iw, ih, format, (iw * scale) * (ih * scale) + iw + ih);
#endif
}

// Each row of the table against the command's measured peak on a fixture
// of that kind, fitted into a box: never below it (a worker would be
// admitted beside others and killed), and within three times it for the
// large ones (else fewer workers run than would fit). Enlarging measures
// the output's row.
TEST(Budget, TheEstimateIsNeverBelowTheMeasuredPeak) {
#if defined(VORLIX_SANITIZED) || defined(VORLIX_UNDER_VALGRIND)
  GTEST_SKIP() << "the sanitizers and valgrind hold memory of their own: the peaks measured "
                  "are theirs";
#endif
  vt::TempDir dir;
  const struct {
    const char* name;
    int w, h, channels;
    int box_w, box_h;
  } cases[] = {
      {"grey.png", 4000, 4000, 1, 800, 600}, {"rgb.png", 3000, 3000, 3, 800, 600},
      {"rgba.png", 3000, 3000, 4, 800, 600}, {"rgb.bmp", 3000, 3000, 3, 800, 600},
      {"rgba.tga", 3000, 3000, 4, 800, 600}, {"rgb.hdr", 1500, 1500, 3, 800, 600},
      {"rgb.pnm", 3000, 3000, 3, 800, 600},  {"small.png", 100, 100, 3, 4000, 4000},
  };
  std::printf("%-12s %12s %12s %8s\n", "fixture", "estimate", "peak", "ratio");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = dir / c.name, out = dir / "out.png";
    ASSERT_TRUE(made_apart([&] {
      return vt::write_image(
          in, c.w, c.h, c.channels,
          std::vector<unsigned char>(static_cast<std::size_t>(c.w) * c.h * c.channels, 90));
    }));
    const std::string box = std::to_string(c.box_w) + "x" + std::to_string(c.box_h);
    const long long peak = measured_peak({"fit", in, out, box});
    ASSERT_GT(peak, 0) << "the command failed";
    const std::uint64_t estimate = command_estimate(in, c.box_w, c.box_h);
    const double ratio = static_cast<double>(estimate) / static_cast<double>(peak);
    std::printf("%-12s %10.1f M %10.1f M %8.2f\n", c.name,
                static_cast<double>(estimate) / 1048576.0, static_cast<double>(peak) / 1048576.0,
                ratio);
    EXPECT_GE(estimate, static_cast<std::uint64_t>(peak)) << "below the measured peak";
    if (peak > 64ll << 20) {
      EXPECT_LE(ratio, 3.0) << "far above the measured peak";
    }
  }
}

#ifdef VORLIX_HAVE_INTAKE
// A w x h JPEG of `components` (1 grey, 3 YCbCr at 4:2:0, 4 CMYK), written
// by libjpeg-turbo, progressive and arithmetic-coded as asked.
bool write_jpeg(const std::string& path, int w, int h, int components, bool progressive,
                bool arithmetic) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = components;
  c.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 85, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  c.arith_code = arithmetic ? TRUE : FALSE;
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(w * components));
  std::uint32_t noise = 2463534242u;
  while (c.next_scanline < c.image_height) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      noise ^= noise << 13, noise ^= noise >> 17, noise ^= noise << 5;
      row[i] = static_cast<unsigned char>((i / 7 + c.next_scanline / 5) * 3 + (noise & 31));
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return std::fclose(f) == 0;
}

// JPEGs by the path each takes into 800x600: the intake's figure from its
// own header read is never below the peak measured, where the library's
// report could not be read (arithmetic coding: 16 MB of a process alone) or
// undercounted (CMYK progressive at 8 bytes a pixel, a long tail held whole);
// and for a large photo on the intake's scaled decode it is near the peak,
// not the library decode's 171 MB.
TEST(Budget, AJpegIsBudgetedByWhatItsPathHolds) {
#if defined(VORLIX_SANITIZED) || defined(VORLIX_UNDER_VALGRIND)
  GTEST_SKIP() << "the sanitizers and valgrind hold memory of their own: the peaks measured "
                  "are theirs";
#endif
  vt::TempDir dir;
  const struct {
    const char* name;
    int w, h, components;
    bool progressive, arithmetic;
    long long tail;  // the file made this long, sparse, after its end marker
    bool library_decode;
    double most;  // the largest estimate over peak allowed, 0 for any
  } cases[] = {
      {"arithmetic-progressive", 3000, 2000, 3, true, true, 0, false, 0},
      {"arithmetic-baseline", 3000, 2000, 3, false, true, 0, false, 0},
      {"cmyk-progressive", 2000, 1500, 4, true, false, 0, false, 0},
      {"cmyk-baseline", 2000, 1500, 4, false, false, 0, false, 0},
      {"small-long-tail", 128, 128, 3, false, false, 96 << 20, false, 0},
      {"small-long-tail-library", 128, 128, 3, false, false, 96 << 20, true, 0},
      {"photo-progressive", 5000, 3750, 3, true, false, 0, false, 1.5},
      {"photo-progressive-library", 5000, 3750, 3, true, false, 0, true, 0},
      // The intake's own path holds the scaled decode and the small picture
      // alone (13.4 MiB measured): the process's fixed 16 MiB start is more
      // than half of the estimate.
      {"photo-baseline", 5000, 3750, 3, false, false, 0, false, 2.4},
      {"grey-progressive-library", 3000, 2000, 1, true, false, 0, true, 0},
  };
  std::printf("%-28s %12s %12s %12s\n", "file into 800x600", "old", "estimate", "peak");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One file for the cases that differ only by the switch.
    const std::string in = dir / (std::to_string(c.w) + "x" + std::to_string(c.h) + "-" +
                                  std::to_string(c.components) + (c.progressive ? "p" : "b") +
                                  (c.arithmetic ? "a" : "h") + std::to_string(c.tail) + ".jpg");
    const std::string out = dir / "out.jpg";
    if (!vt::file_exists(in)) {
      ASSERT_TRUE(made_apart(
          [&] { return write_jpeg(in, c.w, c.h, c.components, c.progressive, c.arithmetic); }));
      if (c.tail > 0) {
        ASSERT_EQ(truncate(in.c_str(), c.tail), 0);
      }
    }
    const int flags = c.library_decode ? VORLIX_INTAKE_LIBRARY_DECODE : 0;
    const long long got = vorlix_intake_estimate(in.c_str(), VORLIX_INTAKE_FIT, 800, 600, flags,
                                                 VORLIX_INTAKE_HOST_COMMAND);
    const std::uint64_t estimate = got > 0 ? static_cast<std::uint64_t>(got) : 0;
    std::vector<std::string> args = {"fit", in, out, "800x600"};
    if (c.library_decode) args.insert(args.begin(), "--library-decode");
    const long long peak = measured_peak(args);
    ASSERT_GT(peak, 0) << "the command failed";
    // What the command budgeted before: by the library's report, or as a
    // process alone where the report fails.
    const double old =
        static_cast<double>(c.arithmetic ? budget::kProcessBytes
                                         : budget::estimate(in, c.w, c.h, "jpeg", 800.0 * 600.0));
    std::printf("%-28s %10.1f M %10.1f M %10.1f M\n", c.name, old / 1048576.0,
                static_cast<double>(estimate) / 1048576.0, static_cast<double>(peak) / 1048576.0);
    EXPECT_GE(estimate, static_cast<std::uint64_t>(peak)) << "below the measured peak";
    if (c.most > 0) {
      EXPECT_LE(static_cast<double>(estimate), c.most * static_cast<double>(peak))
          << "far above the measured peak: fewer workers than would fit";
    }
  }
  // What neither the intake nor the library can read is left to the host,
  // which counts a process alone.
  ASSERT_TRUE(vt::write_file(dir / "cut.jpg", "\xff\xd8\xff"));
  for (const char* name : {"cut.jpg", "missing.jpg"})
    EXPECT_EQ(vorlix_intake_estimate((dir / name).c_str(), VORLIX_INTAKE_FIT, 800, 600, 0,
                                     VORLIX_INTAKE_HOST_COMMAND),
              -1)
        << name;
}
#endif

}  // namespace
