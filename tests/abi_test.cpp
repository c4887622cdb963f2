// The library as a host sees it: exactly eleven exported functions, usable
// through dlopen.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "fixtures.h"

namespace {

const std::set<std::string> kExported = {
    "vorlix_init",       "vorlix_cleanup", "vorlix_set_quality", "vorlix_set_filter",
    "vorlix_last_error", "vorlix_exact",   "vorlix_fit",         "vorlix_percent",
    "vorlix_thumbnail",  "vorlix_batch",   "vorlix_info"};

TEST(Abi, ExportsExactlyTheElevenFunctions) {
  std::string command = "nm -D --defined-only '" + std::string(VORLIX_LIBRARY_FILE) + "'";
  FILE* nm = popen(command.c_str(), "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, nm)) {
    char address[64], type[8], name[400];
    if (std::sscanf(line, "%63s %7s %399s", address, type, name) == 3) names.insert(name);
  }
  ASSERT_EQ(pclose(nm), 0);
  EXPECT_EQ(names, kExported);
}

// The library reaches its own operations directly, never through its exports:
// a host (or a preloaded library) defining a vorlix_ name of its own would
// otherwise be called in the middle of a vorlix_fit or vorlix_batch. Such a
// call shows as a dynamic relocation naming the export.
TEST(Abi, CallsNoneOfItsOwnExports) {
  std::string command = "readelf -rW '" + std::string(VORLIX_LIBRARY_FILE) + "'";
  FILE* readelf = popen(command.c_str(), "r");
  ASSERT_NE(readelf, nullptr);
  std::set<std::string> relocated;
  char line[1024];
  while (std::fgets(line, sizeof line, readelf))
    for (const std::string& name : kExported)
      if (std::strstr(line, (" " + name).c_str()) != nullptr) relocated.insert(name);
  ASSERT_EQ(pclose(readelf), 0);
  EXPECT_TRUE(relocated.empty()) << "relocated: " << *relocated.begin();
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
