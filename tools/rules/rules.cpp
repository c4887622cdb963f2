// The hosts' request rules (rules.h), as the library applies them
// (src/derived.cpp for the sizes, src/output.cpp and src/resize.cpp for the
// limits).
#include "rules.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "vorlix.h"

namespace vorlix_rules {
namespace {

// A side rounded half away from zero; never below one pixel (a NaN gives 1).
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
    // Multiply first, then divide: 58 % of 25 is exactly 14.5 and rounds up.
    double pw = std::round(static_cast<double>(w) * r.a / 100.0);
    double ph = std::round(static_cast<double>(h) * r.a / 100.0);
    if (r.a <= 0 || pw > INT_MAX || ph > INT_MAX) return false;
    *tw = rounded_side(pw);
    *th = rounded_side(ph);
    return true;
  }
  const int mw = r.a, mh = r.op == VORLIX_INTAKE_THUMBNAIL ? r.a : r.b;
  if (!boxed(r.op) || mw <= 0 || mh <= 0 || w <= 0 || h <= 0) return false;
  double sx = static_cast<double>(mw) / static_cast<double>(w);
  double sy = static_cast<double>(mh) / static_cast<double>(h);
  double s = sx < sy ? sx : sy;
  *tw = rounded_side(static_cast<double>(w) * s);
  *th = rounded_side(static_cast<double>(h) * s);
  return true;
}

bool same_letters(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (std::tolower(static_cast<unsigned char>(*a)) !=
        std::tolower(static_cast<unsigned char>(*b)))
      return false;
  return *a == *b;
}

// The library's call of that name.
int library_op(const char* in, const char* out, const Request& r) {
  if (r.op == VORLIX_INTAKE_EXACT) return vorlix_exact(in, out, r.a, r.b);
  if (r.op == VORLIX_INTAKE_FIT) return vorlix_fit(in, out, r.a, r.b);
  if (r.op == VORLIX_INTAKE_PERCENT) return vorlix_percent(in, out, r.a);
  return vorlix_thumbnail(in, out, r.a);
}

}  // namespace

bool target_size(const Request& r, long w, long h, int* tw, int* th) {
  if (!sized_target(r, w, h, tw, th)) return false;
  if ((r.flags & VORLIX_INTAKE_SHRINK_ONLY) && r.op != VORLIX_INTAKE_EXACT && *tw >= w &&
      *th >= h) {
    *tw = static_cast<int>(w);
    *th = static_cast<int>(h);
  }
  return true;
}

bool png_output(const char* output_path) {
  // The library takes the extension from the last dot of the whole path.
  const char* dot = output_path ? std::strrchr(output_path, '.') : nullptr;
  if (!dot) return true;
  for (const char* other : {".jpg", ".jpeg", ".bmp", ".tga"})
    if (same_letters(dot, other)) return false;
  return true;
}

bool beyond_limits(int w, int h, const char* output_path) {
  const long long pixels = static_cast<long long>(w) * h;
  return w > VORLIX_MAX_SIDE || h > VORLIX_MAX_SIDE || pixels > VORLIX_MAX_PIXELS ||
         (output_path && pixels > VORLIX_MAX_PNG_PIXELS && png_output(output_path));
}

bool report_size(const char* report, long* w, long* h) {
  const char* pw = std::strstr(report, "\"width\":");
  const char* ph = std::strstr(report, "\"height\":");
  if (!pw || !ph) return false;
  *w = std::strtol(pw + 8, nullptr, 10);
  *h = std::strtol(ph + 9, nullptr, 10);
  return *w > 0 && *h > 0;
}

int library_resize(const char* in, const char* out, const Request& r, int size[2]) {
  const bool shrink = r.flags & VORLIX_INTAKE_SHRINK_ONLY;
  long w = 0, h = 0;
  // The public API has no probe: the size comes from the report. When the
  // report fails, the resize call runs anyway and gives its own message.
  const bool known = (size || shrink) && report_size(vorlix_info(in), &w, &h);
  int tw = 0, th = 0;
  const bool sized = known && target_size(r, w, h, &tw, &th);
  errno = 0;  // the report's failure is not the resize's
  const bool kept = sized && r.op != VORLIX_INTAKE_EXACT && shrink && tw == w && th == h;
  if (!(kept ? vorlix_exact(in, out, tw, th) : library_op(in, out, r))) return 0;
  if (size && sized) {
    size[0] = tw;
    size[1] = th;
  } else if (size && r.op == VORLIX_INTAKE_EXACT) {
    size[0] = r.a;
    size[1] = r.b;
  }
  return 1;
}

}  // namespace vorlix_rules
