// The WebP decoder of the photo intake on any bytes: an input that is no
// WebP by its signature is made one by a RIFF header put in front of it
// (the chunks that follow are then what is fuzzed), then resized (the scaled decode, an animation's
// first frame, alpha in a TGA hand-off, the cover crops), reported and estimated; a selector bit
// writes the result as a .webp through the encoder and the library's writer.
#include <cstring>
#include <string>

#include "harness.h"
#include "intake.h"
#include "intake_contract.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in = fuzz::split(data, size);
  std::string file;
  if (in.image_size < 12 || std::memcmp(in.image, "RIFF", 4) != 0 ||
      std::memcmp(in.image + 8, "WEBP", 4) != 0) {
    file = "RIFF....WEBP";
    const std::size_t riff = in.image_size + 4;
    for (int k = 0; k < 4; ++k) file[4 + k] = static_cast<char>(riff >> (8 * k) & 0xff);
  }
  file.append(reinterpret_cast<const char*>(in.image), in.image_size);
  const std::string& input =
      fuzz::input_path(reinterpret_cast<const std::uint8_t*>(file.data()), file.size(), ".webp");
  const bool webp_out = in.options.selector & 1;
  std::string output =
      webp_out ? fuzz::output_path(0) + ".webp" : fuzz::output_path(in.options.format);
  fuzz::apply_settings(in.options);
  vorlix_intake_set_quality(static_cast<int>(in.options.quality));
  fuzz::check_intake_call(input, output, in.options);
  return 0;
}
