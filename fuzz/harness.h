// What every fuzz target shares: the input bytes as a file the library can
// open by name, a scratch folder for outputs, and the options drawn from the
// input's last four bytes.
#ifndef VORLIX_FUZZ_HARNESS_H
#define VORLIX_FUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// The last four bytes of an input choose the call's options; the bytes
// before them are the image file. Inputs of four bytes or fewer are all
// image, with the options at zero.
struct Options {
  unsigned format;    // output extension, an index into output_extension()
  unsigned filter;    // 0-3 the four filters, 4 an out-of-range code
  unsigned quality;   // 1-94 from the high bits of the format byte
  unsigned a, b;      // the two size bytes, raw
  unsigned selector;  // the high bits of the filter byte, for targets with variants
};

struct Input {
  const std::uint8_t* image;
  std::size_t image_size;
  Options options;
};

Input split(const std::uint8_t* data, std::size_t size);

// Writes bytes as the file named by the returned path (a memory file seen
// through a name that ends in extension), replacing the previous input.
const std::string& input_path(const std::uint8_t* data, std::size_t size, const char* extension);

// A path in the scratch folder ending in the extension that format selects.
std::string output_path(unsigned format);
const char* output_extension(unsigned format);

// Applies the filter and quality options to the library's settings.
void apply_settings(const Options& options);

// Stops the process (a finding) when a call broke the error protocol.
void check(bool condition, const char* what);

}  // namespace fuzz

#endif
