/*
 * Builds repeatable test images, writes and reads files, and computes reference results by calling
 * stb directly. Pixels from make_pixels go to write_image, which handles HDR and PNM itself and
 * hands other formats to write_by_extension. stb_direct_resize decodes a file, picks the filter
 * through set_oracle_filter and saves through that same write_by_extension. The remaining helpers
 * craft unusual BMP and JPEG bytes, compare or list files, and count descriptors. No state is kept
 * between calls, except that a TempDir owns its directory on disk.
 */
#include "fixtures.h"

#include <dirent.h>
#include <math.h>
#include <stb_image.h>
#include <stb_image_resize2.h>
#include <stb_image_write.h>
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vt {
namespace {

// The dot is part of the result; a path without one gives an empty string, which the writers below
// save as PNG.
std::string extension_of(const std::string& path) {
  std::size_t dot = path.rfind('.');
  return dot == std::string::npos ? std::string() : path.substr(dot);
}

float lanczos3_callback(float x, float, void*) { return lanczos3(x); }
// The kernel radius has to agree with the cutoff at 3 in lanczos3, or stb would gather the wrong
// range of samples.
float lanczos3_support(float, void*) { return 3.0f; }

}  // namespace

float lanczos3(float x) {
  float a = fabsf(x);
  // Both quotients would be 0/0 at zero, so the limit is returned. For x = 1.5, p is about 4.712
  // and q 1.571, giving 0.637 * -0.212 = -0.135, a negative lobe.
  if (a < 1e-7f) return 1.0f;
  if (a >= 3.0f) return 0.0f;
  float p = 3.1415927f * a, q = p / 3.0f;
  return (sinf(q) / q) * (sinf(p) / p);
}

// Call it after stbir_resize_init, which resets the filters. Code 2 has no case of its own and
// shares the default with unknown codes.
void set_oracle_filter(STBIR_RESIZE* r, int filter) {
  switch (filter) {
    case 0:
      stbir_set_filters(r, STBIR_FILTER_POINT_SAMPLE, STBIR_FILTER_POINT_SAMPLE);
      break;
    case 1:
      stbir_set_filters(r, STBIR_FILTER_TRIANGLE, STBIR_FILTER_TRIANGLE);
      break;
    case 3:
      stbir_set_filter_callbacks(r, lanczos3_callback, lanczos3_support, lanczos3_callback,
                                 lanczos3_support);
      break;
    default:
      stbir_set_filters(r, STBIR_FILTER_CATMULLROM, STBIR_FILTER_CATMULLROM);
      break;
  }
}

bool write_by_extension(const std::string& path, int w, int h, int n, const unsigned char* px,
                        int quality) {
  std::string ext = extension_of(path);
  const char* p = path.c_str();
  if (!strcasecmp(ext.c_str(), ".jpg") || !strcasecmp(ext.c_str(), ".jpeg"))
    return stbi_write_jpg(p, w, h, n, px, quality) != 0;
  if (!strcasecmp(ext.c_str(), ".bmp")) return stbi_write_bmp(p, w, h, n, px) != 0;
  if (!strcasecmp(ext.c_str(), ".tga")) return stbi_write_tga(p, w, h, n, px) != 0;
  // The last argument is the row stride: rows are packed without padding.
  return stbi_write_png(p, w, h, n, px, w * n) != 0;
}

std::vector<unsigned char> make_pixels(int w, int h, int channels, std::uint32_t seed) {
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * channels);
  std::uint32_t state = seed * 2654435761u + 12345u;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      state = state * 1664525u + 1013904223u;
      // The state's top byte, masked to 0..31 and shifted, gives -16..15; one draw serves the
      // whole pixel.
      int noise = static_cast<int>((state >> 24) & 31) - 16;
      // An axis of length 1 would divide by zero, so its coordinate stays 0.
      double fx = w > 1 ? double(x) / (w - 1) : 0.0, fy = h > 1 ? double(y) / (h - 1) : 0.0;
      double wave = 0.5 + 0.5 * std::sin(fx * 9.0 + fy * 5.0 + seed);
      // Blocks of 7x5 pixels are brightened by 40 when block column plus block row is a multiple
      // of three: x 0..6 with y 0..4 is, x 7..13 beside it is not.
      bool edge = ((x / 7) + (y / 5)) % 3 == 0;
      int base[4] = {int(255 * fx), int(255 * wave), int(255 * fy), int(255 * (1.0 - fx * fy))};
      unsigned char* p = &px[(static_cast<std::size_t>(y) * w + x) * channels];
      for (int c = 0; c < channels; ++c) {
        int v = base[c % 4] + noise + (edge ? 40 : 0);
        if (channels == 1) v = (base[0] + base[1] + base[2]) / 3 + noise + (edge ? 40 : 0);
        // The second of two channels is alpha and takes the plain ramp, while a fourth channel
        // keeps noise and edges.
        if (channels == 2 && c == 1) v = base[3];
        // Without the clamp, 255 + 15 + 40 = 310 would wrap to 54.
        p[c] = static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  }
  return px;
}

bool write_image(const std::string& path, int w, int h, int channels,
                 const std::vector<unsigned char>& pixels, int quality) {
  std::string ext = extension_of(path);
  if (!strcasecmp(ext.c_str(), ".hdr")) {
    // stb's HDR writer takes floats, so bytes 0..255 are scaled to 0..1.
    std::vector<float> linear(pixels.size());
    for (std::size_t i = 0; i < pixels.size(); ++i) linear[i] = pixels[i] / 255.0f;
    return stbi_write_hdr(path.c_str(), w, h, channels, linear.data()) != 0;
  }
  if (!strcasecmp(ext.c_str(), ".pnm")) {  // binary grey (P5) or RGB (P6)
    if (channels != 1 && channels != 3) return false;
    std::string header = std::string(channels == 1 ? "P5" : "P6") + "\n" + std::to_string(w) + " " +
                         std::to_string(h) + "\n255\n";
    return write_file(path, header + std::string(pixels.begin(), pixels.end()));
  }
  return write_by_extension(path, w, h, channels, pixels.data(), quality);
}

