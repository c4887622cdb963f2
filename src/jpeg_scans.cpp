#include "jpeg_scans.h"

#include <algorithm>
#include <memory>
#include <new>

#include "byte_reader.h"

namespace vorlix {
namespace {

// Markers that stand alone, without a length: the restart markers inside
// scan data, the temporary marker and the start of image.
bool stands_alone(int marker) { return (marker >= 0xD0 && marker <= 0xD8) || marker == 0x01; }

bool is_restart(int marker) { return marker >= 0xD0 && marker <= 0xD7; }

// The frame headers stb decodes: baseline, extended and progressive.
bool is_frame(int marker) { return marker >= 0xC0 && marker <= 0xC2; }

constexpr std::uint64_t kBytesPerSample = 8;

std::uint64_t padded(int side) { return (static_cast<std::uint64_t>(side) + 15) / 16 * 16; }

// What stb's decoder knows of the frame, for counting the MCUs of a scan.
struct Frame {
  int width = 0, height = 0, count = 0;
  int id[4] = {}, h[4] = {}, v[4] = {};
  int h_max = 1, v_max = 1;
  bool progressive = false;
};

// The frame's component fields (three bytes each after the component count:
// id, sampling factors, quantization table), judged as stb's frame reader
// judges them; false where stb fails.
bool read_frame(Frame& f, int precision, const unsigned char* fields, int fields_len) {
  if (precision != 8 || f.width == 0 || f.height == 0 || f.width > (1 << 24) ||
      f.height > (1 << 24))
    return false;
  if ((f.count != 1 && f.count != 3 && f.count != 4) || fields_len != 3 * f.count) return false;
  for (int i = 0; i < f.count; ++i) {
    f.id[i] = fields[3 * i];
    f.h[i] = fields[3 * i + 1] >> 4;
    f.v[i] = fields[3 * i + 1] & 15;
    if (f.h[i] < 1 || f.h[i] > 4 || f.v[i] < 1 || f.v[i] > 4 || fields[3 * i + 2] > 3) return false;
    if (f.h[i] > f.h_max) f.h_max = f.h[i];
    if (f.v[i] > f.v_max) f.v_max = f.v[i];
  }
  for (int i = 0; i < f.count; ++i)
    if (f.h_max % f.h[i] != 0 || f.v_max % f.v[i] != 0) return false;
  return true;
}

// A Huffman table as the canonical decode reads it: the largest code of
// each length (-1 for none), and where that length's values start; codes
// of up to kFastBits bits are also looked up at once.
constexpr int kFastBits = 9;

struct HuffmanTable {
  int max_code[17] = {};
  int first_code[17] = {};
  int first_value[17] = {};
  unsigned char values[256] = {};
  unsigned char fast_length[1 << kFastBits] = {};  // 0: a longer code
  unsigned char fast_value[1 << kFastBits] = {};
  bool defined = false;
};

void build_table(HuffmanTable& t, const unsigned char* counts, const unsigned char* values, int n) {
  int code = 0, k = 0;
  std::fill(t.fast_length, t.fast_length + (1 << kFastBits), 0);
  for (int bits = 1; bits <= 16; ++bits) {
    t.first_code[bits] = code;
    t.first_value[bits] = k;
    for (int i = 0; i < counts[bits - 1] && bits <= kFastBits; ++i) {
      int from = (code + i) << (kFastBits - bits), span = 1 << (kFastBits - bits);
      std::fill(t.fast_length + from, t.fast_length + from + span, bits);
      std::fill(t.fast_value + from, t.fast_value + from + span, values[k + i]);
    }
    code += counts[bits - 1];
    k += counts[bits - 1];
    t.max_code[bits] = counts[bits - 1] > 0 ? code - 1 : -1;
    code <<= 1;
  }
  std::copy(values, values + n, t.values);
  t.defined = true;
}

// stb's reading of a quantization table segment, and of a Huffman table
// segment with its check of the code lengths: false where it fails, which
// between scans ends stb's decode with success.
bool tables_parse(int marker, const unsigned char* p, int len, HuffmanTable* dc) {
  int at = 0;
  while (at < len) {
    int q = p[at++];
    if (marker == 0xDB) {
      if ((q >> 4) > 1 || (q & 15) > 3) return false;
      at += (q >> 4) != 0 ? 128 : 64;
      continue;
    }
    if ((q >> 4) > 1 || (q & 15) > 3 || at + 16 > len) return false;
    unsigned code = 0;
    int values = 0;
    for (int bits = 1; bits <= 16; ++bits) {
      int n = p[at + bits - 1];
      values += n;
      code += static_cast<unsigned>(n);
      if (n > 0 && code - 1 >= (1u << bits)) return false;
      code <<= 1;
    }
    if (values > 256 || at + 16 + values > len) return false;
    if ((q >> 4) == 0) build_table(dc[q & 15], p + at, p + at + 16, values);
    at += 16 + values;
  }
  return at == len;
}

// One scan as stb decodes it: its MCUs, the restart intervals they fall
// into, and the least entropy-coded data each interval can hold. Every 8x8
// block of a sequential scan takes a DC and an AC Huffman code, every block
// of a progressive DC scan at least one bit; an AC scan's end-of-band runs
// can cover thousands of blocks, so it needs only a code per interval.
//
// The codes of a progressive DC scan's first pass are followed too (its
// data is a few per cent of the file): each block's DC code and its extra
// bits, so that data too short for its blocks is found wherever it ends.
struct Scan {
  std::uint64_t mcus = 0, interval = 0, bits_per_mcu = 0, bits_per_interval = 0;
  std::uint64_t restarts = 0;  // seen so far in its data
  std::uint64_t bytes = 0;     // of the current interval's data

