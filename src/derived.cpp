// Fit, percent, thumbnail and batch: compute a target size that keeps the
// aspect ratio and hand it to the exact resize, for one file or for every
// image file of a directory.
#include <dirent.h>
#include <fcntl.h>
#include <math.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "output.h"
#include "single_read.h"
#include "unique_fd.h"
#include "vorlix.h"

namespace vorlix {
namespace {

struct Size {
  int width;
  int height;
};

// Width and height of the input. The header alone is cheap; files whose
// header stb cannot read (or reads as empty) may still decode in full, so
// that is tried before giving up.
bool probe(const char* path, Size& size) {
  int w = 0, h = 0, channels = 0;
  if (read_header(path, &w, &h, &channels) && w > 0 && h > 0) {
    size = {w, h};
    return true;
  }
  PixelsPtr pixels(load_pixels(path, &w, &h, &channels));
  if (!pixels) {
    set_decode_error("inspect or load image", path);
    return false;
  }
  size = {w, h};
  return true;
}

// A side rounded half away from zero; never below one pixel. The test is
// written so that a NaN (a 0x0 source) also gives 1 instead of reaching the
// conversion, which would be undefined.
int rounded_side(double exact) {
  if (!(exact >= 1.0)) return 1;
  return static_cast<int>(round(exact));
}

}  // namespace

int fit(const char* input_path, const char* output_path, int max_width, int max_height) {
  clear_error();
  if (!paths_given(input_path, output_path)) return 0;
  if (max_width <= 0 || max_height <= 0) {
    set_error("Invalid bounds: max_width=%d, max_height=%d (must be > 0)", max_width, max_height);
    return 0;
  }
  // A stream is read once, by the probe, and decoded from those bytes.
  SingleRead single_read;
  Size src{};
  if (!probe(input_path, src)) return 0;
  double sx = static_cast<double>(max_width) / static_cast<double>(src.width);
  double sy = static_cast<double>(max_height) / static_cast<double>(src.height);
  double s = sx < sy ? sx : sy;
  // Neither product exceeds its bound by more than rounding, so both fit an int.
  return exact(input_path, output_path, rounded_side(src.width * s), rounded_side(src.height * s));
}

namespace {

int percent(const char* input_path, const char* output_path, int percent) {
  clear_error();
  if (!paths_given(input_path, output_path)) return 0;
  if (percent <= 0) {
    set_error("Invalid percent: %d (must be > 0)", percent);
    return 0;
  }
  SingleRead single_read;
  Size src{};
  if (!probe(input_path, src)) return 0;
  // Multiply first, then divide: 58% of 25 is exactly 14.5 and rounds up.
  double w = round(static_cast<double>(src.width) * percent / 100.0);
  double h = round(static_cast<double>(src.height) * percent / 100.0);
  // Converting a double beyond the int range is undefined: refuse it here.
  if (w > INT_MAX || h > INT_MAX) {
    set_error("Scaled size too large: %.0fx%.0f (%d%% of %dx%d)", w, h, percent, src.width,
              src.height);
    return 0;
  }
  return exact(input_path, output_path, rounded_side(w), rounded_side(h));
}

int thumbnail(const char* input_path, const char* output_path, int size) {
  clear_error();
  if (size <= 0) {
    set_error("Invalid thumbnail size: %d (must be > 0)", size);
    return 0;
  }
  return fit(input_path, output_path, size, size);
}

struct DirCloser {
  void operator()(DIR* d) const noexcept { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Exactly the extensions the writer's table names, so that every qualifying
// entry is written in the format its own name says.
bool qualifies(const char* name) {
  if (name[0] == '.') return false;  // ".", ".." and hidden files
  Extension ext = path_extension(name);
  return ext.present && writable_extension(ext.text);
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
  // Opening a FIFO (or a terminal, say) for writing can wait forever for a
  // reader; a single call writes to one as asked, a batch skips it.
  struct stat st {};
  if (::stat(out, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    set_error("Skipped '%s': the output exists and is not a regular file", name.c_str());
    return 0;
  }
  // One file's failure, out of memory included, is that file's alone.
  return guarded(0, [&] { return fit(in, out, max_width, max_height); });
}

// opendir() with its descriptor close-on-exec said explicitly, so that a child
// another thread starts during the batch does not inherit it.
DIR* open_directory(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return nullptr;
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) {
    int error = errno;
    fd.reset();
    errno = error;
    return nullptr;
  }
  fd.release();  // the DIR owns it now
  return dir;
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
    DirPtr dir(open_directory(input_dir));
    if (!dir) {
      int error = errno;
      set_system_error(error, "Failed to open input directory: %s (%s)", input_dir,
                       std::strerror(error));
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

extern "C" {

int vorlix_fit(const char* input_path, const char* output_path, int max_width,
               int max_height) noexcept {
  return vorlix::guarded(
      0, [&] { return vorlix::fit(input_path, output_path, max_width, max_height); });
}

int vorlix_percent(const char* input_path, const char* output_path, int percent) noexcept {
  return vorlix::guarded(0, [&] { return vorlix::percent(input_path, output_path, percent); });
}

int vorlix_thumbnail(const char* input_path, const char* output_path, int size) noexcept {
  return vorlix::guarded(0, [&] { return vorlix::thumbnail(input_path, output_path, size); });
}

int vorlix_batch(const char* input_dir, const char* output_dir, int max_width,
                 int max_height) noexcept {
  return vorlix::guarded(
      -1, [&] { return vorlix::batch(input_dir, output_dir, max_width, max_height); });
}

}  // extern "C"
