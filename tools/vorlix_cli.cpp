// vorlix: the command-line host of libvorlix. It uses nothing but the public
// header: every pixel it writes comes from the library's own calls, and what
// it adds (worker processes, standard input and output, names and progress)
// is the host's work around them.
//
// Exit status: 0 when everything asked for was written, 1 when the library
// reported a failure for any file or the job could not start, 2 on a usage
// error.
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "budget.h"
#include "messages.h"
#include "names.h"
#include "orientation.h"
#include "request.h"
#include "rules.h"
#include "vorlix.h"
#include "walk.h"
#include "workers.h"
// Built in where libjpeg-turbo and libexif were found (tools/intake/).
#ifdef VORLIX_HAVE_INTAKE
#include "intake.h"
#endif

namespace {

using vorlix_cli::failure_line;
using vorlix_cli::json_string;
using vorlix_cli::named;
using vorlix_cli::NamedPath;
using vorlix_cli::printable;
using vorlix_cli::shown;

enum Exit { kOk = 0, kFailed = 1, kUsage = 2 };

constexpr long kMaxSide = VORLIX_MAX_SIDE;
constexpr int kMaxJobs = 1024;
constexpr std::size_t kMaxJoinedPath = 1023;  // the library's batch buffers
constexpr long long kMaxStandardInput = VORLIX_MAX_STREAM_BYTES;

const char kUsageLine[] = "usage: vorlix [OPTIONS] COMMAND ARGS...\n";

enum class Op { Exact, Fit, Percent, Thumbnail, Batch, Info };

struct Command {
  const char* name;
  const char* synopsis;
  Op op;
};

const Command kCommands[] = {
    {"exact", "exact IN OUT WxH|W H", Op::Exact},
    {"fit", "fit IN OUT WxH|W H  or  fit -o DIR IN... WxH|W H", Op::Fit},
    {"percent", "percent IN OUT P  or  percent -o DIR IN... P", Op::Percent},
    {"thumbnail", "thumbnail IN OUT SIZE  or  thumbnail -o DIR IN... SIZE", Op::Thumbnail},
    {"batch", "batch IN_DIR OUT_DIR WxH|MAX_W MAX_H", Op::Batch},
    {"info", "info FILE...", Op::Info},
};

// The CPUs this process may run on (its affinity, as taskset and cgroups
// set it), the default number of workers.
int online_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

std::string help_text() {
  std::string t = kUsageLine;
  t += "Resize image files with libvorlix.\n"
       "\n"
       "Commands:\n"
       "  exact IN OUT W H                  resize to exactly W x H pixels\n"
       "  fit IN OUT MAX_W MAX_H            largest size inside MAX_W x MAX_H, aspect kept\n"
       "  percent IN OUT P                  scale both sides by P percent\n"
       "  thumbnail IN OUT SIZE             fit inside a SIZE x SIZE square\n"
       "  batch IN_DIR OUT_DIR MAX_W MAX_H  fit every .png .jpg .jpeg .bmp .tga of IN_DIR\n"
       "  info FILE...                      one JSON line per file, \"path\" first\n"
       "  fit|percent|thumbnail -o DIR IN... SIZES\n"
       "                                    several inputs, each written as DIR/NAME\n"
       "\n"
       "Wherever a width and a height are taken, WxH may stand for the two (800x600).\n"
       "IN may be - for standard input; OUT may be - for standard output, with --format\n"
       "or written as png:- (jpg:-, bmp:-, tga:-).\n"
       "\n"
       "Options (before or after the arguments; -- ends them):\n"
       "  -q, --quality N       JPEG quality, 1 to 100 (default 85)\n"
       "  -f, --filter NAME     point, triangle, catmullrom (default) or lanczos3, any case\n"
       "  -j, --jobs N          worker processes for batch and -o (default: the CPUs this\n"
       "                        process may run on, now ";
  t += std::to_string(online_cpus());
  t += ")\n"
       "      --shrink-only     fit, thumbnail, batch: never enlarge; an image already\n"
       "                        inside the box is re-encoded at its own size\n"
       "      --format FORMAT   png, jpg, bmp or tga: the format of OUT -; a named OUT must\n"
       "                        end in it; batch and -o replace each name's extension\n"
       "  -o, --output-dir DIR  fit, percent, thumbnail: write DIR/NAME for each IN\n"
       "  -r, --recursive       batch: the subfolders too, each output in the same folder\n"
       "                        under OUT_DIR (hidden folders and links to folders left out)\n"
       "      --follow-links    with -r: enter symbolic links to folders\n"
       "      --update          batch and -o: skip an input whose output is newer than it\n"
       "      --name TEMPLATE   batch and -o: each output's name: %s the input's name\n"
       "                        without extension, %d its folder, ending in the format's\n"
       "                        extension (--name '%s_thumb.jpg')\n"
       "      --quiet           no progress display and no summary line\n"
       "      --memory SIZE     batch and -o: what the workers may use together (4G,\n"
       "                        512M; default: the room the cgroup or the system leaves,\n"
       "                        less an eighth)\n"
       "      --no-auto-orient  keep a JPEG's stored orientation; by default its EXIF\n"
       "                        orientation is applied and sizes are the upright picture's\n"
       "      --library-decode  the library decodes every file whole; by default JPEGs\n"
       "                        are decoded by libjpeg-turbo at the scale the target needs\n"
       "      --crop centre|attention\n"
       "                        exact, thumbnail: scale to cover the size and cut to it,\n"
       "                        keeping the middle or what draws the eye\n"
       "      --keep-metadata   JPEG outputs of JPEG inputs keep the EXIF data, less its\n"
       "                        thumbnail and GPS position, orientation set to 1\n"
       "      --keep-gps        with --keep-metadata: keep the GPS position too\n"
       "  -h, --help, help [COMMAND]\n"
       "                        show this help\n"
       "  -V, --version         show the version\n"
       "\n"
       "The output format follows OUT's extension: .png, .jpg/.jpeg, .bmp or .tga.\n"
       "Sides and bounds are whole numbers from 1 to 65535; P from 1 to 2147483647.\n"
       "Memory: each worker holds one file at a time, and a file starts only while the\n"
       "estimated peaks (from each file's header) of those running fit in --memory; one\n"
       "larger runs alone. A 24-megapixel JPEG fitted into 800x600 is estimated at ";
  t += std::to_string(budget::estimate("", 6000, 4000, "jpeg", 800 * 600) / 1000000);
  t += " MB\nper worker (measured by bench/memory.py) by its size alone; the photo intake\n"
       "estimates a JPEG by what the path it takes holds, from its own header read.\n"
       "Exit status: 0 everything written, 1 any file failed or the job could not\n"
       "start, 2 usage error.\n";
  return t;
}

#if defined(__GNUC__)
#define PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define PRINTF_LIKE(fmt, args)
#endif

std::string format(const char* fmt, ...) PRINTF_LIKE(1, 2);
std::string format(const char* fmt, ...) {
  char text[2048];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

// Prints "vorlix: MESSAGE" and a one-line hint: the command's synopsis when
// the command is known, the general usage otherwise.
int usage_error(const Command* cmd, const std::string& message) {
  std::fprintf(stderr, "vorlix: %s\n", printable(message).c_str());
  if (cmd)
    std::fprintf(stderr, "usage: vorlix [OPTIONS] %s (see vorlix --help)\n", cmd->synopsis);
  else
    std::fprintf(stderr, "%.*s (see vorlix --help)\n",
                 static_cast<int>(std::strlen(kUsageLine)) - 1, kUsageLine);
  return kUsage;
}

// Digits only, no sign or spaces, within [low, high]; strtol alone would
// read "12abc" as 12 and "" as 0.
bool parse_whole(const std::string& text, long low, long high, long* value) {
  if (text.empty() || text.size() > 18) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  long v = std::strtol(text.c_str(), nullptr, 10);
  if (v < low || v > high) return false;
  *value = v;
  return true;
}

bool iequals(const std::string& a, const char* b) {
  std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The text from the last "." of `path` (the library's rule), or "".
std::string extension(const std::string& path) {
  std::size_t dot = path.rfind('.');
  return dot == std::string::npos ? "" : path.substr(dot);
}

bool writable_extension(const std::string& ext) {
  for (const char* e : {".png", ".jpg", ".jpeg", ".bmp", ".tga"})
    if (iequals(ext, e)) return true;
  return false;
}

// The format a --format value names, as the extension that makes the library
// write it; "" when it names none.
std::string format_extension(const std::string& name) {
  if (iequals(name, "png")) return ".png";
  if (iequals(name, "jpg") || iequals(name, "jpeg")) return ".jpg";
  if (iequals(name, "bmp")) return ".bmp";
  if (iequals(name, "tga")) return ".tga";
  return "";
}

// Whether the library would write the format `fmt_ext` for `path`.
bool writes_format(const std::string& path, const std::string& fmt_ext) {
  std::string ext = extension(path);
  if (fmt_ext == ".jpg") return iequals(ext, ".jpg") || iequals(ext, ".jpeg");
  if (fmt_ext == ".png" && ext.empty()) return true;
  return iequals(ext, fmt_ext.c_str());
}

// `name` with its extension (from its last ".") replaced by `ext`.
std::string with_extension(const std::string& name, const std::string& ext) {
  std::size_t dot = name.rfind('.');
  return (dot == std::string::npos ? name : name.substr(0, dot)) + ext;
}

std::string base_name(const std::string& path) {
  std::size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? path : "/";
  std::size_t slash = path.rfind('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1,
                     end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

// The folder of an output path the command joined (no trailing slash).
std::string dir_name(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// ---------------------------------------------------------------------------
// Standard input and output.

// A file descriptor that closes itself.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Writes all of `size` bytes; false with errno set.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t w = write(fd, data, size);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    data += w;
    size -= static_cast<std::size_t>(w);
  }
  return true;
}

// A stream (standard input, a pipe, a FIFO) read once into an anonymous
// in-memory file that every library call can open by name as often as it
// likes: the library reads a stream once per call, and a probe followed by
// the resize are two calls.
class HeldStream {
 public:
  // Reads `from` to its end (once: later calls give the same copy); the
  // path that names the copy, or "" with `why` set.
  std::string hold(int from, std::string* why) {
    if (fd_.get() < 0 && !read_all(from, why)) return "";
    return "/proc/self/fd/" + std::to_string(fd_.get());
  }

 private:
  bool read_all(int from, std::string* why) {
    Descriptor fd(memfd_create("vorlix-stream", MFD_CLOEXEC));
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
      if (n > 0 && (total += n) > kMaxStandardInput) {
        *why = format("the stream is larger than %lld bytes", kMaxStandardInput);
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
    fd_.reset(fd.release());
    return true;
  }
  Descriptor fd_;
};

// The output meant for standard output while the library writes it: a
// file in a private folder of TMPDIR (the library takes the format from the
// name). The signal handler below removes both if the command is stopped
// meanwhile; `take` removes them before the first byte is copied, so that a
// reader that goes away (SIGPIPE) or a failed copy leaves nothing behind.
char g_staged_file[PATH_MAX + 16] = "", g_staged_dir[PATH_MAX] = "";
volatile sig_atomic_t g_staged = 0;

class StagedOutput {
 public:
  StagedOutput() = default;
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;
  ~StagedOutput() { remove(); }
  // The path for the library to write, or "" with `why` set.
  std::string make(const std::string& ext, std::string* why) {
    const char* tmpdir = std::getenv("TMPDIR");
    parent_ = tmpdir && tmpdir[0] ? tmpdir : "/tmp";
    const std::string& parent = parent_;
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
    int error = errno;
    if (made) {
      std::snprintf(g_staged_file, sizeof g_staged_file, "%s/out%s", g_staged_dir, ext.c_str());
      g_staged = 1;
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (!made) {
      *why = named(parent, format("cannot create a temporary folder: %s", std::strerror(error)));
      return "";
    }
    return g_staged_file;
  }
  // Opens what the library wrote and removes it from the folder; the
  // descriptor, or -1 with `why` set.
  int take(std::string* why) {
    int fd = open(g_staged_file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) *why = format("cannot read back the output: %s", std::strerror(errno));
    remove();
    return fd;
  }
  // The name failure lines give the staged image: "-" and where it was
  // made, since a lack of room there is no fault of standard output.
  std::string shown() const { return "- (made first in " + parent_ + ")"; }

 private:
  std::string parent_;
  static void remove() {
    if (!g_staged) return;
    unlink(g_staged_file);
    rmdir(g_staged_dir);
    g_staged = 0;
  }
};

// SIGINT, SIGTERM and SIGHUP end the command by their own status once what
// it had half-made is removed. (The worker pool ends its workers itself.)
// Async-signal-safe: from a signal handler and from std::terminate.
void remove_staged() {
  if (g_staged) {
    unlink(g_staged_file);
    rmdir(g_staged_dir);
  }
#ifdef VORLIX_HAVE_INTAKE
  vorlix_intake_remove_scratch();  // its private folder, where it needs one
#endif
}

void end_by_signal(int sig) {
  remove_staged();
  signal(sig, SIG_DFL);
  raise(sig);
}

void catch_stop_signals() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction act {};
    act.sa_handler = end_by_signal;
    sigemptyset(&act.sa_mask);
    sigaction(sig, &act, nullptr);
  }
}

// Copies `fd` to standard output. When standard output is a regular file,
// a failure cuts it back to where it stood, so that it holds none of a
// partial image; a pipe keeps what its reader already took.
bool copy_to_stdout(int fd, std::string* why) {
  std::fflush(stdout);
  struct stat st {};
  bool regular = fstat(1, &st) == 0 && S_ISREG(st.st_mode);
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
  if (regular && start >= 0 && ftruncate(1, start) == 0) lseek(1, start, SEEK_SET);
  *why = format("could not write to standard output: %s", std::strerror(error));
  return false;
}

// ---------------------------------------------------------------------------
// One file's work, the same in the main process and in a worker.

// What to do to each file: the operation and its sizes.
struct Operation {
  Op op = Op::Fit;
  long width = 0, height = 0;  // the size or box; a thumbnail's square has both
  long percent = 0;
  bool shrink_only = false;
  bool auto_orient = true, library_decode = false;  // the photo intake's switches
  int crop = 0;                                     // --crop: 1 centre, 2 attention
  bool keep_metadata = false, keep_gps = false;
};

struct Job {
  std::string name;  // as reported: the input path given or joined
  std::string in, out;
  std::string refused;     // a failure line known before any work
  std::string root;        // when set, the folders from it to the output's are made first
  std::uint64_t cost = 0;  // batch -r: the estimated peak, taken as the job is made
  bool current = false;    // batch -r --update: the output was found up to date
};

// The system's reason for a library failure on `in`: the errno the call
// left, or, when it left none, that the input is a directory.
int failure_errno(int error, const std::string& in) {
  struct stat st;
  if (error == 0 && stat(in.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return EISDIR;
  return error;
}

// The request's arguments for `s` (request.h): operation, sizes and flags.
struct IntakeCall {
  int op, a, b, flags;
};
IntakeCall intake_call(const Operation& s) {
  static const int kOps[] = {VORLIX_INTAKE_EXACT,     VORLIX_INTAKE_FIT, VORLIX_INTAKE_PERCENT,
                             VORLIX_INTAKE_THUMBNAIL, VORLIX_INTAKE_FIT, VORLIX_INTAKE_FIT};
  int flags = (s.auto_orient ? 0 : VORLIX_INTAKE_KEEP_ORIENTATION) |
              (s.library_decode ? VORLIX_INTAKE_LIBRARY_DECODE : 0) |
              (s.shrink_only ? VORLIX_INTAKE_SHRINK_ONLY : 0) |
              (s.crop == 1 ? VORLIX_INTAKE_CROP_CENTRE : 0) |
              (s.crop == 2 ? VORLIX_INTAKE_CROP_ATTENTION : 0) |
              (s.keep_metadata ? VORLIX_INTAKE_KEEP_METADATA : 0) |
              (s.keep_gps ? VORLIX_INTAKE_KEEP_GPS : 0);
  return {kOps[static_cast<int>(s.op)], static_cast<int>(s.op == Op::Percent ? s.percent : s.width),
          static_cast<int>(s.height), flags};
}

// The resize call `s` names: JPEGs upright and decoded at the scale they
// are needed, everything else the library's own call (tools/intake/intake.h);
// without the intake, the library's own call for every file (rules.h).
int resize_call(const Operation& s, const std::string& in, const std::string& out) {
  const IntakeCall c = intake_call(s);
#ifdef VORLIX_HAVE_INTAKE
  return vorlix_intake_resize(in.c_str(), out.c_str(), c.op, c.a, c.b, c.flags, nullptr);
#else
  return vorlix_rules::library_resize(in.c_str(), out.c_str(), {c.op, c.a, c.b, c.flags}, nullptr);
#endif
}

bool is_stream(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// Resizes one file (each a path and the name the user gave for it); false
// with the failure line in `why`. A stream that --shrink-only would read
// twice, for the report and for the resize, is held in memory first.
bool resize_one(const Operation& s, const NamedPath& in, const NamedPath& out, std::string* why) {
  HeldStream held;
  std::string path = in.first;
#ifdef VORLIX_HAVE_INTAKE
  // The intake reads a stream once itself; kept metadata is read from a
  // held copy.
  const bool hold = s.keep_metadata;
#else
  const bool hold = s.shrink_only;
#endif
  if (hold && is_stream(path)) {
    // Not waiting for a writer, as the library opens streams.
    Descriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() >= 0) {
      fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
      path = held.hold(fd.get(), why);
      if (path.empty()) {
        *why = named(in.second, *why);
        return false;
      }
    }
  }
#ifndef VORLIX_HAVE_INTAKE
  if (s.auto_orient) vorlix_cli::warn_not_turned_once(path, in.second);
#endif
  errno = 0;
  if (resize_call(s, path, out.first)) return true;
  int error = failure_errno(errno, path);
#ifdef VORLIX_HAVE_INTAKE
  const char* message = vorlix_intake_last_error();
#else
  const char* message = vorlix_last_error();
#endif
  *why = failure_line(message, error, {{path, in.second}, in, out});
  return false;
}

bool make_folders(const std::string& root, const std::string& dir, std::string* why);

// One file of a batch or an -o job. As the library's batch does, an output
// that exists and is neither a regular file nor a directory (a FIFO nobody
// reads, a device) is skipped rather than written: the write could block
// the worker forever. Single-file calls still write into one as asked.
// With `root` set, the output's folders below it are made first.
bool resize_job(const Operation& s, const Job& job, std::string* why) {
  if (!job.root.empty() && !make_folders(job.root, dir_name(job.out), why)) return false;
  if (is_stream(job.out)) {
    *why = named(job.out, "Skipped: the output exists and is not a regular file");
    return false;
  }
  return resize_one(s, {job.in, job.name}, {job.out, job.out}, why);
}

// ---------------------------------------------------------------------------
// Reporting: failure lines as they happen, and a progress line on a terminal.

double now_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class Reporter {
 public:
  Reporter(std::size_t total, bool progress)
      : total_(total), progress_(progress), start_(now_seconds()) {}
  // One file done; `line` is its failure line when it failed.
  void done(bool ok, const std::string& line) {
    ++done_;
    if (ok) {
      ++written_;
    } else {
      clear();
      std::fprintf(stderr, "vorlix: %s\n", line.c_str());
    }
    draw();
  }
  // A line about the whole run.
  void say(const std::string& text) {
    clear();
    std::fprintf(stderr, "vorlix: %s\n", text.c_str());
    draw();
  }
  // One file left as it was: its output is up to date.
  void skipped() {
    ++done_;
    ++skipped_;
    draw();
  }
  // How many files a walk still going on has found so far.
  void found(std::size_t total, bool walk_over) {
    total_ = total;
    walking_ = !walk_over;
    draw();
  }
  void finish() { clear(); }
  std::size_t written() const { return written_; }
  std::size_t skipped_count() const { return skipped_; }

 private:
  void draw() {
    if (!progress_) return;
    double t = now_seconds();
    if (shown_ && (done_ < total_ || walking_) && t - last_ < 0.1) return;
    double elapsed = t - start_;
    double rate = elapsed > 0 ? static_cast<double>(done_) / elapsed : 0;
    if (walking_) {
      std::fprintf(stderr, "\r\033[K%zu done of %zu files found so far, %.1f files/s", done_,
                   total_, rate);
      std::fflush(stderr);
      shown_ = true;
      last_ = t;
      return;
    }
    double left = rate > 0 ? static_cast<double>(total_ - done_) / rate : 0;
    std::fprintf(stderr, "\r\033[K%zu/%zu files, %.1f files/s, %.0f s left", done_, total_, rate,
                 left);
    std::fflush(stderr);
    shown_ = true;
    last_ = t;
  }
  void clear() {
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
  }
  std::size_t total_, done_ = 0, written_ = 0, skipped_ = 0;
  bool progress_, shown_ = false, walking_ = false;
  double start_, last_ = 0;
};

struct Options {
  int quality = -1, filter = -1, jobs = 0;
  bool shrink_only = false, quiet = false, auto_orient = true, library_decode = false;
  int crop = 0;  // 1 centre, 2 attention
  bool keep_metadata = false, keep_gps = false;
  std::string format_ext;  // ".png", ".jpg", ".bmp", ".tga" or ""
  std::string output_dir;
  bool have_output_dir = false;
  std::uint64_t memory = 0;  // --memory in bytes; 0 for the default budget
  bool recursive = false, update = false, follow_links = false;
  std::string name_template;  // --name, or ""
};

// Creates the output folder as the library's batch does (one level, 0755);
// false with the system's reason when it cannot be made or is no folder.
bool make_output_dir(const std::string& dir, std::string* why) {
  if (mkdir(dir.c_str(), 0755) == 0) return true;
  int e = errno;
  struct stat st;
  if (e == EEXIST && stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    e = ENOTDIR;
  }
  *why = named(dir, format("cannot create the output directory: %s", std::strerror(e)));
  return false;
}

// A process doing jobs keeps the memory a file freed for the next one
// (tools/budget.h); the library itself sets nothing of the kind.
void keep_memory_between_files() { budget::keep_memory_between_files(); }

// When the command started, by the file system's clock.
time_t g_started = time(nullptr);

// Removes the hidden temporary files the library may have left beside
// `out` when its writer was killed: ".NAME.xxxxxx.tmp", owned by this user
// and made since the command started. NAME is the whole name, or cut
// exactly to the folder's name limit, as the library cuts it: a user's own
// ".p.abcdef.tmp" beside "p.png" is no temporary of ours. Where the file
// system has O_TMPFILE there are none.
void remove_temporaries(const std::string& out) {
  std::string base = base_name(out);
  DirHandle dir(opendir(dir_name(out).c_str()));
  if (!dir) return;
  const long name_max = fpathconf(dirfd(dir.get()), _PC_NAME_MAX);
  const std::size_t suffix = std::strlen(".xxxxxx.tmp");
  while (dirent* e = readdir(dir.get())) {
    std::string name = e->d_name;
    if (name.size() < 2 + suffix || name[0] != '.' || name.compare(name.size() - 4, 4, ".tmp") != 0)
      continue;
    std::string kept = name.substr(1, name.size() - 1 - suffix);
    std::string tag = name.substr(name.size() - suffix + 1, 6);
    const bool cut = name_max > 0 && name.size() == static_cast<std::size_t>(name_max);
    if ((kept != base && !(cut && base.compare(0, kept.size(), kept) == 0)) ||
        name[name.size() - suffix] != '.' ||
        tag.find_first_not_of("0123456789abcdef") != std::string::npos)
      continue;
    // A second older than the start allows for the file system's coarser
    // clock; a file of another run is left to that run.
    struct stat st;
    if (fstatat(dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_mtime >= g_started - 1)
      unlinkat(dirfd(dir.get()), e->d_name, 0);
  }
}

// The estimated peak memory of one job, from its input's header; a stream
// is not read here (that would use it up) and counts as a process only.
std::uint64_t job_cost(const Operation& s, const Job& job) {
#ifdef VORLIX_HAVE_INTAKE
  // A JPEG by what the path it takes holds, from the intake's header read
  // (the library's report cannot read an arithmetic-coded one), any other
  // file by the report and the table, into the target the intake works out.
  const IntakeCall c = intake_call(s);
  if (is_stream(job.in)) return budget::kProcessBytes;
  const long long peak =
      vorlix_intake_estimate(job.in.c_str(), c.op, c.a, c.b, c.flags, VORLIX_INTAKE_HOST_COMMAND);
  return peak > 0 ? static_cast<std::uint64_t>(peak) : budget::kProcessBytes;
#else
  long w = 0, h = 0;
  const char* report = is_stream(job.in) ? "" : vorlix_info(job.in.c_str());
  if (!vorlix_rules::report_size(report, &w, &h)) return budget::kProcessBytes;
  const char* f = std::strstr(report, "\"format\":\"");
  std::string fmt = f ? std::string(f + 10, std::strcspn(f + 10, "\"")) : "";
  double out = s.op == Op::Percent
                   ? static_cast<double>(w) * static_cast<double>(h) *
                         static_cast<double>(s.percent) * static_cast<double>(s.percent) / 1e4
                   : static_cast<double>(s.width) * static_cast<double>(s.height);
  return budget::estimate(job.in, w, h, fmt, out);
#endif
}

// The summary's count of files skipped by --update (none without it).
std::string up_to_date_note(const Options& o, const Reporter& r) {
  return o.update ? format(", %zu up to date", r.skipped_count()) : "";
}

// The output name of input `name` in folder `rel` under --name and --format.
std::string output_name(const Options& o, const std::string& name, const std::string& rel) {
  if (!o.name_template.empty()) return names::expand(o.name_template, name, rel);
  return (rel.empty() ? "" : rel + "/") +
         (o.format_ext.empty() ? name : with_extension(name, o.format_ext));
}

// Runs every job, in worker processes when more than one is useful, and
// prints the summary. Two jobs that would write the same output both fail.
int run_jobs(const Options& o, const Operation& s, std::vector<Job>& jobs,
             const std::string& out_dir) {
  std::map<std::string, std::size_t> first_by_output;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (!jobs[i].refused.empty()) continue;
    auto found = first_by_output.emplace(jobs[i].out, i);
    if (found.second) continue;
    Job& first = jobs[found.first->second];
    auto both = [&](const Job& self, const Job& other) {
      return named(self.name, "not written: it and " + shown(other.name) +
                                  " would both be written as " + shown(jobs[i].out));
    };
    first.refused = both(first, jobs[i]);
    jobs[i].refused = both(jobs[i], first);
  }
  Reporter reporter(jobs.size(), !o.quiet && isatty(2));
  std::vector<std::uint32_t> todo;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (!jobs[i].refused.empty())
      reporter.done(false, jobs[i].refused);
    else if (o.update && walk::up_to_date(jobs[i].in, jobs[i].out))
      reporter.skipped();
    else
      todo.push_back(static_cast<std::uint32_t>(i));
  }
  // Largest files first, so that the last ones to finish are small and no
  // worker waits long at the end for a straggler. The order changes only
  // when each file is written, not what is written.
  std::vector<std::pair<long long, std::uint32_t>> by_size;
  for (std::uint32_t i : todo) {
    struct stat st;
    by_size.emplace_back(
        stat(jobs[i].in.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0, i);
  }
  std::stable_sort(by_size.begin(), by_size.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  workers::Plan plan;
  for (const auto& entry : by_size) plan.todo.push_back(entry.second);
  plan.processes = static_cast<int>(std::min<std::size_t>(
      static_cast<std::size_t>(o.jobs > 0 ? o.jobs : online_cpus()), todo.size()));
  plan.work = [&](std::uint32_t i, std::string* why) { return resize_job(s, jobs[i], why); };
  std::vector<std::uint64_t> costs(jobs.size(), 0);
  if (plan.processes > 1) {
    for (std::uint32_t i : plan.todo) costs[i] = job_cost(s, jobs[i]);
    plan.cost = [&](std::uint32_t i) { return costs[i]; };
    plan.budget = o.memory ? o.memory : budget::default_budget();
  }
  plan.on_start = keep_memory_between_files;
  plan.done = [&](std::uint32_t i, bool ok, const std::string& why, bool lost) {
    reporter.done(ok, lost ? named(jobs[i].name, why) : why);
  };
  plan.descriptors_per_job = 3;  // the library's: the input, the output's folder, the output
  plan.notice = [&](const std::string& text) { reporter.say(text); };
  plan.abandoned = [&](std::uint32_t i) { remove_temporaries(jobs[i].out); };
  // A stop signal ends the command with its own status, after the
  // progress line is taken off the terminal.
  int stopped_by = workers::run(plan);
  reporter.finish();
  if (stopped_by != 0) raise(stopped_by);
  if (!o.quiet)
    std::printf("wrote %zu of %zu files into %s%s\n", reporter.written(), jobs.size(),
                shown(out_dir).c_str(), up_to_date_note(o, reporter).c_str());
  return reporter.written() + reporter.skipped_count() == jobs.size() ? kOk : kFailed;
}

bool qualifies(const char* name) {
  if (name[0] == '.') return false;
  const char* dot = std::strrchr(name, '.');
  return dot != nullptr && writable_extension(dot);
}

int run_tree(const Options& o, const Operation& s, const std::string& in_dir,
             const std::string& out_dir);

int run_batch(const Options& o, const Operation& s, const std::string& in_dir,
              const std::string& out_dir) {
  if (o.recursive) return run_tree(o, s, in_dir, out_dir);
  // All names are read before the first file is written, so that an
  // in-place batch meets each file once.
  std::vector<std::string> names;
  DirHandle dir(opendir(in_dir.c_str()));
  if (!dir) {
    std::fprintf(
        stderr, "vorlix: %s\n",
        named(in_dir, format("Failed to open input directory: %s", std::strerror(errno))).c_str());
    return kFailed;
  }
  while (dirent* e = readdir(dir.get()))
    if (qualifies(e->d_name)) names.emplace_back(e->d_name);
  dir.reset();
  std::string why;
  if (!make_output_dir(out_dir, &why)) {
    std::fprintf(stderr, "vorlix: %s\n", why.c_str());
    return kFailed;
  }
  std::vector<Job> jobs;
  for (const std::string& name : names) {
    Job j;
    j.in = in_dir + "/" + name;
    j.out = out_dir + "/" + output_name(o, name, "");
    if (j.out.find('/', out_dir.size() + 1) != std::string::npos) j.root = out_dir;
    j.name = j.in;
    if (j.in.size() > kMaxJoinedPath || j.out.size() > kMaxJoinedPath)
      j.refused = named(j.in, "Skipped: the joined input or output path exceeds 1023 bytes");
    jobs.push_back(j);
  }
  return run_jobs(o, s, jobs, out_dir);
}

// Makes the folders of `dir` below `root` (which exists), as mkdir -p does:
// 0777 less the umask. False with the failure line.
bool make_folders(const std::string& root, const std::string& dir, std::string* why) {
  for (std::size_t at = root.size() + 1; at <= dir.size(); ++at) {
    at = dir.find('/', at);
    if (at == std::string::npos) at = dir.size();
    std::string part = dir.substr(0, at);
    if (mkdir(part.c_str(), 0777) == 0) continue;
    int e = errno;
    struct stat st;
    if (e == EEXIST && stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (e == EEXIST) e = ENOTDIR;
    *why = named(part, format("cannot create the output directory: %s", std::strerror(e)));
    return false;
  }
  return true;
}

// Two or more jobs that would write one output: none is written, and each
// failure names another, as run_jobs refuses them. `group` holds indexes
// into `jobs`, all with the same output.
void refuse_together(std::vector<Job>& jobs, const std::vector<std::size_t>& group) {
  if (group.size() < 2) return;
  auto both = [&](const Job& self, const Job& other) {
    return named(self.name, "not written: it and " + shown(other.name) +
                                " would both be written as " + shown(self.out));
  };
  Job& first = jobs[group[0]];
  first.refused = both(first, jobs[group.back()]);
  for (std::size_t k = 1; k < group.size(); ++k)
    jobs[group[k]].refused = both(jobs[group[k]], first);
}

// Refuses the jobs of `jobs` that share an output with another of them.
void refuse_shared_outputs(std::vector<Job>& jobs) {
  std::map<std::string, std::vector<std::size_t>> by_output;
  for (std::size_t i = 0; i < jobs.size(); ++i)
    if (jobs[i].refused.empty()) by_output[jobs[i].out].push_back(i);
  for (const auto& entry : by_output) refuse_together(jobs, entry.second);
}

// batch -r: the walk feeds the workers as it goes, one folder's names at a
// time, so the first files are written while the rest of the tree is still
// being read, and the memory held does not grow with the tree. Collisions
// are found within each folder; a --name that can send the outputs of two
// folders to one place is checked over the whole tree first (a pass that
// keeps 8 bytes a file), and the files it finds sharing an output wait for
// the end of the walk, when all of each group are known.
int run_tree(const Options& o, const Operation& s, const std::string& in_dir,
             const std::string& out_dir) {
  struct stat in_st {};
  struct stat out_st {};
  if (DirHandle probe{opendir(in_dir.c_str())}; !probe || fstat(dirfd(probe.get()), &in_st) != 0) {
    std::fprintf(
        stderr, "vorlix: %s\n",
        named(in_dir, format("Failed to open input directory: %s", std::strerror(errno))).c_str());
    return kFailed;
  }
  std::string why;
  if (!make_output_dir(out_dir, &why)) {
    std::fprintf(stderr, "vorlix: %s\n", why.c_str());
    return kFailed;
  }
  const bool spans = !o.name_template.empty() && names::spans_folders(o.name_template);
  auto new_walker = [&]() {
    auto w = std::make_unique<walk::Walker>(in_dir, qualifies, o.follow_links);
    // The output folder inside the input tree is never walked into (the
    // input folder itself, for a batch in place, still is).
    if (stat(out_dir.c_str(), &out_st) == 0 &&
        (out_st.st_dev != in_st.st_dev || out_st.st_ino != in_st.st_ino))
      w->skip(out_st.st_dev, out_st.st_ino);
    return w;
  };
  auto rel_output = [&](const std::string& name, const std::string& rel) {
    return output_name(o, name, rel);
  };
  std::vector<std::size_t> shared;  // hashes of outputs more than one file would write
  if (spans) {
    std::vector<std::size_t> hashes;
    auto pre = new_walker();
    walk::Folder f;
    while (pre->next(&f))
      for (const std::string& name : f.files)
        hashes.push_back(std::hash<std::string>()(rel_output(name, f.rel)));
    std::sort(hashes.begin(), hashes.end());
    for (std::size_t i = 1; i < hashes.size(); ++i)
      if (hashes[i] == hashes[i - 1] && (shared.empty() || shared.back() != hashes[i]))
        shared.push_back(hashes[i]);
  }
  auto walker = new_walker();
  Reporter reporter(0, !o.quiet && isatty(2));
  std::map<std::uint32_t, Job> live;  // the jobs handed to the pool and not yet done
  std::uint32_t serial = 0;
  std::vector<Job> listed, waiting;  // one folder's jobs; those waiting for the walk's end
  std::size_t at = 0, found = 0, unread = 0;
  bool walk_over = false, resolved = false;
  const int processes = o.jobs > 0 ? o.jobs : online_cpus();
  auto read_folder = [&](const walk::Folder& f) {
    listed.clear();
    at = 0;
    if (!f.error.empty()) {
      ++unread;
      reporter.say(named(f.path, "cannot read the folder: " + f.error));
      return;
    }
    for (const std::string& name : f.files) {
      Job j;
      j.in = f.path + "/" + name;
      j.name = j.in;
      std::string rel = rel_output(name, f.rel);
      j.out = out_dir + "/" + rel;
      if (rel.find('/') != std::string::npos) j.root = out_dir;
      if (j.in.size() > kMaxJoinedPath || j.out.size() > kMaxJoinedPath)
        j.refused = named(j.in, "Skipped: the joined input or output path exceeds 1023 bytes");
      listed.push_back(std::move(j));
    }
    if (!spans) refuse_shared_outputs(listed);
    if (o.update && !spans) {
      // One folder's outputs share a folder: each input and output is
      // looked up by name in the two folders, not by its whole path.
      std::string out_folder = out_dir + (f.rel.empty() ? "" : "/" + f.rel);
      Descriptor out_fd(open(out_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      for (std::size_t i = 0; out_fd.get() >= 0 && i < listed.size(); ++i)
        listed[i].current = listed[i].refused.empty() &&
                            walk::up_to_date_at(f.fd, f.files[i].c_str(), out_fd.get(),
                                                listed[i].out.c_str() + out_folder.size() + 1);
    }
    found += listed.size();
    reporter.found(found, false);
  };
  // Whether `j` goes to the pool; the others are reported here.
  auto to_run = [&](Job& j) {
    if (!j.refused.empty()) {
      reporter.done(false, j.refused);
      return false;
    }
    if (spans && !resolved &&
        std::binary_search(shared.begin(), shared.end(),
                           std::hash<std::string>()(j.out.substr(out_dir.size() + 1)))) {
      waiting.push_back(std::move(j));
      return false;
    }
    if (j.current || (o.update && spans && walk::up_to_date(j.in, j.out))) {
      reporter.skipped();
      return false;
    }
    return true;
  };
  workers::Plan plan;
  plan.next = [&](std::uint32_t* id) {
    for (;;) {
      if (at < listed.size()) {
        Job& j = listed[at++];
        if (!to_run(j)) continue;
        *id = serial++;
        Job& job = live[*id] = std::move(j);
        if (processes > 1) job.cost = job_cost(s, job);
        return true;
      }
      // A stop signal the pool holds back ends the walk; the pool then
      // ends by it.
      if (!walk_over && workers::stopping()) return false;
      walk::Folder f;
      if (!walk_over && walker->next(&f)) {
        read_folder(f);
        continue;
      }
      if (!walk_over) {
        walk_over = true;
        walker.reset();
        reporter.found(found, true);
      }
      if (resolved) return false;
      resolved = true;
      std::stable_sort(waiting.begin(), waiting.end(),
                       [](const Job& a, const Job& b) { return a.out < b.out; });
      refuse_shared_outputs(waiting);
      listed.swap(waiting);
      waiting.clear();
      at = 0;
    }
  };
  plan.processes = processes;
  plan.work = [&](std::uint32_t i, std::string* out_why) {
    return resize_job(s, live[i], out_why);
  };
  if (processes > 1) {
    plan.cost = [&](std::uint32_t i) { return live[i].cost; };
    plan.budget = o.memory ? o.memory : budget::default_budget();
  }
  plan.payload = [&](std::uint32_t i) {
    const Job& j = live[i];
    return j.name + '\0' + j.in + '\0' + j.out + '\0' + j.root;
  };
  plan.receive = [&](std::uint32_t i, const std::string& bytes) {
    live.clear();
    Job j;
    std::size_t a = bytes.find('\0'), b = bytes.find('\0', a + 1), c = bytes.find('\0', b + 1);
    j.name = bytes.substr(0, a);
    j.in = bytes.substr(a + 1, b - a - 1);
    j.out = bytes.substr(b + 1, c - b - 1);
    j.root = bytes.substr(c + 1);
    live[i] = std::move(j);
  };
  plan.on_start = keep_memory_between_files;
  plan.done = [&](std::uint32_t i, bool ok, const std::string& done_why, bool lost) {
    reporter.done(ok, lost ? named(live[i].name, done_why) : done_why);
    live.erase(i);
  };
  plan.descriptors_per_job = 3;
  plan.notice = [&](const std::string& text) { reporter.say(text); };
  plan.abandoned = [&](std::uint32_t i) { remove_temporaries(live[i].out); };
  int stopped_by = workers::run(plan);
  reporter.finish();
  if (stopped_by != 0) raise(stopped_by);
  if (!o.quiet)
    std::printf("wrote %zu of %zu files into %s%s\n", reporter.written(), found,
                shown(out_dir).c_str(), up_to_date_note(o, reporter).c_str());
  return reporter.written() + reporter.skipped_count() == found && unread == 0 ? kOk : kFailed;
}

// ---------------------------------------------------------------------------
// Single files.

int single_failure(const std::string& message) {
  // Reports already printed come first: on a pipe or a file stdout is fully
  // buffered, and `info a missing b 2>&1` would show the error before a.
  std::fflush(stdout);
  std::fprintf(stderr, "vorlix: %s\n", message.c_str());
  return kFailed;
}

// One file: `in` is the path to read and `in_name` what the user typed.
int run_single(const Options& o, const Operation& s, const std::string& in,
               const std::string& in_name, const std::string& out) {
  std::string why;
  if (out == "-") {
    StagedOutput staged;
    std::string path = staged.make(o.format_ext, &why);
    if (path.empty()) return single_failure(why);
    if (!resize_one(s, {in, in_name}, {path, staged.shown()}, &why)) return single_failure(why);
    Descriptor written(staged.take(&why));
    if (written.get() < 0 || !copy_to_stdout(written.get(), &why)) return single_failure(why);
    return kOk;
  }
  return resize_one(s, {in, in_name}, {out, out}, &why) ? kOk : single_failure(why);
}

int run_info(const std::vector<std::string>& files, HeldStream& stdin_copy) {
  int status = kOk;
  for (const std::string& file : files) {
    std::string path = file, why;
    if (file == "-" && (path = stdin_copy.hold(0, &why)).empty()) {
      status = single_failure(named("-", why));
      continue;
    }
    errno = 0;
#ifdef VORLIX_HAVE_INTAKE
    // The library's report with the orientation, or the intake's own for a
    // JPEG the library cannot read; a stream is read once for both.
    const char* report = vorlix_intake_info(path.c_str());
    const char* message = vorlix_intake_last_error();
#else
    const char* report = vorlix_info(path.c_str());
    const char* message = vorlix_last_error();
#endif
    if (report[0] == '\0') {
      int error = failure_errno(errno, path);
      status = single_failure(failure_line(message, error, {{path, file}}));
      continue;
    }
    std::string fields(report + 1);
    std::printf("{\"path\":%s,%s\n", json_string(file).c_str(), fields.c_str());
  }
  return status;
}

// ---------------------------------------------------------------------------
// Arguments.

const Command* find_command(const std::string& name) {
  for (const Command& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

int filter_code(const std::string& name) {
  const char* names[] = {"point", "triangle", "catmullrom", "lanczos3"};
  for (int i = 0; i < 4; ++i)
    if (iequals(name, names[i])) return i;
  return -1;
}

// WxH (or WXH) with both sides within [1, high].
bool parse_pair(const std::string& text, long high, long* w, long* h) {
  std::size_t x = text.find_first_of("xX");
  return x != std::string::npos && parse_whole(text.substr(0, x), 1, high, w) &&
         parse_whole(text.substr(x + 1), 1, high, h);
}

std::string sizes_from_end(const Command& cmd, std::vector<std::string>* args, std::size_t min_rest,
                           Operation* s);

// Takes the sizes from the end of `args`: one number, or a width and a height
// as two numbers or one WxH. Returns an error text, or "" with the numbers
// removed from `args`. When they cannot be read and one of the first
// `min_rest` arguments, where the paths go, reads as a size, that is said.
std::string take_sizes(const Command& cmd, std::vector<std::string>* args, std::size_t min_rest,
                       Operation* s) {
  std::string error = sizes_from_end(cmd, args, min_rest, s);
  if (error.empty()) return error;
  long w = 0, h = 0;
  for (std::size_t i = 0; i < min_rest && i + 1 < args->size(); ++i) {
    const std::string& a = (*args)[i];
    if (parse_pair(a, INT_MAX, &w, &h) || parse_whole(a, 1, INT_MAX, &w))
      return format("%s: '%.1000s' is a size where a path should be: the size comes last", cmd.name,
                    a.c_str());
  }
  return error;
}

std::string sizes_from_end(const Command& cmd, std::vector<std::string>* args, std::size_t min_rest,
                           Operation* s) {
  const char* what = cmd.op == Op::Percent ? "P" : cmd.op == Op::Thumbnail ? "SIZE" : nullptr;
  const bool pair = what == nullptr;
  const char* wname = cmd.op == Op::Exact ? "W" : "MAX_W";
  const char* hname = cmd.op == Op::Exact ? "H" : "MAX_H";
  const long high = cmd.op == Op::Percent ? INT_MAX : kMaxSide;
  auto bad = [&](const char* name, const std::string& text) {
    return format("%s: %s must be a whole number from 1 to %ld, not '%.1000s'", cmd.name, name,
                  high, text.c_str());
  };
  std::vector<std::string>& a = *args;
  if (!pair) {
    if (a.size() < min_rest + 1) return format("%s: wrong number of arguments", cmd.name);
    long n = 0;
    if (!parse_whole(a.back(), 1, high, &n)) return bad(what, a.back());
    if (cmd.op == Op::Percent)
      s->percent = n;
    else
      s->width = s->height = n;
    a.pop_back();
    return "";
  }
  if (a.size() >= min_rest + 1 && a.back().find_first_of("xX") != std::string::npos) {
    const std::string& text = a.back();
    if (!parse_pair(text, high, &s->width, &s->height))
      return format("%s: the size must be WxH with whole numbers from 1 to %ld, not '%.1000s'",
                    cmd.name, high, text.c_str());
    a.pop_back();
    return "";
  }
  if (a.size() < min_rest + 2) return format("%s: wrong number of arguments", cmd.name);
  if (!parse_whole(a[a.size() - 2], 1, high, &s->width)) return bad(wname, a[a.size() - 2]);
  if (!parse_whole(a.back(), 1, high, &s->height)) return bad(hname, a.back());
  a.resize(a.size() - 2);
  return "";
}

// --crop, --keep-metadata and --keep-gps: where they apply.
std::string photo_options_error(const Command& cmd, const Options& o) {
#ifndef VORLIX_HAVE_INTAKE
  if (o.crop || o.keep_metadata || o.keep_gps)
    return format("%s: --crop and --keep-metadata need the photo intake, which this build lacks",
                  cmd.name);
#endif
  if (o.crop && cmd.op != Op::Exact && cmd.op != Op::Thumbnail)
    return format("%s: --crop works with exact and thumbnail", cmd.name);
  if (o.keep_gps && !o.keep_metadata) return "--keep-gps works with --keep-metadata";
  if (o.keep_metadata && cmd.op == Op::Info) return "info: --keep-metadata does not apply to info";
  return "";
}

const char kFormats[] = "png, jpg, bmp or tga";
const char kWritable[] = ".png, .jpg, .jpeg, .bmp or .tga";

int run_command(const Command& cmd, const Options& o, std::vector<std::string> args) {
  Operation s;
  s.op = cmd.op;
  s.shrink_only = o.shrink_only;
  s.auto_orient = o.auto_orient;
  s.library_decode = o.library_decode;
  s.crop = o.crop;
  s.keep_metadata = o.keep_metadata;
  s.keep_gps = o.keep_gps;
  if (std::string why = photo_options_error(cmd, o); !why.empty()) return usage_error(&cmd, why);
  bool boxed = cmd.op == Op::Fit || cmd.op == Op::Thumbnail || cmd.op == Op::Batch;
  if (o.shrink_only && !boxed)
    return usage_error(&cmd,
                       format("%s: --shrink-only works with fit, thumbnail and batch", cmd.name));
  bool multi = o.have_output_dir;
  if (multi && cmd.op != Op::Fit && cmd.op != Op::Percent && cmd.op != Op::Thumbnail)
    return usage_error(&cmd,
                       format("%s: --output-dir works with fit, percent and thumbnail", cmd.name));
  if (o.recursive && cmd.op != Op::Batch)
    return usage_error(&cmd, format("%s: --recursive works with batch", cmd.name));
  if (o.follow_links && !o.recursive)
    return usage_error(&cmd, format("%s: --follow-links works with batch -r", cmd.name));
  if ((o.update || !o.name_template.empty()) && cmd.op != Op::Batch && !multi)
    return usage_error(&cmd, format("%s: --%s works with batch and --output-dir", cmd.name,
                                    o.update ? "update" : "name"));
  if (!o.name_template.empty() && !o.format_ext.empty() &&
      !writes_format(o.name_template, o.format_ext))
    return usage_error(&cmd, format("%s: --format and --name name two formats", cmd.name));
  HeldStream stdin_copy;

  if (cmd.op == Op::Info) {
    if (!o.format_ext.empty()) return usage_error(&cmd, "info: --format does not apply to info");
    if (args.empty()) return usage_error(&cmd, "info: wrong number of arguments");
    return run_info(args, stdin_copy);
  }
  std::string error = take_sizes(cmd, &args, multi ? 1 : 2, &s);
  if (!error.empty()) return usage_error(&cmd, error);

  if (cmd.op == Op::Batch) {
    if (args.size() != 2) return usage_error(&cmd, "batch: wrong number of arguments");
    return run_batch(o, s, args[0], args[1]);
  }

  if (multi) {
    std::vector<Job> jobs;
    for (const std::string& in : args) {
      if (in == "-")
        return usage_error(&cmd, format("%s: - cannot be read with --output-dir", cmd.name));
      std::string name = base_name(in);
      Job j;
      j.name = j.in = in;
      j.out =
          o.output_dir + "/" + (o.format_ext.empty() ? name : with_extension(name, o.format_ext));
      // A folder, or a name that gives no output name (a video, a format
      // never written), is one failed file of many, as a glob brings them.
      struct stat st;
      if (stat(in.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        j.refused = named(in, "Skipped: it is a directory");
      else if (o.format_ext.empty() && o.name_template.empty() &&
               !writable_extension(extension(name)))
        j.refused = named(in, format("Skipped: the name does not end in %s; give --format %s",
                                     kWritable, kFormats));
      if (!o.name_template.empty()) {
        j.out = o.output_dir + "/" + output_name(o, name, "");
        if (j.out.find('/', o.output_dir.size() + 1) != std::string::npos) j.root = o.output_dir;
      }
      jobs.push_back(j);
    }
    std::string why;
    if (!make_output_dir(o.output_dir, &why)) return single_failure(why);
    return run_jobs(o, s, jobs, o.output_dir);
  }

  if (args.size() != 2) return usage_error(&cmd, format("%s: wrong number of arguments", cmd.name));
  Options single = o;
  std::string out = args[1];
  // FORMAT:- names standard output and its format in one, as ImageMagick
  // users write it; a file of that name is still ./png:-.
  std::size_t colon = out.find(':');
  if (colon != std::string::npos && out.substr(colon) == ":-" &&
      !format_extension(out.substr(0, colon)).empty()) {
    std::string ext = format_extension(out.substr(0, colon));
    if (!o.format_ext.empty() && o.format_ext != ext)
      return usage_error(&cmd,
                         format("%s: --format and '%s' name two formats", cmd.name, out.c_str()));
    single.format_ext = ext;
    out = "-";
  }
  if (out == "-" && single.format_ext.empty())
    return usage_error(
        &cmd, format("%s: standard output (-) has no name to take the format from: give --format "
                     "%s, or write png:- (jpg:-, bmp:-, tga:-)",
                     cmd.name, kFormats));
  if (single.format_ext.empty() && !out.empty() && !extension(out).empty() &&
      !writable_extension(extension(out)))
    return usage_error(&cmd,
                       format("%s: cannot write '%.1000s': the output name must end in %s, or be "
                              "- for standard output with --format",
                              cmd.name, out.c_str(), kWritable));
  // The library takes the format from the name: a name that says another
  // one would be written in that one, or moved into place without the
  // owner, mode and links the library keeps when it replaces a file.
  if (!single.format_ext.empty() && out != "-" && !out.empty() &&
      !writes_format(out, single.format_ext))
    return usage_error(
        &cmd, format("%s: --format %s does not match the output name '%.1000s': end it in %s",
                     cmd.name, single.format_ext.c_str() + 1, out.c_str(),
                     single.format_ext == ".jpg" ? ".jpg or .jpeg" : single.format_ext.c_str()));
  if (o.keep_metadata && !(out == "-" ? single.format_ext == ".jpg" : writes_format(out, ".jpg")))
    return usage_error(
        &cmd, format("%s: --keep-metadata keeps EXIF data in JPEG outputs only", cmd.name));
  std::string in = args[0], why;
  if (in == "-" && (in = stdin_copy.hold(0, &why)).empty()) return single_failure(named("-", why));
  return run_single(single, s, in, args[0], out);
}

int finish(int status);

// `vorlix help [COMMAND]` and --help: the help, after the command's own
// synopsis when one is named.
int print_help(int argc, char** argv) {
  if (argc > 1) return usage_error(nullptr, "help: give at most one command");
  if (argc == 1) {
    const Command* cmd = find_command(argv[0]);
    if (!cmd) return usage_error(nullptr, format("help: unknown command '%.1000s'", argv[0]));
    std::printf("usage: vorlix [OPTIONS] %s\n\n", cmd->synopsis);
  }
  std::fputs(help_text().c_str(), stdout);
  return finish(kOk);
}

int finish(int status) {
  // A full disk or a closed pipe must not pass for success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "vorlix: could not write to standard output: %s\n", std::strerror(errno));
    return kFailed;
  }
  return status;
}

enum LongOnly {
  kShrinkOnly = 1000,
  kFormat,
  kQuiet,
  kNoAutoOrient,
  kLibraryDecode,
  kMemory,
  kUpdate,
  kName,
  kFollowLinks,
  kCrop,
  kKeepMetadata,
  kKeepGps
};

int run(int argc, char** argv) {
  static const option kLong[] = {
      {"quality", required_argument, nullptr, 'q'},
      {"filter", required_argument, nullptr, 'f'},
      {"jobs", required_argument, nullptr, 'j'},
      {"output-dir", required_argument, nullptr, 'o'},
      {"shrink-only", no_argument, nullptr, kShrinkOnly},
      {"format", required_argument, nullptr, kFormat},
      {"quiet", no_argument, nullptr, kQuiet},
      {"no-auto-orient", no_argument, nullptr, kNoAutoOrient},
      {"library-decode", no_argument, nullptr, kLibraryDecode},
      {"memory", required_argument, nullptr, kMemory},
      {"recursive", no_argument, nullptr, 'r'},
      {"update", no_argument, nullptr, kUpdate},
      {"name", required_argument, nullptr, kName},
      {"follow-links", no_argument, nullptr, kFollowLinks},
      {"crop", required_argument, nullptr, kCrop},
      {"keep-metadata", no_argument, nullptr, kKeepMetadata},
      {"keep-gps", no_argument, nullptr, kKeepGps},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  Options o;
  bool help = false, version = false;
  opterr = 0;
  for (;;) {
    int c = getopt_long(argc, argv, ":q:f:j:o:rhV", kLong, nullptr);
    if (c == -1) break;
    std::string value = optarg ? optarg : "";
    long n = 0;
    switch (c) {
      case 'q':
        if (!parse_whole(value, 1, 100, &n))
          return usage_error(
              nullptr,
              format("--quality must be a whole number from 1 to 100, not '%.1000s'", optarg));
        o.quality = static_cast<int>(n);
        break;
      case 'f':
        if ((o.filter = filter_code(value)) < 0)
          return usage_error(
              nullptr,
              format("--filter must be point, triangle, catmullrom or lanczos3, not '%.1000s'",
                     optarg));
        break;
      case 'j':
        if (!parse_whole(value, 1, kMaxJobs, &n))
          return usage_error(
              nullptr, format("--jobs must be a whole number from 1 to %d, not '%.1000s'", kMaxJobs,
                              optarg));
        o.jobs = static_cast<int>(n);
        break;
      case 'o':
        if (value.empty()) return usage_error(nullptr, "--output-dir must not be empty");
        o.output_dir = value;
        o.have_output_dir = true;
        break;
      case kShrinkOnly:
        o.shrink_only = true;
        break;
      case 'r':
        o.recursive = true;
        break;
      case kUpdate:
        o.update = true;
        break;
      case kFollowLinks:
        o.follow_links = true;
        break;
      case kName: {
        std::string bad = names::check(value, writable_extension);
        if (!bad.empty()) return usage_error(nullptr, bad);
        o.name_template = value;
        break;
      }
      case kQuiet:
        o.quiet = true;
        break;
      case kNoAutoOrient:
        o.auto_orient = false;
        break;
      case kLibraryDecode:
        o.library_decode = true;
        break;
      case kCrop:
        if (value == "centre" || value == "center")
          o.crop = 1;
        else if (value == "attention")
          o.crop = 2;
        else
          return usage_error(nullptr,
                             format("--crop must be centre or attention, not '%.1000s'", optarg));
        break;
      case kKeepMetadata:
        o.keep_metadata = true;
        break;
      case kKeepGps:
        o.keep_gps = true;
        break;
      case kMemory:
        if (!budget::parse_size(value, &o.memory))
          return usage_error(
              nullptr,
              format("--memory must be a size such as 4G, 512M or 65536, not '%.1000s'", optarg));
        break;
      case kFormat:
        if ((o.format_ext = format_extension(value)).empty())
          return usage_error(nullptr,
                             format("--format must be %s, not '%.1000s'", kFormats, optarg));
        break;
      case 'h':
        help = true;
        break;
      case 'V':
        version = true;
        break;
      case ':': {
        std::string opt = argv[optind - 1];
        return usage_error(nullptr, opt.substr(0, opt.find('=')) + " needs a value");
      }
      default: {
        std::string opt = optopt != 0 ? std::string("-") + static_cast<char>(optopt)
                                      : std::string(argv[optind - 1]);
        return usage_error(
            nullptr, format("unknown option '%.1000s'", opt.substr(0, opt.find('=')).c_str()));
      }
    }
  }
  if (help) return print_help(0, nullptr);
  if (version) {
    std::printf("vorlix %s\n", VORLIX_VERSION_STRING);
#ifdef VORLIX_HAVE_INTAKE
    std::printf("photo intake: %s\n", vorlix_intake_version());
#else
    std::printf("photo intake: not built (no libjpeg-turbo or libexif development files)\n");
#endif
    return finish(kOk);
  }
  if (optind >= argc) return usage_error(nullptr, "no command given");
  if (std::strcmp(argv[optind], "help") == 0)
    return print_help(argc - optind - 1, argv + optind + 1);
  const Command* cmd = find_command(argv[optind]);
  if (!cmd) return usage_error(nullptr, format("unknown command '%.1000s'", argv[optind]));
  if (o.quality >= 0) vorlix_set_quality(o.quality);
  if (o.filter >= 0) vorlix_set_filter(o.filter);
  return finish(run_command(*cmd, o, std::vector<std::string>(argv + optind + 1, argv + argc)));
}

// Any of descriptors 0, 1 and 2 that starts closed is opened on /dev/null
// before the command makes anything: otherwise its first socket or file
// takes the number, and what is meant for standard error goes into it. It
// is opened the other way round (standard input for writing, the others for
// reading), so that using it still fails with EBADF, as the closed
// descriptor did, instead of passing for an empty input or a kept output.
void fill_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int null = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

}  // namespace

// When memory is so short that libstdc++ cannot allocate even an exception
// object, it calls std::terminate instead of throwing, and the default
// handler aborts with no word about the cause. Say it, and fail as any
// other job that could not be done.
[[noreturn]] static void on_terminate() noexcept {
  static const char kNoMemory[] = "vorlix: out of memory\n";
  static const char kInternal[] = "vorlix: internal error\n";
  bool no_memory = true;
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
    } catch (...) {
      no_memory = false;
    }
  }
  remove_staged();
  const char* line = no_memory ? kNoMemory : kInternal;
  ssize_t ignored = write(STDERR_FILENO, line, std::strlen(line));
  (void)ignored;
  _exit(kFailed);
}

int main(int argc, char** argv) {
  std::set_terminate(on_terminate);
  fill_standard_descriptors();
  catch_stop_signals();
  // Under a file-size limit a write must fail with the library's message
  // rather than end the process with no word.
  signal(SIGXFSZ, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vorlix: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "vorlix: unexpected failure\n");
  }
  return kFailed;
}
