// The command's memory budget: how much memory one file's work may reach at
// its peak, estimated from the file's header, and how much all the workers
// together may use.
#ifndef VORLIX_TOOLS_BUDGET_H
#define VORLIX_TOOLS_BUDGET_H

#include <cstdint>
#include <string>

namespace budget {

// The one table of peak resident memory, for both hosts: per pixel of the
// source, by its format, and per pixel of the output, measured by
// bench/memory.py (the command, ru_maxrss of `vorlix fit` alone) and
// bench/python_memory.py (a pool worker, its VmHWM above its size before
// the call), which read it through `vorlix-budget --print-table`. A PNG
// costs about two bytes per byte of its decoded samples (the inflated rows
// and the decoded image), a GIF's decoder keeps three frame-sized 4-byte
// buffers, JPEG, BMP and TGA are taken at four 8-bit channels twice, and
// the formats the report does not name (Radiance, which is decoded as
// floats first, PSD, PNM) at 20 bytes, the most of any row.
constexpr double kPngBytesPerSampleByte = 2.1;
constexpr double kGifBytesPerPixel = 12.5;
constexpr double kNamedBytesPerPixel = 8.0;
constexpr double kUnnamedBytesPerPixel = 20.0;
constexpr double kMostBytesPerPixel = kUnnamedBytesPerPixel;  // >= 2.1 x 8, the deepest PNG
// One row per host: a process's own start, and what the output costs per
// pixel (the resized image and its encoding). The command's worker is a
// fork of the command; the Python package's pool worker is an interpreter
// with the package and the library loaded (about 19 MiB), and its output
// measured 8.05 bytes a pixel enlarging to 8000x8000 where the command's
// took about 6.
enum class Host { kCommand = 0, kPython = 1 };
constexpr std::uint64_t kProcessBytes = 16ull << 20;
constexpr double kOutputBytesPerPixel = 8.0;
constexpr std::uint64_t kPythonWorkerBytes = 32ull << 20;
constexpr double kPythonOutputBytesPerPixel = 9.0;
constexpr std::uint64_t process_bytes(Host host) {
  return host == Host::kPython ? kPythonWorkerBytes : kProcessBytes;
}
constexpr double output_bytes_per_pixel(Host host) {
  return host == Host::kPython ? kPythonOutputBytesPerPixel : kOutputBytesPerPixel;
}

// The estimated peak of resizing `path` (whose size and format the library
// reported) into an output of `out_pixels` pixels, in a process of `host`.
std::uint64_t estimate(const std::string& path, long width, long height, const std::string& format,
                       double out_pixels, Host host = Host::kCommand);

// "4G", "512M", "64K" or a number of bytes; false when `text` is none of
// these or is 0.
bool parse_size(const std::string& text, std::uint64_t* bytes);

// The default budget: what this process's cgroup still allows (memory.max
// less the working set, memory.current less inactive_file from memory.stat,
// for its own cgroup and each one above it; from cgroup v1's memory
// controller, usage_in_bytes less total_inactive_file) or what the system
// has available
// (MemAvailable), whichever is smaller, less an eighth for what is not
// counted; UINT64_MAX when neither can be read. `root` is where the files
// are read (/ on a running system). The one policy of both hosts.
std::uint64_t default_budget(const std::string& root = "");

// Keeps the memory a file freed for the next file of the same process:
// every block from the heap, which is not trimmed (glibc), unless
// VORLIX_WORKER_TRIM=1. For the hosts' workers, never the library.
void keep_memory_between_files();

}  // namespace budget

#endif
