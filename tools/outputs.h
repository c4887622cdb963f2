// Output names: the formats the command writes and their extensions, the
// output path made from an input's name, the folders outputs go into, and
// the temporaries the library may leave beside an output.
#ifndef VORLIX_TOOLS_OUTPUTS_H
#define VORLIX_TOOLS_OUTPUTS_H

#include <dirent.h>

#include <cstddef>
#include <memory>
#include <string>

namespace vorlix_cli {

// A directory stream that closes itself.
struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The formats the library writes, each by its --format name and the
// extension that makes the library write it, with the other extension it
// also takes (or nullptr). Every list of them the command prints or checks
// is made from this one.
struct WritableFormat {
  const char* name;
  const char* extension;
  const char* other_extension;
};
// WebP (.webp) is the intake's to write: it is listed only in a command
// built with the photo intake, which says why when it has no WebP encoder.
#ifdef VORLIX_HAVE_INTAKE
constexpr std::size_t kWritableFormatCount = 5;
#else
constexpr std::size_t kWritableFormatCount = 4;
#endif
extern const WritableFormat kWritableFormats[kWritableFormatCount];

// The longest input or output path a batch or -o job joins (the library's
// batch buffers).
constexpr std::size_t kMaxJoinedPath = 1023;

// The formats or extensions spelled for a message: the items parted by
// `between`, the last by `last`; with `dotted` the extensions (".png")
// rather than the names ("png"), and each other extension after its own
// parted by `other` (none when `other` is nullptr).
std::string spelled(const char* between, const char* last, bool dotted, const char* other);

// The text from the last "." of `path` (the library's rule), or "".
std::string extension(const std::string& path);

// Whether the library writes a format for `ext` (".png", any case).
bool writable_extension(const std::string& ext);

// The format a --format value names, as the extension that makes the library
// write it; "" when it names none.
std::string format_extension(const std::string& name);

// Whether the library would write the format `fmt_ext` for `path`.
bool writes_format(const std::string& path, const std::string& fmt_ext);

// `name` with its extension (from its last ".") replaced by `ext`.
std::string with_extension(const std::string& name, const std::string& ext);

std::string base_name(const std::string& path);

// The folder of an output path the command joined (no trailing slash).
std::string dir_name(const std::string& path);

// Whether a batch takes the file `name`: not hidden, and ending in a
// writable extension or one the intake decodes (.heic, .heif, .avif, where
// it was built with libheif).
bool batch_input(const char* name);

// The output name of input `name` in folder `rel` under --name (`name_template`)
// and --format (`format_ext`).
std::string output_name(const std::string& name_template, const std::string& format_ext,
                        const std::string& name, const std::string& rel);

// The failure line of a batch's input whose name, kept, is no output name
// (a HEIC without --format).
std::string no_output_name(const std::string& in);

// The failure line of a job whose joined input or output path is too long.
std::string too_long(const std::string& in);

// Creates the output folder as the library's batch does (one level, 0755);
// false with the system's reason when it cannot be made or is no folder.
bool make_output_dir(const std::string& dir, std::string* why);

// Makes the folders of `dir` below `root` (which exists), as mkdir -p does:
// 0777 less the umask. False with the failure line.
bool make_folders(const std::string& root, const std::string& dir, std::string* why);

// Removes the hidden temporary files the library may have left beside
// `out` when its writer was killed: ".NAME.xxxxxx.tmp", owned by this user
// and made since the command started. NAME is the whole name, or cut
// exactly to the folder's name limit, as the library cuts it: a user's own
// ".p.abcdef.tmp" beside "p.png" is no temporary of ours. Where the file
// system has O_TMPFILE there are none.
void remove_temporaries(const std::string& out);

}  // namespace vorlix_cli

#endif
