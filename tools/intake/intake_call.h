// The intake's tests: one call of vorlix_intake_resize, its result, the
// size it wrote and its message, in one value.
#ifndef VORLIX_INTAKE_CALL_H
#define VORLIX_INTAKE_CALL_H

#include <string>

#include "intake.h"

namespace vorlix_intake_test {

struct Written {
  int ok = 0, w = 0, h = 0;
  std::string error;
};

inline Written resize(const std::string& in, const std::string& out, int op, int a, int b,
                      int flags) {
  int size[2] = {-1, -1};
  Written r;
  r.ok = vorlix_intake_resize(in.c_str(), out.c_str(), op, a, b, flags, size);
  r.w = size[0];
  r.h = size[1];
  r.error = vorlix_intake_last_error();
  return r;
}

}  // namespace vorlix_intake_test

#endif
