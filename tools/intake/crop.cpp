// Cover crops (see crop.h): the window's choice and its hand-off to the
// library.
#include "crop.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "vorlix.h"

namespace vorlix_intake {
namespace {

// The small copy the attention crop rates: its long side at most this.
constexpr long kSmallSide = 128;

// The weights of the three cues in a pixel's score (see attention_scores).
constexpr float kEdgeWeight = 1.0f, kSaturationWeight = 0.5f, kSkinWeight = 1.5f;

double d(long v) { return static_cast<double>(v); }

long clamp_side(long v, long high) { return v < 1 ? 1 : (v > high ? high : v); }

}  // namespace

CoverPlan cover_plan(long uw, long uh, int tw, int th, bool shrink_only) {
  CoverPlan p;
  double s = std::max(static_cast<double>(tw) / static_cast<double>(uw),
                      static_cast<double>(th) / static_cast<double>(uh));
  if (shrink_only && s > 1.0) {  // the largest window of the target's shape, unscaled
    tw = static_cast<int>(clamp_side(std::lround(tw / s), uw));
    th = static_cast<int>(clamp_side(std::lround(th / s), uh));
    s = 1.0;
  }
  p.tw = tw;
  p.th = th;
  p.cw = std::max<long>(tw, std::lround(static_cast<double>(uw) * s));
  p.ch = std::max<long>(th, std::lround(static_cast<double>(uh) * s));
  return p;
}

// The score of a pixel of the small copy, after libvips's attention crop
// (itself after smartcrop.js), with r, g, b its block's mean in 0 to 1:
//   - edges: the magnitude of the luminance's Laplacian (4 L less its four
//     neighbours, the border repeated), doubled and capped at 1: detail is
//     where the eye goes;
//   - saturation: the chroma max(r,g,b) - min(r,g,b), where the luminance
//     is between 0.05 and 0.9 (not in near-black or blown-out parts);
//   - skin: how close the colour's direction (r,g,b)/|rgb| lies to the
//     skin-like (0.78, 0.57, 0.44) direction: 1 - distance, counted from
//     0.8 (0 there, 1 at the same direction), where the luminance is at
//     least 0.2; a neutral grey is 0.77 away and counts nothing.
// score = 1.0 edges + 0.5 saturation + 1.5 skin, times the block's mean
// opacity. Each candidate window's rating is the sum of its pixels' scores.
std::vector<float> attention_scores(const unsigned char* pixels, long w, long h, int channels,
                                    long* sw_out, long* sh_out, long* step_out) {
  const long step = std::max(1L, (std::max(w, h) + kSmallSide - 1) / kSmallSide);
  const long sw = (w + step - 1) / step, sh = (h + step - 1) / step;
  const std::size_t n = static_cast<std::size_t>(sw * sh);
  std::vector<float> sum(n * 4, 0.0f);  // r, g, b, alpha of each block
  const bool colour = channels >= 3, alpha = channels == 2 || channels == 4;
  for (long y = 0; y < h; ++y) {
    const unsigned char* p = pixels + static_cast<std::ptrdiff_t>(y) * w * channels;
    float* row = &sum[static_cast<std::size_t>(y / step * sw) * 4];
    for (long x = 0; x < w; ++x, p += channels) {
      float* s = row + (x / step) * 4;
      s[0] += p[0];
      s[1] += colour ? p[1] : p[0];
      s[2] += colour ? p[2] : p[0];
      s[3] += alpha ? p[channels - 1] : 255;
    }
  }
  std::vector<float> luma(n);
  for (long by = 0; by < sh; ++by)
    for (long bx = 0; bx < sw; ++bx) {
      const long cw = std::min(step, w - bx * step), chh = std::min(step, h - by * step);
      float* s = &sum[static_cast<std::size_t>(by * sw + bx) * 4];
      const float scale = 1.0f / (255.0f * static_cast<float>(cw * chh));
      for (int k = 0; k < 4; ++k) s[k] *= scale;
      luma[static_cast<std::size_t>(by * sw + bx)] = 0.299f * s[0] + 0.587f * s[1] + 0.114f * s[2];
    }
  static const float kSkin[3] = {0.78f / 1.06156f, 0.57f / 1.06156f, 0.44f / 1.06156f};
  std::vector<float> score(n);
  for (long y = 0; y < sh; ++y)
    for (long x = 0; x < sw; ++x) {
      const std::size_t i = static_cast<std::size_t>(y * sw + x);
      const float* s = &sum[i * 4];
      const float l = luma[i];
      auto at = [&](long xx, long yy) {
        xx = std::min(std::max(xx, 0L), sw - 1);
        yy = std::min(std::max(yy, 0L), sh - 1);
        return luma[static_cast<std::size_t>(yy * sw + xx)];
      };
      const float lap =
          std::fabs(4 * l - at(x - 1, y) - at(x + 1, y) - at(x, y - 1) - at(x, y + 1));
      const float edge = std::min(1.0f, 2 * lap);
      const float hi = std::max(s[0], std::max(s[1], s[2]));
      const float lo = std::min(s[0], std::min(s[1], s[2]));
      const float saturation = l > 0.05f && l < 0.9f ? hi - lo : 0.0f;
      float skin = 0.0f;
      const float mag = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
      if (mag > 0 && l >= 0.2f) {
        const float dr = s[0] / mag - kSkin[0], dg = s[1] / mag - kSkin[1],
                    db = s[2] / mag - kSkin[2];
        const float near = 1.0f - std::sqrt(dr * dr + dg * dg + db * db);
        if (near > 0.8f) skin = (near - 0.8f) / 0.2f;
      }
      score[i] = (kEdgeWeight * edge + kSaturationWeight * saturation + kSkinWeight * skin) * s[3];
    }
  *sw_out = sw;
  *sh_out = sh;
  *step_out = step;
  return score;
}

Window choose_window(const unsigned char* pixels, long w, long h, int channels, int tw, int th,
                     CropMode mode) {
  const double s = std::max(static_cast<double>(tw) / static_cast<double>(w),
                            static_cast<double>(th) / static_cast<double>(h));
  Window win;
  win.w = clamp_side(std::lround(tw / s), w);
  win.h = clamp_side(std::lround(th / s), h);
  win.x = (w - win.w) / 2;
  win.y = (h - win.h) / 2;
  if (mode == CropMode::Centre || (win.w == w && win.h == h)) return win;

  long sw = 0, sh = 0, step = 1;
  const std::vector<float> score = attention_scores(pixels, w, h, channels, &sw, &sh, &step);
  const long ww = clamp_side(std::lround(d(win.w) / d(step)), sw);
  const long wh = clamp_side(std::lround(d(win.h) / d(step)), sh);
  // Summed-area table: any window's total in four look-ups.
  std::vector<double> table(static_cast<std::size_t>((sw + 1) * (sh + 1)), 0.0);
  auto t = [&](long x, long y) -> double& {
    return table[static_cast<std::size_t>(y * (sw + 1) + x)];
  };
  for (long y = 0; y < sh; ++y)
    for (long x = 0; x < sw; ++x)
      t(x + 1, y + 1) =
          score[static_cast<std::size_t>(y * sw + x)] + t(x, y + 1) + t(x + 1, y) - t(x, y);
  auto rating = [&](long x, long y) {
    return t(x + ww, y + wh) - t(x, y + wh) - t(x + ww, y) + t(x, y);
  };
  const long free_x = sw - ww, free_y = sh - wh;
  const double mid_x = d(free_x) / 2.0, mid_y = d(free_y) / 2.0;
  long best_x = free_x / 2, best_y = free_y / 2;
  const double centre = rating(best_x, best_y);
  double best = centre, best_off = 0;
  for (long y = 0; y <= free_y; ++y)
    for (long x = 0; x <= free_x; ++x) {
      const double r = rating(x, y), off = std::hypot(d(x) - mid_x, d(y) - mid_y);
      if (r > best + 1e-9 || (std::fabs(r - best) <= 1e-9 && off < best_off)) {
        best = r;
        best_x = x;
        best_y = y;
        best_off = off;
      }
    }
  // Nothing rated above the middle (a flat picture): keep the middle itself.
  if (best <= centre * (1 + 1e-6) + 1e-9) return win;
  if (free_x > 0) win.x = std::lround(d(best_x) * d(w - win.w) / d(free_x));
  if (free_y > 0) win.y = std::lround(d(best_y) * d(h - win.h) / d(free_y));
  return win;
}

std::vector<unsigned char> window_header(const Window& win, int channels) {
  std::vector<unsigned char> head;
  if (channels == 1 || channels == 3) {
    char text[64];
    int n = std::snprintf(text, sizeof text, "P%c\n%ld %ld\n255\n", channels == 1 ? '5' : '6',
                          win.w, win.h);
    head.assign(text, text + n);
    return head;
  }
  head.assign(18, 0);
  head[2] = channels == 4 ? 2 : 3;
  head[12] = static_cast<unsigned char>(win.w & 0xff);
  head[13] = static_cast<unsigned char>(win.w >> 8);
  head[14] = static_cast<unsigned char>(win.h & 0xff);
  head[15] = static_cast<unsigned char>(win.h >> 8);
  head[16] = static_cast<unsigned char>(8 * channels);
  head[17] = 0x20 | 8;  // top row first, 8 bits of alpha
  return head;
}

std::size_t window_bytes(const Window& win, int channels) {
  return window_header(win, channels).size() + static_cast<std::size_t>(win.w) *
                                                   static_cast<std::size_t>(win.h) *
                                                   static_cast<std::size_t>(channels);
}

void copy_window(const unsigned char* pixels, long w, int channels, const Window& win,
                 unsigned char* out) {
  const std::vector<unsigned char> head = window_header(win, channels);
  std::memcpy(out, head.data(), head.size());
  out += head.size();
  const std::size_t row_bytes =
      static_cast<std::size_t>(win.w) * static_cast<std::size_t>(channels);
  const bool alpha = channels == 2 || channels == 4;
  for (long y = 0; y < win.h; ++y, out += row_bytes) {
    const unsigned char* src =
        pixels + ((win.y + y) * w + win.x) * static_cast<std::ptrdiff_t>(channels);
    if (!alpha || channels == 2) {  // grey and alpha are in TGA's order already
      std::memcpy(out, src, row_bytes);
      continue;
    }
    for (std::size_t i = 0; i < row_bytes; i += 4) {  // RGBA to BGRA
      out[i] = src[i + 2];
      out[i + 1] = src[i + 1];
      out[i + 2] = src[i];
      out[i + 3] = src[i + 3];
    }
  }
}

}  // namespace vorlix_intake
