// Makes a photo-like sample image and resizes it with each filter.
#include <cstdio>
#include <string>

#include "fixtures.h"
#include "vorlix.h"

// The optional argument names the output folder, by default the current one; the first failure
// ends the run with status 1.
int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : ".";
  std::string in = dir + "/sample.png";
  if (!vt::make_image(in, 640, 480, 3)) {
    std::fprintf(stderr, "could not write %s\n", in.c_str());
    return 1;
  }
  // Indexed by filter code, so the order must follow the codes 0 to 3 given to vorlix_set_filter.
  const char* names[] = {"point", "triangle", "catmullrom", "lanczos3"};
  for (int filter = 0; filter < 4; ++filter) {
    vorlix_set_filter(filter);
    std::string out = dir + "/sample-320x240-" + names[filter] + ".png";
    if (!vorlix_exact(in.c_str(), out.c_str(), 320, 240)) {
      std::fprintf(stderr, "vorlix: %s\n", vorlix_last_error());
      return 1;
    }
    std::printf("%s -> %s\n", in.c_str(), out.c_str());
  }
  return 0;
}
