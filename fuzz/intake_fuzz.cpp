// The photo intake on any bytes: its EXIF reading, libjpeg-turbo's header
// and scaled decode with every warning but stray bytes a failure, the scan
// count, its resample, the turn of the small picture, its JPEG encoder and
// the hand-over to the library, its report and its peak estimate, cover
// crops and kept EXIF data. The selector bits choose the operation and the
// switches.
#include "harness.h"
#include "intake.h"
#include "intake_contract.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in = fuzz::split(data, size);
  const std::string& input = fuzz::input_path(in.image, in.image_size, ".jpg");
  std::string output = fuzz::output_path(in.options.format);
  fuzz::apply_settings(in.options);
  // The intake's own resample and encoder take the same settings.
  vorlix_intake_set_filter(in.options.filter < 4 ? static_cast<int>(in.options.filter) : -1);
  vorlix_intake_set_quality(static_cast<int>(in.options.quality));
  int a = 1 + static_cast<int>(in.options.a % 48), b = 1 + static_cast<int>(in.options.b % 48);
  int op = static_cast<int>(in.options.selector % 4);
  int flags = static_cast<int>((in.options.selector / 4) % 8);
  // The high values of the first size byte: the cover crops (both at once
  // is refused) and the kept metadata.
  flags |= static_cast<int>(in.options.a / 48) << 3;
  fuzz::check_intake_call(input, output, op, a, b, flags);
  return 0;
}
