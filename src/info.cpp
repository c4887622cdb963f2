// The information report: width, height, format name and size of one file.
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "internal.h"
#include "single_read.h"
#include "vorlix.h"

namespace vorlix {
namespace {

char g_info_buf[512];
constexpr const char* kNoReport = "";

struct Signature {
  std::size_t min_read;
  bool (*matches)(const unsigned char* head);
  const char* format;
};

// Tested in this order; the first match names the format. Bytes a rule does
// not name (the rest of the PNG signature, the RIFF size) are not examined.
constexpr Signature kSignatures[] = {
    {8, [](const unsigned char* b) { return std::memcmp(b, "\x89PNG", 4) == 0; }, "png"},
    {3, [](const unsigned char* b) { return std::memcmp(b, "\xFF\xD8\xFF", 3) == 0; }, "jpeg"},
    {2, [](const unsigned char* b) { return std::memcmp(b, "BM", 2) == 0; }, "bmp"},
    {6,
     [](const unsigned char* b) {
       return std::memcmp(b, "GIF87a", 6) == 0 || std::memcmp(b, "GIF89a", 6) == 0;
     },
     "gif"},
    {12,
     [](const unsigned char* b) {
       return std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "WEBP", 4) == 0;
     },
     "webp"},
};

struct NamedExtension {
  const char* extension;
  const char* format;
};

constexpr NamedExtension kExtensions[] = {
    {".png", "png"}, {".jpg", "jpeg"}, {".jpeg", "jpeg"}, {".bmp", "bmp"},
    {".tga", "tga"}, {".gif", "gif"},  {".webp", "webp"},
};

// TGA has no signature: files without one are named by their extension.
const char* format_name(const unsigned char* head, std::size_t read, const char* path) {
  for (const Signature& sig : kSignatures)
    if (read >= sig.min_read && sig.matches(head)) return sig.format;
  Extension ext = path_extension(path);
  if (ext.present)
    for (const NamedExtension& row : kExtensions)
      if (iequals(ext.text, row.extension)) return row.format;
  return "unknown";
}

const char* info(const char* input_path) {
  clear_error();
  g_info_buf[0] = '\0';
  if (input_path == nullptr || input_path[0] == '\0') {
    set_error("Input path is NULL or empty");
    return kNoReport;
  }
  struct stat st {};
  if (::stat(input_path, &st) != 0) {
    set_system_error(errno, "Failed to stat file: %s", input_path);
    return kNoReport;
  }
  // The input is opened once: its size, signature and length all come from
  // the file (or the stream's bytes) the decoder door opened and this
  // SingleRead holds, even when another file is renamed over the path
  // meanwhile.
  SingleRead single_read;
  int width = 0, height = 0, channels = 0;
  if (!read_header(input_path, &width, &height, &channels)) {
    if (open_error() != 0) {
      set_system_error(open_error(), "Failed to open file '%s': %s", input_path,
                       std::strerror(open_error()));
      return kNoReport;
    }
    // Some files only reveal their size to a full decode.
    PixelsPtr pixels(load_pixels(input_path, &width, &height, &channels));
    if (!pixels) {
      set_decode_error("read image info for", input_path);
      return kNoReport;
    }
  }
  unsigned char head[32] = {};
  std::int64_t file_size = static_cast<std::int64_t>(st.st_size);
  std::size_t read = held_head(input_path, head, sizeof head, file_size);
  std::snprintf(g_info_buf, sizeof g_info_buf,
                "{\"width\":%d,\"height\":%d,\"format\":\"%s\",\"file_size\":%" PRId64 "}", width,
                height, format_name(head, read, input_path), file_size);
  return g_info_buf;
}

}  // namespace
}  // namespace vorlix

extern "C" const char* vorlix_info(const char* input_path) noexcept {
  return vorlix::guarded(vorlix::kNoReport, [&] { return vorlix::info(input_path); });
}
