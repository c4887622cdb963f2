// What every fuzz target of the photo intake checks once it has an input
// file: one resize, then the promises every entry point keeps on any bytes.
#ifndef VORLIX_FUZZ_INTAKE_CONTRACT_H
#define VORLIX_FUZZ_INTAKE_CONTRACT_H

#include <string>

#include "harness.h"
#include "intake.h"

namespace fuzz {

// Resizes input into output, then checks that the call returned 0 or 1
// with a message exactly on failure, that the orientation is 0 to 8, that
// the report or a message is there (never both), and that the peak
// estimate is a size or -1.
inline void check_intake_call(const std::string& input, const std::string& output, int op, int a,
                              int b, int flags) {
  int written[2];
  const int ok = vorlix_intake_resize(input.c_str(), output.c_str(), op, a, b, flags, written);
  check(ok == 0 || ok == 1, "vorlix_intake_resize returns 0 or 1");
  check((ok == 1) == (vorlix_intake_last_error()[0] == '\0'),
        "a message exactly when vorlix_intake_resize fails");
  const int orientation = vorlix_intake_orientation(input.c_str());
  check(orientation >= 0 && orientation <= 8, "an orientation from 0 to 8");
  const char* report = vorlix_intake_info(input.c_str());
  check(report != nullptr && (report[0] == '\0') == (vorlix_intake_last_error()[0] != '\0'),
        "a report, or a message exactly when there is none");
  check(vorlix_intake_peak_bytes(input.c_str(), op, a, b, flags) >= -1, "a peak estimate or -1");
}

// The same for the targets of the other decoders, which draw the call from
// the options alike: sizes of 1 to 48, the operation from the selector's
// upper bits (its lowest is theirs), and none, the centre or the attention
// crop from the first size byte's high values.
inline void check_intake_call(const std::string& input, const std::string& output,
                              const Options& options) {
  const int a = 1 + static_cast<int>(options.a % 48), b = 1 + static_cast<int>(options.b % 48);
  const int op = static_cast<int>(options.selector / 2 % 4);
  const int flags = static_cast<int>(options.a / 48 % 3) << 3;
  check_intake_call(input, output, op, a, b, flags);
}

}  // namespace fuzz

#endif
