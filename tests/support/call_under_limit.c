/* call_under_limit LIMIT_BYTES OPERATION ARGS...: one library call in a
 * fresh, small process whose address space may not pass LIMIT_BYTES ("-":
 * the limit its parent set before exec, so that the loader and the first
 * call both run under it). OPERATION and ARGS are one of
 *   exact IN OUT W H | fit IN OUT W H | percent IN OUT P | thumbnail IN OUT S
 *   | batch IN_DIR OUT_DIR W H | info IN
 * Exits 0 when the call succeeded, 1 when it failed with a message (printed
 * on stderr with errno), 2 when it failed without one, 3 on a usage error or
 * a limit that could not be set. A signal ends it only when the library
 * fails its promise. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include "vorlix.h"

static int call(int argc, char** argv) {
  const char* op = argv[0];
  if (strcmp(op, "info") == 0 && argc == 2) return vorlix_info(argv[1])[0] != '\0';
  if (strcmp(op, "percent") == 0 && argc == 4)
    return vorlix_percent(argv[1], argv[2], atoi(argv[3]));
  if (strcmp(op, "thumbnail") == 0 && argc == 4)
    return vorlix_thumbnail(argv[1], argv[2], atoi(argv[3]));
  if (argc != 5) return -1;
  if (strcmp(op, "exact") == 0) return vorlix_exact(argv[1], argv[2], atoi(argv[3]), atoi(argv[4]));
  if (strcmp(op, "fit") == 0) return vorlix_fit(argv[1], argv[2], atoi(argv[3]), atoi(argv[4]));
  if (strcmp(op, "batch") == 0) {
    /* A batch fails when it cannot start, or when its last file failed. */
    int written = vorlix_batch(argv[1], argv[2], atoi(argv[3]), atoi(argv[4]));
    return written < 0 ? 0 : vorlix_last_error()[0] == '\0';
  }
  return -1;
}

int main(int argc, char** argv) {
  struct rlimit limit;
  int result, error;
  if (argc < 3) {
    fprintf(stderr, "usage: %s LIMIT_BYTES OPERATION ARGS...\n", argv[0]);
    return 3;
  }
  if (strcmp(argv[1], "-") != 0) {
    limit.rlim_cur = limit.rlim_max = (rlim_t)strtoull(argv[1], NULL, 10);
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 3;
  }
  result = call(argc - 2, argv + 2);
  error = errno;
  if (result < 0) return 3;
  if (result == 1) return 0;
  fprintf(stderr, "%s (errno %d)\n", vorlix_last_error(), error);
  return vorlix_last_error()[0] != '\0' ? 1 : 2;
}
