// The WebP decoder and encoder (webp.h): libwebp and its demuxer.
#include "webp.h"

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace vorlix_intake {
namespace {

// libwebp's status in the words the library's messages use where it has
// them ("file is truncated").
std::string status_words(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "file is truncated";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "WebP feature not supported";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "corrupt WebP data (bitstream error)";
    case VP8_STATUS_INVALID_PARAM:
      return "WebP decoder refused its parameters";
    default:
      return "WebP decoder failed (status " + std::to_string(static_cast<int>(status)) + ")";
  }
}

struct DemuxFree {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};
struct AnimFree {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};

// Why the demuxer refuses a container: cut short (it parses a prefix of
// it), or not sound.
std::string refused(const WebPData& data) {
  WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
  std::unique_ptr<WebPDemuxer, DemuxFree> partial(WebPDemuxPartial(&data, &state));
  return state == WEBP_DEMUX_PARSING_HEADER || state == WEBP_DEMUX_PARSED_HEADER
             ? "file is truncated"
             : "corrupt WebP animation";
}

// The ICCP chunk's bytes, when the container has one.
void read_icc(const WebPData& data, Decoded* out) {
  std::unique_ptr<WebPDemuxer, DemuxFree> demux(WebPDemux(&data));
  if (!demux || !(WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS) & ICCP_FLAG)) return;
  WebPChunkIterator chunk;
  if (WebPDemuxGetChunk(demux.get(), "ICCP", 1, &chunk)) {
    out->icc.assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
    WebPDemuxReleaseChunkIterator(&chunk);
  }
}

// An animation's first frame as the viewer shows it: composed on the
// canvas (a frame may cover part of it), RGBA.
bool first_frame(const WebPData& data, const WebpHeader& h, PixelRoom* room, Decoded* out,
                 bool* staged, std::string* why) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) {
    *why = "WebP decoder refused its parameters";
    return false;
  }
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  std::unique_ptr<WebPAnimDecoder, AnimFree> anim(WebPAnimDecoderNew(&data, &options));
  if (!anim) {
    *why = refused(data);
    return false;
  }
  unsigned char* pixels = room->room(h.width, h.height, 4, why);
  if (!pixels) {
    *staged = false;
    return false;
  }
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(anim.get(), &frame, &timestamp)) {
    // The demuxer accepts a cut animation whose first frame is whole only.
    *why = "file is truncated or corrupt (its first frame does not decode)";
    return false;
  }
  std::memcpy(pixels, frame, static_cast<std::size_t>(h.width * h.height * 4));
  out->width = h.width;
  out->height = h.height;
  out->channels = 4;
  out->pixels = pixels;
  return true;
}

}  // namespace

void read_webp_colour(const unsigned char* data, std::size_t size, Decoded* out) {
  read_icc(WebPData{data, size}, out);
}

bool read_webp_header(const unsigned char* data, std::size_t size, WebpHeader* h,
                      std::string* why) {
  WebPBitstreamFeatures f;
  const VP8StatusCode status = WebPGetFeatures(data, size, &f);
  if (status != VP8_STATUS_OK) {
    *why = status_words(status);
    return false;
  }
  h->animated = f.has_animation;
  h->alpha = f.has_alpha;
  h->width = f.width;
  h->height = f.height;
  if (h->animated) {
    // The canvas, which WebPGetFeatures gives for an animation too; read
    // again through the demuxer, which also checks the frames' layout.
    const WebPData whole{data, size};
    std::unique_ptr<WebPDemuxer, DemuxFree> demux(WebPDemux(&whole));
    if (!demux) {
      *why = refused(whole);
      return false;
    }
    h->width = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
    h->height = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
    h->alpha = true;  // the canvas starts transparent
  }
  return true;
}

bool decode_webp(const unsigned char* data, std::size_t size, const WebpHeader& h, long dw, long dh,
                 PixelRoom* room, Decoded* out, bool* staged, std::string* why) {
  *staged = true;
  const WebPData whole{data, size};
  read_icc(whole, out);
  if (h.animated) return first_frame(whole, h, room, out, staged, why);
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) {
    *why = "WebP decoder refused its parameters";
    return false;
  }
  const int ch = h.alpha ? 4 : 3;
  if (dw != h.width || dh != h.height) {
    config.options.use_scaling = 1;
    config.options.scaled_width = static_cast<int>(dw);
    config.options.scaled_height = static_cast<int>(dh);
  }
  // Asked for before libwebp allocates anything for the picture.
  unsigned char* pixels = room->room(dw, dh, ch, why);
  if (!pixels) {
    *staged = false;
    return false;
  }
  config.output.colorspace = ch == 4 ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = pixels;
  config.output.u.RGBA.stride = static_cast<int>(dw * ch);
  config.output.u.RGBA.size = static_cast<std::size_t>(dw * dh * ch);
  const VP8StatusCode status = WebPDecode(data, size, &config);
  WebPFreeDecBuffer(&config.output);  // external memory: frees nothing of ours
  if (status != VP8_STATUS_OK) {
    *why = status_words(status);
    return false;
  }
  out->width = dw;
  out->height = dh;
  out->channels = ch;
  out->pixels = pixels;
  return true;
}

bool encode_webp(const unsigned char* pixels, long w, long h, int channels, int quality,
                 std::string* encoded) {
  std::uint8_t* bytes = nullptr;
  const int stride = static_cast<int>(w * channels);
  const float q = static_cast<float>(quality);
  const std::size_t n =
      channels == 4
          ? WebPEncodeRGBA(pixels, static_cast<int>(w), static_cast<int>(h), stride, q, &bytes)
          : WebPEncodeRGB(pixels, static_cast<int>(w), static_cast<int>(h), stride, q, &bytes);
  if (n > 0) encoded->assign(reinterpret_cast<const char*>(bytes), n);
  WebPFree(bytes);
  return n > 0;
}

std::string webp_version() {
  const int v = WebPGetDecoderVersion();
  return "libwebp " + std::to_string(v >> 16) + "." + std::to_string(v >> 8 & 0xff) + "." +
         std::to_string(v & 0xff);
}

}  // namespace vorlix_intake
