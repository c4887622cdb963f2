// The library's pictures read back (readback.h).
#include "readback.h"

#include <zlib.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "handoff.h"
#include "vorlix.h"

namespace vorlix_intake {

// The 18-byte header settles size and channels before anything is allocated; `put` then places one
// pixel at a time, whichever way they are stored. A false return can leave `out` sized but only
// partly filled, so its contents count only on true.
bool read_tga(const std::vector<unsigned char>& f, Picture* out) {
  if (f.size() < 18 || f[1] != 0) return false;
  // The low three bits tell colour (2) from grey (3), and bit 8 marks run-length coding, so a type
  // byte of 10 is run-length coded colour.
  const int type = f[2] & 7, bpp = f[16];
  const long w = f[12] | f[13] << 8, h = f[14] | f[15] << 8;
  int ch = 0;
  if (type == 2 && (bpp == 24 || bpp == 32)) ch = bpp / 8;
  if (type == 3 && (bpp == 8 || bpp == 16)) ch = bpp / 8;
  if (ch == 0 || w == 0 || h == 0 || static_cast<long long>(w) * h > VORLIX_MAX_PIXELS)
    return false;
  const std::size_t n = static_cast<std::size_t>(w * h), c = static_cast<std::size_t>(ch);
  out->w = w;
  out->h = h;
  out->channels = ch;
  out->pixels.assign(n * c, 0);
  // The pixels start after an identification field of f[0] bytes; no colour map can lie between,
  // since f[1] was required to be 0.
  std::size_t at = 18 + f[0], done = 0;
  // The position comes from `done` alone, so a packet may run across the end of a row. In a
  // bottom-first file 4 rows high, the first row stored lands in row 3.
  auto put = [&](const unsigned char* p) {
    std::size_t x = done % static_cast<std::size_t>(w), y = done / static_cast<std::size_t>(w);
    if (!(f[17] & 0x20)) y = static_cast<std::size_t>(h) - 1 - y;  // bottom row first
    unsigned char* q = out->pixels.data() + (y * static_cast<std::size_t>(w) + x) * c;
    if (c >= 3) {  // B, G, R (, A)
      q[0] = p[2];
      q[1] = p[1];
      q[2] = p[0];
      if (c == 4) q[3] = p[3];
    } else {
      std::memcpy(q, p, c);
    }
    ++done;
  };
  while (done < n) {
    if (!(f[2] & 8)) {
      if (at + c > f.size()) return false;
      put(&f[at]);
      at += c;
      continue;
    }
    if (at >= f.size()) return false;
    const unsigned char packet = f[at++];
    const std::size_t count = (packet & 0x7f) + 1u;
    // Keeps `put` inside the picture: a packet claiming more pixels than remain fails the whole
    // file.
    if (done + count > n) return false;
    // The low seven bits hold the count less one: 0x82 repeats one stored pixel 3 times, while
    // 0x02 is followed by 3 separate pixels.
    if (packet & 0x80) {
      if (at + c > f.size()) return false;
      for (std::size_t k = 0; k < count; ++k) put(&f[at]);
      at += c;
    } else {
      if (at + count * c > f.size()) return false;
      for (std::size_t k = 0; k < count; ++k, at += c) put(&f[at]);
    }
  }
  return true;
}

bool read_staged_tga(const std::string& path, Picture* out) {
  std::vector<unsigned char> f;
  return slurp(-1, path.c_str(), &f) && read_tga(f, out);
}

namespace {

unsigned long be32(const unsigned char* p) {
  return static_cast<unsigned long>(p[0]) << 24 | static_cast<unsigned long>(p[1]) << 16 |
         static_cast<unsigned long>(p[2]) << 8 | p[3];
}

}  // namespace

// Gathers the compressed data, inflates it in one call, then undoes the row filters. Chunk
// checksums are skipped, not verified.
bool read_png(const std::vector<unsigned char>& f, Picture* out) {
  long* const w = &out->w;
  long* const h = &out->h;
  int* const channels = &out->channels;
  std::vector<unsigned char>* const pixels = &out->pixels;
  if (f.size() < 33 || std::memcmp(f.data(), "\x89PNG\r\n\x1a\n", 8) != 0) return false;
  std::vector<unsigned char> z;
  std::size_t at = 8;
  int type = -1;
  while (at + 12 <= f.size()) {
    const unsigned long len = be32(&f[at]);
    // The loop condition guarantees 12 bytes for length, tag and checksum, so this subtraction
    // cannot wrap.
    if (len > f.size() - at - 12) return false;
    const unsigned char* tag = &f[at + 4];
    const unsigned char* body = &f[at + 8];
    if (!std::memcmp(tag, "IHDR", 4) && len >= 13) {
      *w = static_cast<long>(be32(body));
      *h = static_cast<long>(be32(body + 4));
      if (body[8] != 8 || body[12] != 0 || (body[9] != 0 && body[9] != 2)) return false;
      type = body[9];
    } else if (!std::memcmp(tag, "IDAT", 4)) {
      // One zlib stream may be split anywhere between IDAT chunks, so the pieces are joined before
      // inflating.
      z.insert(z.end(), body, body + len);
    } else if (!std::memcmp(tag, "IEND", 4)) {
      break;
    }
    at += 12 + len;
  }
  // `type` is still -1 when no IHDR was found. The side limits must come before the buffers sized
  // from them.
  if (type < 0 || *w <= 0 || *h <= 0 || *w > VORLIX_MAX_SIDE || *h > VORLIX_MAX_SIDE) return false;
  *channels = type == 0 ? 1 : 3;
  const std::size_t stride = static_cast<std::size_t>(*w) * static_cast<std::size_t>(*channels);
  // Each row carries a filter byte before its pixels: a 5-pixel RGB row takes 16 bytes here and 15
  // in the output.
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
      // The neighbours left, above and above-left are read from finished output, so rows must go
      // top down and bytes left to right; those outside the picture count as 0.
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
          // Takes the neighbour nearest to a + b - c, ties going to a, then b. With a=10, b=20,
          // c=15 the estimate is 15, so c is used.
          const int e = a + b - c, pa = std::abs(e - a), pb = std::abs(e - b), pc = std::abs(e - c);
          p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default:
          return false;
      }
      // The sum wraps modulo 256, as the filters require: 250 + 10 gives 4.
      row[x] = static_cast<unsigned char>(src[x] + p);
    }
  }
  return true;
}

}  // namespace vorlix_intake
