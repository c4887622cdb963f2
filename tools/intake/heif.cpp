// The HEIC and AVIF decoder (heif.h): libheif, loaded when the first HEIF
// is met. Debian's libheif brings its codecs (x265, libde265, aom, dav1d)
// and what they need at load (libnuma's start-up allocations), so linking
// it would load all of them into every run of the command, and make a
// command started under a tight address-space limit die before main()
// with a message that is not its own; loaded here, they cost only the runs
// that read a HEIF, and a libheif that is missing or cannot be loaded is a
// reason given for that file.
#include "heif.h"

#include <dlfcn.h>
#include <libheif/heif.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "vorlix.h"

namespace vorlix_intake {
namespace {

// libheif's functions, looked up once.
struct Heif {
#define VORLIX_HEIF_FUNCTIONS(X)                  \
  X(heif_get_version)                             \
  X(heif_context_alloc)                           \
  X(heif_context_free)                            \
  X(heif_context_read_from_memory_without_copy)   \
  X(heif_context_get_primary_image_handle)        \
  X(heif_image_handle_release)                    \
  X(heif_image_handle_get_width)                  \
  X(heif_image_handle_get_height)                 \
  X(heif_image_handle_has_alpha_channel)          \
  X(heif_image_handle_get_color_profile_type)     \
  X(heif_image_handle_get_raw_color_profile_size) \
  X(heif_image_handle_get_raw_color_profile)      \
  X(heif_image_handle_get_nclx_color_profile)     \
  X(heif_nclx_color_profile_free)                 \
  X(heif_decoding_options_alloc)                  \
  X(heif_decoding_options_free)                   \
  X(heif_decode_image)                            \
  X(heif_image_release)                           \
  X(heif_image_get_plane_readonly)                \
  X(heif_image_get_width)                         \
  X(heif_image_get_height)                        \
  X(heif_image_get_bits_per_pixel_range)
#define VORLIX_HEIF_POINTER(name) decltype(&::name) name = nullptr;
  VORLIX_HEIF_FUNCTIONS(VORLIX_HEIF_POINTER)
#undef VORLIX_HEIF_POINTER
  bool loaded = false;
  std::string failure;  // why it is not, once tried
};

// Whether heif() has been called; until then libheif is not mapped.
bool g_heif_tried = false;

// The one process-wide copy, loaded on first use (hosts serialise calls);
// nullptr with `why` set when libheif cannot be loaded.
const Heif* heif(std::string* why) {
  static Heif h;
  static bool tried = false;
  g_heif_tried = true;
  if (!tried) {
    tried = true;
    void* lib = dlopen("libheif.so.1", RTLD_NOW | RTLD_LOCAL);
    const char* error = lib ? nullptr : dlerror();
#define VORLIX_HEIF_LOOKUP(name)                                    \
  if (lib && !error) {                                              \
    h.name = reinterpret_cast<decltype(h.name)>(dlsym(lib, #name)); \
    if (!h.name) error = dlerror();                                 \
  }
    VORLIX_HEIF_FUNCTIONS(VORLIX_HEIF_LOOKUP)
#undef VORLIX_HEIF_LOOKUP
    h.loaded = lib && !error;
    if (!h.loaded)
      h.failure = std::string("HEIC and AVIF need libheif, which cannot be loaded: ") +
                  (error ? error : "unknown reason");
  }
  if (!h.loaded) {
    *why = h.failure;
    return nullptr;
  }
  return &h;
}

// Set by heif() before any of the calls below is made.
const Heif* g_heif = nullptr;

struct ContextFree {
  void operator()(heif_context* c) const { g_heif->heif_context_free(c); }
};
struct HandleFree {
  void operator()(heif_image_handle* h) const { g_heif->heif_image_handle_release(h); }
};
struct ImageFree {
  void operator()(heif_image* i) const { g_heif->heif_image_release(i); }
};
struct OptionsFree {
  void operator()(heif_decoding_options* o) const { g_heif->heif_decoding_options_free(o); }
};
struct NclxFree {
  void operator()(heif_color_profile_nclx* n) const { g_heif->heif_nclx_color_profile_free(n); }
};

// libheif's failure in the library's words where it has them.
std::string words(const heif_error& e) {
  if (e.subcode == heif_suberror_End_of_data) return "file is truncated";
  if (e.code == heif_error_Memory_allocation_error) return "out of memory";
  return std::string("HEIF: ") + (e.message && e.message[0] ? e.message : "cannot be decoded");
}

// The file's primary image, its context kept beside it.
struct Primary {
  std::unique_ptr<heif_context, ContextFree> context;
  std::unique_ptr<heif_image_handle, HandleFree> handle;

  bool open(const unsigned char* data, std::size_t size, std::string* why) {
    if (!(g_heif = heif(why))) return false;
    context.reset(g_heif->heif_context_alloc());
    if (!context) {
      *why = "out of memory";
      return false;
    }
    heif_error e =
        g_heif->heif_context_read_from_memory_without_copy(context.get(), data, size, nullptr);
    heif_image_handle* h = nullptr;
    if (e.code == heif_error_Ok)
      e = g_heif->heif_context_get_primary_image_handle(context.get(), &h);
    handle.reset(h);
    if (e.code != heif_error_Ok) {
      *why = words(e);
      return false;
    }
    return true;
  }
};

// The ICC profile, and the nclx code points (a file may hold both).
void read_colour(const heif_image_handle* h, Decoded* out) {
  const heif_color_profile_type type = g_heif->heif_image_handle_get_color_profile_type(h);
  if (type == heif_color_profile_type_prof || type == heif_color_profile_type_rICC) {
    const std::size_t n = g_heif->heif_image_handle_get_raw_color_profile_size(h);
    out->icc.resize(n);
    if (n == 0 ||
        g_heif->heif_image_handle_get_raw_color_profile(h, out->icc.data()).code != heif_error_Ok)
      out->icc.clear();
  }
  heif_color_profile_nclx* raw = nullptr;
  const heif_error e = g_heif->heif_image_handle_get_nclx_color_profile(h, &raw);
  // Owned whatever the result: libheif 1.15 allocates it before it finds
  // that a damaged colr box cannot be read, and returns the error.
  std::unique_ptr<heif_color_profile_nclx, NclxFree> nclx(raw);
  if (e.code != heif_error_Ok || !nclx) return;
  out->cicp_primaries = static_cast<int>(nclx->color_primaries);
  out->cicp_transfer = static_cast<int>(nclx->transfer_characteristics);
}

}  // namespace

bool read_heif_header(const unsigned char* data, std::size_t size, HeifHeader* h,
                      std::string* why) {
  Primary p;
  if (!p.open(data, size, why)) return false;
  h->width = g_heif->heif_image_handle_get_width(p.handle.get());
  h->height = g_heif->heif_image_handle_get_height(p.handle.get());
  h->alpha = g_heif->heif_image_handle_has_alpha_channel(p.handle.get());
  if (h->width <= 0 || h->height <= 0) {
    *why = "HEIF: the primary image has no size";
    return false;
  }
  return true;
}

bool read_heif_colour(const unsigned char* data, std::size_t size, Decoded* out) {
  Primary p;
  std::string why;
  if (!p.open(data, size, &why)) return false;
  read_colour(p.handle.get(), out);
  return true;
}

bool decode_heif(const unsigned char* data, std::size_t size, bool alpha, PixelRoom* room,
                 Decoded* out, bool* staged, std::string* why) {
  *staged = true;
  Primary p;
  if (!p.open(data, size, why)) return false;
  const long w = g_heif->heif_image_handle_get_width(p.handle.get());
  const long h = g_heif->heif_image_handle_get_height(p.handle.get());
  if (w <= 0 || h <= 0 || w * h > VORLIX_MAX_SOURCE_PIXELS) {
    *why = "HEIF: the primary image's size changed";
    return false;
  }
  read_colour(p.handle.get(), out);
  const int ch = alpha ? 4 : 3;
  unsigned char* pixels = room->room(w, h, ch, why);
  if (!pixels) {
    *staged = false;
    return false;
  }
  std::unique_ptr<heif_decoding_options, OptionsFree> options(
      g_heif->heif_decoding_options_alloc());
  if (!options) {
    *why = "out of memory";
    return false;
  }
  options->ignore_transformations = 0;  // irot and imir are the picture's
  heif_image* decoded = nullptr;
  const heif_error e = g_heif->heif_decode_image(
      p.handle.get(), &decoded, heif_colorspace_RGB,
      alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options.get());
  std::unique_ptr<heif_image, ImageFree> image(decoded);
  if (e.code != heif_error_Ok) {
    *why = words(e);
    return false;
  }
  int stride = 0;
  const std::uint8_t* plane =
      g_heif->heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  if (!plane || g_heif->heif_image_get_width(image.get(), heif_channel_interleaved) != w ||
      g_heif->heif_image_get_height(image.get(), heif_channel_interleaved) != h ||
      g_heif->heif_image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved) != 8) {
    *why = "HEIF: the decoded picture is not the size its header gives";
    return false;
  }
  const std::size_t row = static_cast<std::size_t>(w * ch);
  for (long y = 0; y < h; ++y)
    std::memcpy(pixels + static_cast<std::size_t>(y) * row,
                plane + static_cast<std::ptrdiff_t>(y) * stride, row);
  out->width = w;
  out->height = h;
  out->channels = ch;
  out->pixels = pixels;
  return true;
}

bool heif_loads() {
  std::string why;
  g_heif_tried = true;
  return heif(&why) != nullptr;
}

std::string heif_version() {
  if (!g_heif_tried) return "libheif " LIBHEIF_VERSION " (loaded on first HEIF)";
  std::string why;
  const Heif* h = heif(&why);
  return h ? std::string("libheif ") + h->heif_get_version() : "libheif not loadable";
}

}  // namespace vorlix_intake
