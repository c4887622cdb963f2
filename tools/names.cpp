/*
 * Validates an output name template and turns it, with an input's name and folder, into a relative
 * output path. The expansion does no checking of its own, so a template should pass the check
 * first. Both the expansion and the recursive batch ask the same folder-spanning test, so they
 * agree on where outputs land.
 */
#include "names.h"

#include "outputs.h"

namespace names {

std::string check(const std::string& tmpl, bool (*writable)(const std::string& ext)) {
  if (tmpl.empty()) return "--name must not be empty";
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] != '%') continue;
    // A lone % at the end gives '\0', which is refused, and the message then quotes just '%'.
    char c = i + 1 < tmpl.size() ? tmpl[i + 1] : '\0';
    if (c != 's' && c != 'd' && c != '%')
      return "--name takes %s (the input's name without its extension), %d (its folder) and %%, "
             "not '%" +
             std::string(c ? 1 : 0, c) + "'";
    ++i;
  }
  if (tmpl[0] == '/') return "--name must be a path inside the output folder, not start with /";
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = tmpl.find('/', start);
    std::string part =
        tmpl.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..")
      return "--name must not have an empty, . or .. part: '" + tmpl + "'";
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::size_t dot = tmpl.rfind('.');
  std::size_t last = tmpl.rfind('%');
  std::string ext = dot == std::string::npos ? "" : tmpl.substr(dot);
  // The last dot must follow every % and slash: "%s.%d" and "a.b/c" both fail here.
  if (dot == std::string::npos || (last != std::string::npos && last > dot) ||
      ext.find('/') != std::string::npos || !writable(ext))
    return "--name must end in " + vorlix_cli::spelled(", ", " or ", true, ", ") +
           ", which chooses the format: '" + tmpl + "'";
  return "";
}

bool spans_folders(const std::string& tmpl) {
  if (tmpl.find('/') != std::string::npos) return true;
  for (std::size_t i = 0; i + 1 < tmpl.size(); ++i)
    if (tmpl[i] == '%') {
      if (tmpl[i + 1] == 'd') return true;
      // Steps over the pair, so the d in "%%d" is not taken for a folder.
      ++i;
    }
  return false;
}

std::string expand(const std::string& tmpl, const std::string& name, const std::string& rel) {
  std::size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string out;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] != '%' || i + 1 >= tmpl.size()) {
      out += tmpl[i];
      continue;
    }
    char c = tmpl[++i];
    if (c == 's') {
      out += stem;
    } else if (c == 'd') {
      out += rel;
      // With an empty folder, "%d/%s.png" gives "a.png" for a.jpg, not "/a.png".
      if (rel.empty() && i + 1 < tmpl.size() && tmpl[i + 1] == '/') ++i;
    } else {
      out += c;
    }
  }
  // For a.jpg in x/y, "%s.png" becomes "x/y/a.png".
  if (!spans_folders(tmpl) && !rel.empty()) out = rel + "/" + out;
  return out;
}

}  // namespace names