  // The code walk: the DC table of each block of an MCU, in order, and
  // the data's bits not yet walked (the low `held` bits of `bits`).
  bool walks = false, unreadable = false;
  const HuffmanTable* table[16] = {};
  int blocks_per_mcu = 0, block = 0;
  std::uint64_t blocks_done = 0, need = 0;  // of the current interval
  std::uint64_t bits = 0;
  int held = 0;

  void feed(int byte) {
    if (unreadable || blocks_done >= need) return;  // what follows the last block is padding
    bits = (bits << 8) | static_cast<unsigned>(byte);
    held += 8;
    // A code and its extra bits take at most 31 bits.
    while (held >= 32 && blocks_done < need && step()) {
    }
  }
  // Walks one block's DC code and extra bits; false when the bits held
  // are too few for it, or stb fails on the code (unreadable).
  bool step() {
    unsigned peek =
        static_cast<unsigned>(held >= 16 ? bits >> (held - 16) : bits << (16 - held)) & 0xFFFF;
    const HuffmanTable& t = *table[block];
    int length = t.fast_length[peek >> (16 - kFastBits)];
    int value = t.fast_value[peek >> (16 - kFastBits)];
    if (length == 0) {
      int code = 0;
      for (length = kFastBits + 1; length <= 16; ++length) {
        code = static_cast<int>(peek >> (16 - length));
        if (code <= t.max_code[length]) break;
      }
      if (length > 16) {
        unreadable = true;
        return false;
      }
      value = t.values[t.first_value[length] + code - t.first_code[length]];
    }
    if (value > 15) {
      unreadable = true;
      return false;
    }
    if (length + value > held) return false;
    held -= length + value;
    bits &= (std::uint64_t{1} << held) - 1;
    ++blocks_done;
    if (++block == blocks_per_mcu) block = 0;
    return true;
  }
  std::uint64_t blocks_in(std::uint64_t i) const {
    std::uint64_t count = interval == 0 ? mcus : std::min(interval, mcus - i * interval);
    return count * static_cast<std::uint64_t>(blocks_per_mcu);
  }
  // Whether the walk decoded every block of interval i; then it starts
  // over for the next.
  bool walked(std::uint64_t i) {
    while (walks && blocks_done < need && step()) {
    }
    bool ok = !walks || unreadable || blocks_done >= need;
    start_interval(i + 1);
    return ok;
  }
  void start_interval(std::uint64_t i) {
    need = blocks_in(i);
    blocks_done = bits = 0;
    block = held = 0;
  }

