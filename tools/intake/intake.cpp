// The photo intake (see intake.h): EXIF orientation and scaled JPEG decoding
// in front of libvorlix, which still resamples and encodes every pixel.
#include "intake.h"

#include <fcntl.h>
#include <libexif/exif-data.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>

#include "crop.h"
#include "intake_internal.h"
#include "metadata.h"
#include "vorlix.h"

namespace vorlix_intake {

const char kTooManyScans[] =
    "JPEG has more than 100 scans, each decoding the whole image again (corrupt?)";

namespace {

char g_error[1024];
char g_info[640];

void set_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void set_error(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(g_error, sizeof g_error, fmt, args);
  va_end(args);
}

// Each side of the scaled decode stays at least 5/2 times the target's, so
// that the library's filter still has the detail it resamples from: at
// twice, a 3709x5563 photo fitted into 800x600 came within 36.9 dB of the
// library's own decode, at 5/2 within 40 dB (docs/robustness.md).
constexpr long kCoverNum = 5, kCoverDen = 2;

constexpr std::size_t kMaxStreamBytes = static_cast<std::size_t>(VORLIX_MAX_STREAM_BYTES);

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// One read(2) that survives signals and a descriptor left non-blocking.
ssize_t read_some(int fd, void* data, std::size_t size) {
  for (;;) {
    ssize_t n = read(fd, data, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return -1;
  }
}

// All of a stream, as the library reads one: at most VORLIX_MAX_STREAM_BYTES
// (exactly that many is accepted), in its words when it fails.
bool read_stream(int fd, std::vector<unsigned char>* bytes, std::string* why) {
  std::size_t len = 0;
  for (;;) {
    if (len == bytes->size()) {
      if (len == kMaxStreamBytes) {
        unsigned char extra;
        ssize_t n = read_some(fd, &extra, 1);
        if (n == 0) break;
        if (n < 0) {
          *why = std::string("error reading the input stream: ") + std::strerror(errno);
          return false;
        }
        *why = "input stream larger than " + std::to_string(VORLIX_MAX_STREAM_BYTES) + " bytes";
        errno = 0;
        return false;
      }
      std::size_t grown = len == 0 ? std::size_t{1} << 16 : len * 2;
      bytes->resize(grown < kMaxStreamBytes ? grown : kMaxStreamBytes);
    }
    ssize_t got = read_some(fd, bytes->data() + len, bytes->size() - len);
    if (got == 0) break;
    if (got < 0) {
      *why = std::string("error reading the input stream: ") + std::strerror(errno);
      return false;
    }
    len += static_cast<std::size_t>(got);
  }
  bytes->resize(len);
  bytes->shrink_to_fit();
  return true;
}

bool jpeg_signature(const unsigned char* head) {
  return head[0] == 0xff && head[1] == 0xd8 && head[2] == 0xff;
}

}  // namespace

Input::~Input() {
  if (fd_ >= 0) close(fd_);
}

Input::Kind Input::open(const char* path, std::string* why) {
  // Not waiting for a FIFO's writer, as the library opens its inputs.
  Fd f(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (f.fd < 0 || fstat(f.fd, &st) != 0 || S_ISDIR(st.st_mode)) return kOther;
  if (S_ISREG(st.st_mode)) {
    unsigned char head[3];
    if (st.st_size < 3 || pread(f.fd, head, 3, 0) != 3 || !jpeg_signature(head)) return kOther;
    fd_ = f.release();
    size_ = static_cast<long long>(st.st_size);
    return kJpeg;
  }
  // A stream is gone once read: whatever it holds is taken now, and handed
  // to the library as bytes when the intake does not decode it.
  int flags = fcntl(f.fd, F_GETFL);
  if (flags >= 0) fcntl(f.fd, F_SETFL, flags & ~O_NONBLOCK);
  stream_ = true;
  if (!read_stream(f.fd, &bytes_, why)) return kFailed;
  size_ = static_cast<long long>(bytes_.size());
  return bytes_.size() >= 3 && jpeg_signature(bytes_.data()) ? kJpeg : kOther;
}

namespace {

// ---------------------------------------------------------------------------
// libjpeg with every warning a failure but one: a JPEG that libjpeg finds
// short or damaged fills the rest with grey and goes on, which would be
// written as though it were the picture. Bytes between two markers
// (JWRN_EXTRANEOUS_DATA) lose nothing: libjpeg passes over them, as the
// library and every peer do.

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void fail_jpeg(j_common_ptr c) {
  auto* e = reinterpret_cast<ErrorManager*>(c->err);
  if (c->err->msg_code == JWRN_JPEG_EOF)
    std::snprintf(e->message, sizeof e->message, "file is truncated");  // the library's words
  else
    (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}

void on_message(j_common_ptr c, int level) {
  // A warning; levels 0 and up are traces.
  if (level < 0 && c->err->msg_code != JWRN_EXTRANEOUS_DATA) fail_jpeg(c);
}

// A source manager over a regular file's descriptor: pread from where the
// decoder stands, so that the file is read as far as the decoder needs and
// no further (the tail after the end marker is never read), and a skipped
// segment is never read at all.
struct FdSource {
  jpeg_source_mgr pub;
  int fd;
  off_t at;  // the file offset of the next read
  JOCTET buffer[1 << 16];
};

void source_init(j_decompress_ptr) {}
void source_term(j_decompress_ptr) {}

boolean source_fill(j_decompress_ptr c) {
  auto* s = reinterpret_cast<FdSource*>(c->src);
  ssize_t n;
  do n = pread(s->fd, s->buffer, sizeof s->buffer, s->at);
  while (n < 0 && errno == EINTR);
  if (n <= 0) {
    WARNMS(c, JWRN_JPEG_EOF);  // fails: the file is cut
    s->buffer[0] = 0xff;
    s->buffer[1] = JPEG_EOI;
    n = 2;
  } else {
    s->at += n;
  }
  s->pub.next_input_byte = s->buffer;
  s->pub.bytes_in_buffer = static_cast<std::size_t>(n);
  return TRUE;
}

void source_skip(j_decompress_ptr c, long count) {
  auto* s = reinterpret_cast<FdSource*>(c->src);
  if (count <= 0) return;
  if (static_cast<std::size_t>(count) <= s->pub.bytes_in_buffer) {
    s->pub.next_input_byte += count;
    s->pub.bytes_in_buffer -= static_cast<std::size_t>(count);
    return;
  }
  s->at += static_cast<off_t>(static_cast<std::size_t>(count) - s->pub.bytes_in_buffer);
  s->pub.bytes_in_buffer = 0;
}

// One decompressor; destroyed (with every buffer libjpeg holds) when it goes,
// after a longjmp too: it lives on the heap, owned by the caller's frame.
struct Jpeg {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  FdSource source;
  unsigned char* stored = nullptr;  // the decoded rows when they must be turned
  ~Jpeg() {
    jpeg_destroy_decompress(&cinfo);
    std::free(stored);
  }
  // Reads from the input: its descriptor, or a stream's bytes.
  void read_from(const Input& in) {
    if (in.stream()) {
      jpeg_mem_src(&cinfo, in.bytes().data(), static_cast<unsigned long>(in.bytes().size()));
      return;
    }
    source.pub.init_source = source_init;
    source.pub.fill_input_buffer = source_fill;
    source.pub.skip_input_data = source_skip;
    source.pub.resync_to_restart = jpeg_resync_to_restart;
    source.pub.term_source = source_term;
    source.pub.bytes_in_buffer = 0;
    source.pub.next_input_byte = nullptr;
    source.fd = in.fd();
    source.at = 0;
    cinfo.src = &source.pub;
  }
};

std::unique_ptr<Jpeg> new_jpeg() {
  std::unique_ptr<Jpeg> j(new Jpeg());  // zeroed: destroying an uncreated one is safe
  j->cinfo.err = jpeg_std_error(&j->err.pub);
  j->err.pub.error_exit = fail_jpeg;
  j->err.pub.emit_message = on_message;
  return j;
}

// EXIF orientation 1 to 8 from the first EXIF APP1 segment, 0 when there is
// none: IFD0's tag (the picture's own, SHORT as the standard types it or
// LONG as some writers do); IFD1's belongs to the embedded thumbnail.
int exif_orientation(j_decompress_ptr cinfo) {
  for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next) {
    if (m->marker != JPEG_APP0 + 1 || m->data_length < 6 || std::memcmp(m->data, "Exif\0\0", 6))
      continue;
    ExifData* data = exif_data_new();
    if (!data) return 0;
    exif_data_unset_option(data, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_load_data(data, m->data, m->data_length);
    long value = 0;
    ExifEntry* e = exif_content_get_entry(data->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
    const ExifByteOrder order = exif_data_get_byte_order(data);
    if (e && e->components >= 1 && e->format == EXIF_FORMAT_SHORT && e->size >= 2)
      value = exif_get_short(e->data, order);
    else if (e && e->components >= 1 && e->format == EXIF_FORMAT_LONG && e->size >= 4)
      value = static_cast<long>(exif_get_long(e->data, order));
    exif_data_unref(data);
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 0;
  }
  return 0;
}

}  // namespace

bool read_header(const Input& in, Header* h, std::string* why) {
  std::unique_ptr<Jpeg> j = new_jpeg();
  if (setjmp(j->err.jump)) {
    *why = j->err.message;
    return false;
  }
  jpeg_create_decompress(&j->cinfo);
  j->read_from(in);
  jpeg_save_markers(&j->cinfo, JPEG_APP0 + 1, 0xffff);
  jpeg_read_header(&j->cinfo, TRUE);
  const jpeg_decompress_struct& c = j->cinfo;
  h->width = c.image_width;
  h->height = c.image_height;
  h->components = c.num_components;
  h->orientation = exif_orientation(&j->cinfo);
  h->progressive = c.progressive_mode;
  h->arithmetic = c.arith_code;
  h->multiscan = jpeg_has_multiple_scans(&j->cinfo);
  h->max_h = c.max_h_samp_factor;
  h->max_v = c.max_v_samp_factor;
  for (int k = 0; k < c.num_components && k < 4; ++k) {
    h->h[k] = c.comp_info[k].h_samp_factor;
    h->v[k] = c.comp_info[k].v_samp_factor;
  }
  return true;
}

namespace {

// The bytes of the input from its start, a buffer at a time.
class Walker {
 public:
  explicit Walker(const Input& in) : in_(in) {
    if (in.stream()) {
      p_ = in.bytes().data();
      len_ = in.bytes().size();
    }
  }
  int next() {
    if (at_ == len_ && !refill()) return -1;
    return p_[at_++];
  }
  void skip(long long n) {
    if (in_.stream()) {
      at_ = n > static_cast<long long>(len_ - at_) ? len_ : at_ + static_cast<std::size_t>(n);
      return;
    }
    base_ += static_cast<long long>(at_) + n;
    at_ = len_ = 0;
  }

 private:
  bool refill() {
    if (in_.stream()) return false;
    base_ += static_cast<long long>(len_);
    at_ = len_ = 0;
    buf_.resize(1 << 16);
    ssize_t n;
    do n = pread(in_.fd(), buf_.data(), buf_.size(), static_cast<off_t>(base_));
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    p_ = buf_.data();
    len_ = static_cast<std::size_t>(n);
    return true;
  }
  const Input& in_;
  std::vector<unsigned char> buf_;
  const unsigned char* p_ = nullptr;
  std::size_t len_ = 0, at_ = 0;
  long long base_ = 0;  // the offset of p_[0] in a file
};

}  // namespace

long count_scans(const Input& in) {
  Walker w(in);
  if (w.next() != 0xff || w.next() != 0xd8) return 0;
  long scans = 0;
  for (;;) {
    int b = w.next();
    if (b < 0) break;
    if (b != 0xff) continue;  // scan data, or bytes between markers
    int m;
    do m = w.next();
    while (m == 0xff);
    if (m < 0 || m == 0xd9) break;
    if (m == 0x00 || m == 0x01 || (m >= 0xd0 && m <= 0xd8)) continue;  // no length
    if (m == 0xda && ++scans > kMaxScans) break;
    int hi = w.next(), lo = w.next();
    if (lo < 0 || (hi << 8 | lo) < 2) break;
    w.skip((hi << 8 | lo) - 2);
  }
  return scans;
}

int choose_scale(long w, long h, long tw, long th) {
  for (int m = 1; m < 8; ++m)
    if (scaled(w, m) * kCoverDen >= kCoverNum * tw && scaled(h, m) * kCoverDen >= kCoverNum * th)
      return m;
  return 8;
}

namespace {

int rounded_side(double exact) { return exact >= 1.0 ? static_cast<int>(std::round(exact)) : 1; }

bool boxed(int op) { return op == VORLIX_INTAKE_FIT || op == VORLIX_INTAKE_THUMBNAIL; }

// The target the library's own call would compute.
bool sized_target(const Request& r, long w, long h, int* tw, int* th) {
  if (r.op == VORLIX_INTAKE_EXACT) {
    *tw = r.a;
    *th = r.b;
    return r.a >= 1 && r.b >= 1;
  }
  if (r.op == VORLIX_INTAKE_PERCENT) {
    double pw = std::round(static_cast<double>(w) * r.a / 100.0);
    double ph = std::round(static_cast<double>(h) * r.a / 100.0);
    if (r.a <= 0 || pw > INT_MAX || ph > INT_MAX) return false;
    *tw = rounded_side(pw);
    *th = rounded_side(ph);
    return true;
  }
  const int mw = r.a, mh = r.op == VORLIX_INTAKE_THUMBNAIL ? r.a : r.b;
  if (!boxed(r.op) || mw <= 0 || mh <= 0 || w <= 0 || h <= 0) return false;
  double sx = static_cast<double>(mw) / static_cast<double>(w);
  double sy = static_cast<double>(mh) / static_cast<double>(h);
  double s = sx < sy ? sx : sy;
  *tw = rounded_side(static_cast<double>(w) * s);
  *th = rounded_side(static_cast<double>(h) * s);
  return true;
}

}  // namespace

bool target_size(const Request& r, long w, long h, int* tw, int* th) {
  if (!sized_target(r, w, h, tw, th)) return false;
  if ((r.flags & VORLIX_INTAKE_SHRINK_ONLY) && r.op != VORLIX_INTAKE_EXACT && *tw >= w &&
      *th >= h) {
    *tw = static_cast<int>(w);
    *th = static_cast<int>(h);
  }
  return true;
}

bool beyond_limits(int w, int h) {
  return w > VORLIX_MAX_SIDE || h > VORLIX_MAX_SIDE ||
         static_cast<long long>(w) * h > VORLIX_MAX_PIXELS;
}

namespace {

// Copies a stored w x h picture into its upright form. For each orientation,
// where the upright picture's first pixel lies in the stored one and how a
// step right and a step down in the upright picture move in it.
void turn(const unsigned char* src, long w, long h, int channels, int orientation,
          unsigned char* dst) {
  struct Walk {
    int at_right, at_bottom;  // the first pixel is in the last column / row
    int right_x, right_y, down_x, down_y;
  };
  static const Walk kWalks[9] = {
      {0, 0, 1, 0, 0, 1},   {0, 0, 1, 0, 0, 1},   {1, 0, -1, 0, 0, 1},
      {1, 1, -1, 0, 0, -1}, {0, 1, 1, 0, 0, -1},  {0, 0, 0, 1, 1, 0},
      {0, 1, 0, -1, 1, 0},  {1, 1, 0, -1, -1, 0}, {1, 0, 0, 1, -1, 0},
  };
  const Walk& k = kWalks[orientation];
  const std::ptrdiff_t ch = channels;
  const std::ptrdiff_t right = (k.right_x + k.right_y * w) * ch;
  const std::ptrdiff_t down = (k.down_x + k.down_y * w) * ch;
  const unsigned char* row = src + ((k.at_bottom ? h - 1 : 0) * w + (k.at_right ? w - 1 : 0)) * ch;
  const long uw = transposes(orientation) ? h : w, uh = transposes(orientation) ? w : h;
  for (long y = 0; y < uh; ++y, row += down) {
    const unsigned char* p = row;
    for (long x = 0; x < uw; ++x, p += right, dst += ch) std::memcpy(dst, p, channels);
  }
}

// ---------------------------------------------------------------------------
// Handing pixels and bytes to the library, which opens files by name only.
//
// First choice: an anonymous memory file, named through /proc/self/fd. When
// memfd_create is refused, an unnamed temporary file in TMPDIR, named the
// same way. Neither has a name in any folder, so nothing is left behind
// whatever ends the process. Both need /proc; where it is missing the
// callers fall back (the library's own decode of the original file, or a
// private folder in TMPDIR that the hosts' stop handlers remove). The
// memory file counts against RLIMIT_FSIZE like any file; a picture beyond
// the limit takes the same fallbacks.

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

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

// A file without a name in any folder that the library can open by path;
// -1 (errno set) when none can be made here.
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

// A private folder under TMPDIR (or /tmp) for the hand-off where no file
// without a name can be opened by the library (no /proc), for a cover
// crop's decode at the source's size (a TGA: the library takes the format
// from the name) and for an output whose EXIF data is kept. Its names are
// kept where vorlix_intake_remove_scratch(), safe in a signal handler, finds
// them: the hosts' stop handlers remove it.
constexpr int kScratchFiles = 4;
constexpr int kStagedOutput = 3;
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

class ScratchFolder {
 public:
  ScratchFolder() = default;
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    if (!made_) return;
    // Runs after a failure has been recorded (the unlink of a file the
    // failed call never made sets ENOENT): keep its errno for the host.
    int error = errno;
    remove_scratch();
    g_scratch = 0;
    errno = error;
  }
  bool made() const { return made_; }
  // The folder, once; false with `why` set.
  bool make(std::string* why) {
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
                                                        "kept.jpg"};
      for (int k = 0; k < kScratchFiles; ++k)
        std::snprintf(g_scratch_file[k], sizeof g_scratch_file[k], "%s/%s", g_scratch_dir,
                      kNames[k]);
      g_scratch_fd = open(g_scratch_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      g_scratch = 1;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!made_) *why = "cannot create a temporary folder: " + std::string(std::strerror(error));
    return made_;
  }
  static const char* file(int k) { return g_scratch_file[k]; }

 private:
  bool made_ = false;
};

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

// Bytes (a PNM the intake made, or a stream's copy) for the library to open
// by name: in a file without a name when one can be made and sized, else
// (with `named_ok`) in the scratch folder's file `slot`.
class HandOff {
 public:
  HandOff() = default;
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;
  ~HandOff() {
    // Runs after a failure has been recorded: keep its errno for the host.
    int error = errno;
    unmap();
    if (fd_ >= 0 && !kept_) close(fd_);
    errno = error;
  }
  // Room for `size` bytes at data(); false with `why` set. A PNM may go
  // into the kept memory file, which can be longer than it (the library
  // reads what its header names); bytes whose length is theirs (a stream's
  // copy, which the library reports and decodes whole) get a file of
  // their own.
  bool create(std::size_t size, ScratchFolder* scratch, int slot, std::string* why,
              bool exact_length = false) {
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
  unsigned char* data() { return map_ ? map_ : buffer_.data(); }
  // Done writing: the library may open path(). False with `why` set.
  bool finish(std::string* why) {
    unmap();
    if (!named_) return true;
    Fd f(open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    bool ok = f.fd >= 0 && write_all(f.fd, buffer_.data(), buffer_.size());
    if (!ok) *why = std::string("cannot hold the decoded picture: ") + std::strerror(errno);
    std::vector<unsigned char>().swap(buffer_);
    return ok;
  }
  const std::string& path() const { return path_; }
  // The bytes while the kept memory file holds them (mapped from call to
  // call), else nullptr.
  const unsigned char* kept_bytes() const { return kept_ ? g_kept.map : nullptr; }

 private:
  void unmap() {
    if (map_ && !kept_) munmap(map_, size_);
    map_ = nullptr;
  }
  int fd_ = -1;
  bool kept_ = false, named_ = false;
  unsigned char* map_ = nullptr;
  std::size_t size_ = 0;
  std::vector<unsigned char> buffer_;
  std::string path_;
};

// A binary PNM header for w x h.
std::string pnm_header(long w, long h, int channels) {
  char header[64];
  std::snprintf(header, sizeof header, "P%c\n%ld %ld\n255\n", channels == 1 ? '5' : '6', w, h);
  return header;
}

// Decodes at m/8 into an upright PNM in `out`; false with `why` set, and
// `staged` false when it was the hand-off that failed (the caller then
// lets the library decode).
bool decode(const Input& in, int m, int orientation, HandOff* out, bool* staged, std::string* why) {
  *staged = true;
  std::unique_ptr<Jpeg> j = new_jpeg();
  if (setjmp(j->err.jump)) {
    *why = j->err.message;
    return false;
  }
  jpeg_decompress_struct& c = j->cinfo;
  jpeg_create_decompress(&c);
  j->read_from(in);
  jpeg_read_header(&c, TRUE);
  c.scale_num = static_cast<unsigned>(m);
  c.scale_denom = 8;
  c.out_color_space = c.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_calc_output_dimensions(&c);
  const long w = c.output_width, h = c.output_height;
  const int ch = c.output_components;
  const long uw = transposes(orientation) ? h : w, uh = transposes(orientation) ? w : h;
  const std::string header = pnm_header(uw, uh, ch);
  // Sized before libjpeg allocates its buffers, so that a refused hand-off
  // costs no decoding.
  if (!out->create(header.size() + static_cast<std::size_t>(w * h * ch), nullptr, 0, why)) {
    *staged = false;
    return false;
  }
  std::memcpy(out->data(), header.data(), header.size());
  unsigned char* pixels = out->data() + header.size();
  jpeg_start_decompress(&c);
  unsigned char* rows = pixels;
  if (orientation > 1) {
    j->stored = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(w * h * ch)));
    if (!j->stored) {
      *why = "out of memory for the decoded picture";
      return false;
    }
    rows = j->stored;
  }
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = rows + static_cast<std::ptrdiff_t>(c.output_scanline) * w * ch;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);  // reads on to the end marker: a cut file fails here
  if (orientation > 1) turn(j->stored, w, h, ch, orientation, pixels);
  return out->finish(why);
}

// ---------------------------------------------------------------------------
// The library's calls.

// The input as the library is given it: the original path, or the name of
// a stream's copy, and the name the user knows it by.
struct LibraryInput {
  std::string path;
  const char* shown;
};

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const char* to) {
  if (from.empty() || from == to) return text;
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += std::strlen(to))
    text.replace(at, from.size(), to);
  return text;
}

// The library's failure, naming the files the user gave: a picture or a
// stream handed over by the intake is named as its input.
int library_failed(const std::vector<std::string>& handed, const char* shown) {
  int error = errno;
  std::string message = vorlix_last_error();
  for (const std::string& name : handed) message = replaced(message, name, shown);
  set_error("%s", message.c_str());
  errno = error;
  return 0;
}

// A failure the intake found itself: the reason is in the message, and
// errno (which hosts read for the system's reason) says nothing more.
int own_failure(const char* in, const std::string& why) {
  set_error("Failed to load image '%s': %s", in, why.c_str());
  errno = 0;
  return 0;
}

// Width and height from the library's report of a file.
bool reported_size(const char* path, long* w, long* h) {
  const char* report = vorlix_info(path);
  const char* pw = std::strstr(report, "\"width\":");
  const char* ph = std::strstr(report, "\"height\":");
  if (!pw || !ph) return false;
  *w = std::strtol(pw + 8, nullptr, 10);
  *h = std::strtol(ph + 9, nullptr, 10);
  return *w > 0 && *h > 0;
}

// The library's own call on `li`, as the hosts made it before the intake:
// with --shrink-only an image already inside the box is re-encoded at its
// size.
int library_call(const Request& r, const LibraryInput& li, int size[2]) {
  const char* in = li.path.c_str();
  long w = 0, h = 0;
  bool known = (size || (r.flags & VORLIX_INTAKE_SHRINK_ONLY)) && reported_size(in, &w, &h);
  int tw = 0, th = 0;
  bool sized = known && target_size(r, w, h, &tw, &th);
  int ok = 0;
  errno = 0;  // the report's failure is not the resize's
  if (sized && r.op != VORLIX_INTAKE_EXACT && (r.flags & VORLIX_INTAKE_SHRINK_ONLY) && tw == w &&
      th == h)
    ok = vorlix_exact(in, r.out, tw, th);
  else if (r.op == VORLIX_INTAKE_EXACT)
    ok = vorlix_exact(in, r.out, r.a, r.b);
  else if (r.op == VORLIX_INTAKE_FIT)
    ok = vorlix_fit(in, r.out, r.a, r.b);
  else if (r.op == VORLIX_INTAKE_PERCENT)
    ok = vorlix_percent(in, r.out, r.a);
  else
    ok = vorlix_thumbnail(in, r.out, r.a);
  if (!ok) return library_failed({li.path}, li.shown);
  if (size && sized) {
    size[0] = tw;
    size[1] = th;
  } else if (size && r.op == VORLIX_INTAKE_EXACT) {
    size[0] = r.a;
    size[1] = r.b;
  }
  return 1;
}

// A stream's bytes handed to the library by name (the stream itself is
// gone); false with `why` set.
bool hand_stream(const Input& in, HandOff* copy, ScratchFolder* scratch, std::string* why) {
  const std::vector<unsigned char>& b = in.bytes();
  bool ok = copy->create(b.size(), scratch, 2, why, true);
  if (ok && !b.empty()) std::memcpy(copy->data(), b.data(), b.size());
  ok = ok && copy->finish(why);
  if (!ok) *why = replaced(*why, "the decoded picture", "the stream");
  return ok;
}

// The pixels of a picture as the library writes it, as grey or RGB rows
// top first: a TGA (grey or BGR, raw or run-length coded, either row order)
// or a PNG (8-bit grey or RGB, any row filters, not interlaced).
bool read_tga(const std::vector<unsigned char>& f, long* w, long* h, int* channels,
              std::vector<unsigned char>* pixels) {
  if (f.size() < 18 || f[1] != 0) return false;
  const int type = f[2] & 7, bpp = f[16];
  *w = f[12] | f[13] << 8;
  *h = f[14] | f[15] << 8;
  *channels = type == 3 ? 1 : 3;
  if ((type != 2 && type != 3) || bpp != 8 * *channels) return false;
  const std::size_t n = static_cast<std::size_t>(*w * *h), ch = static_cast<std::size_t>(*channels);
  pixels->resize(n * ch);
  std::size_t at = 18 + f[0], done = 0;
  auto put = [&](const unsigned char* p) {
    std::size_t x = done % static_cast<std::size_t>(*w), y = done / static_cast<std::size_t>(*w);
    if (!(f[17] & 0x20)) y = static_cast<std::size_t>(*h) - 1 - y;  // bottom row first
    unsigned char* q = pixels->data() + (y * static_cast<std::size_t>(*w) + x) * ch;
    for (std::size_t k = 0; k < ch; ++k) q[k] = p[ch - 1 - k];  // BGR to RGB
    ++done;
  };
  while (done < n) {
    if (!(f[2] & 8)) {
      if (at + ch > f.size()) return false;
      put(&f[at]);
      at += ch;
      continue;
    }
    if (at >= f.size()) return false;
    const unsigned char packet = f[at++];
    const std::size_t count = (packet & 0x7f) + 1u;
    if (done + count > n) return false;
    if (packet & 0x80) {
      if (at + ch > f.size()) return false;
      for (std::size_t k = 0; k < count; ++k) put(&f[at]);
      at += ch;
    } else {
      if (at + count * ch > f.size()) return false;
      for (std::size_t k = 0; k < count; ++k, at += ch) put(&f[at]);
    }
  }
  return true;
}

unsigned long be32(const unsigned char* p) {
  return static_cast<unsigned long>(p[0]) << 24 | static_cast<unsigned long>(p[1]) << 16 |
         static_cast<unsigned long>(p[2]) << 8 | p[3];
}

bool read_png(const std::vector<unsigned char>& f, long* w, long* h, int* channels,
              std::vector<unsigned char>* pixels) {
  if (f.size() < 33 || std::memcmp(f.data(), "\x89PNG\r\n\x1a\n", 8) != 0) return false;
  std::vector<unsigned char> z;
  std::size_t at = 8;
  int type = -1;
  while (at + 12 <= f.size()) {
    const unsigned long len = be32(&f[at]);
    if (len > f.size() - at - 12) return false;
    const unsigned char* tag = &f[at + 4];
    const unsigned char* body = &f[at + 8];
    if (!std::memcmp(tag, "IHDR", 4) && len >= 13) {
      *w = static_cast<long>(be32(body));
      *h = static_cast<long>(be32(body + 4));
      if (body[8] != 8 || body[12] != 0 || (body[9] != 0 && body[9] != 2)) return false;
      type = body[9];
    } else if (!std::memcmp(tag, "IDAT", 4)) {
      z.insert(z.end(), body, body + len);
    } else if (!std::memcmp(tag, "IEND", 4)) {
      break;
    }
    at += 12 + len;
  }
  if (type < 0 || *w <= 0 || *h <= 0 || *w > VORLIX_MAX_SIDE || *h > VORLIX_MAX_SIDE) return false;
  *channels = type == 0 ? 1 : 3;
  const std::size_t stride = static_cast<std::size_t>(*w) * static_cast<std::size_t>(*channels);
  std::vector<unsigned char> raw((stride + 1) * static_cast<std::size_t>(*h));
  uLongf raw_len = static_cast<uLongf>(raw.size());
  if (uncompress(raw.data(), &raw_len, z.data(), static_cast<uLong>(z.size())) != Z_OK ||
      raw_len != raw.size())
    return false;
  pixels->resize(stride * static_cast<std::size_t>(*h));
  const std::size_t bpp = static_cast<std::size_t>(*channels);
  for (long y = 0; y < *h; ++y) {
    const unsigned char* src = raw.data() + static_cast<std::size_t>(y) * (stride + 1);
    unsigned char* row = pixels->data() + static_cast<std::size_t>(y) * stride;
    const unsigned char* up = y > 0 ? row - stride : nullptr;
    const int filter = src[0];
    ++src;
    for (std::size_t x = 0; x < stride; ++x) {
      const int a = x >= bpp ? row[x - bpp] : 0, b = up ? up[x] : 0,
                c = up && x >= bpp ? up[x - bpp] : 0;
      int p = 0;
      switch (filter) {
        case 0:
          p = 0;
          break;
        case 1:
          p = a;
          break;
        case 2:
          p = b;
          break;
        case 3:
          p = (a + b) / 2;
          break;
        case 4: {
          const int e = a + b - c, pa = std::abs(e - a), pb = std::abs(e - b), pc = std::abs(e - c);
          p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default:
          return false;
      }
      row[x] = static_cast<unsigned char>(src[x] + p);
    }
  }
  return true;
}

// The whole of a file by descriptor or by name.
bool slurp(int fd, const char* path, std::vector<unsigned char>* bytes) {
  Fd own;
  if (fd < 0 && (fd = own.fd = open(path, O_RDONLY | O_CLOEXEC)) < 0) return false;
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

// The library decodes and resizes the original to the target as stored;
// those pixels are turned upright and then encoded by the library at their
// own size. Its picture comes back through a file without a name (a PNG:
// the library takes the format from the extension, and such a name has
// none), or, without /proc, a TGA in the scratch folder.
int library_turned(const Request& r, const LibraryInput& li, const Header& hd, int orientation,
                   ScratchFolder* scratch, int size[2]) {
  const long uw = transposes(orientation) ? hd.height : hd.width;
  const long uh = transposes(orientation) ? hd.width : hd.height;
  int tw = 0, th = 0;
  if (!target_size(r, uw, uh, &tw, &th) || beyond_limits(tw, th)) return library_call(r, li, size);
  std::string why;
  Fd decoded(anonymous_file());
  std::string decoded_path;
  if (decoded.fd >= 0) {
    decoded_path = fd_path(decoded.fd);
  } else {
    if (!scratch->make(&why)) return own_failure(li.shown, why);
    decoded_path = ScratchFolder::file(0);
  }
  const bool swap = transposes(orientation);
  if (!vorlix_exact(li.path.c_str(), decoded_path.c_str(), swap ? th : tw, swap ? tw : th))
    return library_failed({li.path, decoded_path}, li.shown);
  long w = 0, h = 0;
  int ch = 0;
  std::vector<unsigned char> stored;
  {
    std::vector<unsigned char> file;
    if (!slurp(decoded.fd, decoded_path.c_str(), &file) ||
        !(decoded.fd >= 0 ? read_png(file, &w, &h, &ch, &stored)
                          : read_tga(file, &w, &h, &ch, &stored)) ||
        w != (swap ? th : tw) || h != (swap ? tw : th))
      return own_failure(li.shown, "cannot read back the decoded picture");
  }
  if (decoded.fd >= 0) {
    close(decoded.release());
  } else {
    unlink(decoded_path.c_str());
  }
  HandOff pnm;
  const std::string header = pnm_header(tw, th, ch);
  if (!pnm.create(header.size() + static_cast<std::size_t>(tw) * th * ch, scratch, 1, &why))
    return own_failure(li.shown, why);
  std::memcpy(pnm.data(), header.data(), header.size());
  turn(stored.data(), w, h, ch, orientation, pnm.data() + header.size());
  std::vector<unsigned char>().swap(stored);
  if (!pnm.finish(&why)) return own_failure(li.shown, why);
  if (!vorlix_exact(pnm.path().c_str(), r.out, tw, th))
    return library_failed({li.path, pnm.path()}, li.shown);
  if (size) {
    size[0] = tw;
    size[1] = th;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Cover crops (crop.h): the window is cut out of the upright decoded picture
// and handed to vorlix_exact(), the one resample.

bool cropping(const Request& r) {
  return r.flags & (VORLIX_INTAKE_CROP_CENTRE | VORLIX_INTAKE_CROP_ATTENTION);
}

// The size asked for; false when the library would refuse it (it then says
// why, through library_call).
bool crop_target(const Request& r, int* tw, int* th) {
  *tw = r.a;
  *th = r.op == VORLIX_INTAKE_THUMBNAIL ? r.a : r.b;
  return *tw >= 1 && *th >= 1 && !beyond_limits(*tw, *th);
}

// The window of an upright w x h picture, handed over in a file of its own
// (never the kept memory file, which may hold the picture itself).
int cut_and_resize(const Request& r, const char* shown, const unsigned char* pixels, long w, long h,
                   int channels, ScratchFolder* scratch, int size[2]) {
  int tw = 0, th = 0;
  crop_target(r, &tw, &th);
  const CoverPlan p = cover_plan(w, h, tw, th, r.flags & VORLIX_INTAKE_SHRINK_ONLY);
  const CropMode mode =
      r.flags & VORLIX_INTAKE_CROP_ATTENTION ? CropMode::Attention : CropMode::Centre;
  const Window win = choose_window(pixels, w, h, channels, p.tw, p.th, mode);
  HandOff cut;
  std::string why;
  if (!cut.create(window_bytes(win, channels), scratch, 1, &why, true))
    return own_failure(shown, why);
  copy_window(pixels, w, channels, win, cut.data());
  if (!cut.finish(&why)) return own_failure(shown, why);
  if (!vorlix_exact(cut.path().c_str(), r.out, p.tw, p.th))
    return library_failed({cut.path()}, shown);
  if (size) {
    size[0] = p.tw;
    size[1] = p.th;
  }
  return 1;
}

// Any file the library reads: decoded by it at its own size into a TGA in
// the scratch folder, turned upright, cut and resized.
int library_cropped(const Request& r, const LibraryInput& li, int orientation,
                    ScratchFolder* scratch, int size[2]) {
  int tw = 0, th = 0;
  long w = 0, h = 0;
  if (!crop_target(r, &tw, &th)) return library_call(r, li, size);
  if (!reported_size(li.path.c_str(), &w, &h)) {
    // A report without a usable size (a BMP of height 0) fails with no message.
    if (vorlix_last_error()[0] != '\0') return library_failed({li.path}, li.shown);
    return own_failure(li.shown, "the library reports no size for it");
  }
  std::string why;
  if (!scratch->make(&why)) return own_failure(li.shown, why);
  const char* decoded = ScratchFolder::file(0);
  if (!vorlix_exact(li.path.c_str(), decoded, static_cast<int>(w), static_cast<int>(h)))
    return library_failed({li.path, decoded}, li.shown);
  Picture pic;
  const bool read = read_staged_tga(decoded, &pic);
  unlink(decoded);
  if (!read) return own_failure(li.shown, "cannot read back the decoded picture");
  if (orientation > 1) {
    std::vector<unsigned char> upright(pic.pixels.size());
    turn(pic.pixels.data(), pic.w, pic.h, pic.channels, orientation, upright.data());
    pic.pixels.swap(upright);
    if (transposes(orientation)) std::swap(pic.w, pic.h);
  }
  return cut_and_resize(r, li.shown, pic.pixels.data(), pic.w, pic.h, pic.channels, scratch, size);
}

// A picture handed over (the decoded PNM) mapped for reading.
class Mapped {
 public:
  ~Mapped() {
    if (map_) munmap(map_, size_);
  }
  bool open(const std::string& path) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (f.fd < 0 || fstat(f.fd, &st) != 0 || st.st_size <= 0) return false;
    size_ = static_cast<std::size_t>(st.st_size);
    void* map = mmap(nullptr, size_, PROT_READ, MAP_SHARED, f.fd, 0);
    map_ = map == MAP_FAILED ? nullptr : map;
    return map_ != nullptr;
  }
  const unsigned char* data() const { return static_cast<const unsigned char*>(map_); }
  std::size_t size() const { return size_; }

 private:
  void* map_ = nullptr;
  std::size_t size_ = 0;
};

// A JPEG's scaled decode (upright, w x h), as decode() handed it over, cut.
int jpeg_cropped(const Request& r, const HandOff& pnm, long w, long h, int channels,
                 ScratchFolder* scratch, int size[2]) {
  const std::size_t header = pnm_header(w, h, channels).size();
  const unsigned char* bytes = pnm.kept_bytes();  // mapped already: not twice
  Mapped decoded;
  if (!bytes) {
    if (!decoded.open(pnm.path()) ||
        decoded.size() < header + static_cast<std::size_t>(w * h * channels))
      return own_failure(r.in, "cannot read back the decoded picture");
    bytes = decoded.data();
  }
  return cut_and_resize(r, r.in, bytes + header, w, h, channels, scratch, size);
}

int resize(const Request& r, int size[2], ScratchFolder* shared = nullptr) {
  const bool keep = r.flags & VORLIX_INTAKE_KEEP_ORIENTATION;
  const bool library = r.flags & VORLIX_INTAKE_LIBRARY_DECODE;
  const bool crop = cropping(r);
  if (!r.in || !r.out || !r.out[0])
    return library_call(r, LibraryInput{r.in ? r.in : "", r.in ? r.in : ""}, size);
  ScratchFolder own_scratch;
  ScratchFolder& scratch = shared ? *shared : own_scratch;
  if (keep && library && !crop) return library_call(r, LibraryInput{r.in, r.in}, size);
  Input in;
  std::string why;
  const Input::Kind kind = in.open(r.in, &why);
  if (kind == Input::kFailed) return own_failure(r.in, why);
  // What the library is given when the intake leaves the work to it: the
  // original path, or for a stream (gone once read) a copy of its bytes.
  HandOff copy;
  LibraryInput li{r.in, r.in};
  auto to_library = [&]() -> bool {
    if (!in.stream() || li.path != r.in) return true;
    if (!hand_stream(in, &copy, &scratch, &why)) return false;
    li.path = copy.path();
    return true;
  };
  if (kind == Input::kOther || (keep && library)) {
    if (!to_library()) return own_failure(r.in, why);
    return crop ? library_cropped(r, li, 1, &scratch, size) : library_call(r, li, size);
  }
  Header hd;
  if (!read_header(in, &hd, &why)) {
    if (!library) return own_failure(r.in, why);
    if (!to_library()) return own_failure(r.in, why);
    return crop ? library_cropped(r, li, 1, &scratch, size) : library_call(r, li, size);
  }
  const int orientation = keep || hd.orientation == 0 ? 1 : hd.orientation;
  auto library_decode = [&]() -> int {
    if (!to_library()) return own_failure(r.in, why);
    if (crop) return library_cropped(r, li, orientation, &scratch, size);
    return orientation == 1 ? library_call(r, li, size)
                            : library_turned(r, li, hd, orientation, &scratch, size);
  };
  if (library || (hd.components != 1 && hd.components != 3)) return library_decode();
  if (hd.width * hd.height > VORLIX_MAX_SOURCE_PIXELS) {
    set_error(
        "Failed to load image '%s': image claims %ldx%ld pixels, more than the %lld this "
        "library decodes",
        r.in, hd.width, hd.height, VORLIX_MAX_SOURCE_PIXELS);
    errno = 0;
    return 0;
  }
  const long uw = transposes(orientation) ? hd.height : hd.width;
  const long uh = transposes(orientation) ? hd.width : hd.height;
  int tw = 0, th = 0;
  // Arguments the library refuses, and targets it refuses before decoding,
  // get its own message.
  if (crop ? !crop_target(r, &tw, &th)
           : !target_size(r, uw, uh, &tw, &th) || beyond_limits(tw, th)) {
    if (!to_library()) return own_failure(r.in, why);
    return library_call(r, li, size);
  }
  // A crop's decode covers the target: the scale is chosen for the whole
  // picture at the cover scale.
  long cover_w = tw, cover_h = th;
  if (crop) {
    const CoverPlan p = cover_plan(uw, uh, tw, th, r.flags & VORLIX_INTAKE_SHRINK_ONLY);
    cover_w = p.cw;
    cover_h = p.ch;
  }
  // Every scan decodes the whole picture again: the library's bound, before
  // any of them is decoded.
  if (count_scans(in) > kMaxScans) return own_failure(r.in, kTooManyScans);
  const bool swap = transposes(orientation);
  const int m =
      choose_scale(hd.width, hd.height, swap ? cover_h : cover_w, swap ? cover_w : cover_h);
  HandOff pnm;
  bool staged = true;
  if (!decode(in, m, orientation, &pnm, &staged, &why))
    return staged ? own_failure(r.in, why) : library_decode();
  in.drop_bytes();  // only the decoded picture is held from here
  if (crop)
    return jpeg_cropped(r, pnm, scaled(swap ? hd.height : hd.width, m),
                        scaled(swap ? hd.width : hd.height, m), hd.components == 1 ? 1 : 3,
                        &scratch, size);
  if (!vorlix_exact(pnm.path().c_str(), r.out, tw, th)) return library_failed({pnm.path()}, r.in);
  if (size) {
    size[0] = tw;
    size[1] = th;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Metadata kept on request (metadata.h): the library encodes into a staged
// file in the scratch folder, and the EXIF segment is put into it on the way
// to the output, which the library's own writer writes.

int resize_keeping(const Request& r, int size[2]) {
  std::vector<unsigned char> payload;
  if (!(r.flags & VORLIX_INTAKE_KEEP_METADATA) || !r.in || !r.out || !jpeg_output(r.out) ||
      !source_exif(r.in, &payload))
    return resize(r, size);
  ScratchFolder scratch;
  std::string why;
  if (!scratch.make(&why)) return own_failure(r.in, why);
  const char* staged = ScratchFolder::file(kStagedOutput);
  Request to_stage = r;
  to_stage.out = staged;
  int written[2] = {0, 0};
  if (!resize(to_stage, written, &scratch)) {
    const int error = errno;
    set_error("%s", replaced(g_error, staged, r.out).c_str());  // the output as given
    errno = error;
    return 0;
  }
  std::vector<unsigned char> kept;
  const bool upright = !(r.flags & VORLIX_INTAKE_KEEP_ORIENTATION);
  if (!kept_exif(payload, r.flags & VORLIX_INTAKE_KEEP_GPS, upright, written[0], written[1], &kept,
                 &why))
    return own_failure(r.in, why);
  int error = 0;
  if (!write_with_exif(staged, r.out, kept, &why, &error)) {
    set_error("Failed to write JPEG output: %s", r.out);
    errno = error;
    return 0;
  }
  if (size) {
    size[0] = written[0];
    size[1] = written[1];
  }
  return 1;
}

// The library's report of the input with its EXIF orientation; when the
// library cannot read a JPEG that the intake can, the intake's own.
const char* info(const char* path) {
  g_info[0] = '\0';
  Input in;
  std::string why;
  const Input::Kind kind = path ? in.open(path, &why) : Input::kOther;
  if (kind == Input::kFailed) {
    set_error("Failed to read image info for '%s': %s", path, why.c_str());
    errno = 0;
    return g_info;
  }
  ScratchFolder scratch;
  HandOff copy;
  LibraryInput li{path ? path : "", path ? path : ""};
  if (in.stream()) {
    if (!hand_stream(in, &copy, &scratch, &why)) {
      set_error("Failed to read image info for '%s': %s", path, why.c_str());
      errno = 0;
      return g_info;
    }
    li.path = copy.path();
  }
  errno = 0;
  const char* report = vorlix_info(path ? li.path.c_str() : nullptr);
  int error = errno;
  Header hd;
  std::string unused;
  const bool header = kind == Input::kJpeg && read_header(in, &hd, &unused);
  if (report[0] != '\0') {
    std::snprintf(g_info, sizeof g_info, "%s", report);
  } else if (header) {
    std::snprintf(g_info, sizeof g_info,
                  "{\"width\":%ld,\"height\":%ld,\"format\":\"jpeg\",\"file_size\":%lld}", hd.width,
                  hd.height, in.size());
  } else {
    errno = error;
    return library_failed({li.path}, li.shown), g_info;
  }
  std::string report_text = g_info;
  if (header && hd.orientation) {
    report_text.insert(report_text.rfind('}'),
                       ",\"orientation\":" + std::to_string(hd.orientation));
    std::snprintf(g_info, sizeof g_info, "%s", report_text.c_str());
  }
  errno = error;
  return g_info;
}

}  // namespace
}  // namespace vorlix_intake

using vorlix_intake::g_error;

extern "C" int vorlix_intake_resize(const char* input_path, const char* output_path, int op, int a,
                                    int b, int flags, int size[2]) {
  g_error[0] = '\0';
  if (size) size[0] = size[1] = 0;
  if (op < VORLIX_INTAKE_EXACT || op > VORLIX_INTAKE_THUMBNAIL) {
    vorlix_intake::set_error("Unknown intake operation: %d", op);
    return 0;
  }
  const int crop = flags & (VORLIX_INTAKE_CROP_CENTRE | VORLIX_INTAKE_CROP_ATTENTION);
  if (crop == (VORLIX_INTAKE_CROP_CENTRE | VORLIX_INTAKE_CROP_ATTENTION) ||
      (crop && op != VORLIX_INTAKE_EXACT && op != VORLIX_INTAKE_THUMBNAIL)) {
    vorlix_intake::set_error(
        "A cover crop is one of centre and attention, for exact and thumbnail");
    return 0;
  }
  try {
    return vorlix_intake::resize_keeping(
        vorlix_intake::Request{input_path, output_path, op, a, b, flags}, size);
  } catch (const std::bad_alloc&) {
    vorlix_intake::set_error("Failed to load image '%s': out of memory",
                             input_path ? input_path : "");
    errno = ENOMEM;
  } catch (const std::exception& e) {
    vorlix_intake::set_error("%s", e.what());
  }
  return 0;
}

extern "C" const char* vorlix_intake_last_error(void) { return g_error; }

extern "C" const char* vorlix_intake_info(const char* path) {
  g_error[0] = '\0';
  try {
    return vorlix_intake::info(path);
  } catch (const std::bad_alloc&) {
    vorlix_intake::set_error("Failed to read image info for '%s': out of memory", path ? path : "");
    errno = ENOMEM;
  } catch (const std::exception& e) {
    vorlix_intake::set_error("%s", e.what());
  }
  vorlix_intake::g_info[0] = '\0';
  return vorlix_intake::g_info;
}

extern "C" int vorlix_intake_orientation(const char* path) {
  try {
    vorlix_intake::Input in;
    vorlix_intake::Header hd;
    std::string why;
    return path && in.open(path, &why) == vorlix_intake::Input::kJpeg &&
                   vorlix_intake::read_header(in, &hd, &why)
               ? hd.orientation
               : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

extern "C" void vorlix_intake_remove_scratch(void) {
  if (vorlix_intake::g_scratch) vorlix_intake::remove_scratch();
}

#define VORLIX_INTAKE_TEXT(x) #x
#define VORLIX_INTAKE_STRING(x) VORLIX_INTAKE_TEXT(x)
extern "C" const char* vorlix_intake_version(void) {
  return "libjpeg-turbo " VORLIX_INTAKE_STRING(
      LIBJPEG_TURBO_VERSION) ", libexif " VORLIX_INTAKE_LIBEXIF_VERSION;
}
