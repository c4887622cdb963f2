// What every decoder of the intake gives back: the picture upright, at the
// smallest scale that still covers the target, with its orientation and
// colour information. A decoder is one file (jpeg.cpp) that fills these;
// the orchestration (intake.cpp) chooses the path and the scale.
#ifndef VORLIX_INTAKE_DECODER_H
#define VORLIX_INTAKE_DECODER_H

#include <string>
#include <vector>

namespace vorlix_intake {

// Where a decoder puts the pixels: asked once, when the upright picture's
// size is known and before any pixel is decoded, so that a refused room
// costs no decoding. nullptr refuses, with `why` set.
class PixelRoom {
 public:
  virtual unsigned char* room(long width, long height, int channels, std::string* why) = 0;

 protected:
  ~PixelRoom() = default;
};

// The decoded picture: packed rows, top first, in the room the caller gave.
struct Decoded {
  long width = 0, height = 0;  // upright
  int channels = 0;            // 1 grey, 3 RGB
  unsigned char* pixels = nullptr;
  int orientation = 1;  // the EXIF orientation applied (1: as stored)
  // The part of width x height the picture covers, in its pixels: a scaled
  // decode's last column and row may lie partly outside it.
  double region_w = 0, region_h = 0;
  std::vector<unsigned char> icc;  // the ICC profile's bytes, when the decoder read one
  // Colour given only as CICP code points (ITU-T H.273, a HEIF's nclx box):
  // 0 when the file names none; 2 is "unspecified" as the standard says.
  int cicp_primaries = 0, cicp_transfer = 0;
};

}  // namespace vorlix_intake

#endif
