// Exact resize: decode, resample with the current filter, encode by extension.
#include <math.h>
#include <stb_image_resize2.h>

#include <cstdint>

#include "internal.h"
#include "output.h"
#include "resample_filter.h"
#include "vorlix.h"

namespace vorlix {

// Resizes one image file to exactly the given width and height, without keeping its proportions.
// Control enters through the exported C function, and arguments and size limits are checked before
// the input is decoded. Pixels then pass from the decoder's buffer through the resampler into a
// second buffer, which is encoded for the output path. Each failure returns 0, and success returns
// 1.
int exact(const char* input_path, const char* output_path, int width, int height) {
  clear_error();
  if (!paths_given(input_path, output_path)) return 0;
  if (width < 1 || height < 1) {
    set_error("Invalid target dimensions: %dx%d (must be > 0)", width, height);
    return 0;
  }
  // Beyond these the encoders write corrupt headers or overflow their int
  // sizes, and the resampler crashes: refuse before paying for a decode.
  const SaveRule rule = save_rule(output_path);
  if (beyond_limits(width, height, rule.encoder)) {
    set_error(
        "Target dimensions too large: %dx%d (limit %d per side, %lld pixels in all, %lld for PNG)",
        width, height, VORLIX_MAX_SIDE, VORLIX_MAX_PIXELS, VORLIX_MAX_PNG_PIXELS);
    return 0;
  }

  int src_w = 0, src_h = 0, channels = 0;
  PixelsPtr source(load_pixels(input_path, &src_w, &src_h, &channels));
  if (!source) {
    set_decode_error("load image", input_path);
    return 0;
  }

  if (src_w < 1 || src_h < 1) {
    set_error("Invalid dimensions for pixel resizing (%dx%d -> %dx%d)", src_w, src_h, width,
              height);
    return 0;
  }
  if (channels < 1 || channels > 4) {
    set_error("Unsupported channel count: %d", channels);
    return 0;
  }

  // Widened before multiplying, since an int product can overflow: 30000 x 20000 x 4 is
  // 2400000000, above 2147483647.
  std::size_t bytes = static_cast<std::size_t>(static_cast<std::int64_t>(channels) *
                                               static_cast<std::int64_t>(height) *
                                               static_cast<std::int64_t>(width));
  MallocPtr dest(static_cast<unsigned char*>(std::malloc(bytes)));
  if (!dest) {
    set_system_error(ENOMEM, "Out of memory allocating %dx%d (%zu bytes) destination buffer", width,
                     height, bytes);
    return 0;
  }
  STBIR_RESIZE request;
  // The zero strides mean tightly packed rows, which is what the destination size assumes. The
  // cast relies on 1 to 4 being the resampler's one-channel, two-channel, RGB and RGBA layouts,
  // hence the channel check above.
  stbir_resize_init(&request, source.get(), src_w, src_h, 0, dest.get(), width, height, 0,
                    static_cast<stbir_pixel_layout>(channels), STBIR_TYPE_UINT8);
  // Must follow the init, which resets the request's filters to their defaults.
  apply_filter(request, current_filter());
  if (!stbir_resize_extended(&request)) {
    // Its only failure is an allocation of its own.
    set_system_error(ENOMEM, "stb_image_resize2 failed to resize image buffer");
    return 0;
  }
  // The request still points at these pixels, so it cannot be run again after this.
  source.reset();  // only the destination is held while encoding

  return save_image(rule, output_path, width, height, channels, dest.get(), current_quality()) ? 1
                                                                                               : 0;
}

// The input is tested first, so when both paths are missing the message names the input.
bool paths_given(const char* input_path, const char* output_path) noexcept {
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

}  // namespace vorlix

// The fallback passed to guarded is 0, the same value exact returns on failure.
extern "C" int vorlix_exact(const char* input_path, const char* output_path, int width,
                            int height) noexcept {
  return vorlix::guarded(0, [&] { return vorlix::exact(input_path, output_path, width, height); });
}
