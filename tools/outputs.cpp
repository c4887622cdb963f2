// Output names and extensions, and the folders and temporaries of outputs.
#include "outputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "messages.h"
#include "names.h"

namespace vorlix_cli {

// Works out output names from input names, creates the folders for them and removes temporaries
// left beside an output. This table drives the format checks and the lists in messages, and its
// first row is also the format writes_format() assumes for a path without an extension. The folder
// makers return false with a full failure line in `why`, while remove_temporaries() stays silent
// whatever happens.
const WritableFormat kWritableFormats[kWritableFormatCount] = {
    {"png", ".png", nullptr},   {"jpg", ".jpg", ".jpeg"},
    {"bmp", ".bmp", nullptr},   {"tga", ".tga", nullptr},
#ifdef VORLIX_HAVE_INTAKE
    {"webp", ".webp", nullptr},
#endif
};

namespace {

// When the command started, by the file system's clock: a temporary older
// than that is another run's.
const time_t g_started = time(nullptr);

// Whether `name` is ".NAME.xxxxxx.tmp" for the output named `base`, in a
// folder whose names are at most `name_max` bytes.
bool temporary_of(const std::string& name, const std::string& base, long name_max) {
  const std::size_t suffix = std::strlen(".xxxxxx.tmp");
  // At least one character of NAME must be there; this length check also keeps the unsigned
  // subtractions below from wrapping.
  if (name.size() < 2 + suffix || name[0] != '.' || name.compare(name.size() - 4, 4, ".tmp") != 0)
    return false;
  // For ".p.png.0a1b2c.tmp", 17 characters with a suffix of 11, this keeps 5 characters, "p.png",
  // and the tag is "0a1b2c".
  std::string kept = name.substr(1, name.size() - 1 - suffix);
  std::string tag = name.substr(name.size() - suffix + 1, 6);
  // A mere prefix of `base` counts only when the name fills the folder's limit exactly. With no
  // known limit (-1) the whole name must match.
  const bool cut = name_max > 0 && name.size() == static_cast<std::size_t>(name_max);
  return (kept == base || (cut && base.compare(0, kept.size(), kept) == 0)) &&
         name[name.size() - suffix] == '.' &&
         tag.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

std::string spelled(const char* between, const char* last, bool dotted, const char* other) {
  std::string text;
  const std::size_t count = sizeof kWritableFormats / sizeof kWritableFormats[0];
  for (std::size_t i = 0; i < count; ++i) {
    const WritableFormat& f = kWritableFormats[i];
    // `last` goes before the final item only: ", " and " or " give "png, jpg, bmp or tga" when
    // WebP is not listed.
    if (i > 0) text += i + 1 == count ? last : between;
    text += dotted ? f.extension : f.name;
    if (dotted && other && f.other_extension) text += std::string(other) + f.other_extension;
  }
  return text;
}

std::string extension(const std::string& path) {
  // A dot in a folder's name counts too: "d.jpg/a" gives ".jpg/a", which matches no format.
  std::size_t dot = path.rfind('.');
  return dot == std::string::npos ? "" : path.substr(dot);
}

bool writable_extension(const std::string& ext) {
  for (const WritableFormat& f : kWritableFormats)
    if (iequals(ext, f.extension) || (f.other_extension && iequals(ext, f.other_extension)))
      return true;
  return false;
}

std::string format_extension(const std::string& name) {
  // The + 1 steps over the dot, so "jpeg" is accepted as a name and gives ".jpg".
  for (const WritableFormat& f : kWritableFormats)
    if (iequals(name, f.name) || (f.other_extension && iequals(name, f.other_extension + 1)))
      return f.extension;
  return "";
}

bool writes_format(const std::string& path, const std::string& fmt_ext) {
  std::string ext = extension(path);
  if (fmt_ext == kWritableFormats[0].extension && ext.empty()) return true;
  for (const WritableFormat& f : kWritableFormats)
    if (fmt_ext == f.extension)
      return iequals(ext, f.extension) || (f.other_extension && iequals(ext, f.other_extension));
  // Reached only for an extension outside the table, which then has no second spelling.
  return iequals(ext, fmt_ext.c_str());
}

std::string with_extension(const std::string& name, const std::string& ext) {
  // Expects a bare name, since a dot in a folder would be cut at as well. Only the last extension
  // goes: "a.b.heic" with ".png" becomes "a.b.png".
  std::size_t dot = name.rfind('.');
  return (dot == std::string::npos ? name : name.substr(0, dot)) + ext;
}

std::string base_name(const std::string& path) {
  // Trailing slashes are left out first: "a/b//" gives "b". A path of slashes alone gives "/", and
  // an empty one stays empty.
  std::size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? path : "/";
  std::size_t slash = path.rfind('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1,
                     end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

std::string dir_name(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool batch_input(const char* name) {
  if (name[0] == '.') return false;
  const char* dot = std::strrchr(name, '.');
  if (dot == nullptr) return false;
  if (writable_extension(dot)) return true;
    // What the intake decodes but nothing writes: a phone's HEIC, an AVIF.
#ifdef VORLIX_INTAKE_HEIF
  for (const char* read : {".heic", ".heif", ".avif"})
    if (iequals(dot, read)) return true;
#endif
  return false;
}

std::string output_name(const std::string& name_template, const std::string& format_ext,
                        const std::string& name, const std::string& rel) {
  // A template decides the whole result, so `format_ext` is not applied here. Without one,
  // "a.heic" in "x" with ".jpg" becomes "x/a.jpg".
  if (!name_template.empty()) return names::expand(name_template, name, rel);
  return (rel.empty() ? "" : rel + "/") +
         (format_ext.empty() ? name : with_extension(name, format_ext));
}

std::string no_output_name(const std::string& in) {
  return named(in, format("Skipped: the name does not end in %s; give --format %s",
                          spelled(", ", " or ", true, ", ").c_str(),
                          spelled(", ", " or ", false, nullptr).c_str()));
}

std::string too_long(const std::string& in) {
  return named(
      in, format("Skipped: the joined input or output path exceeds %zu bytes", kMaxJoinedPath));
}

bool make_output_dir(const std::string& dir, std::string* why) {
  if (mkdir(dir.c_str(), 0755) == 0) return true;
  // Saved at once, because the stat() below may overwrite errno.
  int e = errno;
  struct stat st;
  // An existing folder is a success, also through a symbolic link, which stat() follows. Anything
  // else of that name is reported as not a directory rather than as already existing.
  if (e == EEXIST && stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    e = ENOTDIR;
  }
  *why = named(dir, format("cannot create the output directory: %s", std::strerror(e)));
  return false;
}

bool make_folders(const std::string& root, const std::string& dir, std::string* why) {
  // `dir` must begin with `root` and a slash. From "out" to "out/a/b" this makes "out/a", then
  // "out/a/b"; when both are equal the loop does not run.
  for (std::size_t at = root.size() + 1; at <= dir.size(); ++at) {
    at = dir.find('/', at);
    if (at == std::string::npos) at = dir.size();
    std::string part = dir.substr(0, at);
    if (mkdir(part.c_str(), 0777) == 0) continue;
    int e = errno;
    struct stat st;
    // The folder may be there from an earlier output or another process, so existing is no
    // failure.
    if (e == EEXIST && stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (e == EEXIST) e = ENOTDIR;
    *why = named(part, format("cannot create the output directory: %s", std::strerror(e)));
    return false;
  }
  return true;
}

void remove_temporaries(const std::string& out) {
  std::string base = base_name(out);
  DirHandle dir(opendir(dir_name(out).c_str()));
  if (!dir) return;
  // Asked of the open folder, as the limit depends on its file system.
  const long name_max = fpathconf(dirfd(dir.get()), _PC_NAME_MAX);
  while (dirent* e = readdir(dir.get())) {
    if (!temporary_of(e->d_name, base, name_max)) continue;
    // A second older than the start allows for the file system's coarser
    // clock; a file of another run is left to that run.
    struct stat st;
    // A symbolic link is judged itself, not its target, so it is never a regular file here and
    // stays. Check and removal both go through the open folder, not its path.
    if (fstatat(dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_mtime >= g_started - 1)
      unlinkat(dirfd(dir.get()), e->d_name, 0);
  }
}

}  // namespace vorlix_cli
