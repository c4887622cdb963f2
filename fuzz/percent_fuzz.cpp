// vorlix_percent on any bytes, at 1 to 100 percent.
#include "harness.h"
#include "vorlix.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in = fuzz::split(data, size);
  const std::string& input = fuzz::input_path(in.image, in.image_size, ".img");
  std::string output = fuzz::output_path(in.options.format);
  fuzz::apply_settings(in.options);
  // An a of 250 gives 51; a percent of 0 or less would be refused before the input is decoded.
  int percent = 1 + static_cast<int>(in.options.a % 100);
  int ok = vorlix_percent(input.c_str(), output.c_str(), percent);
  fuzz::check(ok == 0 || ok == 1, "vorlix_percent returns 0 or 1");
  // Holds across inputs because vorlix_percent empties the last error first, so an earlier input's
  // message cannot linger.
  fuzz::check((ok == 1) == (vorlix_last_error()[0] == '\0'),
              "a message exactly when vorlix_percent fails");
  return 0;
}
