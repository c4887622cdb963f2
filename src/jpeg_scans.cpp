#include "jpeg_scans.h"

#include <cstring>

namespace vorlix {

bool jpeg_has_too_many_scans(std::FILE* file) noexcept {
  std::rewind(file);
  unsigned char buffer[1 << 15];
  long scans = 0;
  bool after_ff = false;  // the previous chunk ended in 0xFF
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
    if (after_ff && buffer[0] == 0xDA) ++scans;
    const unsigned char* p = buffer;
    const unsigned char* end = buffer + n;
    while ((p = static_cast<const unsigned char*>(std::memchr(p, 0xFF, static_cast<std::size_t>(end - p)))) !=
           nullptr) {
      if (++p == end) break;
      if (*p == 0xDA) ++scans;
    }
    after_ff = buffer[n - 1] == 0xFF;
    if (scans > kMaxJpegScans) return true;
  }
  return false;
}

}  // namespace vorlix
