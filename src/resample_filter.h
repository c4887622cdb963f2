// The resampling filters of vorlix_set_filter(), as stb_image_resize2 is
// told them: shared by the library's resize (resize.cpp) and the photo
// intake's own resample, so that both use the same kernels. Include after
// <stb_image_resize2.h>.
#ifndef VORLIX_RESAMPLE_FILTER_H
#define VORLIX_RESAMPLE_FILTER_H

#include <math.h>

#include "vorlix.h"

namespace vorlix {
namespace {

float lanczos3_kernel(float x, float /*scale*/, void* /*user_data*/) {
  float a = x < 0.0f ? -x : x;
  if (a < 1e-7f) return 1.0f;
  if (a >= 3.0f) return 0.0f;
  float p = 3.1415927f * a;
  float q = p / 3.0f;
  return (sinf(q) / q) * (sinf(p) / p);
}

float lanczos3_support(float /*scale*/, void* /*user_data*/) { return 3.0f; }

void apply_filter(STBIR_RESIZE& request, int code) {
  if (code == VORLIX_FILTER_TRIANGLE) {
    stbir_set_filters(&request, STBIR_FILTER_TRIANGLE, STBIR_FILTER_TRIANGLE);
  } else if (code == VORLIX_FILTER_LANCZOS3) {
    // The resampler prefers a kernel/support pair over its filter enumeration
    // whenever both are set, so Lanczos applies at every scale, 1:1 included.
    stbir_set_filter_callbacks(&request, lanczos3_kernel, lanczos3_support, lanczos3_kernel,
                               lanczos3_support);
  } else if (code == VORLIX_FILTER_POINT) {
    stbir_set_filters(&request, STBIR_FILTER_POINT_SAMPLE, STBIR_FILTER_POINT_SAMPLE);
  } else {
    stbir_set_filters(&request, STBIR_FILTER_CATMULLROM, STBIR_FILTER_CATMULLROM);
  }
}

}  // namespace
}  // namespace vorlix

#endif
