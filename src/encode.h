/* The one door into stb_image_write's encoders (stb.c), shared by the C
 * translation unit that defines it and the writer that calls it, so that the
 * compiler checks both sides against one prototype. */
#ifndef VORLIX_ENCODE_H
#define VORLIX_ENCODE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum vorlix_format {
  VORLIX_PNG = 0,
  VORLIX_JPEG = 1,
  VORLIX_BMP = 2,
  VORLIX_TGA = 3
} vorlix_format;

/* stb_image_write's write callback (stbi_write_func). */
typedef void vorlix_write_func(void* context, void* data, int size);

/* Encodes w x h pixels of the given channel count in format, handing the
 * bytes to func: 1 when the image was handed over completely, 0 when an
 * encoder failed or ran out of memory. quality is read for JPEG only. */
int vorlix_encode(vorlix_format format, vorlix_write_func* func, void* context, int w, int h,
                  int channels, const unsigned char* pixels, int quality);

#ifdef __cplusplus
}
#endif

#endif
