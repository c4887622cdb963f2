// Reading back a picture the library wrote for the intake, to turn it
// upright: as rows top first.
#ifndef VORLIX_INTAKE_READBACK_H
#define VORLIX_INTAKE_READBACK_H

#include <string>
#include <vector>

#include "crop.h"

namespace vorlix_intake {

// A TGA as the library writes it (1 to 4 channels, raw or run-length
// coded, either row order), as packed rows top first in RGB(A) order.
bool read_tga(const std::vector<unsigned char>& f, Picture* out);
bool read_staged_tga(const std::string& path, Picture* out);

// A PNG (8-bit grey or RGB, any row filters, not interlaced), as grey or
// RGB rows.
bool read_png(const std::vector<unsigned char>& f, Picture* out);

}  // namespace vorlix_intake

#endif
