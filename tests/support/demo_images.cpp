// Writes the demo's sample images into a folder: a photo-like JPEG, an RGBA
// PNG with a transparent surround and a grey PNG. Made here, so the demo
// needs no file from anywhere else.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

// A disc of photo-like colour on a fully transparent square, with a soft
// two-pixel edge so that resampling has partial alpha to weigh.
std::vector<unsigned char> badge(int size) {
  std::vector<unsigned char> px = vt::make_pixels(size, size, 4, 3);
  double centre = (size - 1) / 2.0, radius = size * 0.42;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double d = std::hypot(x - centre, y - centre);
      double a = d <= radius - 2 ? 1.0 : d >= radius ? 0.0 : (radius - d) / 2.0;
      px[(static_cast<std::size_t>(y) * size + x) * 4 + 3] =
          static_cast<unsigned char>(255 * a + 0.5);
    }
  }
  return px;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  struct Sample {
    const char* name;
    int w, h, channels;
    std::vector<unsigned char> pixels;
  } samples[] = {
      {"photo.jpg", 640, 427, 3, vt::make_pixels(640, 427, 3, 7)},
      {"badge.png", 200, 200, 4, badge(200)},
      {"grey.png", 300, 200, 1, vt::make_pixels(300, 200, 1, 11)},
  };
  for (const auto& s : samples) {
    std::string path = dir + "/" + s.name;
    if (!vt::write_image(path, s.w, s.h, s.channels, s.pixels, 92)) {
      std::fprintf(stderr, "could not write %s\n", path.c_str());
      return 1;
    }
    std::printf("%s (%dx%d, %d channel%s)\n", s.name, s.w, s.h, s.channels,
                s.channels == 1 ? "" : "s");
  }
  return 0;
}
