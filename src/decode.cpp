// The decoder door: every read of an image file goes through here.
#include <stb_image.h>

#include "internal.h"

namespace vorlix {

unsigned char* load_pixels(const char* path, int* width, int* height, int* channels) noexcept {
  return stbi_load(path, width, height, channels, 0);
}

void free_pixels(unsigned char* pixels) noexcept { stbi_image_free(pixels); }

bool read_header(const char* path, int* width, int* height, int* channels) noexcept {
  return stbi_info(path, width, height, channels) != 0;
}

const char* failure_reason() noexcept { return stbi_failure_reason(); }

}  // namespace vorlix
