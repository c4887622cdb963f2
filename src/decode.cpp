// The decoder door: every read of an image file goes through here.
//
// stb_image is not hardened against hostile files, so the door feeds it
// through its callback interface rather than letting it open the file:
//   - a read past the end of the file yields zero bytes, never what the
//     destination held before (several decoders ignore a short read and
//     would hand old heap or stack contents back as pixels);
//   - a file that ends before the decoder has all it needs is refused as
//     truncated, even where stb itself reports success (it fills the rest
//     with those zeros, or leaves a progressive JPEG unfinished); so is a
//     JPEG in which stb stops before its end marker, or whose scans hold
//     too little data for their blocks (jpeg_scans.h);
//   - a file whose header claims more than VORLIX_MAX_SOURCE_PIXELS is
//     refused before anything is allocated for it;
//   - a GIF whose first frame would cost far more decoding work than its
//     pixels need, a JPEG with more scans than any encoder writes, and a
//     PNG or JPEG holding more compressed data than a picture of its size
//     can need, are refused before they are decoded;
//   - a Softimage PIC file is decoded as RGBA and reduced here, because
//     stb's own reduction runs on a null buffer when the file is corrupt.
// Decoding through callbacks is exactly what stbi_load does with the FILE it
// opens itself, so valid files give the same pixels.
//
// Inputs that are not regular files (pipes, FIFOs, devices) are opened
// without waiting for a writer to appear and read into memory; within one
// operation a SingleRead (single_read.h) keeps what the first call
// opened, so every read of the path comes from the same file.
#include <fcntl.h>
#include <stb_image.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "byte_reader.h"
#include "decode_reason.h"
#include "gif_cost.h"
#include "internal.h"
#include "jpeg_scans.h"
#include "png_chunks.h"
#include "single_read.h"
#include "unique_fd.h"
#include "vorlix.h"

