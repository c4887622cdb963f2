// What one vorlix_intake_resize() call holds at its peak, from the JPEG's
// header alone (see intake.h): the hosts' memory budgets admit a file by it.
//
// Each term is a buffer the call makes on the path the file takes:
//   - the file itself, read whole when it is a regular file of at most
//     256 MiB that starts like a JPEG (on every path but the library's own
//     call with both KEEP_ORIENTATION and LIBRARY_DECODE);
//   - the intake's decode (one or three components, no LIBRARY_DECODE):
//     libjpeg-turbo's whole-image coefficients when the file has more than
//     one scan (progressive, or components coded apart), two bytes for each
//     coefficient of each component's blocks, then the picture at the chosen
//     scale in the memory file, and once more when it is turned; the
//     library then decodes that picture again and resamples it;
//   - the library's decode (LIBRARY_DECODE, four components): stb_image's
//     padded component planes, their coefficients as two-byte values when
//     the file is progressive, and the decoded picture, then the resample.
// The decode and the resample do not overlap, except for the buffers that
// live through both (the memory file, the decoded picture).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "intake.h"
#include "vorlix.h"

namespace {

constexpr long long kMaxPhotoBytes = 256LL << 20;  // read whole below this (intake.cpp)
// What resampling and encoding cost per output pixel beyond the output
// itself: the resampler's rows of floats and the encoder's buffers.
constexpr double kResampleBytesPerOutputByte = 3.0;
// libjpeg-turbo's and stb's own tables, row buffers and the saved EXIF data.
constexpr long long kDecoderBytes = 2LL << 20;

struct HeaderError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

[[noreturn]] void header_failed(j_common_ptr c) {
  std::longjmp(reinterpret_cast<HeaderError*>(c->err)->jump, 1);
}

void header_message(j_common_ptr, int) {}

struct Frame {
  long width = 0, height = 0;
  int components = 0;
  bool progressive = false, arithmetic = false, multi_scan = false;
  int max_h = 1, max_v = 1;
  int h_samp[4] = {1, 1, 1, 1}, v_samp[4] = {1, 1, 1, 1};
};

// The frame and first scan headers, read from the file (only as far as the
// first scan). False when it is no JPEG libjpeg-turbo can read a header of.
bool read_frame(std::FILE* file, Frame* f) {
  struct Reader {
    jpeg_decompress_struct cinfo;
    HeaderError err;
    ~Reader() { jpeg_destroy_decompress(&cinfo); }
  };
  Reader* r = new (std::nothrow) Reader();
  if (!r) return false;
  r->cinfo.err = jpeg_std_error(&r->err.pub);
  r->err.pub.error_exit = header_failed;
  r->err.pub.emit_message = header_message;
  bool ok = false;
  if (setjmp(r->err.jump) == 0) {
    jpeg_create_decompress(&r->cinfo);
    jpeg_stdio_src(&r->cinfo, file);
    jpeg_read_header(&r->cinfo, TRUE);
    jpeg_decompress_struct& c = r->cinfo;
    f->width = c.image_width;
    f->height = c.image_height;
    f->components = c.num_components;
    f->progressive = c.progressive_mode;
    f->arithmetic = c.arith_code;
    f->multi_scan = c.progressive_mode || c.comps_in_scan < c.num_components;
    for (int i = 0; i < c.num_components && i < 4; ++i) {
      f->h_samp[i] = c.comp_info[i].h_samp_factor;
      f->v_samp[i] = c.comp_info[i].v_samp_factor;
      f->max_h = std::max(f->max_h, f->h_samp[i]);
      f->max_v = std::max(f->max_v, f->v_samp[i]);
    }
    ok = f->width > 0 && f->height > 0 && f->components >= 1 && f->components <= 4;
  }
  delete r;
  return ok;
}

double real(long long v) { return static_cast<double>(v); }

long long ceil_div(long long a, long long b) { return (a + b - 1) / b; }

// The blocks of component i, padded to whole MCUs (how both decoders size
// their planes and coefficient arrays).
long long padded_blocks(const Frame& f, int i) {
  const long long mcus_x = ceil_div(f.width, 8LL * f.max_h);
  const long long mcus_y = ceil_div(f.height, 8LL * f.max_v);
  return mcus_x * f.h_samp[i] * mcus_y * f.v_samp[i];
}

// The target of the library's call for a w x h source (as intake.cpp works
// it out); false for arguments the library refuses before decoding.
bool target(int op, int a, int b, int flags, long w, long h, long* tw, long* th) {
  auto side = [](double exact) { return exact >= 1.0 ? std::lround(exact) : 1L; };
  if (op == VORLIX_INTAKE_EXACT) {
    *tw = a;
    *th = b;
    return a >= 1 && b >= 1;
  }
  if (op == VORLIX_INTAKE_PERCENT) {
    if (a <= 0) return false;
    *tw = side(std::round(static_cast<double>(w) * a / 100.0));
    *th = side(std::round(static_cast<double>(h) * a / 100.0));
  } else {
    const int mw = a, mh = op == VORLIX_INTAKE_THUMBNAIL ? a : b;
    if (mw <= 0 || mh <= 0) return false;
    double s = std::min(real(mw) / real(w), real(mh) / real(h));
    *tw = side(real(w) * s);
    *th = side(real(h) * s);
  }
  if ((flags & VORLIX_INTAKE_SHRINK_ONLY) && *tw >= w && *th >= h) {
    *tw = w;
    *th = h;
  }
  return *tw <= VORLIX_MAX_SIDE && *th <= VORLIX_MAX_SIDE &&
         static_cast<long long>(*tw) * *th <= VORLIX_MAX_PIXELS;
}

long scaled(long side, int m) { return (side * m + 7) / 8; }

// The scale m/8 the intake decodes at for a stored target of tw x th.
int scale_for(const Frame& f, long tw, long th) {
  for (int m = 1; m < 8; ++m)
    if (scaled(f.width, m) * 2 >= 5 * tw && scaled(f.height, m) * 2 >= 5 * th) return m;
  return 8;
}

// The resample and encode into an output of out_bytes.
double resample(double out_bytes) { return out_bytes * (1 + kResampleBytesPerOutputByte); }

long long intake_decode(const Frame& f, int op, int a, int b, int flags) {
  if (static_cast<long long>(f.width) * f.height > VORLIX_MAX_SOURCE_PIXELS) return 0;  // refused
  const int ch = f.components == 1 ? 1 : 3;
  double coefficients = 0;
  if (f.multi_scan)
    for (int i = 0; i < f.components; ++i) coefficients += 128.0 * real(padded_blocks(f, i));
  // The orientation is not read here: the larger of the two scales an
  // upright or a turned picture needs, and its turned copy, are counted.
  double worst = 0;
  for (bool swap : {false, true}) {
    long tw = 0, th = 0;
    if (!target(op, a, b, flags, swap ? f.height : f.width, swap ? f.width : f.height, &tw, &th))
      return 0;  // refused before any pixel is decoded
    const int m = scale_for(f, swap ? th : tw, swap ? tw : th);
    const double picture = real(scaled(f.width, m)) * real(scaled(f.height, m)) * ch;
    const double out = real(tw) * real(th) * ch;
    const double decoding = coefficients + 2 * picture;   // the memory file and the turned rows
    const double resizing = 2 * picture + resample(out);  // the memory file and its decode
    worst = std::max(worst, std::max(decoding, resizing));
  }
  return static_cast<long long>(worst);
}

long long library_decode(const Frame& f, int op, int a, int b, int flags) {
  // stb refuses these at their headers.
  if (f.arithmetic || static_cast<long long>(f.width) * f.height > VORLIX_MAX_SOURCE_PIXELS)
    return 0;
  double planes = 0;
  for (int i = 0; i < f.components; ++i) planes += 64.0 * real(padded_blocks(f, i));
  const double coefficients = f.progressive ? 2 * planes : 0;
  const int ch = f.components == 1 ? 1 : 3;
  const double picture = real(f.width) * real(f.height) * ch;
  double worst = 0;
  for (bool swap : {false, true}) {
    long tw = 0, th = 0;
    if (!target(op, a, b, flags, swap ? f.height : f.width, swap ? f.width : f.height, &tw, &th))
      return 0;  // refused before any pixel is decoded
    const double out = real(tw) * real(th) * ch;
    // Turned after the resample: the scratch file, its pixels read back,
    // the memory file and the library's decode of it, then the encode.
    const double turned = 4 * out + resample(out);
    worst = std::max(worst, std::max(planes + coefficients + picture, picture + resample(out)));
    worst = std::max(worst, turned);
  }
  return static_cast<long long>(worst);
}

}  // namespace

