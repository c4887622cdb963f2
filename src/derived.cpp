// Fit, percent and thumbnail: compute a target size that keeps the aspect
// ratio and hand it to the exact resize.
#include <math.h>

#include <climits>

#include "internal.h"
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
    const char* reason = failure_reason();
    set_error("Failed to inspect or load image '%s': %s", path, reason ? reason : "file not found");
    return false;
  }
  size = {w, h};
  return true;
}

// A side rounded half away from zero; never below one pixel.
int rounded_side(double exact) {
  int side = static_cast<int>(round(exact));
  return side < 1 ? 1 : side;
}

bool paths_given(const char* input_path, const char* output_path) {
  if (input_path == nullptr || input_path[0] == '\0') {
    set_error("Input path is NULL or empty");
    return false;
  }
  if (output_path == nullptr || output_path[0] == '\0') {
    set_error("Output path is NULL or empty");
    return false;
  }
  return true;
}

int fit(const char* input_path, const char* output_path, int max_width, int max_height) {
  clear_error();
  if (!paths_given(input_path, output_path)) return 0;
  if (max_width <= 0 || max_height <= 0) {
    set_error("Invalid bounds: max_width=%d, max_height=%d (must be > 0)", max_width, max_height);
    return 0;
  }
  Size src{};
  if (!probe(input_path, src)) return 0;
  double sx = static_cast<double>(max_width) / static_cast<double>(src.width);
  double sy = static_cast<double>(max_height) / static_cast<double>(src.height);
  double s = sx < sy ? sx : sy;
  // Neither product exceeds its bound by more than rounding, so both fit an int.
  return vorlix_exact(input_path, output_path, rounded_side(src.width * s),
                      rounded_side(src.height * s));
}

int percent(const char* input_path, const char* output_path, int percent) {
  clear_error();
  if (!paths_given(input_path, output_path)) return 0;
  if (percent <= 0) {
    set_error("Invalid percent: %d (must be > 0)", percent);
    return 0;
  }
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
  return vorlix_exact(input_path, output_path, rounded_side(w), rounded_side(h));
}

int thumbnail(const char* input_path, const char* output_path, int size) {
  clear_error();
  if (size <= 0) {
    set_error("Invalid thumbnail size: %d (must be > 0)", size);
    return 0;
  }
  return vorlix_fit(input_path, output_path, size, size);
}

}  // namespace
}  // namespace vorlix

extern "C" {

int vorlix_fit(const char* input_path, const char* output_path, int max_width,
               int max_height) noexcept {
  return vorlix::guarded(0, [&] { return vorlix::fit(input_path, output_path, max_width, max_height); });
}

int vorlix_percent(const char* input_path, const char* output_path, int percent) noexcept {
  return vorlix::guarded(0, [&] { return vorlix::percent(input_path, output_path, percent); });
}

int vorlix_thumbnail(const char* input_path, const char* output_path, int size) noexcept {
  return vorlix::guarded(0, [&] { return vorlix::thumbnail(input_path, output_path, size); });
}

}  // extern "C"
