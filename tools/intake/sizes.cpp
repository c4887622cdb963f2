// The sizes (intake_internal.h), worked out as the library works them out.
#include <climits>
#include <cmath>

#include "intake.h"
#include "intake_internal.h"
#include "vorlix.h"

namespace vorlix_intake {

namespace {

// A side never falls below 1: 0.3 gives 1, and 2.5 rounds to 3.
int rounded_side(double exact) { return exact >= 1.0 ? static_cast<int>(std::round(exact)) : 1; }

bool boxed(int op) { return op == VORLIX_INTAKE_FIT || op == VORLIX_INTAKE_THUMBNAIL; }

// The target the library's own call would compute.
bool sized_target(const Request& r, long w, long h, int* tw, int* th) {
  if (r.op == VORLIX_INTAKE_EXACT) {
    *tw = r.a;
    *th = r.b;
    return r.a >= 1 && r.b >= 1;
  }
  if (r.op == VORLIX_INTAKE_PERCENT) {
    double pw = std::round(static_cast<double>(w) * r.a / 100.0);
    double ph = std::round(static_cast<double>(h) * r.a / 100.0);
    // Checked while still doubles, because converting a value beyond INT_MAX to int is undefined.
    if (r.a <= 0 || pw > INT_MAX || ph > INT_MAX) return false;
    *tw = rounded_side(pw);
    *th = rounded_side(ph);
    return true;
  }
  // A thumbnail's box is square, with `a` as both sides.
  const int mw = r.a, mh = r.op == VORLIX_INTAKE_THUMBNAIL ? r.a : r.b;
  if (!boxed(r.op) || mw <= 0 || mh <= 0 || w <= 0 || h <= 0) return false;
  double sx = static_cast<double>(mw) / static_cast<double>(w);
  double sy = static_cast<double>(mh) / static_cast<double>(h);
  // The smaller scale keeps both sides within the box: 400x300 into 100x100 gives 0.25, so 100x75.
  // It may exceed 1, which enlarges.
  double s = sx < sy ? sx : sy;
  *tw = rounded_side(static_cast<double>(w) * s);
  *th = rounded_side(static_cast<double>(h) * s);
  return true;
}

}  // namespace

bool target_size(const Request& r, long w, long h, int* tw, int* th) {
  if (!sized_target(r, w, h, tw, th)) return false;
  // Goes back to the source size only when neither side would shrink: 50x40 at 200 percent stays
  // 50x40. Exact sizes are exempt.
  if ((r.flags & VORLIX_INTAKE_SHRINK_ONLY) && r.op != VORLIX_INTAKE_EXACT && *tw >= w &&
      *th >= h) {
    *tw = static_cast<int>(w);
    *th = static_cast<int>(h);
  }
  return true;
}

bool beyond_limits(int w, int h) {
  // The product is taken in long long because two int sides can overflow an int.
  return w > VORLIX_MAX_SIDE || h > VORLIX_MAX_SIDE ||
         static_cast<long long>(w) * h > VORLIX_MAX_PIXELS;
}

}  // namespace vorlix_intake
