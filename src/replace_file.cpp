// The replacement of an output file: an unnamed or hidden temporary file in
// the target's folder, given the old file's metadata and renamed over it;
// in place where that cannot be.
#include "replace_file.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorlix {
namespace {

constexpr std::size_t kBufferSize = 1 << 16;  // the JPEG encoder writes in 64-byte pieces
constexpr std::size_t kSuffixLength = 11;     // ".xxxxxx.tmp"

// The folder refuses a new entry: the one failure after which the target is
// still written in place, as a plain open would. Any other failure (no space,
// no inode, a quota, a read-only file system) fails the write and leaves the
// target as it was.
bool denied(int error) { return error == EACCES || error == EPERM; }

// What open(O_TMPFILE) says on a file system, or a kernel, that has none.
bool unnamed_unsupported(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// Writes all of data, through interruptions by signal handlers installed
// without SA_RESTART and through short counts (pipes, sockets, slow devices).
bool write_all(int fd, const unsigned char* data, std::size_t size) noexcept {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;  // nothing taken and no reason given
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// pwrite of all of data at offset, through interruptions and short counts.
bool pwrite_all(int fd, const unsigned char* data, std::size_t size, off_t offset) noexcept {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

// Makes the regular file fd, old_size bytes long, take size bytes without
// changing any of its old ones: fallocate where the file system has it,
// elsewhere the new image's own bytes beyond the old end (their final
// content), which is where a lack of space shows.
bool reserve(int fd, off_t old_size, const unsigned char* data, std::size_t size) noexcept {
  if (size == 0) return true;
  int result;
  do {
    result = ::fallocate(fd, 0, 0, static_cast<off_t>(size));
  } while (result != 0 && errno == EINTR);
  if (result == 0) return true;
  if (errno != EOPNOTSUPP && errno != ENOSYS) return false;
  if (static_cast<std::size_t>(old_size) >= size) return true;
  return pwrite_all(fd, data + old_size, size - static_cast<std::size_t>(old_size), old_size);
}

// The extended attributes of a file (its POSIX ACL among them) as the list
// flistxattr/llistxattr returns: names, each ending in a NUL.
struct AttributeNames {
  MallocPtr names;
  ssize_t size = 0;
};

template <typename List>
bool list_attributes(List list, AttributeNames& out) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t size = list(nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP)
        size = 0;  // a file system without them: nothing to keep
      else
        return false;
    }
    if (size == 0) {
      out.size = 0;
      return true;
    }
    out.names.reset(static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(size))));
    if (!out.names) return false;
    ssize_t got = list(reinterpret_cast<char*>(out.names.get()), static_cast<std::size_t>(size));
    if (got >= 0) {
      out.size = got;
      return true;
    }
    if (errno != ERANGE) return false;  // ERANGE: the list grew meanwhile
  }
  return false;
}

bool listed(const AttributeNames& list, const char* name) {
  const char* p = reinterpret_cast<const char*>(list.names.get());
  for (ssize_t at = 0; at < list.size; at += static_cast<ssize_t>(std::strlen(p + at)) + 1)
    if (std::strcmp(p + at, name) == 0) return true;
  return false;
}

// Security labels belong to the system's policy, which labels the new file
// itself; every other attribute must be kept or the file is written in place.
bool may_differ(const char* name) { return std::strncmp(name, "security.", 9) == 0; }

