// Output name templates (--name): "%s" is the input's name without its
// extension, "%d" its folder relative to the input folder ("" at the top,
// where "%d/" is dropped whole), "%%" a "%". The template ends in a literal
// extension, which chooses the format. A template with neither "/" nor
// "%d" names a file in the output folder's copy of the input's folder; one
// with either names a path under the output folder itself.
#ifndef VORLIX_TOOLS_NAMES_H
#define VORLIX_TOOLS_NAMES_H

#include <string>

namespace names {

// Why `tmpl` cannot be used, or "" when it can. `writable` tells whether
// an extension (".png") is one the library writes.
std::string check(const std::string& tmpl, bool (*writable)(const std::string& ext));

// Whether outputs may land in a folder other than their input's copy (and
// so two inputs of different folders may be given the same output).
bool spans_folders(const std::string& tmpl);

// The output's path under the output folder for the input `name` found in
// the relative folder `rel` ("" at the top).
std::string expand(const std::string& tmpl, const std::string& name, const std::string& rel);

}  // namespace names

#endif
