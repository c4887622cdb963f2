// The photo intake (see intake.h): EXIF orientation and scaled JPEG decoding
// in front of libvorlix, which still resamples and encodes every pixel.
#include "intake.h"

#include <fcntl.h>
#include <libexif/exif-data.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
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
#include "metadata.h"
#include "vorlix.h"

namespace {

char g_error[1024];

void set_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void set_error(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(g_error, sizeof g_error, fmt, args);
  va_end(args);
}

// Read whole, as the library reads streams; larger files are left to it.
constexpr off_t kMaxPhotoBytes = 256LL << 20;
// Each side of the scaled decode stays at least 5/2 times the target's, so
// that the library's filter still has the detail it resamples from: at
// twice, a 3709x5563 photo fitted into 800x600 came within 36.9 dB of the
// library's own decode, at 5/2 within 40 dB (docs/robustness.md).
constexpr long kCoverNum = 5, kCoverDen = 2;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// The bytes of a regular file that starts like a JPEG (FF D8 FF).
bool read_jpeg(const char* path, std::vector<unsigned char>* bytes) {
  Fd f;
  f.fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st;
  if (f.fd < 0 || fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 3 ||
      st.st_size > kMaxPhotoBytes)
    return false;
  unsigned char head[3];
  if (pread(f.fd, head, 3, 0) != 3 || head[0] != 0xff || head[1] != 0xd8 || head[2] != 0xff)
    return false;
  bytes->resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes->size()) {
    ssize_t n = pread(f.fd, bytes->data() + got, bytes->size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes->resize(got);  // a file cut meanwhile is judged by the decoder
  return true;
}

// ---------------------------------------------------------------------------
// libjpeg with every warning a failure: a JPEG that libjpeg finds short or
// damaged fills the rest with grey and goes on, which would be written as
// though it were the picture.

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
  if (level < 0) fail_jpeg(c);  // a warning; levels 0 and up are traces
}

// One decompressor; destroyed (with every buffer libjpeg holds) when it goes,
// after a longjmp too: it lives on the heap, owned by the caller's frame.
struct Jpeg {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  unsigned char* stored = nullptr;  // the decoded rows when they must be turned
  ~Jpeg() {
    jpeg_destroy_decompress(&cinfo);
    std::free(stored);
  }
};

std::unique_ptr<Jpeg> new_jpeg() {
  std::unique_ptr<Jpeg> j(new Jpeg());  // zeroed: destroying an uncreated one is safe
  j->cinfo.err = jpeg_std_error(&j->err.pub);
  j->err.pub.error_exit = fail_jpeg;
  j->err.pub.emit_message = on_message;
  return j;
}

// EXIF orientation 1 to 8 from the saved APP1 markers, 0 when there is none.
int exif_orientation(j_decompress_ptr cinfo) {
  for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next) {
    if (m->marker != JPEG_APP0 + 1 || m->data_length < 6 || std::memcmp(m->data, "Exif\0\0", 6))
      continue;
    ExifData* data = exif_data_new();
    if (!data) return 0;
    exif_data_unset_option(data, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_load_data(data, m->data, m->data_length);
    int value = 0;
    ExifEntry* e = exif_data_get_entry(data, EXIF_TAG_ORIENTATION);
    if (e && e->format == EXIF_FORMAT_SHORT && e->components >= 1 && e->size >= 2)
      value = exif_get_short(e->data, exif_data_get_byte_order(data));
    exif_data_unref(data);
    return value >= 1 && value <= 8 ? value : 0;
  }
  return 0;
}

struct Header {
  long width = 0, height = 0;
  int components = 0, orientation = 0;
};

bool read_header(const std::vector<unsigned char>& bytes, Header* h, std::string* why) {
  std::unique_ptr<Jpeg> j = new_jpeg();
  if (setjmp(j->err.jump)) {
    *why = j->err.message;
    return false;
  }
  jpeg_create_decompress(&j->cinfo);
  jpeg_mem_src(&j->cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_save_markers(&j->cinfo, JPEG_APP0 + 1, 0xffff);
  jpeg_read_header(&j->cinfo, TRUE);
  h->width = j->cinfo.image_width;
  h->height = j->cinfo.image_height;
  h->components = j->cinfo.num_components;
  h->orientation = exif_orientation(&j->cinfo);
  return true;
}

// Orientations 5 to 8 swap the sides.
bool transposes(int orientation) { return orientation >= 5; }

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

// A binary PNM in an anonymous memory file, which the library opens by name
// through /proc/self/fd.
//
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
    if ((g_kept.fd = memfd_create("vorlix-intake", MFD_CLOEXEC)) < 0) return false;
    g_kept.owner = getpid();
  }
  if (g_kept.size >= size) return true;
  unsigned char* map = map_sized(g_kept.fd, size);
  if (!map) return false;
  if (g_kept.map) munmap(g_kept.map, g_kept.size);
  g_kept.map = map;
  g_kept.size = size;
  return true;
}

