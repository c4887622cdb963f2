// The library as a host sees it: exactly eleven exported functions, usable
// through dlopen.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

const std::set<std::string> kExported = {
    "vorlix_init",       "vorlix_cleanup", "vorlix_set_quality", "vorlix_set_filter",
    "vorlix_last_error", "vorlix_exact",   "vorlix_fit",         "vorlix_percent",
    "vorlix_thumbnail",  "vorlix_batch",   "vorlix_info"};

// The lines a tool prints about the library; empty when it fails.
std::vector<std::string> tool_lines(const std::string& tool) {
  std::string command = tool + " '" + std::string(VORLIX_LIBRARY_FILE) + "'";
  std::vector<std::string> lines;
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return lines;
  char line[1024];
  while (std::fgets(line, sizeof line, out)) lines.emplace_back(line);
  if (pclose(out) != 0) lines.clear();
  return lines;
}

TEST(Abi, ExportsExactlyTheElevenFunctions) {
  std::set<std::string> names;
  for (const std::string& line : tool_lines("nm -D --defined-only")) {
    char address[64], type[8], name[400];
    if (std::sscanf(line.c_str(), "%63s %7s %399s", address, type, name) == 3) names.insert(name);
  }
  EXPECT_EQ(names, kExported);
}

// The library reaches its own operations directly, never through its exports:
// a host (or a preloaded library) defining a vorlix_ name of its own would
// otherwise be called in the middle of a vorlix_fit or vorlix_batch. Such a
// call shows as a dynamic relocation naming the export.
TEST(Abi, CallsNoneOfItsOwnExports) {
  std::vector<std::string> relocations = tool_lines("readelf -rW");
  ASSERT_FALSE(relocations.empty());
  std::set<std::string> relocated;
  for (const std::string& line : relocations)
    for (const std::string& name : kExported)
      if (line.find(" " + name) != std::string::npos) relocated.insert(name);
  EXPECT_EQ(relocated, std::set<std::string>{});
}

TEST(Abi, WorksThroughDlopen) {
  void* lib = dlopen(VORLIX_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const std::string& name : kExported) EXPECT_NE(dlsym(lib, name.c_str()), nullptr) << name;
  auto exact =
      reinterpret_cast<int (*)(const char*, const char*, int, int)>(dlsym(lib, "vorlix_exact"));
  auto last_error = reinterpret_cast<const char* (*)()>(dlsym(lib, "vorlix_last_error"));
  ASSERT_TRUE(exact && last_error);
  vt::TempDir dir;
  std::string in = dir / "in.png", out = dir / "out.jpg", expected = dir / "expected.jpg";
  ASSERT_TRUE(vt::make_image(in, 40, 30, 3));
  ASSERT_EQ(exact(in.c_str(), out.c_str(), 20, 15), 1) << last_error();
  ASSERT_TRUE(vt::stb_direct_resize(in, expected, 20, 15, 2, 85));
  EXPECT_EQ(vt::read_file(out), vt::read_file(expected));
  EXPECT_EQ(exact(in.c_str(), "", 20, 15), 0);
  EXPECT_STREQ(last_error(), "Output path is NULL or empty");
  dlclose(lib);
}

}  // namespace
