#include "gif_cost.h"

#include <array>
#include <cstdint>

#include "byte_reader.h"

namespace vorlix {
namespace {

// Bytes as stb reads them: zero past the end of the file. Buffered because
// a large GIF is mostly LZW data read a byte at a time.
class Reader {
 public:
  explicit Reader(std::FILE* file) : in_(file) {}
  int byte() { return zero_at_end(in_.byte()); }
  // stb keeps the low byte of a field the file ends inside; 0 here instead
  // changes no verdict, as every byte after it is 0 and the first raster
  // then costs nothing.
  int le16() { return zero_at_end(in_.le16()); }
  void skip(long n) { in_.skip(n); }
  void skip_sub_blocks() {
    for (int len = byte(); len != 0; len = byte()) skip(len);
  }

 private:
  static int zero_at_end(int value) { return value < 0 ? 0 : value; }
  ByteReader in_;
};

// Follows stb's LZW code bookkeeping for one raster and adds up the length
// of every prefix chain it would walk, stopping early once past budget or
// wherever stb itself stops (end code, empty block, a corrupt code).
std::uint64_t raster_cost(Reader& in, std::uint64_t budget) {
  int lzw_cs = in.byte();
  if (lzw_cs > 12) return 0;
  const int clear = 1 << lzw_cs;
  int codesize = lzw_cs + 1, codemask = (1 << codesize) - 1;
  int avail = clear + 2, oldcode = -1, len = 0;
  std::int32_t bits = 0, valid_bits = 0;
  bool first = true;
  // On the stack: this runs inside noexcept code, where a failed allocation
  // would end the host process.
  std::array<std::uint32_t, 8193> chain;
  chain.fill(1);  // codes below clear are one pixel long
  std::uint64_t cost = 0;
  for (;;) {
    if (valid_bits < codesize) {
      if (len == 0) {
        len = in.byte();
        if (len == 0) return cost;
      }
      --len;
      bits |= in.byte() << valid_bits;
      valid_bits += 8;
      continue;
    }
    int code = bits & codemask;
    bits >>= codesize;
    valid_bits -= codesize;
    if (code == clear) {
      codesize = lzw_cs + 1;
      codemask = (1 << codesize) - 1;
      avail = clear + 2;
      oldcode = -1;
      first = false;
      continue;
    }
    if (code == clear + 1 || code > avail || first) return cost;
    if (oldcode >= 0) {
      int entry = avail++;
      if (avail > 8192) return cost;
      chain[entry] = chain[oldcode] + 1;
    } else if (code == avail) {
      return cost;
    }
    cost += chain[code];
    if (cost > budget) return cost;
    if ((avail & codemask) == 0 && avail <= 0x0FFF) {
      ++codesize;
      codemask = (1 << codesize) - 1;
    }
    oldcode = code;
  }
}

}  // namespace

bool gif_first_frame_too_costly(std::FILE* file) noexcept {
  std::rewind(file);
  Reader in(file);
  in.skip(6);  // signature and version
  int screen_w = in.le16(), screen_h = in.le16();
  int flags = in.byte();
  in.skip(2);  // background index, aspect ratio
  if (flags & 0x80) in.skip(3L * (2 << (flags & 7)));
  for (;;) {
    int tag = in.byte();
    if (tag == 0x21) {
      // Extensions before the image, read the way stb reads them: a graphic
      // control block of another length than 4 has no sub-blocks after it.
      if (in.byte() == 0xF9) {
        int len = in.byte();
        if (len != 4) {
          in.skip(len);
          continue;
        }
        in.skip(4);
      }
      in.skip_sub_blocks();
      continue;
    }
    if (tag != 0x2C) return false;  // trailer or corrupt: stb stops here
    int x = in.le16(), y = in.le16(), w = in.le16(), h = in.le16();
    if (x + w > screen_w || y + h > screen_h) return false;
    int lflags = in.byte();
    if (lflags & 0x80)
      in.skip(3L * (2 << (lflags & 7)));
    else if (!(flags & 0x80))
      return false;
    std::uint64_t budget =
        2 * static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) + kAllowance;
    return raster_cost(in, budget) > budget;
  }
}

}  // namespace vorlix