namespace vorlix {
namespace {

// The door's own reason for a refusal, preferred over stb's reason until the
// next call through the door on this thread.
thread_local const char* t_reason = nullptr;
thread_local char t_reason_text[160];

void refuse(const char* reason) noexcept { t_reason = reason; }

thread_local int t_open_error = 0;  // errno of the last open that failed
// errno of the system call that made the door's last call fail; 0 when the
// file's content was refused.
thread_local int t_system_error = 0;

// At the start of each call through the door: the reason a failure gives
// is always the call's own, never one an earlier call (or step) left.
void forget_reasons() noexcept {
  t_reason = nullptr;
  t_open_error = t_system_error = 0;
  vorlix_forget_decode_reason();
}

void refuse_with_errno(const char* what, int error) noexcept {
  t_system_error = error;
  std::snprintf(t_reason_text, sizeof t_reason_text, "%s: %s", what, std::strerror(error));
  refuse(t_reason_text);
}

constexpr const char* kTruncated = "file is truncated";

// A file read through stb's callbacks. The first bytes are kept so that the
// format can be told before stb reads anything, even from a pipe.
struct Source {
  std::FILE* file;
  unsigned char head[128];
  std::size_t head_len;
  std::size_t head_pos;
  // Where stb's context keeps its own read buffer: the first read of a pass
  // is always stb filling it, and later fills of it (each asks for its
  // whole size) may come back short at the end of the file without any
  // byte being missing.
  const char* stb_buffer;
  bool past_end;       // the decoder asked for bytes the file does not hold
  int read_error;      // errno of a failed read, 0 when none failed
  std::uint64_t size;  // bytes in the file (or the stream read into memory)
};

int source_read(void* user, char* data, int size) {
  auto* src = static_cast<Source*>(user);
  std::size_t want = size > 0 ? static_cast<std::size_t>(size) : 0;
  std::size_t got = 0;
  if (src->head_pos < src->head_len) {
    got = std::min(want, src->head_len - src->head_pos);
    std::memcpy(data, src->head + src->head_pos, got);
    src->head_pos += got;
  }
  if (got < want) {
    got += std::fread(data + got, 1, want - got, src->file);
    if (got < want && std::ferror(src->file) && src->read_error == 0)
      src->read_error = errno ? errno : EIO;
  }
  if (src->stb_buffer == nullptr) src->stb_buffer = data;
  bool buffer_fill = data == src->stb_buffer;
  if (got < want && (!buffer_fill || got == 0)) src->past_end = true;
  // stb copies straight into pixel rows and stack arrays and several of its
  // decoders do not check for a short count: what they get is zeros.
  if (got < want) std::memset(data + got, 0, want - got);
  return static_cast<int>(got);
}

// As stb's own stdio skip: seek, then read one byte to settle the end-of-file
// flag.
void source_skip(void* user, int n) {
  auto* src = static_cast<Source*>(user);
  if (n <= 0) return;
  std::size_t count = static_cast<std::size_t>(n);
  std::size_t in_head = std::min(count, src->head_len - src->head_pos);
  src->head_pos += in_head;
  count -= in_head;
  if (count == 0) return;
  // A stream held in memory cannot be sought past its end: go to the end
  // then, as a file would.
  if (std::fseek(src->file, static_cast<long>(count), SEEK_CUR) != 0)
    std::fseek(src->file, 0, SEEK_END);
  int ch = std::fgetc(src->file);
  if (ch != EOF) std::ungetc(ch, src->file);
}

int source_eof(void* user) {
  auto* src = static_cast<Source*>(user);
  if (src->head_pos < src->head_len) return 0;
  return std::feof(src->file) || std::ferror(src->file);
}

constexpr stbi_io_callbacks kCallbacks{source_read, source_skip, source_eof};

// The stream's bytes for src, read now or held from an earlier read of the
// same operation.
bool open_stream(const char* path, int fd, Source& src, FilePtr& owned, MallocPtr& stream) {
  const unsigned char* data = nullptr;
  std::size_t len = 0;
  if (const char* failure = stream_bytes(path, fd, data, len, stream, t_system_error)) {
    refuse(failure);
    return false;
  }
  src.size = len;
  owned.reset(::fmemopen(data != nullptr ? const_cast<unsigned char*>(data) : src.head, len, "rb"));
  return true;
}

// Opens path (or takes what this operation holds for it, rewound) and reads
// its first bytes. False (with stb's reason for a file it cannot open) when
// the open fails. The descriptor is close-on-exec, and opened without
// waiting for a FIFO's writer: a FIFO nobody writes to reads as empty
// instead of blocking the caller.
bool open_source(const char* path, Source& src, FilePtr& owned, MallocPtr& stream) {
  if (std::FILE* file = held_file(path, src.size)) {
    src.file = file;
    std::rewind(file);
  } else if (input_held(path)) {
    if (!open_stream(path, -1, src, owned, stream)) return false;
    src.file = owned.get();
  } else {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
      t_open_error = t_system_error = errno;
      refuse("can't fopen");
      return false;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      refuse_with_errno("can't stat the input", errno);
      return false;
    }
    if (S_ISREG(st.st_mode)) {
      owned.reset(::fdopen(fd.get(), "rb"));
      if (!owned) {
        t_system_error = errno;
        refuse("can't fopen");
        return false;
      }
      fd.release();  // the FILE owns it now
      src.size = static_cast<std::uint64_t>(st.st_size);
      src.file = keep_file(path, owned, src.size);
    } else if (S_ISDIR(st.st_mode)) {
      // As stb reading it itself: a directory reads as empty and so holds
      // no image type; the system's word for it is EISDIR.
      t_system_error = EISDIR;
      owned.reset(::fmemopen(src.head, 0, "rb"));
      src.file = owned.get();
    } else {
      // A pipe, FIFO or device cannot be rewound, and the checks below need
      // a second pass: take the bytes into memory first, within a bound.
      int flags = ::fcntl(fd.get(), F_GETFL);
      if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
      if (!open_stream(path, fd.get(), src, owned, stream)) return false;
      src.file = owned.get();
    }
  }
  if (src.file == nullptr) {
    t_system_error = ENOMEM;  // fmemopen's one failure
    refuse("can't fopen");
    return false;
  }
  src.head_len = std::fread(src.head, 1, sizeof src.head, src.file);
  src.head_pos = 0;
  return true;
}

// Back to the first byte, for another pass over the file (or the stream
// taken into memory), with a fresh account of what the pass reads.
void restart(Source& src) {
  src.head_pos = 0;
  src.stb_buffer = nullptr;
  src.past_end = false;
  std::clearerr(src.file);
  std::fseek(src.file, static_cast<long>(src.head_len), SEEK_SET);
}

bool starts_with(const Source& src, std::size_t at, const char* magic, std::size_t n) {
  return src.head_len >= at + n && std::memcmp(src.head + at, magic, n) == 0;
}

// stb's own test for a PIC file; no format tested before it can match these bytes.
bool is_pic(const Source& src) {
  return starts_with(src, 0, "\x53\x80\xF6\x34", 4) && starts_with(src, 88, "PICT", 4);
}

// As stb's marker reader: the start-of-image marker after any fill bytes.
bool is_jpeg(const Source& src) {
  std::size_t i = 0;
  while (i < src.head_len && src.head[i] == 0xFF) ++i;
  return i > 0 && i < src.head_len && src.head[i] == 0xD8;
}

bool is_gif(const Source& src) {
  return starts_with(src, 0, "GIF87a", 6) || starts_with(src, 0, "GIF89a", 6);
}

// The size a file's header claims, as stbi_info reads it. stb's PIC header
// reader refuses claims of more than 2^28 pixels that its decoder still
// allocates for (up to 2^29), so a PIC claim is read here when it fails.
bool claimed_size(Source& src, int& w, int& h) {
  int c = 0;
  if (stbi_info_from_callbacks(&kCallbacks, &src, &w, &h, &c)) return true;
  if (!is_pic(src) || src.head_len < 96) return false;
  w = be16(src.head + 92);
  h = be16(src.head + 94);
  return true;
}

// Refuses a file whose header claims more pixels than the library decodes.
// A header stb cannot read is left for the full decode to judge.
bool claims_too_much(Source& src) {
  int w = 0, h = 0;
  if (!claimed_size(src, w, h)) return false;
  // A top-down BMP reports a negative height and is decoded at its absolute
  // value, so the claim is judged by magnitude.
  std::int64_t pixels =
      std::llabs(static_cast<std::int64_t>(w)) * std::llabs(static_cast<std::int64_t>(h));
  if (pixels <= VORLIX_MAX_SOURCE_PIXELS) return false;
  std::snprintf(t_reason_text, sizeof t_reason_text,
                "image claims %dx%d pixels, more than the %lld this library decodes", w, h,
                VORLIX_MAX_SOURCE_PIXELS);
  refuse(t_reason_text);
  return true;
}

bool is_png(const Source& src) { return starts_with(src, 0, "\x89PNG\r\n\x1a\n", 8); }

// Whether a JPEG would cost more decoding work than its frame can need
// (with to_frame: more reading before its frame header than any file has).
// whole (when given) learns what the walk found of stb's decode (see
// stopped_short); that verdict waits for stb's, whose own reason for a
// failure stands.
bool jpeg_refused(Source& src, bool to_frame, JpegCheck* whole = nullptr) {
  JpegCheck check = check_jpeg_scans(src.file, to_frame);
  if (whole != nullptr) *whole = check;
  restart(src);
  if (check.too_many_scans) {
    refuse("JPEG has more than 100 scans, each decoding the whole image again (corrupt?)");
  } else if (check.too_much_data && check.width == 0) {
    refuse("JPEG holds more than a megabyte before its frame header (corrupt?)");
  } else if (check.too_much_data) {
    std::snprintf(t_reason_text, sizeof t_reason_text,
                  "JPEG scan data larger than a %dx%d image can need (corrupt?)", check.width,
                  check.height);
    refuse(t_reason_text);
  }
  return check.too_many_scans || check.too_much_data;
}

// Whether a PNG holds more compressed data than its image can need.
bool png_refused(Source& src) {
  PngDataCheck check = check_png_data(src.file);
  if (!check.beyond_need) return false;
  std::snprintf(t_reason_text, sizeof t_reason_text,
                "PNG compressed data larger than a %ux%u image can need (corrupt?)", check.width,
                check.height);
  refuse(t_reason_text);
  return true;
}

// PIC files are decoded as RGBA; drop the alpha channel the file does not have.
void drop_pic_alpha(unsigned char* pixels, int w, int h, int channels) {
  if (channels != 3) return;
  std::size_t count = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  for (std::size_t i = 0; i < count; ++i) std::memmove(pixels + i * 3, pixels + i * 4, 3);
}

// Whether an uncompressed BMP holds every row its header promises (the last
// row's padding aside). stb reads some valid BMPs past their end: with a
// palette before 16- or 24-bit pixels it skips the palette twice, and then
// reads zeros for as many bytes at the bottom. Such a file is whole, and
// decodes as it always has.
bool bmp_holds_its_rows(const Source& src) {
  if (!starts_with(src, 0, "BM", 2) || src.head_len < 54) return false;
  const unsigned char* h = src.head;
  std::uint64_t offset = le32(h + 10), header = le32(h + 14);
  std::int64_t width = 0, height = 0;
  unsigned bits = 0;
  if (header == 12) {
    width = le16(h + 18);
    height = le16(h + 20);
    bits = le16(h + 24);
  } else {
    width = static_cast<std::int32_t>(le32(h + 18));
    height = std::llabs(static_cast<std::int32_t>(le32(h + 22)));
    bits = le16(h + 28);
    std::uint32_t compression = le32(h + 30);
    if (compression != 0 && compression != 3 && compression != 6) return false;
  }
  if (width <= 0 || height <= 0 || bits == 0 || bits > 32) return false;
  std::uint64_t row = (static_cast<std::uint64_t>(width) * bits + 7) / 8;
  std::uint64_t stride = (row + 3) & ~std::uint64_t{3};
  return src.size >= offset + stride * static_cast<std::uint64_t>(height - 1) + row;
}

// Whether the file starts like a format stb tries before TGA, which has no
// signature of its own and is the decoder's last guess.
bool signed_format(const Source& src) {
  static constexpr struct {
    const char* magic;
    std::size_t len;
  } kSignatures[] = {{"\x89PNG", 4}, {"BM", 2}, {"GIF8", 4},        {"8BPS", 4},
                     {"P5", 2},      {"P6", 2}, {"#?RADIANCE", 10}, {"#?RGBE", 6}};
  for (const auto& sig : kSignatures)
    if (starts_with(src, 0, sig.magic, sig.len)) return true;
  return is_jpeg(src) || is_pic(src);
}

// Whether a TGA file is shorter than its header says its pixels must take,
// raw or run-length encoded (a packet of one header byte and one pixel
// covers at most 128 pixels). Such a file could only be decoded from the
// zeros past its end, and an 18-byte header claiming 16384 x 16384 pixels
// would cost a second and most of a gigabyte before saying so.
bool tga_shorter_than_its_pixels(const Source& src) {
  if (src.head_len < 18 || signed_format(src)) return false;
  const unsigned char* h = src.head;
  int colormap = h[1], type = h[2];
  bool rle = type >= 9;
  int base = rle ? type - 8 : type;
  if (colormap > 1 || base < 1 || base > 3 || (colormap == 1) != (base == 1)) return false;
  std::uint64_t w = le16(h + 12), ht = le16(h + 14);
  std::uint64_t pixel_bytes = (h[16] + 7u) / 8u;
  if (w == 0 || ht == 0 || pixel_bytes == 0 || pixel_bytes > 4) return false;
  std::uint64_t palette = colormap == 1 ? le16(h + 5) * ((h[7] + 7u) / 8u) : 0;
  std::uint64_t pixels = w * ht;
  std::uint64_t data = rle ? (pixels + 127) / 128 * (1 + pixel_bytes) : pixels * pixel_bytes;
  return src.size < 18 + h[0] + palette + data;
}

// What a finished decode says about the file, beyond stb's verdict: a read
// error, or a decode that ran past the end of the file (stb then decodes
// zeros, and may call the result a success). A file stb cannot even tell
// the type of keeps stb's reason, as an empty one always has.
bool decode_was_whole(const Source& src, bool stb_succeeded) {
  if (src.read_error != 0) {
    refuse_with_errno("error reading the file", src.read_error);
    return false;
  }
  if (!src.past_end) return true;
  if (stb_succeeded && bmp_holds_its_rows(src)) return true;
  const char* stb_reason = stbi_failure_reason();
  if (stb_succeeded || stb_reason == nullptr || std::strcmp(stb_reason, "unknown image type") != 0)
    refuse(kTruncated);
  return false;
}

// Whether stb called a JPEG decoded that it stopped decoding early: the
// rest of the picture is the zeros it started from. The walk finds where
// stb stops at a marker and the data its scans lack; where stb stops at a
// restart point that its Huffman decode reached too soon (a changed byte
// in that interval), it then reads no further than the next restart
// marker and the 128 bytes of its read buffer, short of the end marker.
bool stopped_short(const Source& src, const JpegCheck& jpeg) {
  if (jpeg.cut_short) return true;
  if (jpeg.end_of_image < 0) return false;
  long read = src.head_pos < src.head_len ? static_cast<long>(src.head_pos) : std::ftell(src.file);
  return read >= 0 && read < jpeg.end_of_image;
}

}  // namespace

