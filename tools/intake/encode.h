// The intake's own encoders for the pictures it resampled itself, one row
// per output format, chosen by the output's extension, any case: .jpg and
// .jpeg (the library's table's), and .webp where libwebp was built in
// (lossy, alpha kept, grey spread to RGB). Every output goes through the
// library's writer (vorlix::OutputFile): an atomic replace, an in-place
// write that keeps the old bytes on failure, the system's reason, nothing
// left behind. Formats without a row here (PNG, BMP, TGA) stay the
// library's.
#ifndef VORLIX_INTAKE_ENCODE_H
#define VORLIX_INTAKE_ENCODE_H

#include <string>
#include <vector>

#include "crop.h"

namespace vorlix_intake {

// Whether out_path's extension has a row of the intake's own.
bool own_encoder(const char* out_path);

// Encodes pic (1 or 3 channels for JPEG, 1 to 4 for WebP) at `quality` (1
// to 100) into out_path by its extension's row. False with the library's message for the same
// failure in *why ("Failed to write JPEG output (quality 85): PATH") and
// the system's errno in *error (when no system call failed: ENOMEM for
// JPEG, 0 for WebP, "Failed to write WebP output: PATH"); also
// false, with *error 0, when out_path has no row here. With app1 (a
// JPEG's, not empty), the bytes of an APP1 segment ("Exif\0\0" and the
// TIFF structure, at most 65533 bytes) written after the SOI and the JFIF
// APP0.
bool encode_to(const char* out_path, const Picture& pic, int quality, std::string* why, int* error,
               const std::vector<unsigned char>* app1 = nullptr);

}  // namespace vorlix_intake

#endif
