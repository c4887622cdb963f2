// Standard input and output, and the stop signals.
#include "streams.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "messages.h"
#include "vorlix.h"
// Built in where libjpeg-turbo and libexif were found (tools/intake/).
#ifdef VORLIX_HAVE_INTAKE
#include "intake.h"
#endif

namespace vorlix_cli {
namespace {

// The staged output's file and folder, set while g_staged is 1: the stop
// handlers read them.
char g_staged_file[PATH_MAX + 16] = "", g_staged_dir[PATH_MAX] = "";
// A handler can run between two instructions of the main flow, hence this type. It is set after
// both paths are complete and cleared after both are gone, so a handler that sees 1 can use them.
volatile sig_atomic_t g_staged = 0;

// Clearing the flag makes a second call do nothing, so the destructor can follow `take`. The file
// goes first because rmdir refuses a folder that is not empty.
void remove_staged_files() {
  if (!g_staged) return;
  unlink(g_staged_file);
  rmdir(g_staged_dir);
  g_staged = 0;
}

// Writes all of `size` bytes; false with errno set.
bool write_all(int fd, const char* data, std::size_t size) {
  // One write may take only part: if 4096 of 65536 bytes go out, the loop continues with the
  // remaining 61440.
  while (size > 0) {
    ssize_t w = write(fd, data, size);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    data += w;
    size -= static_cast<std::size_t>(w);
  }
  return true;
}

void end_by_signal(int sig) {
  remove_staged();
  // With the default action back, the raised signal ends the process, and its parent sees a death
  // by that signal rather than an exit status.
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

bool is_stream(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// The path works only while this object lives, since it names `fd_`. Opening it starts at offset
// 0, so the copy needs no rewind. After a failed read `fd_` stays unset.
std::string HeldStream::hold(int from, std::string* why) {
  if (fd_.get() < 0 && !read_all(from, why)) return "";
  return "/proc/self/fd/" + std::to_string(fd_.get());
}

std::string HeldStream::hold_path(const std::string& path, std::string* why) {
  vorlix::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return path;
  // Only the open was to be non-blocking: without this, a read from a pipe that is empty for the
  // moment would fail with EAGAIN.
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return hold(fd.get(), why);
}

bool HeldStream::read_all(int from, std::string* why) {
  vorlix::UniqueFd fd(memfd_create("vorlix-stream", MFD_CLOEXEC));
  if (fd.get() < 0) {
    *why = format("cannot hold the stream in memory: %s", std::strerror(errno));
    return false;
  }
  char buf[1 << 16];
  for (long long total = 0;;) {
    ssize_t n = read(from, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    // The bound the library keeps for the streams it reads itself.
    if (n > 0 && (total += n) > VORLIX_MAX_STREAM_BYTES) {
      *why = format("the stream is larger than %lld bytes",
                    static_cast<long long>(VORLIX_MAX_STREAM_BYTES));
      return false;
    }
    if (n < 0) {
      *why = format("cannot read the stream: %s", std::strerror(errno));
      return false;
    }
    if (!write_all(fd.get(), buf, static_cast<std::size_t>(n))) {
      *why = format("cannot hold the stream in memory: %s", std::strerror(errno));
      return false;
    }
  }
  // Handed over only once complete, so a partial copy is never kept: the early returns close it.
  fd_.reset(fd.release());
  return true;
}

StagedOutput::~StagedOutput() { remove_staged_files(); }

std::string StagedOutput::make(const std::string& ext, std::string* why) {
  const char* tmpdir = std::getenv("TMPDIR");
  parent_ = tmpdir && tmpdir[0] ? tmpdir : "/tmp";
  const std::string& parent = parent_;
  // The suffix "/vorlix-XXXXXX" and its terminator take 15 bytes, so a parent that passes is never
  // cut short by snprintf.
  if (parent.size() + 32 > sizeof g_staged_dir) {
    *why = named(parent, format("cannot create a temporary folder: %s", strerror(ENAMETOOLONG)));
    return "";
  }
  std::snprintf(g_staged_dir, sizeof g_staged_dir, "%s/vorlix-XXXXXX", parent.c_str());
  // A signal between the folder's creation and g_staged would leave it:
  // the handler runs only once both are done.
  sigset_t ending, before;
  sigemptyset(&ending);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, sig);
  sigprocmask(SIG_BLOCK, &ending, &before);
  bool made = mkdtemp(g_staged_dir) != nullptr;
  // Saved at once, before later calls can change errno.
  int error = errno;
  if (made) {
    std::snprintf(g_staged_file, sizeof g_staged_file, "%s/out%s", g_staged_dir, ext.c_str());
    g_staged = 1;
  }
  // A stop signal that arrived meanwhile is delivered here and finds `g_staged` already set.
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (!made) {
    *why = named(parent, format("cannot create a temporary folder: %s", std::strerror(error)));
    return "";
  }
  return g_staged_file;
}

int StagedOutput::take(std::string* why) {
  int fd = open(g_staged_file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) *why = format("cannot read back the output: %s", std::strerror(errno));
  // The open descriptor keeps the bytes readable after the name is gone.
  remove_staged_files();
  return fd;
}

bool copy_to_stdout(int fd, std::string* why) {
  std::fflush(stdout);
  struct stat st {};
  bool regular = fstat(1, &st) == 0 && S_ISREG(st.st_mode);
  // In append mode writes land at the end whatever the offset says: a file of 100 bytes is cut
  // back to 100.
  off_t start = regular ? ((fcntl(1, F_GETFL) & O_APPEND) ? st.st_size : lseek(1, 0, SEEK_CUR)) : 0;
  char buf[1 << 16];
  int error = 0;
  while (error == 0) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || !write_all(1, buf, static_cast<std::size_t>(n))) error = errno;
  }
  if (error == 0) return true;
  // ftruncate does not move the offset, and a later write from the old one would leave a gap of
  // zeros.
  if (regular && start >= 0 && ftruncate(1, start) == 0) lseek(1, start, SEEK_SET);
  *why = format("could not write to standard output: %s", std::strerror(error));
  return false;
}

void fill_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int null = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    // open gives the lowest free number, usually `fd` itself, which must then stay open.
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

void catch_stop_signals() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // A signal ignored from the start stays ignored, as SIGHUP is under nohup.
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction act {};
    act.sa_handler = end_by_signal;
    sigemptyset(&act.sa_mask);
    sigaction(sig, &act, nullptr);
  }
}

void remove_staged() {
  if (g_staged) {
    unlink(g_staged_file);
    rmdir(g_staged_dir);
  }
#ifdef VORLIX_HAVE_INTAKE
  vorlix_intake_remove_scratch();  // its private folder, where it needs one
#endif
}

}  // namespace vorlix_cli
