// What the intake's resize (intake.cpp) and its memory estimate (peak.cpp)
// share: the request, the sizes worked out as the library works them out,
// and the JPEG decoder's input and header read.
#ifndef VORLIX_INTAKE_INTERNAL_H
#define VORLIX_INTAKE_INTERNAL_H

#include "input.h"
#include "jpeg.h"
#include "turn.h"

namespace vorlix_intake {

struct Request {
  const char* in;
  const char* out;
  int op, a, b, flags;
};

// The target for a source of w x h; false when the library would refuse
// the arguments (it then says why). With SHRINK_ONLY, a fit, thumbnail or
// percent that would enlarge keeps the source's size.
bool target_size(const Request& r, long w, long h, int* tw, int* th);

// Whether the library refuses a target of w x h before decoding.
bool beyond_limits(int w, int h);

}  // namespace vorlix_intake

#endif
