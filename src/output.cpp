// The writer: the extension table and the encoders behind it; the file the
// encoded bytes go to is replace_file.cpp's.
#include "output.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "internal.h"
#include "replace_file.h"
#include "vorlix.h"

namespace vorlix {
namespace {

constexpr SaveRule kPngRule{VORLIX_PNG, "Failed to write PNG output: %s"};
constexpr SaveRule kFallbackRule{VORLIX_PNG,
                                 "Failed to write output image '%s' with format fallback"};

// One row per output format: the extensions that ask for it, its encoder
// and its failure message.
struct FormatRow {
  const char* extensions[2];  // the second may be nullptr
  SaveRule rule;
};

constexpr FormatRow kFormats[] = {
    {{".png", nullptr}, kPngRule},
    {{".jpg", ".jpeg"}, {VORLIX_JPEG, "Failed to write JPEG output (quality %d): %s"}},
    {{".bmp", nullptr}, {VORLIX_BMP, "Failed to write BMP output: %s"}},
    {{".tga", nullptr}, {VORLIX_TGA, "Failed to write TGA output: %s"}},
};

const FormatRow* format_of(std::string_view extension) noexcept {
  for (const FormatRow& row : kFormats)
    for (const char* wanted : row.extensions)
      if (wanted != nullptr && iequals(extension, wanted)) return &row;
  return nullptr;
}

int encode(vorlix_format encoder, OutputFile& out, int w, int h, int channels,
           const unsigned char* pixels, int quality) {
  return vorlix_encode(encoder, OutputFile::write, &out, w, h, channels, pixels, quality);
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

Extension path_extension(const char* path) noexcept {
  const char* dot = std::strrchr(path, '.');
  if (dot == nullptr) return {false, {}};
  return {true, std::string_view(dot)};
}

SaveRule save_rule(const char* path) noexcept {
  Extension ext = path_extension(path);
  if (!ext.present) return kPngRule;
  const FormatRow* row = format_of(ext.text);
  return row != nullptr ? row->rule : kFallbackRule;
}

bool writable_extension(std::string_view extension) noexcept {
  return format_of(extension) != nullptr;
}

// JPEG and TGA store each side in 16 bits. The PNG encoder forms its row
// buffer size in an int and grows its compressed stream by doubling an int
// capacity, which overflows once the stream passes about 1.6 GB: at most 4
// bytes a pixel and 9 bits a byte keep 350 million pixels below that.
bool beyond_limits(int width, int height, vorlix_format encoder) noexcept {
  std::int64_t pixels = static_cast<std::int64_t>(width) * height;
  return width > VORLIX_MAX_SIDE || height > VORLIX_MAX_SIDE || pixels > VORLIX_MAX_PIXELS ||
         (encoder == VORLIX_PNG && pixels > VORLIX_MAX_PNG_PIXELS);
}

bool save_image(const SaveRule& rule, const char* path, int width, int height, int channels,
                const unsigned char* pixels, int quality) {
  OutputFile out;
  bool written = out.open(path) &&
                 encode(rule.encoder, out, width, height, channels, pixels, quality) != 0 &&
                 out.commit();
  if (!written) {
    // A failed encode with no failed system call is one of the encoder's
    // allocations.
    int error = out.error() != 0 ? out.error() : ENOMEM;
    if (rule.encoder == VORLIX_JPEG)
      set_system_error(error, rule.failure, quality, path);
    else
      set_system_error(error, rule.failure, path);
  }
  return written;
}

}  // namespace vorlix
