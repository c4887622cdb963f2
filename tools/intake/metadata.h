// EXIF data kept on request: read from a JPEG input, cleaned with libexif
// and written into the JPEG output after the library has encoded it.
#ifndef VORLIX_INTAKE_METADATA_H
#define VORLIX_INTAKE_METADATA_H

#include <string>
#include <vector>

namespace vorlix_intake {

// The payload of the first APP1 segment of a JPEG regular file that holds
// EXIF data ("Exif\0\0" and the TIFF structure), looked for among the
// segments before the first scan; false when there is none.
bool source_exif(const char* path, std::vector<unsigned char>* payload);

// What is kept of an EXIF payload, as a new payload: every entry libexif
// reads, except
//   - the embedded thumbnail (IFD1 and its image), always;
//   - the GPS IFD, unless keep_gps;
//   - the orientation, set to 1 when reset_orientation (the pixels were
//     turned upright); otherwise kept as it is;
//   - the stored image size (PixelXDimension, PixelYDimension), set to
//     width x height when given, else removed; ImageWidth and ImageLength,
//     removed.
// A maker note that would make the payload too large for one segment is
// dropped; false with the reason in *why when it still does not fit, or
// when libexif cannot write it. *kept is empty when no entry is left.
bool kept_exif(const std::vector<unsigned char>& payload, bool keep_gps, bool reset_orientation,
               int width, int height, std::vector<unsigned char>* kept, std::string* why);

// Whether path names a JPEG output (.jpg or .jpeg, any case).
bool jpeg_output(const char* path);

// The JPEG file at staged with an APP1 segment holding payload inserted
// after its SOI (and after a JFIF APP0 that follows it; none when payload
// is empty), written to out
// by the library's own writer: a new whole file renamed over the target,
// keeping the owner, mode and attributes of a file it replaces. False with
// the reason in *why and errno's value in *error (0 when none).
bool write_with_exif(const std::string& staged, const char* out,
                     const std::vector<unsigned char>& payload, std::string* why, int* error);

}  // namespace vorlix_intake

#endif
