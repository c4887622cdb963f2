// The intake's own resample: stb_image_resize2, compiled into the intake
// (hidden), with the filter the host set (vorlix_intake_set_filter, the
// same codes and kernels as the library's), from the exact region of a
// scaled decode that the picture covers.
#ifndef VORLIX_INTAKE_RESAMPLE_H
#define VORLIX_INTAKE_RESAMPLE_H

namespace vorlix_intake {

// The filter the host gave the intake beside the library's, with the
// library's default and clamping (the quality: quality.h).
int current_filter();

// Resamples the w x h picture src (packed rows, 1 or 3 channels) to tw x th
// at dst, reading only its first region_w x region_h pixels (fractions
// allowed: a scaled decode's last column and row lie partly outside the
// picture, region_w <= w). False when the resampler could not allocate.
bool resample(const unsigned char* src, long w, long h, int channels, double region_w,
              double region_h, unsigned char* dst, int tw, int th);

}  // namespace vorlix_intake

#endif
