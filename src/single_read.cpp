// SingleRead: within one operation every read of the same path is served
// from the one file it opened (a regular file kept open, or a stream
// read into memory once).
#include "single_read.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vorlix.h"

namespace vorlix {
namespace {

constexpr std::size_t kMaxStreamBytes = static_cast<std::size_t>(VORLIX_MAX_STREAM_BYTES);

// The reason the last read of a stream on this thread failed.
// The library's thread-locals are static TLS (stb.c's encoder pointer is
// initial-exec), so the whole block comes out of the small surplus the
// loader shares among every library a host dlopens: grown by 144 bytes, a
// second copy of the library no longer loaded beside ASan's runtime. Keep
// thread-local state small and free of copies.
thread_local char t_failure_text[160];

const char* read_failure(int error, int& recorded) noexcept {
  recorded = error;
  std::snprintf(t_failure_text, sizeof t_failure_text, "error reading the input stream: %s",
                std::strerror(error));
  return t_failure_text;
}

// One read(2) that survives signals (a host's handler installed without
// SA_RESTART) and a descriptor someone else made non-blocking.
ssize_t read_some(int fd, void* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, data, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return -1;
  }
}

// Reads all of fd into a new buffer of at most kMaxStreamBytes. Short counts
// are read on from; only the end of the stream ends it, and a failed read
// fails with its reason (and error with its errno, 0 for the bound).
const char* slurp(int fd, MallocPtr& buffer, std::size_t& len, int& error) {
  std::size_t capacity = 0;
  len = 0;
  for (;;) {
    if (len == capacity) {
      if (capacity == kMaxStreamBytes) {
        // Exactly the bound is accepted: only a further byte refuses it.
        unsigned char extra;
        ssize_t n = read_some(fd, &extra, 1);
        if (n == 0) return nullptr;
        if (n < 0) return read_failure(errno, error);
        error = 0;
        std::snprintf(t_failure_text, sizeof t_failure_text, "input stream larger than %lld bytes",
                      VORLIX_MAX_STREAM_BYTES);
        return t_failure_text;
      }
      capacity = std::min(kMaxStreamBytes, capacity == 0 ? std::size_t{1} << 16 : capacity * 2);
      void* grown = std::realloc(buffer.get(), capacity);
      if (grown == nullptr) {
        error = ENOMEM;
        return "out of memory reading the input stream";
      }
      (void)buffer.release();
      buffer.reset(static_cast<unsigned char*>(grown));
    }
    ssize_t got = read_some(fd, buffer.get() + len, capacity - len);
    if (got == 0) return nullptr;
    if (got < 0) return read_failure(errno, error);
    len += static_cast<std::size_t>(got);
  }
}

// What the operation has opened already, kept while a SingleRead lives on
// this thread so that its probe and its decode read the same file. Plain
// fields, released by the outermost scope: nothing here needs a destructor
// registered for the thread.
struct SingleReadState {
  int scopes;
  const char* path;  // the operation's own argument, which outlives it; null when none held
  std::FILE* file;   // a regular file, open
  std::uint64_t size;
  unsigned char* bytes;  // a stream's bytes, from malloc
  std::size_t len;
  // The reason a stream's one read failed, if it did: a literal or the
  // thread's t_failure_text, which only a read of another input rewrites,
  // and that read replaces what is held first.
  const char* failure;
  int failure_error;  // and its errno

  bool holds(const char* name) const noexcept {
    return path != nullptr && std::strcmp(path, name) == 0;
  }
  void release() noexcept {
    if (file != nullptr) std::fclose(file);
    std::free(bytes);
    path = nullptr;
    file = nullptr;
    bytes = nullptr;
    size = len = 0;
    failure = nullptr;
  }
};

thread_local SingleReadState t_held;

}  // namespace

SingleRead::SingleRead() noexcept { ++t_held.scopes; }

SingleRead::~SingleRead() {
  if (--t_held.scopes == 0) t_held.release();
}

std::size_t held_head(const char* path, unsigned char* head, std::size_t size,
                      std::int64_t& file_size) noexcept {
  if (!t_held.holds(path) || t_held.failure != nullptr) return 0;
  if (t_held.file != nullptr) {
    file_size = static_cast<std::int64_t>(t_held.size);
    // pread leaves the FILE's position and buffer alone.
    ssize_t got = ::pread(::fileno(t_held.file), head, size, 0);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }
  file_size = static_cast<std::int64_t>(t_held.len);
  std::size_t n = std::min(size, t_held.len);
  if (n > 0) std::memcpy(head, t_held.bytes, n);
  return n;
}

bool input_held(const char* path) noexcept { return t_held.holds(path); }

std::FILE* held_file(const char* path, std::uint64_t& size) noexcept {
  if (!t_held.holds(path) || t_held.file == nullptr) return nullptr;
  size = t_held.size;
  return t_held.file;
}

std::FILE* keep_file(const char* path, FilePtr& file, std::uint64_t size) noexcept {
  if (t_held.scopes == 0) return file.get();
  t_held.release();
  t_held.path = path;
  t_held.file = file.release();
  t_held.size = size;
  return t_held.file;
}

const char* stream_bytes(const char* path, int fd, const unsigned char*& data, std::size_t& len,
                         MallocPtr& stream, int& error) {
  if (t_held.holds(path)) {
    data = t_held.bytes;
    len = t_held.len;
    error = t_held.failure_error;
    return t_held.failure;
  }
  const char* failure = slurp(fd, stream, len, error);
  if (t_held.scopes > 0) {
    // Kept even when it failed: a stream cannot be read a second time, and
    // trying would wait for, or take bytes from, whatever comes next.
    t_held.release();
    t_held.path = path;
    if (failure == nullptr) {
      t_held.bytes = stream.release();
      t_held.len = len;
      data = t_held.bytes;
    } else {
      t_held.failure = failure;
      t_held.failure_error = error;
    }
  } else if (failure == nullptr) {
    data = stream.get();
  }
  return failure;
}

}  // namespace vorlix
