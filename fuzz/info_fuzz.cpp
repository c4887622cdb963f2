// vorlix_info on any bytes, under each name the format detection knows. The
// whole input is the file; its last byte also picks the file's extension.
#include <cstring>

#include "harness.h"
#include "vorlix.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const kNames[] = {".png", ".jpg",  ".jpeg", ".bmp", ".tga",
                                       ".gif", ".webp", ".TGA",  ".psd", ""};
  const char* extension =
      size > 0 ? kNames[data[size - 1] % (sizeof kNames / sizeof kNames[0])] : "";
  const std::string& input = fuzz::input_path(data, size, extension);
  const char* report = vorlix_info(input.c_str());
  fuzz::check(report != nullptr, "vorlix_info never returns NULL");
  bool failed = report[0] == '\0';
  fuzz::check(failed == (vorlix_last_error()[0] != '\0'),
              "a message exactly when vorlix_info fails");
  if (!failed) {
    fuzz::check(std::strncmp(report, "{\"width\":", 9) == 0 && std::strchr(report, '\n') == nullptr,
                "the report is one JSON line");
  }
  return 0;
}
