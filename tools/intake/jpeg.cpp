// The JPEG decoder (jpeg.h): libjpeg-turbo, strict, with the EXIF
// orientation read by libexif.
#include "jpeg.h"

#include <libexif/exif-data.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>

#include "colour.h"
#include "turn.h"

namespace vorlix_intake {

const char kTooManyScans[] =
    "JPEG has more than 100 scans, each decoding the whole image again (corrupt?)";

// Each side of a scaled decode that is cut to whole() stays at least 5/2
// times the target's, so that the filter still has the detail it
// resamples from: at twice, a 3709x5563 photo fitted into 800x600 came
// within 36.9 dB of the library's own decode, at 5/2 within 40 dB
// (docs/robustness.md); that loss was the decode's partial last row and
// column, resampled whole. A decode resampled from the exact region the
// picture covers loses nothing to them: twice the target is enough there
// (bench/floor.cpp measured every rule: docs/behaviour.md).
constexpr long kCoverNum = 5, kCoverDen = 2;
constexpr long kExactNum = 2, kExactDen = 1;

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
  unsigned char* spare = nullptr;   // one decoded row, when the sides are cut
  std::string unused_notice;        // a CMYK profile's notice, said for the first row only
  ~Jpeg() {
    jpeg_destroy_decompress(&cinfo);
    std::free(stored);
    std::free(spare);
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
// none (exif_orientation_of).
int exif_orientation(j_decompress_ptr cinfo) {
  for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next) {
    if (m->marker != JPEG_APP0 + 1 || m->data_length < 6 || std::memcmp(m->data, "Exif\0\0", 6))
      continue;
    return exif_orientation_of(m->data, m->data_length);
  }
  return 0;
}

// The ICC profile of the APP2 segments, in their sequence order; empty when
// there is none or its chunks do not add up.
std::vector<unsigned char> icc_profile(j_decompress_ptr cinfo) {
  JOCTET* data = nullptr;
  unsigned int length = 0;
  std::vector<unsigned char> icc;
  if (jpeg_read_icc_profile(cinfo, &data, &length) && data) icc.assign(data, data + length);
  std::free(data);
  return icc;
}

}  // namespace

