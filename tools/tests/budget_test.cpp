// The command's memory budget: sizes as the user writes them, the room a
// cgroup or the system leaves, and estimates from a file's header.
#include "budget.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "fixtures.h"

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
    for (std::size_t at = root.path().size() + 1; (at = path.find('/', at)) != std::string::npos;
         ++at)
      mkdir(path.substr(0, at).c_str(), 0755);
    ASSERT_TRUE(vt::write_file(path, f.second));
  }
  mkdir((root / "proc").c_str(), 0755);
  mkdir((root / "proc/self").c_str(), 0755);
  ASSERT_TRUE(vt::write_file(root / "proc/self/cgroup", self_cgroup));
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
// times the bytes); a GIF's holds three frame buffers; a larger output
// costs more.
TEST(Budget, TheEstimateFollowsTheHeader) {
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
  EXPECT_NEAR(grey, budget::kPngBytesPerSampleByte * side * side, 1);
  EXPECT_NEAR(beyond_start(dir / "grey.png", "gif", 0), budget::kGifBytesPerPixel * side * side, 1);
  EXPECT_GT(beyond_start(dir / "missing.png", "png", 0), beyond_start(dir / "rgba.png", "png", 0));
  EXPECT_NEAR(beyond_start(dir / "grey.png", "png", 1e6) - grey, budget::kOutputBytesPerPixel * 1e6,
              1);
}

}  // namespace
