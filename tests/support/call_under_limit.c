/* call_under_limit LIMIT_BYTES OPERATION ARGS...: one library call in a
 * fresh, small process whose address space may not pass LIMIT_BYTES ("-":
 * the limit its parent set before exec, so that the loader and the first
 * call both run under it; "+BYTES": BYTES above the address space this
 * process uses just before the call). OPERATION and ARGS are one of
 *   exact IN OUT W H | fit IN OUT W H | percent IN OUT P | thumbnail IN OUT S
 *   | batch IN_DIR OUT_DIR W H | info IN
 * and may be preceded by other calls, each ending with "--", made first
 * and without the limit (their outcomes are not reported).
 * Exits 0 when the call succeeded, 1 when it failed with a message (printed
 * on stderr with errno), 2 when it failed without one, 3 on a usage error or
 * a limit that could not be set. A signal ends it only when the library
 * fails its promise. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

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

/* The address space in use, in bytes; 0 when it cannot be read. */
static unsigned long long address_space(void) {
  unsigned long long pages = 0;
  FILE* statm = fopen("/proc/self/statm", "r");
  if (statm != NULL) {
    if (fscanf(statm, "%llu", &pages) != 1) pages = 0;
    fclose(statm);
  }
  return pages * (unsigned long long)sysconf(_SC_PAGESIZE);
}

int main(int argc, char** argv) {
  struct rlimit limit;
  int result, error, first = 2, i;
  if (argc < 3) {
    fprintf(stderr, "usage: %s LIMIT_BYTES OPERATION ARGS...\n", argv[0]);
    return 3;
  }
  for (i = first; i < argc; ++i) {
    if (strcmp(argv[i], "--") != 0) continue;
    if (call(i - first, argv + first) < 0) return 3;
    first = i + 1;
  }
  if (first >= argc) return 3;
  if (strcmp(argv[1], "-") != 0) {
    unsigned long long bytes = strtoull(argv[1] + (argv[1][0] == '+'), NULL, 10);
    if (argv[1][0] == '+') {
      unsigned long long used = address_space();
      if (used == 0) return 3;
      bytes += used;
    }
    limit.rlim_cur = limit.rlim_max = (rlim_t)bytes;
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 3;
  }
  result = call(argc - first, argv + first);
  error = errno;
  if (result < 0) return 3;
  if (result == 1) return 0;
  fprintf(stderr, "%s (errno %d)\n", vorlix_last_error(), error);
  return vorlix_last_error()[0] != '\0' ? 1 : 2;
}
