// The stream holder: what one operation has read of an input that can be
// read only once.
#ifndef VORLIX_SINGLE_READ_H
#define VORLIX_SINGLE_READ_H

#include <cstddef>

#include "internal.h"

namespace vorlix {

// A pipe, FIFO or device can be read only once. While a SingleRead lives on
// this thread, the first read of such an input through the door keeps its
// bytes (or the reason the read failed), and every later load_pixels and
// read_header of the same path is served from them: an operation that
// probes the size and then decodes reads the stream once. Regular files are
// opened each time as before. Scopes nest; the outermost releases the bytes.
class SingleRead {
 public:
  SingleRead() noexcept;
  ~SingleRead();
  SingleRead(const SingleRead&) = delete;
  SingleRead& operator=(const SingleRead&) = delete;
};

// The bytes of the stream at path held by the current SingleRead; false
// when none are (a regular file, a failed read, no scope).
bool held_stream(const char* path, const unsigned char** data, std::size_t* len) noexcept;

// Whether this operation has read the stream at path already (whether or
// not the read succeeded): it is then never read again.
bool stream_was_read(const char* path) noexcept;

// The bytes of the stream at path: those held for it in this operation, or
// else all of fd (at most VORLIX_MAX_STREAM_BYTES), read into stream or, in
// a SingleRead, into the holder. fd is not read when the bytes are held and
// may then be -1. Returns nullptr with data and len set, or the reason the
// read failed.
const char* stream_bytes(const char* path, int fd, const unsigned char*& data, std::size_t& len,
                         MallocPtr& stream);

}  // namespace vorlix

#endif
