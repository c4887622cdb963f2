// SingleRead: what one operation has opened, so that all it reads of one
// path comes from one file.
#ifndef VORLIX_SINGLE_READ_H
#define VORLIX_SINGLE_READ_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "internal.h"

namespace vorlix {

// An operation that probes the size and then decodes must read one file
// twice: the path can name another file by the second read (renamed over
// it), and a pipe, FIFO or device can be read only once. While a SingleRead
// lives on this thread, the first open of an input through the door is
// kept (a regular file stays open; a stream's bytes, or the reason its read
// failed, are held), and every later load_pixels and read_header of the same
// path is served from it. Scopes nest; the outermost releases what is held.
class SingleRead {
 public:
  SingleRead() noexcept;
  ~SingleRead();
  SingleRead(const SingleRead&) = delete;
  SingleRead& operator=(const SingleRead&) = delete;
};

// The first bytes (at most size) of the file or stream held for path by the
// current SingleRead, and its length in file_size; 0 bytes and file_size
// untouched when nothing is held (a directory, a failed read, no scope).
std::size_t held_head(const char* path, unsigned char* head, std::size_t size,
                      std::int64_t& file_size) noexcept;

// Whether this operation holds the input at path already (a stream whether
// or not its read succeeded): it is then never opened again.
bool input_held(const char* path) noexcept;

// The regular file held for path, and its size when it was opened; nullptr
// when none is held.
std::FILE* held_file(const char* path, std::uint64_t& size) noexcept;

// The FILE to read a regular file just opened at path from: within a
// SingleRead it is moved out of file and held for the rest of the operation.
// path must outlive the scope (it is the operation's own argument).
std::FILE* keep_file(const char* path, FilePtr& file, std::uint64_t size) noexcept;

// The bytes of the stream at path: those held for it in this operation, or
// else all of fd (at most VORLIX_MAX_STREAM_BYTES), read into stream or, in
// a SingleRead, kept by it. fd is not read when the bytes are held and
// may then be -1. Returns nullptr with data and len set, or the reason the
// read failed with error set to its errno (0 for a stream beyond the bound).
const char* stream_bytes(const char* path, int fd, const unsigned char*& data, std::size_t& len,
                         MallocPtr& stream, int& error);

}  // namespace vorlix

#endif
