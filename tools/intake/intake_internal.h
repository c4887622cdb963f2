// What the intake's resize (intake.cpp) and its memory estimate (peak.cpp)
// share: the request, the hosts' size rules (rules.h) applied to it, and
// the JPEG decoder's input and header read.
#ifndef VORLIX_INTAKE_INTERNAL_H
#define VORLIX_INTAKE_INTERNAL_H

#include "input.h"
#include "jpeg.h"
#include "rules.h"
#include "turn.h"

namespace vorlix_intake {

struct Request {
  const char* in;
  const char* out;
  int op, a, b, flags;
};

inline vorlix_rules::Request rules_request(const Request& r) { return {r.op, r.a, r.b, r.flags}; }

// The target for a source of w x h; false when the library would refuse
// the arguments (it then says why). With SHRINK_ONLY, a fit, thumbnail or
// percent that would enlarge keeps the source's size.
inline bool target_size(const Request& r, long w, long h, int* tw, int* th) {
  return vorlix_rules::target_size(rules_request(r), w, h, tw, th);
}

// Whether the library refuses a target of w x h before decoding, for
// `output` (nullptr: the limits of every output).
inline bool beyond_limits(int w, int h, const char* output = nullptr) {
  return vorlix_rules::beyond_limits(w, h, output);
}

}  // namespace vorlix_intake

#endif
