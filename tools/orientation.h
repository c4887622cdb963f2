// The EXIF orientation of a JPEG, read without libexif: enough for a command
// built without the photo intake to tell its user that a photo it writes
// will not be turned upright.
#pragma once

#include <string>

namespace vorlix_cli {

// The orientation tag (1 to 8) of the first Exif APP1 segment of the JPEG
// at `path`, read from the TIFF header's first IFD; 0 when the file is not
// a regular file, cannot be read, is no JPEG, has no Exif segment before its
// first scan, or names no valid orientation. Streams are never read, as
// they could not be read again.
int jpeg_orientation(const std::string& path);

// Once per run (the workers of one command share the flag): when `path` is
// a JPEG whose orientation is not 1, says on standard error that it is
// written as stored, not turned upright, because the command was built
// without the photo intake. `name` is the file as the user gave it.
void warn_not_turned_once(const std::string& path, const std::string& name);

}  // namespace vorlix_cli
