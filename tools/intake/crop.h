// Cover crops of the photo intake: a picture scaled to cover the target and
// cut to exactly its size. The window is chosen on the decoded, upright
// picture and cut out before the library's one resample.
#ifndef VORLIX_INTAKE_CROP_H
#define VORLIX_INTAKE_CROP_H

#include <cstddef>
#include <string>
#include <vector>

namespace vorlix_intake {

enum class CropMode { Centre, Attention };

// A rectangle of a picture, in its pixels.
struct Window {
  long x = 0, y = 0, w = 0, h = 0;
};

// Packed rows, top first, 1 to 4 channels (grey, grey+alpha, RGB, RGBA).
struct Picture {
  long w = 0, h = 0;
  int channels = 0;
  std::vector<unsigned char> pixels;
};

// The size written for a cover of tw x th from an upright source of
// uw x uh, and the size the whole source takes at the cover scale (at
// least tw x th, one side equal). With shrink_only a source smaller than
// the cover keeps its scale (1), and the size written is the largest of the
// target's shape that it holds.
struct CoverPlan {
  int tw = 0, th = 0;
  long cw = 0, ch = 0;
};
CoverPlan cover_plan(long uw, long uh, int tw, int th, bool shrink_only);

// The window of a w x h picture with the aspect of tw x th, as large as
// the picture allows: its middle for Centre, the place attention_scores
// rates highest for Attention.
Window choose_window(const unsigned char* pixels, long w, long h, int channels, int tw, int th,
                     CropMode mode);

// The attention score of each pixel of a small copy of the picture, whose
// pixels are `step` x `step` blocks of it (the last ones cut short):
// sw x sh values, rows top first. Exposed for measurement.
std::vector<float> attention_scores(const unsigned char* pixels, long w, long h, int channels,
                                    long* sw, long* sh, long* step);

// The cut for the library: the header of the window as a binary PNM (grey,
// RGB) or a raw TGA, top row first (with alpha, which PNM cannot hold),
// and the window's rows from a w-pixel-wide picture copied after it in
// that format's order; window_bytes() is the header and the rows together.
std::vector<unsigned char> window_header(const Window& win, int channels);
std::size_t window_bytes(const Window& win, int channels);
void copy_window(const unsigned char* pixels, long w, int channels, const Window& win,
                 unsigned char* out);

}  // namespace vorlix_intake

#endif
