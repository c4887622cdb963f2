// Batch: fit every image file of one directory into a box, writing the
// results under the same names into another directory.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "vorlix.h"

namespace vorlix {
namespace {

struct DirCloser {
  void operator()(DIR* d) const noexcept { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The formats an output name can ask for, so that every qualifying entry is
// written in the format its own name says.
constexpr const char* kBatchExtensions[] = {".png", ".jpg", ".jpeg", ".bmp", ".tga"};

bool qualifies(const char* name) {
  if (name[0] == '.') return false;  // ".", ".." and hidden files
  Extension ext = path_extension(name);
  if (!ext.present) return false;
  for (const char* wanted : kBatchExtensions)
    if (iequals(ext.text, wanted)) return true;
  return false;
}

// Every name is read before the first file is written: with the same folder
// as input and output, each replaced file gets a new directory entry, and
// whether a listing still open returns such an entry again is left open by
// POSIX. A file resized twice (or forever) is what that would cost.
std::vector<std::string> qualifying_names(DIR* dir) {
  std::vector<std::string> names;
  // A read error ends the listing just like its end does.
  while (const dirent* entry = readdir(dir))
    if (qualifies(entry->d_name)) names.emplace_back(entry->d_name);
  return names;
}

using PathBuffer = char[1024];

// False when "dir/name" does not fit: a cut path would name another file.
bool join(PathBuffer& out, const char* dir, const std::string& name) {
  int n = std::snprintf(out, sizeof out, "%s/%s", dir, name.c_str());
  return n >= 0 && static_cast<std::size_t>(n) < sizeof out;
}

int fit_one(const char* input_dir, const char* output_dir, const std::string& name, int max_width,
            int max_height) {
  PathBuffer in, out;
  if (!join(in, input_dir, name) || !join(out, output_dir, name)) {
    set_error("Skipped '%s': the joined input or output path exceeds 1023 bytes", name.c_str());
    return 0;
  }
  return vorlix_fit(in, out, max_width, max_height);
}

int batch(const char* input_dir, const char* output_dir, int max_width, int max_height) {
  clear_error();
  if (input_dir == nullptr || input_dir[0] == '\0') {
    set_error("Input directory is NULL or empty");
    return -1;
  }
  if (output_dir == nullptr || output_dir[0] == '\0') {
    set_error("Output directory is NULL or empty");
    return -1;
  }
  if (max_width <= 0 || max_height <= 0) {
    set_error("Invalid batch bounds: %dx%d (must be > 0)", max_width, max_height);
    return -1;
  }
  // Not checked: a folder that already exists is the usual case, and one that
  // cannot be made shows up as the failed write of each file.
  mkdir(output_dir, 0755);

  std::vector<std::string> names;
  {
    DirPtr dir(opendir(input_dir));
    if (!dir) {
      int error = errno;
      set_error("Failed to open input directory: %s (%s)", input_dir, std::strerror(error));
      return -1;
    }
    names = qualifying_names(dir.get());
  }

  int written = 0;
  for (const std::string& name : names)
    if (fit_one(input_dir, output_dir, name, max_width, max_height) != 0) ++written;
  return written;
}

}  // namespace
}  // namespace vorlix

extern "C" int vorlix_batch(const char* input_dir, const char* output_dir, int max_width,
                            int max_height) noexcept {
  return vorlix::guarded(-1, [&] {
    return vorlix::batch(input_dir, output_dir, max_width, max_height);
  });
}
