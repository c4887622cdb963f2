/*
 * resize_one: fits one image file into a box and reports what it wrote.
 * A starting point to copy: every vorlix call is checked, and a failure is
 * explained with the library's own message.
 *
 *   cc -std=c99 resize_one.c $(pkg-config --cflags --libs vorlix) -o resize_one
 *   ./resize_one photo.jpg small.png 800 600
 */
#include <stdio.h>
#include <stdlib.h>
#include <vorlix.h>

/* A side from 1 to 65535, the largest the library writes, in digits only:
 * atoi would turn a typo into 0, and strtol alone takes " 5" and "+5". */
static int parse_side(const char* text, int* side) {
  const char* p;
  char* end;
  long value;
  if (text[0] == '\0') return 0;
  for (p = text; *p; ++p)
    if (*p < '0' || *p > '9') return 0;
  /* Too many digits for a long come back as LONG_MAX, beyond the limit. */
  value = strtol(text, &end, 10);
  if (*end != '\0' || value < 1 || value > VORLIX_MAX_SIDE) return 0;
  *side = (int)value;
  return 1;
}

int main(int argc, char** argv) {
  const char* report;
  int max_width, max_height;
  if (argc != 5) {
    fprintf(stderr, "usage: %s IN OUT MAX_WIDTH MAX_HEIGHT\n", argv[0]);
    return 2;
  }
  if (!parse_side(argv[3], &max_width) || !parse_side(argv[4], &max_height)) {
    fprintf(stderr, "resize_one: MAX_WIDTH and MAX_HEIGHT must be whole numbers from 1 to %d\n",
            VORLIX_MAX_SIDE);
    return 2;
  }

  /* Every resizing call returns 1 on success and 0 on failure; the reason
   * stays readable until the next vorlix call. */
  if (!vorlix_fit(argv[1], argv[2], max_width, max_height)) {
    fprintf(stderr, "resize_one: %s\n", vorlix_last_error());
    return 1;
  }

  /* Check the result by reading the written file back. */
  report = vorlix_info(argv[2]);
  if (report[0] == '\0') {
    fprintf(stderr, "resize_one: %s\n", vorlix_last_error());
    return 1;
  }
  printf("%s\n", report);
  return 0;
}
