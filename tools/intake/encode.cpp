// The intake's own encoders (encode.h).
#include "encode.h"

#include <strings.h>

#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "formats.h"
#include "replace_file.h"

namespace vorlix_intake {
namespace {

// ---------------------------------------------------------------------------
// JPEG: libjpeg-turbo, at the library's quality scale (the same standard
// tables and scaling as stb_image_write's), with its chroma subsampling:
// 4:2:0 up to quality 90, none above. A grey picture is written as one
// component.

struct JpegSink {
  jpeg_destination_mgr pub;
  vorlix::OutputFile* out;
  JOCTET buffer[1 << 16];
};

void sink_init(j_compress_ptr c) {
  auto* s = reinterpret_cast<JpegSink*>(c->dest);
  s->pub.next_output_byte = s->buffer;
  s->pub.free_in_buffer = sizeof s->buffer;
}

boolean sink_empty(j_compress_ptr c) {
  auto* s = reinterpret_cast<JpegSink*>(c->dest);
  vorlix::OutputFile::write(s->out, s->buffer, static_cast<int>(sizeof s->buffer));
  s->pub.next_output_byte = s->buffer;
  s->pub.free_in_buffer = sizeof s->buffer;
  return TRUE;
}

void sink_term(j_compress_ptr c) {
  auto* s = reinterpret_cast<JpegSink*>(c->dest);
  const std::size_t used = sizeof s->buffer - s->pub.free_in_buffer;
  if (used) vorlix::OutputFile::write(s->out, s->buffer, static_cast<int>(used));
}

struct JpegError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

[[noreturn]] void jpeg_failed(j_common_ptr c) {
  std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1);
}
void jpeg_quiet(j_common_ptr, int) {}

// One compressor, destroyed with what libjpeg holds, after a longjmp too.
struct Compressor {
  jpeg_compress_struct cinfo;
  JpegError err;
  JpegSink sink;
  ~Compressor() { jpeg_destroy_compress(&cinfo); }
};

// False when libjpeg failed (its only failures here are allocations).
bool encode_jpeg(vorlix::OutputFile& out, const Picture& pic, int quality,
                 const std::vector<unsigned char>* app1) {
  std::unique_ptr<Compressor> k(new Compressor());  // zeroed: destroying an uncreated one is safe
  jpeg_compress_struct& c = k->cinfo;
  c.err = jpeg_std_error(&k->err.pub);
  k->err.pub.error_exit = jpeg_failed;
  k->err.pub.emit_message = jpeg_quiet;
  if (setjmp(k->err.jump)) return false;
  jpeg_create_compress(&c);
  k->sink.pub.init_destination = sink_init;
  k->sink.pub.empty_output_buffer = sink_empty;
  k->sink.pub.term_destination = sink_term;
  k->sink.out = &out;
  c.dest = &k->sink.pub;
  c.image_width = static_cast<JDIMENSION>(pic.w);
  c.image_height = static_cast<JDIMENSION>(pic.h);
  c.input_components = pic.channels;
  c.in_color_space = pic.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  if (pic.channels == 3 && quality > 90)
    for (int i = 0; i < c.num_components; ++i)
      c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  jpeg_start_compress(&c, TRUE);
  // After the SOI and the JFIF APP0 libjpeg has written.
  if (app1 && !app1->empty())
    jpeg_write_marker(&c, JPEG_APP0 + 1, app1->data(), static_cast<unsigned>(app1->size()));
  const std::size_t stride =
      static_cast<std::size_t>(pic.w) * static_cast<std::size_t>(pic.channels);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(pic.pixels.data()) + stride * c.next_scanline;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  return true;
}

// ---------------------------------------------------------------------------
// WebP: libwebp's lossy encoder (formats.h), alpha kept, grey spread to RGB;
// no EXIF segment (the hosts keep metadata in JPEG outputs only).

bool encode_webp_file(vorlix::OutputFile& out, const Picture& pic, int quality,
                      const std::vector<unsigned char>*) {
  std::string encoded, why;
  if (!webp_bytes(pic.pixels.data(), pic.w, pic.h, pic.channels, quality, &encoded, &why))
    return false;
  vorlix::OutputFile::write(&out, encoded.data(), static_cast<int>(encoded.size()));
  return true;
}

// ---------------------------------------------------------------------------
// The table.

struct EncoderRow {
  const char* extensions[2];  // the second may be nullptr
  bool (*encode)(vorlix::OutputFile& out, const Picture& pic, int quality,
                 const std::vector<unsigned char>* app1);
  const char* failure;  // the message: the path, after the quality where it names one
  bool names_quality;
  // errno when the encoder failed without a failed system call: the
  // library's ENOMEM for JPEG (its only failures are allocations); 0 for
  // WebP, whose encoder refuses what it cannot hold.
  int encoder_error;
};

const EncoderRow kRows[] = {
    {{".jpg", ".jpeg"}, encode_jpeg, "Failed to write JPEG output (quality %d): %s", true, ENOMEM},
#ifdef VORLIX_INTAKE_WEBP
    {{".webp", nullptr}, encode_webp_file, "Failed to write WebP output: %s", false, 0},
#endif
};

// By the text from the path's last '.', in any case, as the library's table.
const EncoderRow* row_of(const char* path) {
  const char* dot = path ? std::strrchr(path, '.') : nullptr;
  if (!dot) return nullptr;
  for (const EncoderRow& row : kRows)
    for (const char* wanted : row.extensions)
      if (wanted && strcasecmp(dot, wanted) == 0) return &row;
  return nullptr;
}

}  // namespace

bool own_encoder(const char* out_path) { return row_of(out_path) != nullptr; }

bool encode_to(const char* out_path, const Picture& pic, int quality, std::string* why, int* error,
               const std::vector<unsigned char>* app1) {
  *error = 0;
  const EncoderRow* row = row_of(out_path);
  if (!row) {
    *why = "no encoder of the intake's own for this output";
    return false;
  }
  vorlix::OutputFile out;
  const bool written = out.open(out_path) && row->encode(out, pic, quality, app1) && out.commit();
  if (written) return true;
  // A failed encode with no failed system call is one of the encoder's
  // allocations, as the library counts it.
  *error = out.error() != 0 ? out.error() : row->encoder_error;
  char message[1024 + 64];
  if (row->names_quality) {
    std::snprintf(message, sizeof message, row->failure, quality, out_path);
  } else {
    std::snprintf(message, sizeof message, row->failure, out_path);
  }
  *why = message;
  return false;
}

}  // namespace vorlix_intake