class MemoryPnm {
 public:
  ~MemoryPnm() {
    // Runs after a failure has been recorded: keep its errno for the host.
    int error = errno;
    unmap();
    if (fd_ >= 0 && !kept_) close(fd_);
    errno = error;
  }
  bool create(long w, long h, int channels, std::string* why) {
    char header[64];
    int n = std::snprintf(header, sizeof header, "P%c\n%ld %ld\n255\n", channels == 1 ? '5' : '6',
                          w, h);
    size_ = static_cast<std::size_t>(n) + static_cast<std::size_t>(w * h * channels);
    if (size_ <= kKeptBytes && take_kept(size_)) {
      kept_ = true;
      fd_ = g_kept.fd;
      map_ = g_kept.map;
    } else {
      fd_ = memfd_create("vorlix-intake", MFD_CLOEXEC);
      if (fd_ < 0 || !(map_ = map_sized(fd_, size_))) {
        *why = std::string("cannot hold the decoded picture: ") + std::strerror(errno);
        return false;
      }
    }
    std::memcpy(map_, header, static_cast<std::size_t>(n));
    pixels_ = map_ + n;
    return true;
  }
  unsigned char* pixels() { return pixels_; }
  void unmap() {
    if (map_ && !kept_) munmap(map_, size_);
    map_ = pixels_ = nullptr;
  }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_ = -1;
  bool kept_ = false;
  unsigned char* map_ = nullptr;
  unsigned char* pixels_ = nullptr;
  std::size_t size_ = 0;
};

// libjpeg-turbo's size at scale m/8 (jdiv_round_up).
long scaled(long side, int m) { return (side * m + 7) / 8; }

// The smallest m/8 that keeps both stored sides at least 5/2 times the
// stored target; 8 when none is smaller.
int choose_scale(long w, long h, long tw, long th) {
  for (int m = 1; m < 8; ++m)
    if (scaled(w, m) * kCoverDen >= kCoverNum * tw && scaled(h, m) * kCoverDen >= kCoverNum * th)
      return m;
  return 8;
}

// Decodes at m/8 into an upright PNM.
bool decode(const std::vector<unsigned char>& bytes, int m, int orientation, MemoryPnm* pnm,
            std::string* why) {
  std::unique_ptr<Jpeg> j = new_jpeg();
  if (setjmp(j->err.jump)) {
    *why = j->err.message;
    return false;
  }
  jpeg_decompress_struct& c = j->cinfo;
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&c, TRUE);
  c.scale_num = static_cast<unsigned>(m);
  c.scale_denom = 8;
  c.out_color_space = c.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&c);
  const long w = c.output_width, h = c.output_height;
  const int ch = c.output_components;
  if (!pnm->create(transposes(orientation) ? h : w, transposes(orientation) ? w : h, ch, why))
    return false;
  unsigned char* rows = pnm->pixels();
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
  if (orientation > 1) turn(j->stored, w, h, ch, orientation, pnm->pixels());
  return true;
}

// ---------------------------------------------------------------------------
// Sizes, worked out as the library works them out.

int rounded_side(double exact) { return exact >= 1.0 ? static_cast<int>(std::round(exact)) : 1; }

struct Request {
  const char* in;
  const char* out;
  int op, a, b, flags;
};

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

// The target for a source of w x h; false when the library would refuse
// the arguments (it then says why). With SHRINK_ONLY, a fit, thumbnail or
// percent that would enlarge keeps the source's size.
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

// A failure the intake found itself: the reason is in the message, and
// errno (which hosts read for the system's reason) says nothing more.
int own_failure(const char* in, const std::string& why) {
  set_error("Failed to load image '%s': %s", in, why.c_str());
  errno = 0;
  return 0;
}

int library_failed() {
  set_error("%s", vorlix_last_error());
  return 0;
}