// Gives the new file fd every extended attribute of the file at path (the
// POSIX ACL is "system.posix_acl_access"), and takes away any it inherited
// that the old file lacks (an ACL from the folder's default ACL).
bool copy_attributes(const char* path, int fd) {
  AttributeNames old_names, new_names;
  if (!list_attributes([&](char* b, std::size_t n) { return ::llistxattr(path, b, n); },
                       old_names) ||
      !list_attributes([&](char* b, std::size_t n) { return ::flistxattr(fd, b, n); }, new_names))
    return false;
  const char* p = reinterpret_cast<const char*>(old_names.names.get());
  for (ssize_t at = 0; at < old_names.size; at += static_cast<ssize_t>(std::strlen(p + at)) + 1) {
    const char* name = p + at;
    ssize_t size = ::lgetxattr(path, name, nullptr, 0);
    if (size < 0) {
      if (may_differ(name) || errno == ENODATA) continue;  // a label, or gone meanwhile
      return false;
    }
    MallocPtr value(static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(size) + 1)));
    MallocPtr held(static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(size) + 1)));
    if (!value || !held) return false;
    size = ::lgetxattr(path, name, value.get(), static_cast<std::size_t>(size));
    if (size < 0) return false;
    ssize_t has = ::fgetxattr(fd, name, held.get(), static_cast<std::size_t>(size));
    if (has == size && std::memcmp(held.get(), value.get(), static_cast<std::size_t>(size)) == 0)
      continue;  // inherited as it was
    if (::fsetxattr(fd, name, value.get(), static_cast<std::size_t>(size), 0) != 0 &&
        !may_differ(name))
      return false;
  }
  const char* q = reinterpret_cast<const char*>(new_names.names.get());
  for (ssize_t at = 0; at < new_names.size; at += static_cast<ssize_t>(std::strlen(q + at)) + 1) {
    const char* name = q + at;
    if (!listed(old_names, name) && ::fremovexattr(fd, name) != 0 && !may_differ(name))
      return false;
  }
  return true;
}

// Whether target may be replaced by a new file moved over it. Anything else
// is written in place, as a plain open would: a symbolic link is written
// through, a device or FIFO takes the bytes as they come, a file with other
// hard links keeps them, and a file we may not write stays protected (the
// direct open then fails as it would without the temporary file).
bool replaceable(const char* path, const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 &&
         ::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0;
}

}  // namespace

bool OutputFile::open(const char* path) { return decide(path) || fail(); }

bool OutputFile::fail() noexcept {
  if (error_ == 0) error_ = errno != 0 ? errno : EIO;
  failed_ = true;
  return false;
}

bool OutputFile::decide(const char* path) {
  target_ = path;
  buffer_.reset(static_cast<unsigned char*>(std::malloc(kBufferSize)));
  if (!buffer_) return false;
  capacity_ = kBufferSize;
  struct stat st {};
  bool exists = ::lstat(path, &st) == 0;
  const char* slash = std::strrchr(path, '/');
  base_ = slash == nullptr ? path : slash + 1;
  if ((exists && !replaceable(path, st)) || base_[0] == '\0') return true;  // in place
  // The folder's name is copied with malloc, not into a string: under a
  // tight memory limit the exception a string throws may itself be
  // impossible to allocate, which ends the process.
  std::unique_ptr<char, FreeDeleter> folder(
      slash == nullptr ? nullptr : ::strndup(path, static_cast<std::size_t>(slash - path) + 1));
  if (slash != nullptr && !folder) return false;
  dir_ = ::open(folder ? folder.get() : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_ < 0) {
    // A folder that is missing or out of reach: the direct open fails with
    // the same message and writes nothing.
    return errno == ENOENT || errno == ENOTDIR || denied(errno);
  }
  long name_max = ::fpathconf(dir_, _PC_NAME_MAX);
  if (name_max > static_cast<long>(kSuffixLength) + 1 && name_max < NAME_MAX)
    name_max_ = static_cast<std::size_t>(name_max);
  replacing_ = exists;
  old_ = st;
  fd_ = ::openat(dir_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, exists ? 0600 : 0666);
  if (fd_ >= 0) {
    mode_ = Mode::Unnamed;
    started_ = true;
    if (replacing_ && !keep_metadata(fd_)) {
      ::close(fd_);
      fd_ = -1;
      mode_ = Mode::InPlace;
      started_ = false;
    }
    return true;
  }
  if (unnamed_unsupported(errno)) {
    mode_ = Mode::Named;
    return true;
  }
  return denied(errno);  // in place; anything else leaves the target untouched
}

