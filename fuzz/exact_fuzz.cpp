// vorlix_exact on any bytes, into a small target of each output format.
#include "harness.h"
#include "vorlix.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in = fuzz::split(data, size);
  const std::string& input = fuzz::input_path(in.image, in.image_size, ".img");
  std::string output = fuzz::output_path(in.options.format);
  fuzz::apply_settings(in.options);
  // The remainder keeps each side from 1 to 48, whatever the byte: 255 gives 1 + 255 % 48 = 16. No
  // input can ask for a side of zero or for a large output.
  int width = 1 + static_cast<int>(in.options.a % 48);
  int height = 1 + static_cast<int>(in.options.b % 48);
  int ok = vorlix_exact(input.c_str(), output.c_str(), width, height);
  fuzz::check(ok == 0 || ok == 1, "vorlix_exact returns 0 or 1");
  fuzz::check((ok == 1) == (vorlix_last_error()[0] == '\0'),
              "a message exactly when vorlix_exact fails");
  return 0;
}
