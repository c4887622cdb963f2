// Writes the tests' fixture images, small, into a folder: one per output
// format, channel count and a few odd sizes. Seeds for the fuzz targets.
#include <cstdio>
#include <string>

#include "fixtures.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const char* extensions[] = {".png", ".jpg", ".bmp", ".tga"};
  const int sizes[][2] = {{1, 1}, {7, 3}, {16, 16}, {33, 9}};
  int written = 0;
  for (const char* ext : extensions)
    for (int channels = 1; channels <= 4; ++channels)
      for (const auto& size : sizes) {
        std::string name = dir + "/fixture-" + std::to_string(size[0]) + "x" +
                           std::to_string(size[1]) + "-c" + std::to_string(channels) + ext;
        if (!vt::make_image(name, size[0], size[1], channels,
                            static_cast<std::uint32_t>(written + 1))) {
          std::fprintf(stderr, "could not write %s\n", name.c_str());
          return 1;
        }
        ++written;
      }
  std::printf("%d fixture images in %s\n", written, dir.c_str());
  return 0;
}
