// What the modules of the library share. Nothing here is exported.
#ifndef VORLIX_INTERNAL_H
#define VORLIX_INTERNAL_H

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string_view>

namespace vorlix {

// The last-error buffer and, beside it, the system's error number of the
// failure (errno of the system call that made it fail, 0 for a failure that
// is not the system's): emptied together at the start of every operation,
// filled once at the failure site. set_error records 0.
void clear_error() noexcept;
void set_error(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));
void set_system_error(int error, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3)));
// Sets errno to the recorded number when there is a message; an exported
// call's last step, after every clean-up of the call has run.
void report_errno() noexcept;

// Settings, read at the moment they are used.
int current_quality() noexcept;
int current_filter() noexcept;

// The extension helpers, defined beside the writer's extension table
// (output.cpp) and shared with the information report.
// Case-insensitive equality of two whole texts, folded byte by byte through
// the locale's lower-case mapping.
bool iequals(std::string_view a, std::string_view b) noexcept;

// The text from the last "." of path to its end ("" included when the path
// ends in "."); empty view with present false when there is no ".".
struct Extension {
  bool present;
  std::string_view text;
};
Extension path_extension(const char* path) noexcept;

// The decoder, behind one door so that every operation reads files the same
// way. load_pixels is stbi_load with 0 channels (release with free_pixels);
// read_header is stbi_info. failure_reason is the reason the door's last
// call on this thread failed (its own, never an earlier call's), or nullptr.
unsigned char* load_pixels(const char* path, int* width, int* height, int* channels) noexcept;
void free_pixels(unsigned char* pixels) noexcept;
bool read_header(const char* path, int* width, int* height, int* channels) noexcept;
const char* failure_reason() noexcept;
// errno of the door's open of its file when the last call failed there, else 0.
int open_error() noexcept;
// Sets the last error to "Failed to ACTION 'PATH': REASON" with the door's
// reason for its last failure on this thread, and the system's error number
// behind it (0 when the file's content was refused).
void set_decode_error(const char* action, const char* path) noexcept;

// The operations, called by one another inside the library (the exported
// functions are only the door from outside). Each empties the last error
// first and leaves its message on failure; a std::bad_alloc may pass.
int exact(const char* input_path, const char* output_path, int width, int height);
int fit(const char* input_path, const char* output_path, int max_width, int max_height);

// Whether both paths are given; sets the last error for the first that is not.
bool paths_given(const char* input_path, const char* output_path) noexcept;

struct PixelsDeleter {
  void operator()(unsigned char* p) const noexcept { free_pixels(p); }
};
using PixelsPtr = std::unique_ptr<unsigned char, PixelsDeleter>;

// Owned handles that release themselves on every path.
struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using MallocPtr = std::unique_ptr<unsigned char, FreeDeleter>;
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Runs body and turns any exception into the operation's failure value with
// a message, so nothing crosses the C boundary.
template <typename Result, typename Body>
Result guarded(Result failure, Body&& body) noexcept {
  Result result = failure;
  try {
    result = body();
  } catch (const std::bad_alloc&) {
    set_system_error(ENOMEM, "Out of memory");
  } catch (...) {
    set_error("Internal error");
  }
  report_errno();
  return result;
}

}  // namespace vorlix

#endif
