#include "orientation.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "messages.h"

namespace vorlix_cli {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Markers before the first scan are few and small; a file that goes on
// longer than this without an Exif segment has none worth the reading.
constexpr long kMaxScan = 1 << 20;

unsigned read16(const unsigned char* p, bool big) {
  return big ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]);
}

std::uint32_t read32(const unsigned char* p, bool big) {
  return big ? (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | p[2] << 8 | p[3])
             : (std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | p[1] << 8 | p[0]);
}

// The orientation in an APP1 payload that starts "Exif\0\0" and a TIFF
// header; 0 when there is none.
int tiff_orientation(const std::vector<unsigned char>& seg) {
  static const unsigned char kExif[] = {'E', 'x', 'i', 'f', 0, 0};
  if (seg.size() < 6 + 8 || !std::equal(kExif, kExif + 6, seg.begin())) return 0;
  const unsigned char* tiff = seg.data() + 6;
  std::size_t size = seg.size() - 6;
  bool big = tiff[0] == 'M' && tiff[1] == 'M';
  if (!big && !(tiff[0] == 'I' && tiff[1] == 'I')) return 0;
  if (read16(tiff + 2, big) != 42) return 0;
  std::uint32_t ifd = read32(tiff + 4, big);
  if (ifd > size || size - ifd < 2) return 0;
  unsigned count = read16(tiff + ifd, big);
  for (unsigned i = 0; i < count; ++i) {
    std::size_t entry = ifd + 2 + std::size_t{i} * 12;
    if (entry + 12 > size) return 0;
    const unsigned char* e = tiff + entry;
    // Orientation: tag 0x0112, one SHORT held in the value field itself.
    if (read16(e, big) != 0x0112) continue;
    if (read16(e + 2, big) != 3 || read32(e + 4, big) != 1) return 0;
    unsigned value = read16(e + 8, big);
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 0;
  }
  return 0;
}

// One page shared by the command and the workers it forks, mapped before
// main runs so that every worker inherits it.
std::atomic<int>* shared_flag() {
  void* page = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return page == MAP_FAILED ? nullptr : new (page) std::atomic<int>(0);
}
std::atomic<int>* const g_warned = shared_flag();
bool g_warned_here = false;  // where the page could not be had

}  // namespace

int jpeg_orientation(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  File f(std::fopen(path.c_str(), "rb"));
  if (!f || std::fgetc(f.get()) != 0xFF || std::fgetc(f.get()) != 0xD8) return 0;
  while (std::ftell(f.get()) < kMaxScan) {
    int c = std::fgetc(f.get());
    if (c != 0xFF) return 0;
    int marker;
    while ((marker = std::fgetc(f.get())) == 0xFF) {
    }
    // The first scan or the end: the Exif segment would have come before.
    if (marker == EOF || marker == 0xDA || marker == 0xD9) return 0;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    int hi = std::fgetc(f.get()), lo = std::fgetc(f.get());
    if (hi == EOF || lo == EOF) return 0;
    long length = (hi << 8 | lo) - 2;
    if (length < 0) return 0;
    if (marker != 0xE1) {
      if (std::fseek(f.get(), length, SEEK_CUR) != 0) return 0;
      continue;
    }
    std::vector<unsigned char> seg(static_cast<std::size_t>(length));
    if (std::fread(seg.data(), 1, seg.size(), f.get()) != seg.size()) return 0;
    if (int orientation = tiff_orientation(seg)) return orientation;
  }
  return 0;
}

void warn_not_turned_once(const std::string& path, const std::string& name) {
  if (g_warned ? g_warned->load() != 0 : g_warned_here) return;
  int orientation = jpeg_orientation(path);
  if (orientation <= 1) return;
  if (g_warned ? g_warned->exchange(1) != 0 : g_warned_here) return;
  g_warned_here = true;
  std::fprintf(stderr,
               "vorlix: warning: %s: EXIF orientation %d is not applied, the picture is written as "
               "stored (sideways or mirrored): this vorlix was built without the photo intake "
               "(libjpeg-turbo and libexif); said once for the whole run\n",
               shown(name).c_str(), orientation);
}

}  // namespace vorlix_cli
