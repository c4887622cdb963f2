/* Preloaded into one process by tests/growth_test.cpp: every realloc fills
 * the bytes it adds to a block with a poison byte instead of leaving them as
 * the allocator hands them out (often zero, from fresh pages). A reader of a
 * growth it never wrote then sees 0xA5 where it saw something else before,
 * and its output changes. The bytes poisoned in all are written at exit to
 * the file named by VORLIX_POISON_REPORT, so that a test knows the preload
 * took effect. */
#define _GNU_SOURCE
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void* __libc_realloc(void* p, size_t size);

static unsigned long long poisoned;

__attribute__((visibility("default"))) void* realloc(void* p, size_t size) {
  size_t old = p != NULL ? malloc_usable_size(p) : 0;
  unsigned char* q = (unsigned char*)__libc_realloc(p, size);
  if (q != NULL && size > old) {
    memset(q + old, 0xA5, size - old);
    poisoned += size - old;
  }
  return q;
}

__attribute__((destructor)) static void report(void) {
  const char* path = getenv("VORLIX_POISON_REPORT");
  FILE* f = path != NULL ? fopen(path, "w") : NULL;
  if (f == NULL) return;
  fprintf(f, "%llu\n", poisoned);
  fclose(f);
}
