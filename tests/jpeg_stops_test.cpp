// JPEGs that stb stops decoding before every block is read, and yet calls
// decoded: a marker between scans that does not parse, a missing restart
// marker, or scan data too short for its blocks. What stb has not reached
// by then is zero: YCbCr (0, 0, 0), flat green. Each such file fails as a
// file without its end marker fails, and every whole one still gives stb's
// own picture.
#include <gtest/gtest.h>
#include <stb_image.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fixtures.h"
#include "jpeg_recode.h"
#include "settings_fixture.h"
#include "vorlix.h"

namespace {

// A marker outside stuffed bytes: where its 0xFF is, and where the scan
// data after it starts (for a scan header or a restart marker).
struct Marker {
  unsigned char code;
  std::size_t at, data;
};

std::size_t be16(const std::string& j, std::size_t at) {
  return (static_cast<unsigned char>(j[at]) << 8) | static_cast<unsigned char>(j[at + 1]);
}

// The markers of a whole JPEG, in order, from the start of image to the end.
std::vector<Marker> markers(const std::string& j) {
  std::vector<Marker> found{{0xD8, 0, 2}};
  std::size_t pos = 2;
  while (pos + 1 < j.size()) {
    auto code = static_cast<unsigned char>(j[pos + 1]);
    Marker m{code, pos, 0};
    pos += 2;
    if (code == 0xD9) {
      found.push_back(m);
      break;
    }
    if (code < 0xD0 || code > 0xD7) pos += be16(j, pos);
    if (code == 0xDA || (code >= 0xD0 && code <= 0xD7)) {
      m.data = pos;
      while (pos + 1 < j.size() && !(static_cast<unsigned char>(j[pos]) == 0xFF && j[pos + 1] != 0))
        ++pos;
    }
    found.push_back(m);
  }
  return found;
}

std::vector<Marker> only(const std::vector<Marker>& all, bool (*keep)(unsigned char)) {
  std::vector<Marker> kept;
  for (const Marker& m : all)
    if (keep(m.code)) kept.push_back(m);
  return kept;
}

bool is_restart(unsigned char c) { return c >= 0xD0 && c <= 0xD7; }
bool is_scan(unsigned char c) { return c == 0xDA; }

// The share of an RGB picture that is what stb leaves undecoded: YCbCr
// (0, 0, 0) is RGB (0, 135, 0), give or take its rounding.
double zero_filled(const std::string& picture) {
  int w = 0, h = 0, n = 0;
  unsigned char* p = stbi_load(picture.c_str(), &w, &h, &n, 3);
  if (p == nullptr) return 1.0;
  std::size_t count = static_cast<std::size_t>(w) * static_cast<std::size_t>(h), green = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* px = p + 3 * i;
    if (px[0] <= 2 && px[1] >= 133 && px[1] <= 138 && px[2] <= 2) ++green;
  }
  stbi_image_free(p);
  return static_cast<double>(green) / static_cast<double>(count);
}

// A photo-like 256x192 picture as stb_image_write encodes it (baseline,
// 4:2:0 at quality 90, 4:4:4 above).
std::string photo(const vt::TempDir& dir, int quality) {
  const std::string path = dir / "photo.jpg";
  if (!vt::write_image(path, 256, 192, 3, vt::make_pixels(256, 192, 3, 7), quality)) return "";
  return vt::read_file(path);
}

// The default settings, which the oracle's filter below assumes.
class JpegStopsShort : public RestoresSettings<> {};

std::string failure(const std::string& path) {
  return "Failed to load image '" + path + "': file is truncated";
}

// The reported cases: each wrote a picture with most or all of it flat green.
TEST_F(JpegStopsShort, FailsAsAFileWithoutItsEndMarker) {
  vt::TempDir dir;
  const std::string base = photo(dir, 90);
  ASSERT_FALSE(base.empty());
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::vector<Case> cases;

  // A restart marker every MCU row (16 MCUs), the sixth of twelve removed.
  std::string restarts = vt::recode_jpeg(base, false, 16);
  ASSERT_FALSE(restarts.empty());
  std::vector<Marker> rst = only(markers(restarts), is_restart);
  ASSERT_EQ(rst.size(), 11u);
  cases.push_back(
      {"restart-removed.jpg", restarts.substr(0, rst[4].at) + restarts.substr(rst[4].at + 2)});

  // A progressive file with one byte after the segment before its second scan.
  std::string progressive = vt::recode_jpeg(base, true, 0);
  ASSERT_FALSE(progressive.empty());
  std::vector<Marker> all = markers(progressive);
  std::vector<Marker> scans = only(all, is_scan);
  ASSERT_GE(scans.size(), 2u);
  std::size_t before = 0;
  while (all[before + 1].at != scans[1].at) ++before;
  ASSERT_EQ(all[before].code, 0xC4) << "the second scan follows its Huffman tables";
  cases.push_back({"stray-byte.jpg", progressive.substr(0, scans[1].at) + std::string(1, '\x5A') +
                                         progressive.substr(scans[1].at)});

  // The baseline frame claiming 2048x2048, 100 bytes of its data, the end
  // marker (fuzz/regressions' jpeg-hundred-bytes.jpg claims 4096x4096 in
  // grey; the colour one would leave this process's heap large enough to
  // change what the memory-limit tests' forked children can allocate).
  std::vector<Marker> plain = markers(base);
  std::vector<Marker> sos = only(plain, is_scan);
  ASSERT_EQ(sos.size(), 1u);
  std::string big = base.substr(0, sos[0].data + 100) + "\xFF\xD9";
  std::size_t sof = big.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  big.replace(sof + 5, 4, std::string("\x08\x00\x08\x00", 4));
  cases.push_back({"hundred-bytes.jpg", big});

  const std::string out = dir / "out.png";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    ASSERT_TRUE(vt::write_file(path, c.bytes));
    errno = EINVAL;
    EXPECT_EQ(vorlix_exact(path.c_str(), out.c_str(), 64, 48), 0)
        << zero_filled(out) * 100 << " % of it flat green";
    EXPECT_EQ(vorlix_last_error(), failure(path));
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(vorlix_fit(path.c_str(), out.c_str(), 64, 64), 0);
    EXPECT_EQ(vorlix_last_error(), failure(path));
    // The header is still read: info says what the frame claims.
    EXPECT_NE(vorlix_info(path.c_str()), nullptr) << vorlix_last_error();
  }
}