bool make_image(const std::string& path, int w, int h, int channels, std::uint32_t seed) {
  return write_image(path, w, h, channels, make_pixels(w, h, channels, seed));
}

// A 24-bit BMP stored top-down (negative height): its header reports a
// height below zero, so the probe must fall back to a full decode.
std::string top_down_bmp(int w, int h, bool with_pixels) {
  // BMP rows are padded to a multiple of four bytes: w = 5 gives 15 + 3 = 18, masked down to 16.
  int row = (w * 3 + 3) & ~3;
  std::string b(with_pixels ? 54 + static_cast<std::size_t>(row) * h : 54, '\0');
  auto put32 = [&](std::size_t at, std::int32_t v) {
    for (int i = 0; i < 4; ++i)
      b[at + i] = static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xff);
  };
  b[0] = 'B', b[1] = 'M';
  put32(2, static_cast<std::int32_t>(b.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, w);
  // Two's complement, low byte first: h = 2 is stored as FE FF FF FF.
  put32(22, -h);
  b[26] = 1, b[28] = 24;
  if (!with_pixels) {
    b.resize(54);
    return b;
  }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        b[54 + y * row + x * 3 + c] = static_cast<char>((x * 7 + y * 13 + c * 50) & 0xff);
  return b;
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vorlix-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, zero-terminated buffer. If it
  // fails, path_ stays empty and the destructor removes nothing.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

bool stb_direct_resize(const std::string& in, const std::string& out, int w, int h, int filter,
                       int quality) {
  int sw = 0, sh = 0, n = 0;
  unsigned char* src = stbi_load(in.c_str(), &sw, &sh, &n, 0);
  if (src == nullptr) return false;
  std::vector<unsigned char> dst(static_cast<std::size_t>(w) * h * n);
  STBIR_RESIZE r;
  // Zero strides mean packed rows. The channel count doubles as the layout, since stb numbers its
  // 1, 2, RGB and RGBA layouts 1 to 4.
  stbir_resize_init(&r, src, sw, sh, 0, dst.data(), w, h, 0, static_cast<stbir_pixel_layout>(n),
                    STBIR_TYPE_UINT8);
  set_oracle_filter(&r, filter);
  int resized = stbir_resize_extended(&r);
  // Freed before the result is tested, so a failed resize releases it too.
  stbi_image_free(src);
  return resized && write_by_extension(out, w, h, n, dst.data(), quality);
}

bool stb_info(const std::string& path, int* w, int* h, int* channels) {
  return stbi_info(path.c_str(), w, h, channels) != 0;
}

std::vector<std::string> sorted_listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting lets two listings be compared directly.
  std::sort(names.begin(), names.end());
  return names;
}

// Gives 0 if /proc/self/fd cannot be opened. With 0, 1 and 2 open, the loop counts four entries
// and the result is 3.
int count_open_fds() {
  int count = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++count;
    closedir(d);
    --count;  // the directory handle itself
  }
  return count;
}

// A JPEG with an EXIF block naming `orientation` right after its SOI marker:
// a little-endian TIFF header and one IFD entry, as a phone writes it.
std::string with_orientation(const std::string& jpeg, int orientation) {
  const char tiff[] = {'I',  'I',  42, 0, 8, 0, 0, 0,  // header
                       1,    0,                        // 1 entry
                       0x12, 0x01, 3,  0, 1, 0, 0, 0, static_cast<char>(orientation),
                       0,    0,    0,  0, 0, 0, 0};  // no next IFD
  // The explicit length 6 keeps the two zero bytes, which would otherwise end the string.
  std::string body = std::string("Exif\0\0", 6) + std::string(tiff, sizeof tiff);
  std::string app1 = "\xff\xe1";
  // The length is big-endian and includes its own two bytes but not the marker: 6 + 26 + 2 = 34,
  // stored as 00 22.
  app1 += static_cast<char>((body.size() + 2) >> 8);
  app1 += static_cast<char>((body.size() + 2) & 0xff);
  return jpeg.substr(0, 2) + app1 + body + jpeg.substr(2);
}

double psnr(const std::string& a, const std::string& b) {
  int w[2], h[2], n[2];
  unsigned char* px[2] = {stbi_load(a.c_str(), &w[0], &h[0], &n[0], 0),
                          stbi_load(b.c_str(), &w[1], &h[1], &n[1], 0)};
  double result = 0;
  // The pointers are tested first because a failed load may leave its sizes unset.
  if (px[0] && px[1] && w[0] == w[1] && h[0] == h[1] && n[0] == n[1]) {
    const std::size_t count = static_cast<std::size_t>(w[0]) * h[0] * n[0];
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
      double d = double(px[0][i]) - double(px[1][i]);
      sum += d * d;
    }
    // Equal images would divide by zero, hence the fixed 99. A mean squared error of 1 gives about
    // 48.1 dB.
    result = sum == 0 ? 99 : 10 * log10(255.0 * 255.0 / (sum / double(count)));
  }
  stbi_image_free(px[0]);
  stbi_image_free(px[1]);
  return result;
}

}  // namespace vt
