// The writer: which format a path asks for, what each encoder can take, and
// the encoding itself; replace_file.h puts the encoded bytes on the disk.
#ifndef VORLIX_OUTPUT_H
#define VORLIX_OUTPUT_H

#include <string_view>

#include "encode.h"

namespace vorlix {

// The encoder an output path asks for and the message its failure leaves.
struct SaveRule {
  vorlix_format encoder;
  const char* failure;  // takes the output path (and the quality for JPEG)
};

// By the extension of path: a row of the writer's table, PNG when the path
// has no ".", and PNG with the fallback message for any other extension.
SaveRule save_rule(const char* path) noexcept;

// Whether extension (".png", ".JPG"...) is one of the table's own rows, so
// that a batch picks exactly the names the writer encodes by their extension.
bool writable_extension(std::string_view extension) noexcept;

// Whether a width x height target is more than the encoder can store.
bool beyond_limits(int width, int height, vorlix_format encoder) noexcept;

// Encodes the pixels with the rule's encoder and puts them at path; on
// failure sets the rule's message and returns false.
bool save_image(const SaveRule& rule, const char* path, int width, int height, int channels,
                const unsigned char* pixels, int quality);

}  // namespace vorlix

#endif
