// The PNG decoder (png.h).
#include "png.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "jpeg.h"
#include "png_chunks.h"
#include "turn.h"
#include "vorlix.h"

namespace vorlix_intake {
namespace {

const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

unsigned long be32(const unsigned char* p) {
  return static_cast<unsigned long>(p[0]) << 24 | static_cast<unsigned long>(p[1]) << 16 |
         static_cast<unsigned long>(p[2]) << 8 | p[3];
}

// The profile of an iCCP chunk's body: its name (1 to 79 bytes), a zero,
// the method (0, deflate) and the zlib stream; empty when it does not
// inflate whole within kMaxProfileBytes.
std::vector<unsigned char> inflate_profile(const unsigned char* body, std::size_t size) {
  if (size < 3) return {};  // an empty body is no buffer at all
  const void* end = std::memchr(body, 0, size < 81 ? size : 81);
  if (!end) return {};
  const std::size_t at =
      static_cast<std::size_t>(static_cast<const unsigned char*>(end) - body) + 1;
  if (at < 2 || at >= size || body[at] != 0) return {};
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return {};
  std::vector<unsigned char> out;
  z.next_in = const_cast<unsigned char*>(body + at + 1);
  z.avail_in = static_cast<uInt>(size - at - 1);
  int status = Z_OK;
  while (status == Z_OK) {
    if (out.size() >= kMaxProfileBytes) break;
    const std::size_t have = out.size();
    out.resize(have + (have < 65536 ? 65536 : have));
    if (out.size() > kMaxProfileBytes) out.resize(kMaxProfileBytes);
    z.next_out = out.data() + have;
    z.avail_out = static_cast<uInt>(out.size() - have);
    status = inflate(&z, Z_NO_FLUSH);
    out.resize(out.size() - z.avail_out);
  }
  inflateEnd(&z);
  if (status != Z_STREAM_END) return {};
  return out;
}

// The orientation of an eXIf chunk's body: a TIFF header and its IFDs.
int exif_chunk_orientation(const unsigned char* body, std::size_t size) {
  std::vector<unsigned char> exif(6 + size);
  std::memcpy(exif.data(), "Exif\0\0", 6);
  std::memcpy(exif.data() + 6, body, size);
  return exif_orientation_of(exif.data(), exif.size());
}

// Reads `size` bytes at `at` of the input; false when they are not all there.
bool read_at(const Input& in, unsigned long long at, unsigned char* into, std::size_t size) {
  if (in.stream()) {
    const std::vector<unsigned char>& b = in.bytes();
    if (at > b.size() || b.size() - at < size) return false;
    if (size) std::memcpy(into, b.data() + at, size);
    return true;
  }
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(in.fd(), into + done, size - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The chunks from IHDR to the first IDAT, through `read` (offset, into,
// size) over the file; then the IDAT chunks' lengths up to IEND, summed
// (their bodies not read) and held to the library's bound on compressed
// data, so that a file the library refuses for it is left to the library.
// A side above PNG's own limit (2^31 - 1) is no header for the intake.
template <typename Read>
bool walk_chunks(Read read, PngHeader* h) {
  unsigned char head[8];
  if (!read(0, head, 8) || std::memcmp(head, kSignature, 8) != 0) return false;
  unsigned long long at = 8;
  bool first = true, pixels = false;  // pixels: past the first IDAT
  std::uint64_t bound = UINT64_MAX, idat = 0;
  for (;;) {
    unsigned char c[8];
    if (!read(at, c, 8)) return !first;
    const unsigned long length = be32(c);
    const unsigned char* type = c + 4;
    if (!first && !std::memcmp(type, "IDAT", 4)) {
      pixels = true;
      idat += length;
      if (idat > bound) return false;
      at += 12ULL + length;
      continue;
    }
    if (!first && !std::memcmp(type, "IEND", 4)) return true;
    if (length > 0x7fffffffUL) return !first;
    if (first) {
      unsigned char ihdr[13];
      if (std::memcmp(type, "IHDR", 4) != 0 || length != 13 || !read(at + 8, ihdr, 13))
        return false;
      const unsigned long width = be32(ihdr), height = be32(ihdr + 4);
      if (width == 0 || height == 0 || width > 0x7fffffffUL || height > 0x7fffffffUL) return false;
      h->width = static_cast<long>(width);
      h->height = static_cast<long>(height);
      bound = vorlix::png_data_bound(static_cast<std::uint32_t>(width),
                                     static_cast<std::uint32_t>(height), ihdr[8], ihdr[9]);
      first = false;
    } else if (pixels) {
      // Past the first IDAT only the IDAT lengths are read.
    } else if (!std::memcmp(type, "iCCP", 4) && !h->iccp) {
      h->iccp = true;
      if (length <= kMaxProfileBytes) {
        std::vector<unsigned char> body(length);
        if (read(at + 8, body.data(), body.size()))
          h->icc = inflate_profile(body.data(), body.size());
      }
    } else if (!std::memcmp(type, "eXIf", 4) && h->orientation == 0 && length >= 8 &&
               length <= (1u << 20)) {
      std::vector<unsigned char> body(length);
      if (read(at + 8, body.data(), body.size()))
        h->orientation = exif_chunk_orientation(body.data(), body.size());
    }
    at += 12ULL + length;
  }
}

// stb reads the input through these: a read past the end gives no bytes
// and is marked, so a cut file fails as truncated (as the library's door
// does), not with the zeros stb would decode.
// stb's own buffer fills (the first read lands in it) may come back short at
// the end of the file without any byte missing; any other short read, or
// a fill that gets nothing, asked for bytes the file does not hold.
struct Reader {
  const Input* in;
  unsigned long long at = 0;
  bool past_end = false, read_error = false;
  const char* stb_buffer = nullptr;
};

int reader_read(void* user, char* data, int size) {
  auto* r = static_cast<Reader*>(user);
  std::size_t got = 0;
  if (r->in->stream()) {
    const std::vector<unsigned char>& b = r->in->bytes();
    const std::size_t left = r->at < b.size() ? b.size() - static_cast<std::size_t>(r->at) : 0;
    got = left < static_cast<std::size_t>(size) ? left : static_cast<std::size_t>(size);
    if (got) std::memcpy(data, b.data() + r->at, got);
  } else {
    while (got < static_cast<std::size_t>(size)) {
      const ssize_t n = pread(r->in->fd(), data + got, static_cast<std::size_t>(size) - got,
                              static_cast<off_t>(r->at + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) r->read_error = true;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  r->at += got;
  if (!r->stb_buffer) r->stb_buffer = data;
  const std::size_t want = static_cast<std::size_t>(size);
  if (got < want && (data != r->stb_buffer || got == 0)) r->past_end = true;
  if (got < want) std::memset(data + got, 0, want - got);
  return static_cast<int>(got);
}

void reader_skip(void* user, int n) {
  auto* r = static_cast<Reader*>(user);
  if (n < 0 && static_cast<unsigned long long>(-static_cast<long long>(n)) > r->at)
    r->at = 0;
  else
    r->at = static_cast<unsigned long long>(static_cast<long long>(r->at) + n);
}

int reader_eof(void* user) {
  auto* r = static_cast<Reader*>(user);
  if (r->in->stream()) return r->at >= r->in->bytes().size();
  return r->at >= static_cast<unsigned long long>(r->in->size());
}

struct StbFree {
  void operator()(unsigned char* p) const { stb_png_free(p); }
};

}  // namespace

bool read_png_chunks(const unsigned char* bytes, std::size_t size, PngHeader* h) {
  return walk_chunks(
      [&](unsigned long long at, unsigned char* into, std::size_t n) {
        if (at > size || size - at < n) return false;
        if (n) std::memcpy(into, bytes + at, n);  // an empty chunk's body is no buffer
        return true;
      },
      h);
}

bool read_png_header(const Input& in, PngHeader* h) {
  return walk_chunks([&](unsigned long long at, unsigned char* into,
                         std::size_t n) { return read_at(in, at, into, n); },
                     h);
}

bool decode_png(const Input& in, int orientation, PixelRoom* room, Decoded* out, bool* staged,
                std::string* why) {
  *staged = true;
  Reader reader{&in};
  int w = 0, h = 0, ch = 0;
  const char* reason = nullptr;
  std::unique_ptr<unsigned char, StbFree> pixels(stb_png_decode(
      PngReader{reader_read, reader_skip, reader_eof}, &reader, &w, &h, &ch, &reason));
  if (reader.read_error) {
    *why = "error reading the file";
    return false;
  }
  if (reader.past_end || !pixels) {
    *why = reader.past_end ? "file is truncated" : reason ? reason : "cannot decode it";
    return false;
  }
  const long uw = transposes(orientation) ? h : w, uh = transposes(orientation) ? w : h;
  unsigned char* into = room->room(uw, uh, ch, why);
  if (!into) {
    *staged = false;
    return false;
  }
  if (orientation > 1)
    turn(pixels.get(), w, h, ch, orientation, into);
  else
    std::memcpy(into, pixels.get(), static_cast<std::size_t>(w) * h * ch);
  out->width = uw;
  out->height = uh;
  out->channels = ch;
  out->pixels = into;
  out->orientation = orientation;
  return true;
}

}  // namespace vorlix_intake
