/* exact_under_limit IN OUT WIDTH HEIGHT LIMIT_BYTES: one vorlix_exact call in
 * a fresh, small process whose address space may not pass LIMIT_BYTES.
 * Exits 0 when the file was written, 1 when the call failed with a message
 * (printed on stderr), 2 when it failed without one, 3 when the limit could
 * not be set. A signal ends it only when the library fails its promise. */
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include "vorlix.h"

int main(int argc, char** argv) {
  struct rlimit limit;
  if (argc != 6) {
    fprintf(stderr, "usage: %s IN OUT WIDTH HEIGHT LIMIT_BYTES\n", argv[0]);
    return 3;
  }
  limit.rlim_cur = limit.rlim_max = (rlim_t)strtoull(argv[5], NULL, 10);
  if (setrlimit(RLIMIT_AS, &limit) != 0) return 3;
  if (vorlix_exact(argv[1], argv[2], atoi(argv[3]), atoi(argv[4])) == 1) return 0;
  fprintf(stderr, "%s\n", vorlix_last_error());
  return vorlix_last_error()[0] != '\0' ? 1 : 2;
}