unsigned char* load_pixels(const char* path, int* width, int* height, int* channels) noexcept {
  forget_reasons();
  Source src{};
  MallocPtr stream;  // declared first: the FILE reading it closes before it goes
  FilePtr owned;
  if (!open_source(path, src, owned, stream)) return nullptr;
  if (is_jpeg(src) && jpeg_refused(src, true)) return nullptr;
  // Every source can be read again from the start: the checks each take
  // their own pass (the GIF and JPEG scans rewind the file themselves), and
  // the decode starts over after them.
  if (claims_too_much(src)) return nullptr;
  if (tga_shorter_than_its_pixels(src)) {
    refuse(kTruncated);
    return nullptr;
  }
  if (is_gif(src) && gif_first_frame_too_costly(src.file)) {
    refuse("GIF frame data would cost far more decoding work than its pixels (corrupt?)");
    return nullptr;
  }
  JpegCheck jpeg{};
  jpeg.end_of_image = -1;
  if (is_jpeg(src) && jpeg_refused(src, false, &jpeg)) return nullptr;
  if (is_png(src) && png_refused(src)) return nullptr;
  restart(src);
  bool pic = is_pic(src);
  PixelsPtr pixels(
      stbi_load_from_callbacks(&kCallbacks, &src, width, height, channels, pic ? 4 : 0));
  if (!decode_was_whole(src, pixels != nullptr)) return nullptr;
  if (pixels && stopped_short(src, jpeg)) {
    refuse(kTruncated);
    return nullptr;
  }
  if (pixels && pic) drop_pic_alpha(pixels.get(), *width, *height, *channels);
  return pixels.release();
}

void free_pixels(unsigned char* pixels) noexcept { stbi_image_free(pixels); }

bool read_header(const char* path, int* width, int* height, int* channels) noexcept {
  forget_reasons();
  Source src{};
  MallocPtr stream;
  FilePtr owned;
  if (!open_source(path, src, owned, stream)) return false;
  if (is_jpeg(src) && jpeg_refused(src, true)) return false;
  return stbi_info_from_callbacks(&kCallbacks, &src, width, height, channels) != 0;
}

int open_error() noexcept { return t_open_error; }

const char* failure_reason() noexcept {
  return t_reason != nullptr ? t_reason : stbi_failure_reason();
}

void set_decode_error(const char* action, const char* path) noexcept {
  const char* reason = failure_reason();
  // stb's reason when one of its allocations failed.
  bool out_of_memory = reason != nullptr && std::strcmp(reason, "outofmem") == 0;
  set_system_error(out_of_memory ? ENOMEM : t_system_error, "Failed to %s '%s': %s", action, path,
                   reason != nullptr ? reason : "unknown error");
}

}  // namespace vorlix
