// Turning a picture upright (turn.h).
#include "turn.h"

#include <cstddef>
#include <cstring>

namespace vorlix_intake {
namespace {

// For each orientation, where the upright picture's first pixel lies in the
// stored one and how a step right and a step down in the upright picture
// move in it.
struct Walk {
  int at_right, at_bottom;  // the first pixel is in the last column / row
  int right_x, right_y, down_x, down_y;
};
constexpr Walk kWalks[9] = {
    {0, 0, 1, 0, 0, 1},   {0, 0, 1, 0, 0, 1},   {1, 0, -1, 0, 0, 1},
    {1, 1, -1, 0, 0, -1}, {0, 1, 1, 0, 0, -1},  {0, 0, 0, 1, 1, 0},
    {0, 1, 0, -1, 1, 0},  {1, 1, 0, -1, -1, 0}, {1, 0, 0, 1, -1, 0},
};

// The upright picture in square tiles, so that an orientation that walks
// the stored picture by columns reads each cache line of it for a whole
// tile, not for one pixel. CH fixed for grey and RGB (0: any, given).
template <int CH>
void walk(const unsigned char* src, long w, long h, int channels, const Walk& k,
          unsigned char* dst) {
  const std::ptrdiff_t ch = CH ? CH : channels;
  const std::ptrdiff_t right = (k.right_x + k.right_y * w) * ch;
  const std::ptrdiff_t down = (k.down_x + k.down_y * w) * ch;
  const unsigned char* first =
      src + ((k.at_bottom ? h - 1 : 0) * w + (k.at_right ? w - 1 : 0)) * ch;
  const bool swap = k.right_y != 0;
  const long uw = swap ? h : w, uh = swap ? w : h;
  constexpr long kTile = 32;
  for (long ty = 0; ty < uh; ty += kTile)
    for (long tx = 0; tx < uw; tx += kTile) {
      const long ey = ty + kTile < uh ? ty + kTile : uh, ex = tx + kTile < uw ? tx + kTile : uw;
      for (long y = ty; y < ey; ++y) {
        const unsigned char* p = first + y * down + tx * right;
        unsigned char* d = dst + (y * uw + tx) * ch;
        for (long x = tx; x < ex; ++x, p += right, d += ch) {
          if (CH == 3) {
            d[0] = p[0];
            d[1] = p[1];
            d[2] = p[2];
          } else if (CH == 1) {
            d[0] = p[0];
          } else {
            std::memcpy(d, p, static_cast<std::size_t>(ch));
          }
        }
      }
    }
}

}  // namespace

// Copies a stored w x h picture into its upright form.
void turn(const unsigned char* src, long w, long h, int channels, int orientation,
          unsigned char* dst) {
  const Walk& k = kWalks[orientation];
  if (channels == 3) {
    walk<3>(src, w, h, channels, k, dst);
  } else if (channels == 1) {
    walk<1>(src, w, h, channels, k, dst);
  } else {
    walk<0>(src, w, h, channels, k, dst);
  }
}

}  // namespace vorlix_intake
