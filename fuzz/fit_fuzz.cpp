// vorlix_fit (or, by the selector bits, vorlix_thumbnail) on any bytes, into
// a small box: the header probe, its fallback decode and the size arithmetic.
#include "harness.h"
#include "vorlix.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in = fuzz::split(data, size);
  const std::string& input = fuzz::input_path(in.image, in.image_size, ".img");
  std::string output = fuzz::output_path(in.options.format);
  fuzz::apply_settings(in.options);
  int max_w = 1 + static_cast<int>(in.options.a % 48);
  int max_h = 1 + static_cast<int>(in.options.b % 48);
  int ok = (in.options.selector & 1) ? vorlix_thumbnail(input.c_str(), output.c_str(), max_w)
                                     : vorlix_fit(input.c_str(), output.c_str(), max_w, max_h);
  fuzz::check(ok == 0 || ok == 1, "vorlix_fit returns 0 or 1");
  fuzz::check((ok == 1) == (vorlix_last_error()[0] == '\0'),
              "a message exactly when vorlix_fit fails");
  return 0;
}
