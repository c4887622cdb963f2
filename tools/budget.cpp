#include "budget.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace budget {
namespace {

// A PNG's bytes per pixel once decoded: channels times bytes per sample,
// from the IHDR chunk; 0 when the header cannot be read.
double png_sample_bytes(const std::string& path) {
  unsigned char h[26];
  // O_NONBLOCK keeps the open from hanging if the path is a FIFO with no writer; the short read
  // then gives 0.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  bool read_all = read(fd, h, sizeof h) == static_cast<ssize_t>(sizeof h);
  close(fd);
  if (!read_all) return 0;
  // Signature, chunk length, chunk type, width and height fill the first 24 bytes, so depth and
  // colour type come next.
  int depth = h[24], color = h[25];
  // Grey, -, RGB, palette (expanded to RGBA at most), grey+alpha, -, RGBA.
  const int channels[] = {1, 0, 3, 4, 2, 0, 4};
  int c = color <= 6 ? channels[color] : 0;
  // Depths under 8 count as a full byte per sample. 16-bit RGBA gives 4 * 2 = 8, the most this can
  // return.
  return c * (depth == 16 ? 2.0 : 1.0);
}

bool read_number(const std::string& path, std::uint64_t* value) {
  std::ifstream in(path);
  std::string text;
  // cgroup v2 writes "max" for no limit, which is reported like an unreadable file: false, with
  // *value untouched.
  if (!(in >> text) || text == "max") return false;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (end == text.c_str()) return false;
  *value = v;
  return true;
}

// The value of `key` in a memory.stat file ("KEY VALUE" lines), or 0.
std::uint64_t stat_value(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string name;
  std::uint64_t value = 0;
  while (in >> name >> value)
    if (name == key) return value;
  return 0;
}

// What this process's cgroup, and each one above it, still allows: the
// limit less the working set, which is the usage less the page cache not
// recently used (the kernel drops that before it kills anything; a group
// that has just written a gigabyte counts it as used). The unified
// hierarchy's memory.max, memory.current and inactive_file in memory.stat,
// or where the memory controller is mounted apart (cgroup v1),
// memory.limit_in_bytes, memory.usage_in_bytes and total_inactive_file.
std::uint64_t cgroup_room(const std::string& root) {
  std::ifstream self(root + "/proc/self/cgroup");
  std::string line;
  std::uint64_t room = UINT64_MAX;
  while (std::getline(self, line)) {
    std::string base, max_file, used_file, inactive_key;
    // hierarchy-ID:controllers:path; the memory controller may be listed
    // with others ("cpuacct,memory"), its hierarchy mounted at memory/.
    const std::size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
    if (line.rfind("0::", 0) == 0) {
      base = "/sys/fs/cgroup", max_file = "memory.max", used_file = "memory.current";
      inactive_key = "inactive_file";
    } else if (controllers.find(",memory,") != std::string::npos) {
      base = "/sys/fs/cgroup/memory", max_file = "memory.limit_in_bytes",
      used_file = "memory.usage_in_bytes";
      inactive_key = "total_inactive_file";
    } else {
      continue;
    }
    std::string path = line.substr(second + 1);
    for (;;) {
      std::string dir = root + base + (path == "/" ? "" : path);
      std::uint64_t max = 0, used = 0;
      if (read_number(dir + "/" + max_file, &max) && max < (1ull << 62)) {
        read_number(dir + "/" + used_file, &used);
        std::uint64_t inactive = stat_value(dir + "/memory.stat", inactive_key);
        used = used > inactive ? used - inactive : 0;
        room = std::min(room, max > used ? max - used : 0);
      }
      if (path == "/" || path.empty()) break;
      std::size_t slash = path.rfind('/');
      path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
  }
  return room;
}

std::uint64_t available(const std::string& root) {
  std::ifstream in(root + "/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  while (in >> key >> kib) {
    if (key == "MemAvailable:") return kib << 10;
    // Drops the "kB" suffix so the next read starts at a key.
    in.ignore(1 << 10, '\n');
  }
  return UINT64_MAX;
}

}  // namespace

std::uint64_t estimate(const std::string& path, long width, long height, const std::string& format,
                       double out_pixels, Host host) {
  double pixels = static_cast<double>(width) * static_cast<double>(height), per_pixel;
  double sample_bytes = format == "png" ? png_sample_bytes(path) : 0;
  if (sample_bytes > 0)
    per_pixel = kPngBytesPerSampleByte * sample_bytes;
  else if (format == "png")
    per_pixel = kPngBytesPerSampleByte * 8;  // a header unread: the deepest PNG
  else if (format == "gif")
    per_pixel = kGifBytesPerPixel;
  else if (format == "jpeg" || format == "bmp" || format == "tga")
    per_pixel = kNamedBytesPerPixel;
  else
    per_pixel = kUnnamedBytesPerPixel;
  return process_bytes(host) +
         static_cast<std::uint64_t>(pixels * per_pixel + out_pixels * output_bytes_per_pixel(host));
}

bool parse_size(const std::string& text, std::uint64_t* bytes) {
  // A leading digit rules out the signs and spaces strtoull accepts; 18 characters cannot overflow
  // 64 bits.
  if (text.empty() || text.size() > 18 || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  std::string unit = end;
  int shift = 0;
  if (unit == "K" || unit == "k")
    shift = 10;
  else if (unit == "M" || unit == "m")
    shift = 20;
  else if (unit == "G" || unit == "g")
    shift = 30;
  else if (unit == "T" || unit == "t")
    shift = 40;
  else if (!unit.empty())
    return false;
  // Checked before shifting so no high bits are lost: with "T" the largest count is 16777215.
  if (v == 0 || v > (UINT64_MAX >> shift)) return false;
  *bytes = static_cast<std::uint64_t>(v) << shift;
  return true;
}

std::uint64_t default_budget(const std::string& root) {
  std::uint64_t room = std::min(cgroup_room(root), available(root));
  if (room == UINT64_MAX) return room;
  // 8 GiB of room gives a budget of 7 GiB.
  return room - room / 8;
}

// glibc would otherwise map each large block (a progressive JPEG's 72 MB of
// coefficients) afresh and unmap it after its file, and the next file would
// fault every page in again: a folder of such photos took 220 000 minor
// faults in place of 820 000 (bench/peers/intake.py).
void keep_memory_between_files() {
  const char* trim = std::getenv("VORLIX_WORKER_TRIM");
  if (trim && trim[0] == '1') return;
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

}  // namespace budget
