// The command's memory budget: how much memory one file's work may reach at
// its peak, estimated from the file's header, and how much all the workers
// together may use.
#ifndef VORLIX_TOOLS_BUDGET_H
#define VORLIX_TOOLS_BUDGET_H

#include <cstdint>
#include <string>

namespace budget {

// Peak resident memory per pixel, measured by bench/memory.py (which reads
// these lines): a PNG costs about two bytes per byte of its decoded samples
// (the inflated rows and the decoded image), a GIF's decoder keeps three
// frame-sized 4-byte buffers, JPEG, BMP and TGA are taken at four 8-bit
// channels twice, and the formats the report does not name (Radiance, which
// is decoded as floats first, PSD, PNM) at 20 bytes.
constexpr double kPngBytesPerSampleByte = 2.1;
constexpr double kGifBytesPerPixel = 12.5;
constexpr double kNamedBytesPerPixel = 8.0;
constexpr double kUnnamedBytesPerPixel = 20.0;
// What the output costs per pixel (the resized image and its encoding), and
// a process's own start.
constexpr double kOutputBytesPerPixel = 8.0;
constexpr std::uint64_t kProcessBytes = 16ull << 20;

// The estimated peak of resizing `path` (whose size and format the library
// reported) into an output of `out_pixels` pixels.
std::uint64_t estimate(const std::string& path, long width, long height, const std::string& format,
                       double out_pixels);

// The estimated peak of the photo intake's call on `path` with these
// arguments (as for vorlix_intake_resize; LIBRARY_DECODE among `flags`
// gives that path's figure), from the intake's own read of the JPEG's
// headers; 0 when the intake is not built or the file is no JPEG whose
// headers it reads, and estimate() stands.
std::uint64_t intake_estimate(const std::string& path, int op, int a, int b, int flags);

// "4G", "512M", "64K" or a number of bytes; false when `text` is none of
// these or is 0.
bool parse_size(const std::string& text, std::uint64_t* bytes);

// The default budget: what this process's cgroup still allows (memory.max
// less the working set, memory.current less inactive_file from memory.stat,
// for its own cgroup and each one above it; from cgroup v1's memory
// controller, usage_in_bytes less total_inactive_file) or what the system
// has available
// (MemAvailable), whichever is smaller, less an eighth for what is not
// counted. `root` is where the files are read
// (/ on a running system).
std::uint64_t default_budget(const std::string& root = "");

}  // namespace budget

#endif