int exif_orientation_of(const unsigned char* exif, std::size_t size) {
  ExifData* data = exif_data_new();
  if (!data) return 0;
  exif_data_unset_option(data, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(data, exif, static_cast<unsigned int>(size));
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

bool read_header(const Input& in, Header* h, std::string* why) {
  std::unique_ptr<Jpeg> j = new_jpeg();
  if (setjmp(j->err.jump)) {
    *why = j->err.message;
    return false;
  }
  jpeg_create_decompress(&j->cinfo);
  j->read_from(in);
  jpeg_save_markers(&j->cinfo, JPEG_APP0 + 1, 0xffff);
  jpeg_save_markers(&j->cinfo, JPEG_APP0 + 2, 0xffff);
  jpeg_read_header(&j->cinfo, TRUE);
  const jpeg_decompress_struct& c = j->cinfo;
  h->width = c.image_width;
  h->height = c.image_height;
  h->components = c.num_components;
  h->orientation = exif_orientation(&j->cinfo);
  h->icc = icc_profile(&j->cinfo);
  h->adobe_inverted = c.saw_Adobe_marker;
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
  // Passes over bytes up to the next 0xff, a buffer at a time (scan data
  // is most of the file); 0xff, or -1 at the end.
  int next_ff() {
    for (;;) {
      if (at_ == len_ && !refill()) return -1;
      const void* found = std::memchr(p_ + at_, 0xff, len_ - at_);
      if (found) {
        at_ = static_cast<std::size_t>(static_cast<const unsigned char*>(found) - p_) + 1;
        return 0xff;
      }
      at_ = len_;
    }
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
    if (w.next_ff() < 0) break;  // past scan data, or bytes between markers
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

int choose_scale(long w, long h, long tw, long th, bool exact) {
  const long num = exact ? kExactNum : kCoverNum, den = exact ? kExactDen : kCoverDen;
  for (int m = 1; m < 8; ++m)
    if (scaled(w, m) * den >= num * tw && scaled(h, m) * den >= num * th) return m;
  return 8;
}

bool decode_jpeg(const Input& in, int m, int asked_orientation, bool exact, PixelRoom* room,
                 Decoded* out, bool* staged, std::string* why, std::string* notice) {
  const int orientation = exact ? 1 : asked_orientation;
  *staged = true;
  std::unique_ptr<Jpeg> j = new_jpeg();
  if (setjmp(j->err.jump)) {
    *why = j->err.message;
    return false;
  }
  jpeg_decompress_struct& c = j->cinfo;
  jpeg_create_decompress(&c);
  j->read_from(in);
  jpeg_save_markers(&c, JPEG_APP0 + 2, 0xffff);
  jpeg_read_header(&c, TRUE);
  out->icc = icc_profile(&c);
  // CMYK (and YCCK, which libjpeg turns into CMYK) becomes RGB through its
  // profile once decoded (colour.h).
  const bool cmyk = c.num_components == 4;
  c.scale_num = static_cast<unsigned>(m);
  c.scale_denom = 8;
  c.out_color_space = c.num_components == 1 ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_calc_output_dimensions(&c);
  const long dw = c.output_width, dh = c.output_height;  // libjpeg's rounded-up sides
  const long w = exact ? dw : std::min(dw, whole(c.image_width, m));
  const long h = exact ? dh : std::min(dh, whole(c.image_height, m));
  const int ch = c.output_components;  // as decoded: 4 for CMYK
  const int out_ch = cmyk ? 3 : ch;
  const long uw = transposes(orientation) ? h : w, uh = transposes(orientation) ? w : h;
  // Asked for before libjpeg allocates its buffers.
  unsigned char* pixels = room->room(uw, uh, out_ch, why);
  if (!pixels) {
    *staged = false;
    return false;
  }
  jpeg_start_decompress(&c);
  unsigned char* rows = pixels;
  if (orientation > 1 || cmyk) {
    j->stored = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(dw * dh * ch)));
    if (!j->stored) {
      *why = "out of memory for the decoded picture";
      return false;
    }
    rows = j->stored;
  }
  // Rows are packed at the kept width: each decoded row is written where
  // its kept part belongs, its cut pixels landing on the next row's start
  // (written over next). The last kept row in the room, which has no room
  // after it, and the cut rows go through a spare row.
  const bool spare_last = rows == pixels && w < dw;
  if (spare_last || h < dh) {
    j->spare = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(dw * ch)));
    if (!j->spare) {
      *why = "out of memory for the decoded picture";
      return false;
    }
  }
  while (c.output_scanline < c.output_height) {
    const long y = static_cast<long>(c.output_scanline);
    unsigned char* at = y < h ? rows + static_cast<std::ptrdiff_t>(y) * w * ch : nullptr;
    const bool spare = !at || (spare_last && y == h - 1);
    JSAMPROW row = spare ? j->spare : at;
    jpeg_read_scanlines(&c, &row, 1);
    if (spare && at) std::memcpy(at, j->spare, static_cast<std::size_t>(w * ch));
  }
  jpeg_finish_decompress(&c);  // reads on to the end marker: a cut file fails here
  if (cmyk) {
    // Row by row into RGB at the start of the same buffer (each RGB row
    // ends before the next CMYK row starts), or straight into the room.
    if (!j->spare)
      j->spare = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(dw * ch)));
    if (!j->spare) {
      *why = "out of memory for the decoded picture";
      return false;
    }
    unsigned char* rgb = orientation > 1 ? j->stored : pixels;
    const std::size_t n = static_cast<std::size_t>(w);
    for (long y = 0; y < h; ++y) {
      cmyk_to_srgb(j->stored + static_cast<std::size_t>(y) * n * 4, n, c.saw_Adobe_marker, out->icc,
                   j->spare, y == 0 ? notice : &j->unused_notice);
      std::memcpy(rgb + static_cast<std::size_t>(y) * n * 3, j->spare, n * 3);
    }
    out->icc.clear();  // used: the pixels are sRGB now
  }
  if (orientation > 1) turn(j->stored, w, h, out_ch, orientation, pixels);
  out->width = uw;
  out->height = uh;
  out->channels = out_ch;
  out->pixels = pixels;
  out->orientation = orientation;
  out->region_w = exact ? static_cast<double>(c.image_width) * m / 8 : static_cast<double>(uw);
  out->region_h = exact ? static_cast<double>(c.image_height) * m / 8 : static_cast<double>(uh);
  return true;
}

}  // namespace vorlix_intake
