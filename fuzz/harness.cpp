/*
 * Turns one fuzz input into the file names and settings of a library call. The image bytes go into
 * a memory file reached through a link, and outputs are named beside that link in one scratch
 * folder, created on first use and shared by later runs in the process. A failed setup step or a
 * broken check aborts, so the fuzzer sees a crash.
 */
#include "harness.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "vorlix.h"

namespace fuzz {
namespace {

constexpr const char* kExtensions[] = {".png", ".jpg", ".jpeg", ".bmp", ".tga",
                                       "",     ".gif", ".PNG",  ".Jpg"};
constexpr unsigned kExtensionCount = sizeof kExtensions / sizeof kExtensions[0];

struct Scratch {
  int memfd = -1;
  std::string dir;
  std::map<std::string, std::string> links;  // extension -> name of a link to the memory file

  Scratch() {
    memfd = ::memfd_create("vorlix-fuzz-input", MFD_CLOEXEC);
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (base ? base : "/tmp")) +
        "/vorlix-fuzz-XXXXXX";
    if (memfd < 0 || ::mkdtemp(pattern.data()) == nullptr) {
      std::perror("vorlix fuzz: scratch space");
      std::abort();
    }
    // mkdtemp has replaced the X's in place, so pattern now holds the real folder name.
    dir = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

}  // namespace

Input split(const std::uint8_t* data, std::size_t size) {
  Input in{data, size, {}};
  if (size <= 4) return in;
  const std::uint8_t* tail = data + size - 4;
  in.image_size = size - 4;
  in.options.format = tail[0] % kExtensionCount;
  // The shift leaves 0 to 31, giving 1 to 94 in steps of 3: byte 200 gives 1 + 25 * 3 = 76, and
  // format 200 % 9 = 2, ".jpeg".
  in.options.quality = 1 + (tail[0] >> 3) * 3;
  in.options.filter = (tail[1] & 15u) % 5;
  in.options.selector = tail[1] >> 4;
  in.options.a = tail[2];
  in.options.b = tail[3];
  return in;
}

const std::string& input_path(const std::uint8_t* data, std::size_t size, const char* extension) {
  Scratch& s = scratch();
  // Emptying the file first drops the tail of a longer previous input.
  if (::ftruncate(s.memfd, 0) != 0 ||
      (size > 0 && ::pwrite(s.memfd, data, size, 0) != static_cast<ssize_t>(size))) {
    std::perror("vorlix fuzz: writing the input");
    std::abort();
  }
  auto found = s.links.find(extension);
  if (found != s.links.end()) return found->second;
  std::string link = s.dir + "/in" + extension;
  // The descriptor stays the same between runs, so a link made once per extension keeps reaching
  // the current bytes.
  std::string target = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(s.memfd);
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    std::perror("vorlix fuzz: linking the input");
    std::abort();
  }
  // Later insertions into a std::map don't move its elements, so the returned reference stays
  // valid.
  return s.links.emplace(extension, link).first->second;
}

const char* output_extension(unsigned format) { return kExtensions[format % kExtensionCount]; }

std::string output_path(unsigned format) {
  return scratch().dir + "/out" + output_extension(format);
}

void apply_settings(const Options& options) {
  vorlix_set_filter(options.filter < 4 ? static_cast<int>(options.filter) : -1);
  vorlix_set_quality(static_cast<int>(options.quality));
}

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "vorlix fuzz: broken protocol: %s (last error: \"%s\")\n", what,
               vorlix_last_error());
  std::abort();
}

}  // namespace fuzz
