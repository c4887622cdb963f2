/* The three stb implementations, compiled once with hidden visibility (set by
 * the build) so that none of their symbols leave the library.
 *
 * The decoder allocates its buffers zeroed: several of stb_image's decoders
 * leave parts of an image unwritten when a file is corrupt or short, and
 * what the pixels then hold must not be whatever the heap held before (an
 * earlier image, a password). The build also zeroes this file's stack
 * variables (-ftrivial-auto-var-init=zero) for the same reason: the BMP
 * decoder reads palette entries a short palette never filled. Both leave the
 * result for a valid file unchanged, since stb writes every byte of it.
 *
 * What a realloc adds is left as it comes: stb writes every byte of a growth
 * before it reads one. PNG's compressed data grows by doubling and the chunk
 * just read is copied in at once; the doubled tail beyond it is never read,
 * since the inflater stops at the data's length. The inflater's output grows
 * the same way, is written in order and read only behind the write point
 * (a distance reaching further back is refused), and the image is taken
 * from the decoded length alone. Animated GIF layers, which this library
 * never asks for, are copied in whole. tests/growth_test.cpp fills every
 * growth with a poison byte and finds the outputs unchanged; clearing them
 * cost a memset of the whole compressed data of every PNG read (about 12 MB
 * for a 2048x2048 RGBA photo; docs/robustness.md). */
#include <stdlib.h>

#include "decode_reason.h"

/* Defined below, once stb's failure reason is declared. */
static void vorlix_stbi_out_of_memory(void);

/* A failed allocation names itself as the reason: several of stb's paths
 * return on one without setting any, which left the reason of an earlier
 * step standing ("no SOI" from the JPEG test that runs before every PNG). */
static void* vorlix_stbi_malloc(size_t size) {
  void* p = calloc(1, size);
  if (p == NULL) vorlix_stbi_out_of_memory();
  return p;
}

static void* vorlix_stbi_realloc(void* p, size_t size) {
  void* q = realloc(p, size);
  if (q == NULL) vorlix_stbi_out_of_memory();
  return q;
}

#define STBI_MALLOC(size) vorlix_stbi_malloc(size)
#define STBI_REALLOC(p, size) vorlix_stbi_realloc((p), (size))
#define STBI_FREE(p) free(p)

#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

static void vorlix_stbi_out_of_memory(void) { stbi__g_failure_reason = "outofmem"; }

void vorlix_forget_decode_reason(void) { stbi__g_failure_reason = NULL; }

/* The encoders. stb_image_write grows its buffers with a realloc whose
 * failure only an assert checks, so under memory pressure it would write
 * through a null or stale pointer. Its allocations go through these hooks
 * instead: each block carries a link in a list of the blocks the current
 * encode holds, and a failed allocation jumps back to the setjmp in the
 * vorlix_encode wrapper below, which frees every block in the list and
 * reports the encode as failed. Only stb's C frames lie between the two (no
 * allocation happens inside the write callback), so nothing that needs
 * unwinding is skipped. */
#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>

typedef union vorlix_block {
  struct {
    union vorlix_block *prev, *next;
  } link;
  long double align_ld; /* keeps the caller's part as aligned as malloc's */
  long long align_ll;
} vorlix_block;

typedef struct {
  jmp_buf on_failure;
  vorlix_block held; /* the list's head: held.link.next is the first block */
} vorlix_encode_state;

/* Thread-local rather than on vorlix_encode()'s stack: the C standard leaves
 * the locals of the function that called setjmp indeterminate after the jump
 * when they changed in between, and the list changes all the time. The hooks
 * run some hundred thousand times per PNG (stb's zlib writer grows its hash
 * chains with realloc), so the pointer they read is initial-exec: reached
 * without a call to __tls_get_addr, which code in a shared library otherwise
 * makes on every access, and costing glibc's spare static TLS a few bytes. */
static __thread vorlix_encode_state vorlix_encoding_state;
static __thread vorlix_encode_state* vorlix_encoding __attribute__((tls_model("initial-exec")));

static void vorlix_hold(vorlix_block* b) {
  vorlix_block* head = &vorlix_encoding->held;
  b->link.prev = head;
  b->link.next = head->link.next;
  if (head->link.next != NULL) head->link.next->link.prev = b;
  head->link.next = b;
}

static void vorlix_release(vorlix_block* b) {
  b->link.prev->link.next = b->link.next;
  if (b->link.next != NULL) b->link.next->link.prev = b->link.prev;
}

static void* vorlix_encoder_malloc(size_t size) {
  vorlix_block* b = size <= SIZE_MAX - sizeof *b ? (vorlix_block*)malloc(sizeof *b + size) : NULL;
  if (b == NULL) longjmp(vorlix_encoding->on_failure, 1);
  vorlix_hold(b);
  return b + 1;
}

static void* vorlix_encoder_realloc(void* p, size_t size) {
  vorlix_block *b, *moved, *prev, *next;
  if (p == NULL) return vorlix_encoder_malloc(size);
  b = (vorlix_block*)p - 1;
  prev = b->link.prev;
  next = b->link.next;
  moved = size <= SIZE_MAX - sizeof *b ? (vorlix_block*)realloc(b, sizeof *b + size) : NULL;
  /* After a failed realloc b is still valid and listed: freed with the rest. */
  if (moved == NULL) longjmp(vorlix_encoding->on_failure, 1);
  /* The links moved with the block; only its neighbours need its new place,
   * and a block grown where it stands needs nothing at all. */
  if (moved != b) {
    prev->link.next = moved;
    if (next != NULL) next->link.prev = moved;
  }
  return moved + 1;
}

static void vorlix_encoder_free(void* p) {
  vorlix_block* b;
  if (p == NULL) return;
  b = (vorlix_block*)p - 1;
  vorlix_release(b);
  free(b);
}

#define STBIW_MALLOC(size) vorlix_encoder_malloc(size)
#define STBIW_REALLOC(p, size) vorlix_encoder_realloc((p), (size))
#define STBIW_FREE(p) vorlix_encoder_free(p)

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#include "encode.h"

int vorlix_encode(vorlix_format format, vorlix_write_func* func, void* context, int w, int h,
                  int channels, const unsigned char* pixels, int quality) {
  vorlix_encode_state* state = &vorlix_encoding_state;
  volatile int result = 0;
  vorlix_block* b;
  state->held.link.prev = state->held.link.next = NULL;
  vorlix_encoding = state;
  if (setjmp(state->on_failure) == 0) {
    switch (format) {
      case VORLIX_JPEG:
        result = stbi_write_jpg_to_func(func, context, w, h, channels, pixels, quality);
        break;
      case VORLIX_BMP:
        result = stbi_write_bmp_to_func(func, context, w, h, channels, pixels);
        break;
      case VORLIX_TGA:
        result = stbi_write_tga_to_func(func, context, w, h, channels, pixels);
        break;
      default:
        result = stbi_write_png_to_func(func, context, w, h, channels, pixels, w * channels);
        break;
    }
  }
  /* Empty after a finished encode; after a jump, whatever it held. */
  while ((b = state->held.link.next) != NULL) {
    vorlix_release(b);
    free(b);
  }
  vorlix_encoding = NULL;
  return result;
}

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb_image_resize2.h>
