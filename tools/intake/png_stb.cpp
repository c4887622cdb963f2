// stb_image's PNG decoder, compiled into the intake with every function
// static (nothing is exported, nothing meets the library's own copy), with
// zeroed allocations as the library's (src/stb.c): a corrupt file's
// unwritten pixels never show what the heap held.
#include <cstdlib>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_MALLOC(size) std::calloc(1, size)
#define STBI_REALLOC(p, size) std::realloc(p, size)
#define STBI_FREE(p) std::free(p)
#include <stb_image.h>

#include "png.h"

namespace vorlix_intake {

unsigned char* stb_png_decode(const PngReader& reader, void* user, int* w, int* h, int* channels,
                              const char** reason) {
  const stbi_io_callbacks callbacks = {reader.read, reader.skip, reader.eof};
  unsigned char* pixels = stbi_load_from_callbacks(&callbacks, user, w, h, channels, 0);
  if (!pixels) *reason = stbi_failure_reason();
  return pixels;
}

void stb_png_free(unsigned char* pixels) { stbi_image_free(pixels); }

}  // namespace vorlix_intake