// The library's own call on the original file, as the hosts made it before
// the intake: with --shrink-only an image already inside the box is
// re-encoded at its size.
int library_call(const Request& r, int size[2]) {
  long w = 0, h = 0;
  bool known = (size || (r.flags & VORLIX_INTAKE_SHRINK_ONLY)) && reported_size(r.in, &w, &h);
  int tw = 0, th = 0;
  bool sized = known && target_size(r, w, h, &tw, &th);
  int ok = 0;
  if (sized && r.op != VORLIX_INTAKE_EXACT && (r.flags & VORLIX_INTAKE_SHRINK_ONLY) && tw == w &&
      th == h)
    ok = vorlix_exact(r.in, r.out, tw, th);
  else if (r.op == VORLIX_INTAKE_EXACT)
    ok = vorlix_exact(r.in, r.out, r.a, r.b);
  else if (r.op == VORLIX_INTAKE_FIT)
    ok = vorlix_fit(r.in, r.out, r.a, r.b);
  else if (r.op == VORLIX_INTAKE_PERCENT)
    ok = vorlix_percent(r.in, r.out, r.a);
  else
    ok = vorlix_thumbnail(r.in, r.out, r.a);
  if (!ok) return library_failed();
  if (size && sized) {
    size[0] = tw;
    size[1] = th;
  } else if (size && r.op == VORLIX_INTAKE_EXACT) {
    size[0] = r.a;
    size[1] = r.b;
  }
  return 1;
}

// A private folder under TMPDIR (or /tmp), removed with its one file.
class ScratchFolder {
 public:
  ~ScratchFolder() {
    if (dir_.empty()) return;
    // Runs after a failure has been recorded (the unlink of a file the
    // failed call never made sets ENOENT): keep its errno for the host.
    int error = errno;
    unlink(file().c_str());
    rmdir(dir_.c_str());
    errno = error;
  }
  bool make(std::string* why) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/vorlix-intake-XXXXXX";
    if (!mkdtemp(&tmpl[0])) {
      *why = "cannot create a temporary folder: " + std::string(std::strerror(errno));
      return false;
    }
    dir_ = tmpl;
    return true;
  }
  std::string file() const { return dir_ + "/turn.tga"; }

 private:
  std::string dir_;
};

