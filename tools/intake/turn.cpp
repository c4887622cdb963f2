// Turning a picture upright (turn.h).
#include "turn.h"

#include <cstddef>
#include <cstring>

namespace vorlix_intake {

// Copies a stored w x h picture into its upright form. For each orientation,
// where the upright picture's first pixel lies in the stored one and how a
// step right and a step down in the upright picture move in it.
void turn(const unsigned char* src, long w, long h, int channels, int orientation,
          unsigned char* dst) {
  struct Walk {
    int at_right, at_bottom;  // the first pixel is in the last column / row
    int right_x, right_y, down_x, down_y;
  };
  static const Walk kWalks[9] = {
      {0, 0, 1, 0, 0, 1},   {0, 0, 1, 0, 0, 1},   {1, 0, -1, 0, 0, 1},
      {1, 1, -1, 0, 0, -1}, {0, 1, 1, 0, 0, -1},  {0, 0, 0, 1, 1, 0},
      {0, 1, 0, -1, 1, 0},  {1, 1, 0, -1, -1, 0}, {1, 0, 0, 1, -1, 0},
  };
  const Walk& k = kWalks[orientation];
  const std::ptrdiff_t ch = channels;
  const std::ptrdiff_t right = (k.right_x + k.right_y * w) * ch;
  const std::ptrdiff_t down = (k.down_x + k.down_y * w) * ch;
  const unsigned char* row = src + ((k.at_bottom ? h - 1 : 0) * w + (k.at_right ? w - 1 : 0)) * ch;
  const long uw = transposes(orientation) ? h : w, uh = transposes(orientation) ? w : h;
  for (long y = 0; y < uh; ++y, row += down) {
    const unsigned char* p = row;
    for (long x = 0; x < uw; ++x, p += right, dst += ch) std::memcpy(dst, p, channels);
  }
}

}  // namespace vorlix_intake
