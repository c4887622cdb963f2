// The attention crop against the middle, on the files named: for each, a
// square window and a 1:3 window across its long side, each chosen both
// ways on the library's decode at the file's own size. Prints, per window,
// the share of the picture's attention score that each holds and how far
// apart they are (a fraction of the long side), then the totals.
//
//   vorlix_crop_measure $CORPUS/photos/*/* $CORPUS/formats/jpeg/*.jpg
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crop.h"
#include "readback.h"
#include "vorlix.h"

namespace {

using vorlix_intake::Window;

// The share of the score whose small-copy pixels have their centre inside w.
double share(const std::vector<float>& score, long sw, long sh, long step, const Window& w) {
  double inside = 0, all = 0;
  for (long y = 0; y < sh; ++y)
    for (long x = 0; x < sw; ++x) {
      const double v = score[static_cast<std::size_t>(y * sw + x)];
      const double cx = (static_cast<double>(x) + 0.5) * static_cast<double>(step);
      const double cy = (static_cast<double>(y) + 0.5) * static_cast<double>(step);
      all += v;
      if (cx >= static_cast<double>(w.x) && cx < static_cast<double>(w.x + w.w) &&
          cy >= static_cast<double>(w.y) && cy < static_cast<double>(w.y + w.h))
        inside += v;
    }
  return all > 0 ? inside / all : 0;
}

long field(const char* report, const char* name) {
  const char* at = std::strstr(report, name);
  return at ? std::strtol(at + std::strlen(name), nullptr, 10) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  std::string staged = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/vorlix-crop-measure-" +
                       std::to_string(getpid()) + ".tga";
  int windows = 0, differ = 0;
  double centre_share = 0, attention_share = 0, offset = 0;
  for (int i = 1; i < argc; ++i) {
    const char* report = vorlix_info(argv[i]);
    const long w0 = field(report, "\"width\":"), h0 = field(report, "\"height\":");
    vorlix_intake::Picture p;
    if (w0 <= 0 || h0 <= 0 ||
        !vorlix_exact(argv[i], staged.c_str(), static_cast<int>(w0), static_cast<int>(h0)) ||
        !vorlix_intake::read_staged_tga(staged, &p)) {
      std::fprintf(stderr, "%s: skipped\n", argv[i]);
      continue;
    }
    const bool wide = p.w > p.h;
    const int shapes[2][2] = {{256, 256}, {wide ? 100 : 300, wide ? 300 : 100}};
    for (const auto& shape : shapes) {
      const Window c = vorlix_intake::choose_window(p.pixels.data(), p.w, p.h, p.channels, shape[0],
                                                    shape[1], vorlix_intake::CropMode::Centre);
      const Window a = vorlix_intake::choose_window(p.pixels.data(), p.w, p.h, p.channels, shape[0],
                                                    shape[1], vorlix_intake::CropMode::Attention);
      long sw = 0, sh = 0, step = 1;
      const std::vector<float> score =
          vorlix_intake::attention_scores(p.pixels.data(), p.w, p.h, p.channels, &sw, &sh, &step);
      const double sc = share(score, sw, sh, step, c), sa = share(score, sw, sh, step, a);
      const double moved =
          std::hypot(static_cast<double>(a.x - c.x), static_cast<double>(a.y - c.y)) /
          static_cast<double>(std::max(p.w, p.h));
      ++windows;
      differ += a.x != c.x || a.y != c.y;
      centre_share += sc;
      attention_share += sa;
      offset += moved;
      std::printf(
          "%s %dx%d: window %ldx%ld, middle at %ld,%ld, attention at %ld,%ld; share of the "
          "score: middle %.3f, attention %.3f; moved %.3f\n",
          argv[i], shape[0], shape[1], c.w, c.h, c.x, c.y, a.x, a.y, sc, sa, moved);
    }
  }
  unlink(staged.c_str());
  if (windows == 0) return 1;
  std::printf(
      "%d windows: attention's differs from the middle in %d (%.0f %%), moved %.3f of the long "
      "side on average; share of the score held: middle %.3f, attention %.3f\n",
      windows, differ, 100.0 * differ / windows, offset / windows, centre_share / windows,
      attention_share / windows);
  return 0;
}