// One seeded damage to a whole JPEG.
std::string mutate(const std::string& j, std::uint32_t seed, int kind) {
  std::uint32_t state = seed * 2654435761u + 12345u;
  auto next = [&state](std::size_t bound) {
    state = state * 1103515245u + 12345u;
    return bound == 0 ? 0 : static_cast<std::size_t>((state >> 8) % bound);
  };
  std::vector<Marker> all = markers(j);
  std::vector<Marker> rst = only(all, is_restart), scans = only(all, is_scan);
  std::size_t scan_start = scans.front().data, size = j.size();
  switch (kind) {
    case 0: {  // a restart marker lost (or, without any, two bytes of data)
      std::size_t at =
          rst.empty() ? scan_start + next(size - scan_start - 2) : rst[next(rst.size())].at;
      return j.substr(0, at) + j.substr(at + 2);
    }
    case 1: {  // a stray byte before a marker
      const Marker& m = all[1 + next(all.size() - 1)];
      return j.substr(0, m.at) + static_cast<char>(1 + next(254)) + j.substr(m.at);
    }
    case 2: {  // a scan's data cut short, the markers after it kept
      std::size_t s = next(scans.size());
      std::size_t from = scans[s].data, to = from;
      while (!(static_cast<unsigned char>(j[to]) == 0xFF && j[to + 1] != 0 &&
               !is_restart(static_cast<unsigned char>(j[to + 1]))))
        ++to;
      std::size_t keep = from + next(to - from);
      return j.substr(0, keep) + j.substr(to);
    }
    case 3: {  // the file cut, and an end marker after it
      return j.substr(0, scan_start + next(size - scan_start)) + "\xFF\xD9";
    }
    case 4: {  // a byte of scan data changed
      std::string m = j;
      std::size_t at = scan_start + next(size - scan_start - 2);
      m[at] = static_cast<char>(m[at] ^ static_cast<char>(1 + next(255)));
      return m;
    }
    default: {  // a run of bytes lost
      std::size_t at = scan_start + next(size - scan_start - 2);
      return j.substr(0, at) + j.substr(at + 1 + next(64));
    }
  }
}

// Seeded mutants of whole JPEGs of every layout: a mutant the library
// writes is never more than a fifth flat green, and every whole file still
// gives stb's own picture, byte for byte.
TEST_F(JpegStopsShort, SeededMutantsAreRefusedOrDecodedWhole) {
  vt::TempDir dir;
  const std::string base = photo(dir, 90), full = photo(dir, 95);
  ASSERT_FALSE(base.empty());
  ASSERT_FALSE(full.empty());
  const std::vector<std::string> sources = {
      base,
      vt::recode_jpeg(base, false, 5),
      vt::recode_jpeg(base, true, 0),
      vt::recode_jpeg(full, true, 7),
      vt::recode_jpeg(full, false, 16),
  };
#if defined(VORLIX_UNDER_VALGRIND)
  const std::uint32_t seeds = 4;  // every kind of damage still tried on every layout
#else
  const std::uint32_t seeds = 30;
#endif
  // Each mutant's picture is written as a BMP, the quickest to write.
  const std::string whole = dir / "whole.jpg", mutant = dir / "mutant.jpg", out = dir / "out.png",
                    oracle = dir / "oracle.png", picture = dir / "out.bmp";
  int tried = 0, written = 0, green = 0;
  for (std::size_t s = 0; s < sources.size(); ++s) {
    SCOPED_TRACE("source " + std::to_string(s));
    ASSERT_FALSE(sources[s].empty());
    ASSERT_TRUE(vt::write_file(whole, sources[s]));
    ASSERT_EQ(vorlix_exact(whole.c_str(), out.c_str(), 200, 150), 1) << vorlix_last_error();
    ASSERT_TRUE(vt::stb_direct_resize(whole, oracle, 200, 150, 2, 90));
    EXPECT_EQ(vt::read_file(out), vt::read_file(oracle));
    for (std::uint32_t seed = 0; seed < seeds; ++seed) {
      for (int kind = 0; kind < 6; ++kind) {
        ASSERT_TRUE(vt::write_file(mutant, mutate(sources[s], seed, kind)));
        ++tried;
        if (vorlix_exact(mutant.c_str(), picture.c_str(), 256, 192) != 1) {
          EXPECT_NE(std::string(vorlix_last_error()), "") << seed << " " << kind;
          continue;
        }
        ++written;
        double share = zero_filled(picture);
        if (share > 0.2) ++green;
        EXPECT_LE(share, 0.2) << "seed " << seed << ", damage " << kind;
      }
    }
  }
  std::printf("%d mutants: %d written, %d of them more than a fifth flat green\n", tried, written,
              green);
}

}  // namespace
