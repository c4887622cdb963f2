// The decoder door: every read of an image file goes through here.
//
// stb_image is not hardened against hostile files, so the door feeds it
// through its callback interface rather than letting it open the file:
//   - a read past the end of the file yields zero bytes, never what the
//     destination held before (several decoders ignore a short read and
//     would hand old heap or stack contents back as pixels);
//   - a file whose header claims more than VORLIX_MAX_SOURCE_PIXELS is
//     refused before anything is allocated for it;
//   - a GIF whose first frame would cost far more decoding work than its
//     pixels need, and a JPEG with more scans than any encoder writes, are
//     refused before they are decoded;
//   - a Softimage PIC file is decoded as RGBA and reduced here, because
//     stb's own reduction runs on a null buffer when the file is corrupt.
// Decoding through callbacks is exactly what stbi_load does with the FILE it
// opens itself, so valid files give the same pixels.
#include <stb_image.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gif_cost.h"
#include "internal.h"
#include "jpeg_scans.h"
#include "vorlix.h"

namespace vorlix {
namespace {

// The door's own reason for a refusal, preferred over stb's reason until the
// next call through the door on this thread.
thread_local const char* t_reason = nullptr;
thread_local char t_reason_text[160];

void refuse(const char* reason) noexcept { t_reason = reason; }

// A file read through stb's callbacks. The first bytes are kept so that the
// format can be told before stb reads anything, even from a pipe.
struct Source {
  std::FILE* file;
  unsigned char head[128];
  std::size_t head_len;
  std::size_t head_pos;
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
  if (got < want) got += std::fread(data + got, 1, want - got, src->file);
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
  std::fseek(src->file, static_cast<long>(count), SEEK_CUR);
  int ch = std::fgetc(src->file);
  if (ch != EOF) std::ungetc(ch, src->file);
}

int source_eof(void* user) {
  auto* src = static_cast<Source*>(user);
  if (src->head_pos < src->head_len) return 0;
  return std::feof(src->file) || std::ferror(src->file);
}

constexpr stbi_io_callbacks kCallbacks{source_read, source_skip, source_eof};

constexpr std::size_t kMaxStreamBytes = std::size_t{256} << 20;

// Reads all of file into a new buffer of at most kMaxStreamBytes.
bool slurp(std::FILE* file, MallocPtr& buffer, std::size_t& len) {
  std::size_t capacity = 0;
  len = 0;
  for (;;) {
    if (len == capacity) {
      if (capacity == kMaxStreamBytes) {
        refuse("input stream larger than 268435456 bytes");
        return false;
      }
      capacity = std::min(kMaxStreamBytes, capacity == 0 ? std::size_t{1} << 16 : capacity * 2);
      void* grown = std::realloc(buffer.get(), capacity);
      if (grown == nullptr) {
        refuse("out of memory reading the input stream");
        return false;
      }
      (void)buffer.release();
      buffer.reset(static_cast<unsigned char*>(grown));
    }
    std::size_t got = std::fread(buffer.get() + len, 1, capacity - len, file);
    len += got;
    // A read error ends the stream as the end of file does, as it would for
    // stb reading the file itself (a directory, say, then has no image type).
    if (got == 0) return true;
  }
}

// Opens path and reads its first bytes. False (with stb's reason for a file
// it cannot open) when fopen fails.
bool open_source(const char* path, Source& src, FilePtr& holder, MallocPtr& stream) {
  holder.reset(std::fopen(path, "rb"));
  if (!holder) {
    refuse("can't fopen");
    return false;
  }
  struct stat st{};
  if (::fstat(::fileno(holder.get()), &st) != 0 || !S_ISREG(st.st_mode)) {
    // A pipe, FIFO or device cannot be rewound, and the checks above need a
    // second pass: take the bytes into memory first, within a bound.
    std::size_t len = 0;
    if (!slurp(holder.get(), stream, len)) return false;
    holder.reset(::fmemopen(stream.get(), len, "rb"));
    if (!holder) {
      refuse("can't fopen");
      return false;
    }
  }
  src.file = holder.get();
  src.head_len = std::fread(src.head, 1, sizeof src.head, src.file);
  src.head_pos = 0;
  return true;
}

// Back to the first byte, for another pass over the file (or the stream
// taken into memory).
bool restart(Source& src) {
  src.head_pos = 0;
  std::clearerr(src.file);
  return std::fseek(src.file, static_cast<long>(src.head_len), SEEK_SET) == 0;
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
  w = (src.head[92] << 8) | src.head[93];
  h = (src.head[94] << 8) | src.head[95];
  return true;
}

// Refuses a file whose header claims more pixels than the library decodes.
// A header stb cannot read is left for the full decode to judge.
bool claims_too_much(Source& src) {
  int w = 0, h = 0;
  if (!claimed_size(src, w, h)) return false;
  // A top-down BMP reports a negative height and is decoded at its absolute
  // value, so the claim is judged by magnitude.
  std::int64_t pixels = std::llabs(static_cast<std::int64_t>(w)) * std::llabs(static_cast<std::int64_t>(h));
  if (pixels <= VORLIX_MAX_SOURCE_PIXELS) return false;
  std::snprintf(t_reason_text, sizeof t_reason_text,
                "image claims %dx%d pixels, more than the %lld this library decodes", w, h,
                VORLIX_MAX_SOURCE_PIXELS);
  refuse(t_reason_text);
  return true;
}

// PIC files are decoded as RGBA; drop the alpha channel the file does not have.
void keep_channels(unsigned char* pixels, int w, int h, int channels) {
  if (channels != 3) return;
  std::size_t count = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  for (std::size_t i = 0; i < count; ++i) std::memmove(pixels + i * 3, pixels + i * 4, 3);
}

}  // namespace

unsigned char* load_pixels(const char* path, int* width, int* height, int* channels) noexcept {
  t_reason = nullptr;
  Source src{};
  MallocPtr stream;  // declared first: the FILE reading it closes before it goes
  FilePtr holder;
  if (!open_source(path, src, holder, stream)) return nullptr;
  // Every source can be read again from the start: the checks each take
  // their own pass (the GIF and JPEG scans rewind the file themselves), and
  // the decode starts over after them.
  if (claims_too_much(src)) return nullptr;
  if (is_gif(src) && gif_first_frame_too_costly(src.file)) {
    refuse("GIF frame data would cost far more decoding work than its pixels (corrupt?)");
    return nullptr;
  }
  if (is_jpeg(src) && jpeg_has_too_many_scans(src.file)) {
    refuse("JPEG has more than 100 scans, each decoding the whole image again (corrupt?)");
    return nullptr;
  }
  restart(src);
  bool pic = is_pic(src);
  unsigned char* pixels = stbi_load_from_callbacks(&kCallbacks, &src, width, height, channels, pic ? 4 : 0);
  if (pixels != nullptr && pic) keep_channels(pixels, *width, *height, *channels);
  return pixels;
}

void free_pixels(unsigned char* pixels) noexcept { stbi_image_free(pixels); }

bool read_header(const char* path, int* width, int* height, int* channels) noexcept {
  t_reason = nullptr;
  Source src{};
  MallocPtr stream;
  FilePtr holder;
  if (!open_source(path, src, holder, stream)) return false;
  return stbi_info_from_callbacks(&kCallbacks, &src, width, height, channels) != 0;
}

const char* failure_reason() noexcept { return t_reason != nullptr ? t_reason : stbi_failure_reason(); }

}  // namespace vorlix