// The pixels of a TGA as the library writes it (grey or BGR, raw or
// run-length coded, either row order), as grey or RGB rows top first.
bool read_tga(const std::string& path, long* w, long* h, int* channels,
              std::vector<unsigned char>* pixels) {
  std::vector<unsigned char> f;
  {
    Fd fd;
    struct stat st;
    if ((fd.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0 || fstat(fd.fd, &st) != 0)
      return false;
    f.resize(static_cast<std::size_t>(st.st_size));
    if (read(fd.fd, f.data(), f.size()) != static_cast<ssize_t>(f.size())) return false;
  }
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

// The library decodes and resizes the original to the target as stored;
// those pixels are turned upright and then encoded by the library at their
// own size.
int library_turned(const Request& r, const Header& hd, int orientation, int size[2]) {
  const long uw = transposes(orientation) ? hd.height : hd.width;
  const long uh = transposes(orientation) ? hd.width : hd.height;
  int tw = 0, th = 0;
  if (!target_size(r, uw, uh, &tw, &th) || beyond_limits(tw, th)) return library_call(r, size);
  ScratchFolder scratch;
  std::string why;
  if (!scratch.make(&why)) return own_failure(r.in, why);
  const bool swap = transposes(orientation);
  if (!vorlix_exact(r.in, scratch.file().c_str(), swap ? th : tw, swap ? tw : th))
    return library_failed();
  long w = 0, h = 0;
  int ch = 0;
  std::vector<unsigned char> stored;
  MemoryPnm pnm;
  if (!read_tga(scratch.file(), &w, &h, &ch, &stored))
    return own_failure(r.in, "cannot read back the decoded picture");
  if (!pnm.create(tw, th, ch, &why)) return own_failure(r.in, why);
  turn(stored.data(), w, h, ch, orientation, pnm.pixels());
  pnm.unmap();
  if (!vorlix_exact(pnm.path().c_str(), r.out, tw, th)) return library_failed();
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

vorlix_intake::CropMode crop_mode(const Request& r) {
  return r.flags & VORLIX_INTAKE_CROP_ATTENTION ? vorlix_intake::CropMode::Attention
                                                : vorlix_intake::CropMode::Centre;
}

// The size asked for; false when the library would refuse it (it then says
// why, through library_call).
bool crop_target(const Request& r, int* tw, int* th) {
  *tw = r.a;
  *th = r.op == VORLIX_INTAKE_THUMBNAIL ? r.a : r.b;
  return *tw >= 1 && *th >= 1 && !beyond_limits(*tw, *th);
}

int cut_and_resize(const Request& r, const unsigned char* pixels, long w, long h, int channels,
                   int size[2]) {
  int tw = 0, th = 0;
  crop_target(r, &tw, &th);
  const vorlix_intake::CoverPlan p =
      vorlix_intake::cover_plan(w, h, tw, th, r.flags & VORLIX_INTAKE_SHRINK_ONLY);
  const vorlix_intake::Window win =
      vorlix_intake::choose_window(pixels, w, h, channels, p.tw, p.th, crop_mode(r));
  std::string why;
  if (!vorlix_intake::exact_window(pixels, w, h, channels, win, r.out, p.tw, p.th, &why))
    return why.empty() ? library_failed() : own_failure(r.in, why);
  if (size) {
    size[0] = p.tw;
    size[1] = p.th;
  }
  return 1;
}

// Any file the library reads: decoded by it at its own size into a staged
// TGA, turned upright, cut and resized.
int library_cropped(const Request& r, int orientation, int size[2]) {
  long w = 0, h = 0;
  int tw = 0, th = 0;
  if (!crop_target(r, &tw, &th)) return library_call(r, size);
  if (!reported_size(r.in, &w, &h)) return library_failed();
  ScratchFolder scratch;
  std::string why;
  if (!scratch.make(&why)) return own_failure(r.in, why);
  if (!vorlix_exact(r.in, scratch.file().c_str(), static_cast<int>(w), static_cast<int>(h)))
    return library_failed();
  vorlix_intake::Picture pic;
  if (!vorlix_intake::read_tga(scratch.file(), &pic))
    return own_failure(r.in, "cannot read back the decoded picture");
  if (orientation > 1) {
    std::vector<unsigned char> upright(pic.pixels.size());
    turn(pic.pixels.data(), pic.w, pic.h, pic.channels, orientation, upright.data());
    pic.pixels.swap(upright);
    if (transposes(orientation)) std::swap(pic.w, pic.h);
  }
  return cut_and_resize(r, pic.pixels.data(), pic.w, pic.h, pic.channels, size);
}

// A JPEG decoded by libjpeg-turbo at the scale that covers the target.
int jpeg_cropped(const Request& r, const Header& hd, int orientation,
                 std::vector<unsigned char>* bytes, int size[2]) {
  const bool swap = transposes(orientation);
  const long uw = swap ? hd.height : hd.width, uh = swap ? hd.width : hd.height;
  int tw = 0, th = 0;
  if (!crop_target(r, &tw, &th)) return library_call(r, size);
  const vorlix_intake::CoverPlan p =
      vorlix_intake::cover_plan(uw, uh, tw, th, r.flags & VORLIX_INTAKE_SHRINK_ONLY);
  const int m = choose_scale(hd.width, hd.height, swap ? p.ch : p.cw, swap ? p.cw : p.ch);
  MemoryPnm pnm;
  std::string why;
  if (!decode(*bytes, m, orientation, &pnm, &why)) return own_failure(r.in, why);
  std::vector<unsigned char>().swap(*bytes);
  const long dw = scaled(swap ? hd.height : hd.width, m);
  const long dh = scaled(swap ? hd.width : hd.height, m);
  return cut_and_resize(r, pnm.pixels(), dw, dh, hd.components == 1 ? 1 : 3, size);
}

int resize(const Request& r, int size[2]) {
  const bool keep = r.flags & VORLIX_INTAKE_KEEP_ORIENTATION;
  const bool library = r.flags & VORLIX_INTAKE_LIBRARY_DECODE;
  const bool crop = cropping(r);
  std::vector<unsigned char> bytes;
  if ((keep && library) || !r.in || !r.out || !r.out[0] || !read_jpeg(r.in, &bytes))
    return crop && r.in && r.out ? library_cropped(r, 1, size) : library_call(r, size);
  Header hd;
  std::string why;
  if (!read_header(bytes, &hd, &why)) {
    if (library) return crop ? library_cropped(r, 1, size) : library_call(r, size);
    return own_failure(r.in, why);
  }
  const int orientation = keep || hd.orientation == 0 ? 1 : hd.orientation;
  if (crop && (library || (hd.components != 1 && hd.components != 3)))
    return library_cropped(r, orientation, size);
  if (library || (hd.components != 1 && hd.components != 3))
    return orientation == 1 ? library_call(r, size) : library_turned(r, hd, orientation, size);
  if (hd.width * hd.height > VORLIX_MAX_SOURCE_PIXELS) {
    set_error(
        "Failed to load image '%s': image claims %ldx%ld pixels, more than the %lld this "
        "library decodes",
        r.in, hd.width, hd.height, VORLIX_MAX_SOURCE_PIXELS);
    return 0;
  }
  if (crop) return jpeg_cropped(r, hd, orientation, &bytes, size);
  const long uw = transposes(orientation) ? hd.height : hd.width;
  const long uh = transposes(orientation) ? hd.width : hd.height;
  int tw = 0, th = 0;
  // Arguments the library refuses, and targets it refuses before decoding,
  // get its own message.
  if (!target_size(r, uw, uh, &tw, &th) || beyond_limits(tw, th)) return library_call(r, size);
  const bool swap = transposes(orientation);
  const int m = choose_scale(hd.width, hd.height, swap ? th : tw, swap ? tw : th);
  MemoryPnm pnm;
  if (!decode(bytes, m, orientation, &pnm, &why)) return own_failure(r.in, why);
  pnm.unmap();
  std::vector<unsigned char>().swap(bytes);  // only the decoded picture is held from here
  if (!vorlix_exact(pnm.path().c_str(), r.out, tw, th)) return library_failed();
  if (size) {
    size[0] = tw;
    size[1] = th;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Metadata kept on request (metadata.h): the library encodes into a staged
// file, and the EXIF segment is put into it on the way to the output.

// The staged path in the library's message is the output's.
void name_output(const std::string& staged, const char* out) {
  std::string text = g_error;
  for (std::size_t at = text.find(staged); at != std::string::npos; at = text.find(staged, at))
    text.replace(at, staged.size(), out), at += std::strlen(out);
  set_error("%s", text.c_str());
}

int resize_keeping(const Request& r, int size[2]) {
  std::vector<unsigned char> payload;
  if (!(r.flags & VORLIX_INTAKE_KEEP_METADATA) || !r.in || !r.out ||
      !vorlix_intake::jpeg_output(r.out) || !vorlix_intake::source_exif(r.in, &payload))
    return resize(r, size);
  vorlix_intake::StagedOutput staged;
  std::string why;
  if (!staged.make(&why)) return own_failure(r.in, why);
  Request to_stage = r;
  to_stage.out = staged.file().c_str();
  int written[2] = {0, 0};
  if (!resize(to_stage, written)) {
    name_output(staged.file(), r.out);
    return 0;
  }
  std::vector<unsigned char> kept;
  const bool upright = !(r.flags & VORLIX_INTAKE_KEEP_ORIENTATION);
  if (!vorlix_intake::kept_exif(payload, r.flags & VORLIX_INTAKE_KEEP_GPS, upright, written[0],
                                written[1], &kept, &why))
    return own_failure(r.in, why);
  int error = 0;
  if (!vorlix_intake::write_with_exif(staged.file(), r.out, kept, &why, &error)) {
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

}  // namespace

extern "C" int vorlix_intake_resize(const char* input_path, const char* output_path, int op, int a,
                                    int b, int flags, int size[2]) {
  g_error[0] = '\0';
  if (size) size[0] = size[1] = 0;
  if (op < VORLIX_INTAKE_EXACT || op > VORLIX_INTAKE_THUMBNAIL) {
    set_error("Unknown intake operation: %d", op);
    return 0;
  }
  try {
    const int crop = flags & (VORLIX_INTAKE_CROP_CENTRE | VORLIX_INTAKE_CROP_ATTENTION);
    if (crop == (VORLIX_INTAKE_CROP_CENTRE | VORLIX_INTAKE_CROP_ATTENTION) ||
        (crop && op != VORLIX_INTAKE_EXACT && op != VORLIX_INTAKE_THUMBNAIL)) {
      set_error("A cover crop is one of centre and attention, for exact and thumbnail");
      return 0;
    }
    return resize_keeping(Request{input_path, output_path, op, a, b, flags}, size);
  } catch (const std::bad_alloc&) {
    set_error("Failed to load image '%s': out of memory", input_path ? input_path : "");
  } catch (const std::exception& e) {
    set_error("%s", e.what());
  }
  return 0;
}

extern "C" const char* vorlix_intake_last_error(void) { return g_error; }

extern "C" int vorlix_intake_orientation(const char* path) {
  try {
    std::vector<unsigned char> bytes;
    Header hd;
    std::string why;
    return path && read_jpeg(path, &bytes) && read_header(bytes, &hd, &why) ? hd.orientation : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

#define VORLIX_INTAKE_TEXT(x) #x
#define VORLIX_INTAKE_STRING(x) VORLIX_INTAKE_TEXT(x)
extern "C" const char* vorlix_intake_version(void) {
  return "libjpeg-turbo " VORLIX_INTAKE_STRING(
      LIBJPEG_TURBO_VERSION) ", libexif " VORLIX_INTAKE_LIBEXIF_VERSION;
}
