// What a realloc adds to stb's buffers is left as it comes (src/stb.c):
// stb writes every byte of a growth before it reads one. The proof: a batch
// over every PNG of the corpus and a set of fixtures, in a fresh process
// whose every realloc fills its growth with a poison byte, writes exactly
// the files a batch without the poison writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

namespace fs = std::filesystem;

// One batch in a fresh process (tests/support/call_under_limit.c, no limit),
// with the environment given before it.
int batch(const std::string& environment, const std::string& in, const std::string& out) {
  fs::create_directory(out);
  const std::string command = environment + " '" VORLIX_CALL_UNDER_LIMIT "' - batch '" + in +
                              "' '" + out + "' 128 128 2>/dev/null";
  return std::system(command.c_str());
}

TEST(Growth, PoisonInEveryReallocGrowthChangesNoOutput) {
#if defined(VORLIX_SANITIZED)
  GTEST_SKIP() << "the sanitizers' allocator must come first: no realloc can be preloaded";
#endif
  vt::TempDir dir;
  const std::string in = dir / "in";
  fs::create_directory(in);
  // Fixtures of every channel count, and every PNG of the corpus (PngSuite's
  // files split their data into many chunks, down to one byte each).
  int sources = 0;
  for (int channels = 1; channels <= 4; ++channels)
    for (int side : {1, 7, 300})
      sources += vt::make_image(in + "/fixture" + std::to_string(channels) + "_" +
                                    std::to_string(side) + ".png",
                                side, side + 3, channels)
                     ? 1
                     : 0;
  const fs::path corpus(VORLIX_CORPUS_DIR);
  int from_corpus = 0;
  if (fs::is_directory(corpus)) {
    for (const auto& e : fs::recursive_directory_iterator(corpus)) {
      if (!e.is_regular_file() || e.path().extension() != ".png") continue;
      std::string name = fs::relative(e.path(), corpus).string();
      for (char& c : name)
        if (c == '/') c = '_';
      fs::copy_file(e.path(), in + "/" + name);
      ++from_corpus;
    }
  }
  if (from_corpus == 0) {
    std::printf("no corpus at %s: the fixtures only\n", corpus.c_str());
    std::fflush(stdout);
  }
  ASSERT_EQ(sources, 12);

  const std::string report = dir / "poisoned";
  ASSERT_EQ(batch("", in, dir / "plain"), 0);
  ASSERT_EQ(batch("VORLIX_POISON_REPORT='" + report + "' LD_PRELOAD='" VORLIX_POISON_GROWTH "'", in,
                  dir / "poison"),
            0);
  const unsigned long long poisoned = std::strtoull(vt::read_file(report).c_str(), nullptr, 10);
  EXPECT_GT(poisoned, 0u) << "the preloaded realloc poisoned nothing";

  const std::vector<std::string> written = vt::sorted_listing(dir / "plain");
  EXPECT_GE(written.size(), static_cast<std::size_t>(sources + from_corpus / 2));
  ASSERT_EQ(vt::sorted_listing(dir / "poison"), written);
  for (const std::string& name : written)
    EXPECT_TRUE(vt::read_file(dir / ("plain/" + name)) == vt::read_file(dir / ("poison/" + name)))
        << name << " changed with the poison";
}

}  // namespace
