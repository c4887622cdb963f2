/* The three stb implementations, compiled once with hidden visibility (set by
 * the build) so that none of their symbols leave the library.
 *
 * The decoder allocates its buffers zeroed: several of stb_image's decoders
 * leave parts of an image unwritten when a file is corrupt or short, and
 * what the pixels then hold must not be whatever the heap held before (an
 * earlier image, a password). The build also zeroes this file's stack
 * variables (-ftrivial-auto-var-init=zero) for the same reason: the BMP
 * decoder reads palette entries a short palette never filled. Both leave the
 * result for a valid file unchanged, since stb writes every byte of it. */
#include <stdlib.h>
#include <string.h>

static void *vorlix_stbi_realloc_sized(void *p, size_t old_size, size_t new_size) {
  unsigned char *q = (unsigned char *)realloc(p, new_size);
  if (q != NULL && new_size > old_size) memset(q + old_size, 0, new_size - old_size);
  return q;
}

#define STBI_MALLOC(size) calloc(1, (size))
#define STBI_REALLOC_SIZED(p, old_size, new_size) vorlix_stbi_realloc_sized((p), (old_size), (new_size))
#define STBI_FREE(p) free(p)

#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb_image_resize2.h>
