// The PNG decoder: the chunks before the pixels read cheaply (the size,
// an iCCP colour profile, an eXIf orientation), and the picture decoded by
// stb_image compiled into the intake (png_stb.cpp), the library's own
// decoder, so the pixels are the library's.
#ifndef VORLIX_INTAKE_PNG_H
#define VORLIX_INTAKE_PNG_H

#include <cstddef>
#include <string>
#include <vector>

#include "decoder.h"
#include "input.h"

namespace vorlix_intake {

struct PngHeader {
  long width = 0, height = 0;
  int orientation = 0;             // eXIf's IFD0 orientation, 1 to 8; 0 without
  bool iccp = false;               // an iCCP chunk is there
  std::vector<unsigned char> icc;  // its profile, inflated; empty when it does not inflate
};

// The largest inflated profile read (a CMYK profile is some hundreds of kB).
constexpr std::size_t kMaxProfileBytes = 8u << 20;

// Reads the chunks from IHDR to the first IDAT of the PNG in `bytes`
// (`size` of them, the start of the file: they need not reach the
// pixels): false when it is no PNG or its IHDR is broken.
bool read_png_chunks(const unsigned char* bytes, std::size_t size, PngHeader* h);

// The same, read from the input.
bool read_png_header(const Input& in, PngHeader* h);

// Decodes the whole PNG (stb's channels: 1 grey, 2 grey and alpha, 3 RGB,
// 4 RGBA, 8-bit) turned to `orientation` into the room `room` gives; false
// with `why` set, and `staged` false when the room was refused.
bool decode_png(const Input& in, int orientation, PixelRoom* room, Decoded* out, bool* staged,
                std::string* why);

// stb_image's PNG decoder (png_stb.cpp): reads through `read` and `eof`
// from `user`, as stbi_load_from_callbacks; nullptr with `reason` set.
struct PngReader {
  int (*read)(void* user, char* data, int size);
  void (*skip)(void* user, int n);
  int (*eof)(void* user);
};
unsigned char* stb_png_decode(const PngReader& reader, void* user, int* w, int* h, int* channels,
                              const char** reason);
void stb_png_free(unsigned char* pixels);

}  // namespace vorlix_intake

#endif