extern "C" long long vorlix_intake_peak_bytes(const char* path, int op, int a, int b, int flags) {
  if (!path || op < VORLIX_INTAKE_EXACT || op > VORLIX_INTAKE_THUMBNAIL) return -1;
  // A FIFO is not opened: that would let its writer go on into a reader
  // that leaves at once.
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  unsigned char head[3];
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || pread(fd, head, 3, 0) != 3 ||
      head[0] != 0xff || head[1] != 0xd8 || head[2] != 0xff) {
    close(fd);
    return -1;
  }
  std::FILE* file = fdopen(fd, "rb");
  if (!file) {
    close(fd);
    return -1;
  }
  Frame f;
  const bool read = read_frame(file, &f);
  std::fclose(file);
  if (!read) return -1;
  const bool keep = flags & VORLIX_INTAKE_KEEP_ORIENTATION;
  const bool library =
      (flags & VORLIX_INTAKE_LIBRARY_DECODE) || f.components == 4 || f.components == 2;
  const long long held =
      (keep && (flags & VORLIX_INTAKE_LIBRARY_DECODE)) || st.st_size > kMaxPhotoBytes
          ? 0
          : static_cast<long long>(st.st_size);
  const long long work =
      library ? library_decode(f, op, a, b, flags) : intake_decode(f, op, a, b, flags);
  return held + kDecoderBytes + work;
}
