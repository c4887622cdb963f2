// The hosts' request rules, each written once: the size the library's fit,
// percent and thumbnail work out (with the hosts' never-enlarge), the
// targets it refuses before decoding, the size in its information report,
// and its own call for a request. Built into every host, with or without
// the photo intake, and needing nothing but libvorlix; the intake exports
// the size rule through vorlix_intake_target_size() (intake.h).
#ifndef VORLIX_RULES_H
#define VORLIX_RULES_H

#include "request.h"

namespace vorlix_rules {

// An operation (VORLIX_INTAKE_EXACT ...), its numbers and its flags.
struct Request {
  int op, a, b, flags;
};

// The target for a source of w x h, as the library's call works it out;
// false when the library refuses the arguments (it then says why). With
// SHRINK_ONLY, a fit, thumbnail or percent that would enlarge keeps the
// source's size.
bool target_size(const Request& r, long w, long h, int* tw, int* th);

// Whether the library writes output_path with its PNG encoder: no
// extension, .png, or an extension it has no encoder for.
bool png_output(const char* output_path);

// Whether the library refuses a target of w x h before decoding: beyond
// VORLIX_MAX_SIDE or VORLIX_MAX_PIXELS, or VORLIX_MAX_PNG_PIXELS for a PNG
// output. A null output_path asks for the limits of every output.
bool beyond_limits(int w, int h, const char* output_path);

// "width" and "height" of the library's information report; false unless
// both are positive.
bool report_size(const char* report, long* w, long* h);

// The library's own call for `r` on in -> out (its message in
// vorlix_last_error()): with SHRINK_ONLY an image already inside the box is
// re-encoded at its size. With `size`, the size written (0x0 when the
// report could not tell it).
int library_resize(const char* in, const char* out, const Request& r, int size[2]);

}  // namespace vorlix_rules

#endif
