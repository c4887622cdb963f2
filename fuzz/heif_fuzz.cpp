// The HEIC and AVIF decoder of the photo intake on any bytes: an input
// without an ftyp box is made a HEIF by one put in front of it (HEIC or
// AVIF by a selector bit; the boxes that follow are then what is fuzzed),
// then resized (libheif's whole decode with irot and imir, alpha in a TGA
// hand-off, the cover crops), reported and estimated.
#include <cstring>
#include <string>

#include "harness.h"
#include "intake.h"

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
  const int a = 1 + static_cast<int>(in.options.a % 48),
            b = 1 + static_cast<int>(in.options.b % 48);
  const int op = static_cast<int>(in.options.selector / 2 % 4);
  const int flags = static_cast<int>(in.options.a / 48 % 3) << 3;  // none, centre or attention
  int written[2];
  const int ok = vorlix_intake_resize(input.c_str(), output.c_str(), op, a, b, flags, written);
  fuzz::check(ok == 0 || ok == 1, "vorlix_intake_resize returns 0 or 1");
  fuzz::check((ok == 1) == (vorlix_intake_last_error()[0] == '\0'),
              "a message exactly when vorlix_intake_resize fails");
  const char* report = vorlix_intake_info(input.c_str());
  fuzz::check(report != nullptr && (report[0] == '\0') == (vorlix_intake_last_error()[0] != '\0'),
              "a report, or a message exactly when there is none");
  fuzz::check(vorlix_intake_peak_bytes(input.c_str(), op, a, b, flags) >= -1,
              "a peak estimate or -1");
  return 0;
}