// A fresh hidden name beside the target, short enough for the folder: the
// copied part of the name is cut, the leading dot stays, so the file keeps
// out of listings and out of a batch that reads the same folder. O_EXCL and
// linkat's EEXIST settle any collision.
void OutputFile::make_name(unsigned attempt) noexcept {
  // Hosts may write from several threads at once; collisions are caught by
  // O_EXCL and the link's EEXIST, but the count itself must not race.
  static std::atomic<unsigned> counter{0};
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  unsigned long tag = static_cast<unsigned long>(now.tv_nsec) ^
                      (static_cast<unsigned long>(getpid()) << 20) ^ (attempt * 2654435761u) ^
                      (++counter * 40503u);
  std::size_t keep = std::strlen(base_);
  if (keep > name_max_ - 1 - kSuffixLength) keep = name_max_ - 1 - kSuffixLength;
  std::snprintf(temp_, sizeof temp_, ".%.*s.%06lx.tmp", static_cast<int>(keep), base_,
                tag & 0xffffffUL);
}

bool OutputFile::start() noexcept {
  started_ = true;
  if (mode_ == Mode::Named) return open_named();
  return choose_in_place();
}

// The target is touched only at the commit, once the whole image is held.
// Writing in place opens nothing now: the bytes are held until the commit
// writes them over the target.
bool OutputFile::choose_in_place() noexcept {
  mode_ = Mode::InPlace;
  return true;
}

bool OutputFile::open_named() noexcept {
  for (unsigned attempt = 0; attempt < 16; ++attempt) {
    make_name(attempt);
    fd_ = ::openat(dir_, temp_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, replacing_ ? 0600 : 0666);
    if (fd_ < 0) {
      temp_[0] = '\0';
      if (errno == EEXIST) continue;
      return denied(errno) && choose_in_place();
    }
    if (!replacing_ || keep_metadata(fd_)) return true;
    ::close(fd_);
    fd_ = -1;
    ::unlinkat(dir_, temp_, 0);
    temp_[0] = '\0';
    return choose_in_place();
  }
  return false;
}

// Gives the new file the replaced file's owner, group, permission bits and
// extended attributes, and checks them on the new file: in a setgid folder it
// is born with the folder's group, whatever the process's own group is. It
// starts private (0600), so nobody opens it while its bits are wider than the
// old file's. False when any of them cannot be kept.
bool OutputFile::keep_metadata(int fd) noexcept {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return false;
  if ((now.st_uid != old_.st_uid || now.st_gid != old_.st_gid) &&
      ::fchown(fd, old_.st_uid, old_.st_gid) != 0)
    return false;
  if (::fchmod(fd, old_.st_mode & 07777) != 0) return false;
  if (!copy_attributes(target_, fd)) return false;
  if (::fstat(fd, &now) != 0) return false;
  return now.st_uid == old_.st_uid && now.st_gid == old_.st_gid &&
         (now.st_mode & 07777) == (old_.st_mode & 07777);
}

