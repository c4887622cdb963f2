#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorlix {
namespace {

constexpr std::size_t kBufferSize = 1 << 16;  // the JPEG encoder writes in 64-byte pieces

// A name unlikely to exist already; O_EXCL settles any collision.
std::string temporary_name(const std::string& target, unsigned attempt) {
  std::size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  unsigned long tag = static_cast<unsigned long>(now.tv_nsec) ^
                      (static_cast<unsigned long>(getpid()) << 20) ^ (attempt * 2654435761u);
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%06lx.tmp", tag & 0xffffffUL);
  // The leading dot keeps the file out of directory listings and out of a
  // batch that reads the same directory.
  return dir + "." + base + suffix;
}

// Opens a fresh temporary file beside target, with the permission bits that
// a plain fopen would give a new file (0666 less the umask, applied by the
// kernel) or, when replacing, the owner and bits of the file it replaces. A
// replacement starts private so that nobody can open it while its bits are
// wider than the old file's. -1 when no such file can be made, or when the
// owner cannot be kept (then the target is better written in place).
int open_temporary(const std::string& target, const struct stat* replaced, std::string& name) {
  for (unsigned attempt = 0; attempt < 16; ++attempt) {
    name = temporary_name(target, attempt);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, replaced ? 0600 : 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      break;
    }
    if (replaced == nullptr) return fd;
    bool owner_kept = (replaced->st_uid == geteuid() && replaced->st_gid == getegid()) ||
                      fchown(fd, replaced->st_uid, replaced->st_gid) == 0;
    if (owner_kept && fchmod(fd, replaced->st_mode & 07777) == 0) return fd;
    ::close(fd);
    ::unlink(name.c_str());
    break;
  }
  name.clear();
  return -1;
}

// Whether target may be replaced by a new file moved over it. Anything else
// is written in place, as a plain fopen would: a symbolic link is written
// through, a device or FIFO takes the bytes as they come, a file with other
// hard links keeps them, and a file we may not write stays protected (the
// direct open then fails as it would without the temporary file).
bool replaceable(const char* path, const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 &&
         ::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0;
}

}  // namespace

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() noexcept {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

bool OutputFile::open(const char* path) {
  target_ = path;
  struct stat st{};
  bool exists = ::lstat(path, &st) == 0;
  if (!exists || replaceable(path, st)) {
    int fd = open_temporary(target_, exists ? &st : nullptr, temp_);
    if (fd >= 0) {
      file_ = ::fdopen(fd, "wb");
      if (file_ == nullptr) {
        ::close(fd);
        discard();
      }
    }
  }
  if (file_ == nullptr) file_ = std::fopen(path, "wb");
  if (file_ == nullptr) return false;
  std::setvbuf(file_, nullptr, _IOFBF, kBufferSize);
  return true;
}

void OutputFile::write(void* context, void* data, int size) noexcept {
  auto* self = static_cast<OutputFile*>(context);
  if (self->failed_ || size <= 0) return;
  if (std::fwrite(data, 1, static_cast<std::size_t>(size), self->file_) !=
      static_cast<std::size_t>(size))
    self->failed_ = true;
}

bool OutputFile::commit() {
  if (file_ == nullptr) return false;
  bool ok = !failed_;
  if (std::fflush(file_) != 0) ok = false;
  if (std::fclose(file_) != 0) ok = false;
  file_ = nullptr;
  if (!temp_.empty()) {
    if (ok && std::rename(temp_.c_str(), target_.c_str()) != 0) ok = false;
    if (ok) temp_.clear();  // moved into place: nothing left to remove
  }
  discard();
  return ok;
}

}  // namespace vorlix
