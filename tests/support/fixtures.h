// Test images made on the fly, and stb called directly as the oracle.
#ifndef VORLIX_TEST_FIXTURES_H
#define VORLIX_TEST_FIXTURES_H

#include <cstdint>
#include <string>
#include <vector>

struct STBIR_RESIZE;

namespace vt {

// Photo-like content (smooth gradients, edges and deterministic noise), with
// a varying alpha when there are 2 or 4 channels.
std::vector<unsigned char> make_pixels(int w, int h, int channels, std::uint32_t seed = 1);

// Writes an image with stb_image_write; the format follows the extension
// (.png .jpg/.jpeg .bmp .tga .hdr, and .pnm for 1 or 3 channels). Returns
// false when the writer fails.
bool write_image(const std::string& path, int w, int h, int channels,
                 const std::vector<unsigned char>& pixels, int quality = 90);
// make_pixels + write_image.
bool make_image(const std::string& path, int w, int h, int channels, std::uint32_t seed = 1);

// A 24-bit BMP stored top-down (negative height in its header), w x h
// pixels; only the 54-byte header when with_pixels is false.
std::string top_down_bmp(int w, int h, bool with_pixels = true);

std::string read_file(const std::string& path);
bool write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

// A fresh empty directory under the system's temporary folder, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// What vorlix_exact must produce, computed with stb called directly: stbi_load
// with 0 channels, stb_image_resize2 with the given filter code (0 point,
// 1 triangle, 2 Catmull-Rom, 3 Lanczos-3 callbacks), and stbi_write_* to the
// named file, chosen by extension as the library does. Returns false when any
// stage fails.
bool stb_direct_resize(const std::string& in, const std::string& out, int w, int h, int filter,
                       int quality);

// The oracle's Lanczos-3 kernel, written as the library writes its own: the
// byte-identity tests hold the two together, known values hold this one.
float lanczos3(float x);

// The oracle's pieces: the filter code applied as the library applies it,
// and stbi_write_* chosen by extension as the library chooses (PNG for
// anything it does not name).
void set_oracle_filter(STBIR_RESIZE* r, int filter);
bool write_by_extension(const std::string& path, int w, int h, int n, const unsigned char* px,
                        int quality);

// A JPEG with an EXIF block naming `orientation` right after its SOI marker.
std::string with_orientation(const std::string& jpeg, int orientation);

// Peak signal-to-noise ratio in dB of two image files of one size and
// channel count, as stbi_load decodes them; 0 when they differ in size or
// either cannot be read, 99 when their pixels are equal.
double psnr(const std::string& a, const std::string& b);

// Width, height and channels according to stbi_info; false when it fails.
bool stb_info(const std::string& path, int* w, int* h, int* channels);

// Names of the entries in dir, hidden ones included, sorted.
std::vector<std::string> sorted_listing(const std::string& dir);

// Open file descriptors of this process.
int count_open_fds();

}  // namespace vt

#endif
