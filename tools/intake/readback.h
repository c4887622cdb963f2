// Reading back a picture the library wrote for the intake, to turn it
// upright: as grey or RGB rows top first.
#ifndef VORLIX_INTAKE_READBACK_H
#define VORLIX_INTAKE_READBACK_H

#include <vector>

namespace vorlix_intake {

// A TGA (grey or BGR, raw or run-length coded, either row order).
bool read_tga(const std::vector<unsigned char>& f, long* w, long* h, int* channels,
              std::vector<unsigned char>* pixels);

// A PNG (8-bit grey or RGB, any row filters, not interlaced).
bool read_png(const std::vector<unsigned char>& f, long* w, long* h, int* channels,
              std::vector<unsigned char>* pixels);

}  // namespace vorlix_intake

#endif
