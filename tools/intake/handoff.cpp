// The hand-off to the library (handoff.h): files without a name, the
// memory file kept from call to call, and the scratch folder that the
// hosts' stop handlers remove.
#include "handoff.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace vorlix_intake {

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

namespace {

// Whether the library, opening fd_path(fd), reaches fd's file.
bool named_by_proc(int fd) {
  struct stat a, b;
  return stat(fd_path(fd).c_str(), &a) == 0 && fstat(fd, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

const char* temp_folder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && tmp[0] ? tmp : "/tmp";
}

}  // namespace

int anonymous_file() {
  int fd = memfd_create("vorlix-intake", MFD_CLOEXEC);
  if (fd < 0) fd = open(temp_folder(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (!named_by_proc(fd)) {
    close(fd);
    errno = ENOENT;
    return -1;
  }
  return fd;
}

namespace {

// One memory file kept from call to call, up to kKeptBytes, and its mapping:
// a folder's pictures then reuse its pages instead of having fresh ones
// zeroed and faulted in for each file (the library reads only the picture
// its header names, and ignores the bytes after it). A forked child makes
// its own: the parent's is shared with it.
constexpr std::size_t kKeptBytes = 64u << 20;
struct KeptFile {
  pid_t owner = 0;
  int fd = -1;
  unsigned char* map = nullptr;
  std::size_t size = 0;
};
KeptFile g_kept;

// fd sized to `size` bytes and mapped for writing; nullptr with errno set.
unsigned char* map_sized(int fd, std::size_t size) {
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) return nullptr;
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return map == MAP_FAILED ? nullptr : static_cast<unsigned char*>(map);
}

bool take_kept(std::size_t size) {
  if (g_kept.owner != getpid()) {
    if (g_kept.map) munmap(g_kept.map, g_kept.size);  // this process's view of the parent's
    if (g_kept.fd >= 0) close(g_kept.fd);
    g_kept = KeptFile{};
    if ((g_kept.fd = anonymous_file()) < 0) return false;
    g_kept.owner = getpid();
  }
  if (g_kept.size >= size) return named_by_proc(g_kept.fd);  // /proc may go meanwhile
  unsigned char* map = map_sized(g_kept.fd, size);
  if (!map) return false;
  if (g_kept.map) munmap(g_kept.map, g_kept.size);
  g_kept.map = map;
  g_kept.size = size;
  return true;
}

// The kernel's record for getdents64, which glibc 2.36 does not declare.
struct linux_dirent64_head {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};
char g_scratch_dir[PATH_MAX];
char g_scratch_file[kScratchFiles][PATH_MAX + 32];
volatile sig_atomic_t g_scratch = 0;
// The folder itself, open: the library's writer may hold a hidden temporary
// of its own there (named between its link and rename), whose name only a
// listing finds. getdents64 and unlinkat are safe in a signal handler,
// where opendir (which allocates) is not.
int g_scratch_fd = -1;

void remove_listed(int dir) {
  alignas(8) char buf[4096];
  for (;;) {
    long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) return;
    for (long at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct linux_dirent64_head*>(buf + at);
      const char* name = buf + at + offsetof(linux_dirent64_head, d_name);
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) unlinkat(dir, name, 0);
      at += e->d_reclen;
    }
  }
}

void remove_scratch() {
  for (int k = 0; k < kScratchFiles; ++k) unlink(g_scratch_file[k]);
  if (g_scratch_fd >= 0) {
    // Twice: a listing read while its entries go may pass over some.
    for (int pass = 0; pass < 2; ++pass) {
      lseek(g_scratch_fd, 0, SEEK_SET);
      remove_listed(g_scratch_fd);
    }
    close(g_scratch_fd);
    g_scratch_fd = -1;
  }
  rmdir(g_scratch_dir);
}

// Writes all of `size` bytes at the descriptor's position; false with errno.
bool write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void remove_scratch_in_progress() {
  if (g_scratch) remove_scratch();
}

ScratchFolder::~ScratchFolder() {
  if (!made_) return;
  // Runs after a failure has been recorded (the unlink of a file the
  // failed call never made sets ENOENT): keep its errno for the host.
  int error = errno;
  remove_scratch();
  g_scratch = 0;
  errno = error;
}

bool ScratchFolder::make(std::string* why) {
  if (made_) return true;
  const std::string parent = temp_folder();
  if (parent.size() + 40 > sizeof g_scratch_dir) {
    *why = "cannot create a temporary folder: " + std::string(std::strerror(ENAMETOOLONG));
    return false;
  }
  std::snprintf(g_scratch_dir, sizeof g_scratch_dir, "%s/vorlix-intake-XXXXXX", parent.c_str());
  // A signal between the folder's creation and g_scratch would leave it.
  sigset_t ending, before;
  sigemptyset(&ending);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, sig);
  pthread_sigmask(SIG_BLOCK, &ending, &before);
  made_ = mkdtemp(g_scratch_dir) != nullptr;
  int error = errno;
  if (made_) {
    static const char* const kNames[kScratchFiles] = {"decoded.tga", "turned.pnm", "input",
                                                      "kept.jpg", "resized.tga"};
    for (int k = 0; k < kScratchFiles; ++k)
      std::snprintf(g_scratch_file[k], sizeof g_scratch_file[k], "%s/%s", g_scratch_dir, kNames[k]);
    g_scratch_fd = open(g_scratch_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    g_scratch = 1;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (!made_) *why = "cannot create a temporary folder: " + std::string(std::strerror(error));
  return made_;
}

const char* ScratchFolder::file(int k) { return g_scratch_file[k]; }

HandOff::~HandOff() {
  // Runs after a failure has been recorded: keep its errno for the host.
  int error = errno;
  unmap();
  if (fd_ >= 0 && !kept_) close(fd_);
  errno = error;
}

bool HandOff::create(std::size_t size, ScratchFolder* scratch, int slot, std::string* why,
                     bool exact_length) {
  size_ = size;
  if (!exact_length && size <= kKeptBytes && take_kept(size)) {
    kept_ = true;
    fd_ = g_kept.fd;
    map_ = g_kept.map;
    path_ = fd_path(fd_);
    return true;
  }
  int fd = anonymous_file();
  if (fd >= 0 && size == 0) {  // nothing to map: an empty stream's copy
    fd_ = fd;
    path_ = fd_path(fd_);
    return true;
  }
  if (fd >= 0) {
    map_ = map_sized(fd, size);
    if (map_) {
      fd_ = fd;
      path_ = fd_path(fd_);
      return true;
    }
    int error = errno;
    close(fd);
    errno = error;
  }
  int error = errno;
  if (!scratch) {
    *why = std::string("cannot hold the decoded picture: ") + std::strerror(error);
    return false;
  }
  if (!scratch->make(why)) return false;
  try {
    buffer_.resize(size);
  } catch (const std::bad_alloc&) {
    *why = "out of memory for the decoded picture";
    return false;
  }
  path_ = ScratchFolder::file(slot);
  named_ = true;
  return true;
}

bool HandOff::finish(std::string* why) {
  unmap();
  if (!named_) return true;
  vorlix::UniqueFd f(open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  bool ok = f.get() >= 0 && write_all(f.get(), buffer_.data(), buffer_.size());
  if (!ok) *why = std::string("cannot hold the decoded picture: ") + std::strerror(errno);
  std::vector<unsigned char>().swap(buffer_);
  return ok;
}

const unsigned char* HandOff::kept_bytes() const { return kept_ ? g_kept.map : nullptr; }

void HandOff::unmap() {
  if (map_ && !kept_) munmap(map_, size_);
  map_ = nullptr;
}

std::string pnm_header(long w, long h, int channels) {
  char header[64];
  std::snprintf(header, sizeof header, "P%c\n%ld %ld\n255\n", channels == 1 ? '5' : '6', w, h);
  return header;
}

std::string tga_header(long w, long h) {
  std::string header(18, '\0');
  header[2] = 2;  // uncompressed true colour
  header[12] = static_cast<char>(w & 0xff);
  header[13] = static_cast<char>(w >> 8 & 0xff);
  header[14] = static_cast<char>(h & 0xff);
  header[15] = static_cast<char>(h >> 8 & 0xff);
  header[16] = 32;
  header[17] = 0x28;  // top row first, 8 bits of alpha
  return header;
}

void to_tga_order(unsigned char* pixels, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k, pixels += 4) {
    const unsigned char r = pixels[0];
    pixels[0] = pixels[2];
    pixels[2] = r;
  }
}

Mapped::~Mapped() {
  if (map_) munmap(map_, size_);
}

bool Mapped::open(const std::string& path) {
  vorlix::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (f.get() < 0 || fstat(f.get(), &st) != 0 || st.st_size <= 0) return false;
  size_ = static_cast<std::size_t>(st.st_size);
  void* map = mmap(nullptr, size_, PROT_READ, MAP_SHARED, f.get(), 0);
  map_ = map == MAP_FAILED ? nullptr : map;
  return map_ != nullptr;
}

bool slurp(int fd, const char* path, std::vector<unsigned char>* bytes) {
  vorlix::UniqueFd own;
  if (fd < 0) {
    own.reset(open(path, O_RDONLY | O_CLOEXEC));
    if ((fd = own.get()) < 0) return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  bytes->resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes->size()) {
    ssize_t n = pread(fd, bytes->data() + got, bytes->size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace vorlix_intake