  // The intervals stb expects, less one: the restart markers between them.
  std::uint64_t expected_restarts() const {
    return interval == 0 ? 0 : (mcus + interval - 1) / interval - 1;
  }
  // Whether the last MCU ends an interval: stb then takes a restart marker
  // right after it as part of the scan, and passes over what follows.
  bool ends_on_interval() const { return interval != 0 && mcus % interval == 0; }
  // Whether interval i (in order) holds the least its MCUs need.
  bool holds(std::uint64_t i) const {
    std::uint64_t count = interval == 0 ? mcus : std::min(interval, mcus - i * interval);
    return bytes * 8 >= count * bits_per_mcu + bits_per_interval;
  }
  // At a restart marker: false when stb would stop at it, or when the
  // interval it ends was short.
  bool restart() {
    std::uint64_t expected = expected_restarts();
    bool ok = restarts <= expected ? holds(restarts) && walked(restarts)
                                   : restarts == expected + 1 && ends_on_interval();
    ++restarts;
    bytes = 0;
    return ok;
  }
  // At the marker after the scan's data. stb stops short at a missing
  // restart marker; after the last interval it takes one more restart
  // marker only when the next marker follows it at once (two, the first
  // followed by anything, when the last MCU ends an interval).
  bool end() {
    std::uint64_t expected = expected_restarts();
    if (restarts < expected) return false;
    if (restarts == expected) return holds(restarts) && walked(restarts);
    return bytes == 0 || (restarts == expected + 1 && ends_on_interval());
  }
};

// A scan header judged as stb judges it; false where stb fails on it
// (stb then reports the failure itself).
bool read_scan(const Frame& f, std::uint64_t interval, const HuffmanTable* dc,
               const unsigned char* p, int len, Scan& s) {
  int n = len > 0 ? p[0] : 0;
  if (n < 1 || n > 4 || n > f.count || len != 4 + 2 * n) return false;
  std::uint64_t blocks = 0;
  int only = 0;
  s.blocks_per_mcu = 0;
  bool tables = true;
  for (int i = 0; i < n; ++i) {
    int which = 0;
    while (which < f.count && f.id[which] != p[1 + 2 * i]) ++which;
    if (which == f.count || (p[2 + 2 * i] >> 4) > 3 || (p[2 + 2 * i] & 15) > 3) return false;
    blocks += static_cast<std::uint64_t>(f.h[which] * f.v[which]);
    only = which;
    const HuffmanTable* t = &dc[p[2 + 2 * i] >> 4];
    tables = tables && t->defined;
    // stb allows 16 blocks per component, 64 per MCU; the walk follows 16.
    for (int b = 0; b < (n == 1 ? 1 : f.h[which] * f.v[which]); ++b, ++s.blocks_per_mcu)
      if (s.blocks_per_mcu < 16) s.table[s.blocks_per_mcu] = t;
  }
  int ss = p[1 + 2 * n], se = p[2 + 2 * n], ah = p[3 + 2 * n] >> 4, al = p[3 + 2 * n] & 15;
  if (f.progressive) {
    if (ss > 63 || se > 63 || ss > se || ah > 13 || al > 13) return false;
    if ((ss == 0 && se != 0) || (ss != 0 && n > 1)) return false;  // DC and AC together
  } else if (ss != 0 || ah != 0 || al != 0) {
    return false;
  }
  if (n == 1) {
    // One component's blocks in raster order, each an MCU.
    std::uint64_t x = (static_cast<std::uint64_t>(f.width) * f.h[only] + f.h_max - 1) / f.h_max;
    std::uint64_t y = (static_cast<std::uint64_t>(f.height) * f.v[only] + f.v_max - 1) / f.v_max;
    s.mcus = ((x + 7) / 8) * ((y + 7) / 8);
    blocks = 1;
  } else {
    std::uint64_t w = 8 * static_cast<std::uint64_t>(f.h_max);
    std::uint64_t h = 8 * static_cast<std::uint64_t>(f.v_max);
    s.mcus = ((f.width + w - 1) / w) * ((f.height + h - 1) / h);
  }
  s.interval = interval;
  s.bits_per_mcu = blocks * (!f.progressive ? 2 : ss == 0 ? 1 : 0);
  s.bits_per_interval = f.progressive && ss != 0 ? 1 : 0;
  s.restarts = s.bytes = 0;
  s.walks = f.progressive && ss == 0 && ah == 0 && tables && s.blocks_per_mcu <= 16;
  s.unreadable = false;
  s.start_interval(0);
  return true;
}

// As ByteReader::skip_to(0xFF, limit), feeding the scan's code walk with
// each byte passed.
bool feed_to_marker(ByteReader& in, std::uint64_t limit, Scan& scan) {
  for (;;) {
    if (in.passed() >= limit) return false;
    int b = in.peek();
    if (b < 0) return false;
    if (b == 0xFF) return true;
    scan.feed(in.byte());
  }
}

}  // namespace

JpegCheck check_jpeg_scans(std::FILE* file, bool to_frame) noexcept {
  JpegCheck check{false, false, false, -1, 0, 0};
  std::rewind(file);
  ByteReader in(file);
  long scans = 0;
  std::uint64_t limit = kAllowance;
  // From the frame header on, the walk also follows stb's marker loop
  // (strict) until the file leaves it; after that it only counts.
  std::unique_ptr<unsigned char[]> segment(new (std::nothrow) unsigned char[65536]);
  Frame frame;
  bool strict = false, in_scan = false;
  std::uint64_t interval = 0;  // the restart interval, 0 for none
  Scan scan;
  HuffmanTable dc[4];
  auto cut = [&] {
    check.cut_short = true;
    strict = in_scan = false;
  };
  for (;;) {
    // Anything up to the next 0xFF is scan data (or padding, which stb also
    // passes over); a stuffed zero after 0xFF is scan data too.
    std::uint64_t from = in.passed();
    bool walking = strict && in_scan && scan.walks;
    if (walking ? !feed_to_marker(in, limit, scan) : !in.skip_to(0xFF, limit)) {
      check.too_much_data = in.passed() >= limit;
      if (strict && !check.too_much_data) cut();  // stb would read past the end
      return check;
    }
    std::uint64_t gap = in.passed() - from;
    in.byte();  // the 0xFF itself
    int c;
    do c = in.byte();
    while (c == 0xFF && in.passed() < limit);
    if (c == 0xFF) {
      check.too_much_data = true;
      return check;
    }
    if (c < 0) {
      if (strict) cut();
      return check;
    }
    if (strict && in_scan) {
      scan.bytes += gap;
      if (c == 0x00) {
        ++scan.bytes;
        if (walking) scan.feed(0xFF);
        continue;
      }
      if (is_restart(c)) {
        if (scan.unreadable)
          strict = in_scan = false;
        else if (!scan.restart())
          cut();
        continue;
      }
      in_scan = false;
      if (!scan.end()) cut();
      if (scan.unreadable) strict = false;  // stb fails on the scan's codes
    } else if (strict && gap > 0) {
      cut();  // between segments stb takes the next byte for a marker
    }
    if (c == 0xD9) {  // end of image: stb reads no further
      if (strict) check.end_of_image = in.offset();
      return check;
    }
    if (c == 0x00 || stands_alone(c)) {
      if (strict) cut();  // no segment stb knows
      continue;
    }
    if (c == 0xDA && ++scans > kMaxJpegScans) {
      check.too_many_scans = true;
      return check;
    }
    // Every other marker, a scan header included, carries its own length.
    int length = in.be16();
    if (length < 0 || length < 2) {  // the file ends inside the length; stb fails on these too
      if (strict) cut();
      return check;
    }
    if (is_frame(c) && check.width == 0 && length >= 8) {
      int precision = in.byte();
      int h = in.be16(), w = in.be16(), components = in.byte();
      if (h < 0 || w < 0 || components < 0) return check;  // it ends inside the frame header
      check.width = w;
      check.height = h;
      limit = kAllowance +
              padded(w) * padded(h) * static_cast<std::uint64_t>(components) * kBytesPerSample;
      if (to_frame) return check;
      length -= 6;
      if (segment) {
        frame.width = w;
        frame.height = h;
        frame.count = components;
        frame.progressive = c == 0xC2;
        auto body = static_cast<std::size_t>(length - 2);
        if (in.read(segment.get(), body) < body) return check;  // stb reads past the end
        strict = read_frame(frame, precision, segment.get(), length - 2);
        continue;
      }
    } else if (c == 0xC4 && !strict && check.width == 0 && segment) {
      // Huffman tables before the frame hold for its scans.
      auto body = static_cast<std::size_t>(length - 2);
      if (in.read(segment.get(), body) < body) return check;
      tables_parse(c, segment.get(), length - 2, dc);
      continue;
    } else if (c == 0xDD && length == 4 && !strict && check.width == 0) {
      // A restart interval before the frame holds for its scans.
      unsigned char ri[2];
      if (in.read(ri, 2) < 2) return check;
      interval = static_cast<std::uint64_t>(be16(ri));
      continue;
    } else if (strict) {
      auto body = static_cast<std::size_t>(length - 2);
      if (in.read(segment.get(), body) < body) {
        cut();
        return check;
      }
      const unsigned char* p = segment.get();
      int len = length - 2;
      if (c == 0xDA) {
        // A header stb fails on is its own failure: the walk stops judging.
        in_scan = read_scan(frame, interval, dc, p, len, scan);
        strict = in_scan;
      } else if (c == 0xDD) {
        if (length == 4)
          interval = static_cast<std::uint64_t>(be16(p));
        else
          cut();
      } else if (c == 0xDB || c == 0xC4) {
        if (!tables_parse(c, p, len, dc)) cut();
      } else if (c == 0xDC) {
        // A number of lines: stb fails on one that differs from the frame's.
      } else if (!((c >= 0xE0 && c <= 0xEF) || c == 0xFE)) {
        cut();  // a marker stb does not know ends its decode, with success
      }
      continue;
    }
    in.skip(length - 2);
  }
}

}  // namespace vorlix
