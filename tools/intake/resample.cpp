// The intake's resample (resample.h). stb_image_resize2 is compiled here,
// static, so that nothing of it leaves the intake; this file is built
// without the project's warnings, as the library's stb.c is.
#include "resample.h"

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
// Two SIMD constants that stb_image_resize2 defines outside its static
// functions, renamed so that they clash with no other copy of it linked
// beside the intake (a test's, a benchmark's).
#define stbir__s32_32768 vorlix_intake_stbir__s32_32768
#define stbir__s16_32768 vorlix_intake_stbir__s16_32768
#include <stb_image_resize2.h>

#include "intake.h"
#include "resample_filter.h"
#include "vorlix.h"

namespace vorlix_intake {
namespace {

// The library's default (src/settings.cpp).
constexpr int kDefaultFilter = VORLIX_FILTER_CATMULLROM;

int g_filter = kDefaultFilter;

}  // namespace

int current_filter() { return g_filter; }

bool resample(const unsigned char* src, long w, long h, int channels, double region_w,
              double region_h, unsigned char* dst, int tw, int th) {
  STBIR_RESIZE r;
  stbir_resize_init(&r, src, static_cast<int>(w), static_cast<int>(h), 0, dst, tw, th, 0,
                    static_cast<stbir_pixel_layout>(channels), STBIR_TYPE_UINT8);
  vorlix::apply_filter(r, g_filter);
  if (region_w < static_cast<double>(w) || region_h < static_cast<double>(h))
    stbir_set_input_subrect(&r, 0, 0, region_w / static_cast<double>(w),
                            region_h / static_cast<double>(h));
  return stbir_resize_extended(&r) != 0;
}

}  // namespace vorlix_intake

extern "C" void vorlix_intake_set_filter(int filter) {
  vorlix_intake::g_filter =
      static_cast<unsigned>(filter) < 4u ? filter : vorlix_intake::kDefaultFilter;
}
