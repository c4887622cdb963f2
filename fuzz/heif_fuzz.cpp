// The HEIC and AVIF decoder of the photo intake on any bytes: an input
// without an ftyp box is made a HEIF by one put in front of it (HEIC or
// AVIF by a selector bit; the boxes that follow are then what is fuzzed),
// then resized (libheif's whole decode with irot and imir, alpha in a TGA
// hand-off, the cover crops), reported and estimated.
#include <cstring>
#include <string>

#include "harness.h"
#include "intake.h"
#include "intake_contract.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in = fuzz::split(data, size);
  const bool avif = in.options.selector & 1;
  // size, "ftyp", the major brand, minor version 0, one compatible brand.
  std::string file;
  if (in.image_size < 12 || std::memcmp(in.image + 4, "ftyp", 4) != 0) {
    file.assign(
        "\0\0\0\x14"
        "ftyp",
        8);
    file += avif ? "avif" : "heic";
    file.append(4, '\0');
    file += "mif1";
  }
  file.append(reinterpret_cast<const char*>(in.image), in.image_size);
  const std::string& input = fuzz::input_path(reinterpret_cast<const std::uint8_t*>(file.data()),
                                              file.size(), avif ? ".avif" : ".heic");
  std::string output = fuzz::output_path(in.options.format);
  fuzz::apply_settings(in.options);
  fuzz::check_intake_call(input, output, in.options);
  return 0;
}