void OutputFile::write(void* context, void* data, int size) noexcept {
  auto* self = static_cast<OutputFile*>(context);
  if (self->failed_ || size <= 0) return;
  if (!self->started_ && !self->start()) {
    self->fail();
    return;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  auto count = static_cast<std::size_t>(size);
  if (self->mode_ == Mode::InPlace) {
    if (!self->hold(bytes, count)) self->fail();
    return;
  }
  if (self->used_ + count > kBufferSize && !self->flush()) return;
  if (count >= kBufferSize) {  // a whole PNG, say: straight from the encoder's buffer
    if (!write_all(self->fd_, bytes, count)) self->fail();
    return;
  }
  std::memcpy(self->buffer_.get() + self->used_, bytes, count);
  self->used_ += count;
}

bool OutputFile::hold(const unsigned char* bytes, std::size_t count) noexcept {
  if (count > capacity_ - used_) {
    if (count > SIZE_MAX / 2 - used_) {
      errno = ENOMEM;
      return false;
    }
    std::size_t grown = std::max(capacity_ * 2, used_ + count);
    void* moved = std::realloc(buffer_.get(), grown);
    if (moved == nullptr) return false;
    (void)buffer_.release();  // realloc took it
    buffer_.reset(static_cast<unsigned char*>(moved));
    capacity_ = grown;
  }
  std::memcpy(buffer_.get() + used_, bytes, count);
  used_ += count;
  return true;
}

bool OutputFile::flush() noexcept {
  if (used_ > 0 && !write_all(fd_, buffer_.get(), used_)) fail();
  used_ = 0;
  return !failed_;
}

// Links the unnamed file under a fresh hidden name, by its descriptor where
// the process may (AT_EMPTY_PATH), otherwise through /proc/self/fd.
bool OutputFile::name_unnamed() noexcept {
  char proc[32];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
  for (unsigned attempt = 0; attempt < 16; ++attempt) {
    make_name(attempt);
    if (::linkat(fd_, "", dir_, temp_, AT_EMPTY_PATH) == 0) return true;
    if (errno != EEXIST && ::linkat(AT_FDCWD, proc, dir_, temp_, AT_SYMLINK_FOLLOW) == 0)
      return true;
    if (errno != EEXIST) break;
  }
  temp_[0] = '\0';
  return false;
}

// The held image goes into the target itself. A regular file is first given
// room for all of it, so that a full disk, a quota or a file-size limit fails
// while its old bytes are still whole (its length restored); only then is it
// overwritten and cut to length. What fails after that is the storage's own
// write error.
bool OutputFile::write_in_place() noexcept {
  fd_ = ::open(target_, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
  const unsigned char* data = buffer_.get();
  if (!S_ISREG(st.st_mode)) return write_all(fd_, data, used_);
  if (!reserve(fd_, st.st_size, data, used_)) {
    int error = errno;
    (void)::ftruncate(fd_, st.st_size);
    errno = error;
    return false;
  }
  return pwrite_all(fd_, data, used_, 0) && (static_cast<std::size_t>(st.st_size) <= used_ ||
                                             ::ftruncate(fd_, static_cast<off_t>(used_)) == 0);
}

bool OutputFile::commit() noexcept {
  if (!started_ && !failed_ && !start()) fail();  // an empty output still gets its file
  if (mode_ == Mode::InPlace) {
    if (!failed_ && !write_in_place()) fail();
  } else if (fd_ >= 0) {
    flush();
    if (mode_ == Mode::Unnamed) {
      // Named and renamed before the close, so that only those two calls lie
      // between a complete file and its place (a kill there leaves the named
      // file, complete). File systems with O_TMPFILE are local ones, whose
      // close has no write error left to report.
      if (!failed_ && !(name_unnamed() && ::renameat(dir_, temp_, dir_, base_) == 0)) fail();
      if (!failed_) temp_[0] = '\0';  // moved into place: nothing left to remove
    } else {
      if (::close(fd_) != 0) fail();
      fd_ = -1;
      if (mode_ == Mode::Named && !failed_ && ::renameat(dir_, temp_, dir_, base_) != 0) fail();
      if (!failed_) temp_[0] = '\0';
    }
  }
  if (fd_ >= 0 && ::close(fd_) != 0) fail();
  fd_ = -1;
  discard();
  return !failed_;
}

void OutputFile::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Only a name this call created; another process's temporary file is
  // never touched.
  if (temp_[0] != '\0') ::unlinkat(dir_, temp_, 0);
  temp_[0] = '\0';
  if (dir_ >= 0) ::close(dir_);
  dir_ = -1;
}

}  // namespace vorlix
