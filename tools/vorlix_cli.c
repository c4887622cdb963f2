/*
 * vorlix: the command-line host of libvorlix. It uses nothing but the
 * public header, so every behaviour it shows is the library's own.
 *
 * Exit status: 0 when the operation succeeded, 1 when the library reported
 * a failure (its message is printed after "vorlix: "), 2 on a usage error.
 */
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vorlix.h"


enum { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };

typedef struct command command;
typedef int (*command_fn)(char **args, const long *numbers);

/* One subcommand: its paths come first, then `numbers` whole numbers, each
 * named for the messages; `variadic` takes one or more paths instead. */
struct command {
  const char *name;
  const char *synopsis;
  int paths;
  int numbers;
  const char *number_names[2];
  int variadic;
  command_fn run;
};

static const char USAGE[] =
    "usage: vorlix [--quality N] [--filter NAME] COMMAND ARGS...\n";

static const char HELP[] =
    "Resize image files with libvorlix.\n"
    "\n"
    "Commands:\n"
    "  exact IN OUT W H                  resize to exactly W x H pixels\n"
    "  fit IN OUT MAX_W MAX_H            largest size inside MAX_W x MAX_H, aspect kept\n"
    "  percent IN OUT P                  scale both sides by P percent\n"
    "  thumbnail IN OUT SIZE             fit inside a SIZE x SIZE square\n"
    "  batch IN_DIR OUT_DIR MAX_W MAX_H  fit every .png .jpg .jpeg .bmp .tga of IN_DIR\n"
    "  info FILE...                      one JSON line per file\n"
    "\n"
    "Options (before the command):\n"
    "  --quality N    JPEG quality, 1 to 100 (default 85)\n"
    "  --filter NAME  point, triangle, catmullrom (default) or lanczos3\n"
    "  --help         show this help\n"
    "  --version      show the version\n"
    "\n"
    "The output format follows OUT's extension: .png, .jpg/.jpeg, .bmp or .tga.\n"
    "Sizes and percentages are whole numbers from 1 to 2147483647.\n"
    "Exit status: 0 success, 1 the operation failed, 2 usage error.\n";

/* Prints "vorlix: MESSAGE" and a one-line hint: the command's synopsis when
 * the command is known, the general usage otherwise. */
static int usage_error(const char *synopsis, const char *message) {
  fprintf(stderr, "vorlix: %s\n", message);
  if (synopsis)
    fprintf(stderr, "usage: vorlix [OPTIONS] %s (see vorlix --help)\n", synopsis);
  else
    fprintf(stderr, "%.*s (see vorlix --help)\n", (int)strlen(USAGE) - 1, USAGE);
  return EXIT_USAGE;
}

#if defined(__GNUC__)
#define PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define PRINTF_LIKE(fmt, args)
#endif

static int usage_error_about(const char *synopsis, const char *fmt, ...) PRINTF_LIKE(2, 3);

static int usage_error_about(const char *synopsis, const char *fmt, ...) {
  char message[1200];
  va_list args;
  va_start(args, fmt);
  vsnprintf(message, sizeof message, fmt, args);
  va_end(args);
  return usage_error(synopsis, message);
}

static int library_failure(void) {
  /* Reports already printed come first: on a pipe or a file stdout is fully
   * buffered, and `info a missing b 2>&1` would show the error before a. */
  fflush(stdout);
  fprintf(stderr, "vorlix: %s\n", vorlix_last_error());
  return EXIT_FAILED;
}

/* Digits only, no sign or spaces, within [low, high]; strtol alone would
 * read "12abc" as 12 and "" as 0. */
static int parse_whole(const char *text, long low, long high, long *value) {
  const char *p;
  char *end;
  long v;
  if (text[0] == '\0') return 0;
  for (p = text; *p; ++p)
    if (*p < '0' || *p > '9') return 0;
  errno = 0;
  v = strtol(text, &end, 10);
  if (errno == ERANGE || *end != '\0' || v < low || v > high) return 0;
  *value = v;
  return 1;
}

static int run_exact(char **a, const long *n) {
  return vorlix_exact(a[0], a[1], (int)n[0], (int)n[1]) ? EXIT_OK : library_failure();
}

static int run_fit(char **a, const long *n) {
  return vorlix_fit(a[0], a[1], (int)n[0], (int)n[1]) ? EXIT_OK : library_failure();
}

static int run_percent(char **a, const long *n) {
  return vorlix_percent(a[0], a[1], (int)n[0]) ? EXIT_OK : library_failure();
}

static int run_thumbnail(char **a, const long *n) {
  return vorlix_thumbnail(a[0], a[1], (int)n[0]) ? EXIT_OK : library_failure();
}

static int run_batch(char **a, const long *n) {
  int written = vorlix_batch(a[0], a[1], (int)n[0], (int)n[1]);
  if (written < 0) return library_failure();
  printf("wrote %d file%s into %s\n", written, written == 1 ? "" : "s", a[1]);
  /* The library keeps only the outcome of the last file it processed. */
  if (vorlix_last_error()[0] != '\0')
    fprintf(stderr, "vorlix: the last file processed failed: %s\n", vorlix_last_error());
  return EXIT_OK;
}

/* Reports every file, even after a failure, and fails if any did. */
static int run_info(char **a, const long *n) {
  int status = EXIT_OK;
  (void)n;
  for (; *a; ++a) {
    const char *report = vorlix_info(*a);
    if (report[0] == '\0')
      status = library_failure();
    else
      printf("%s\n", report);
  }
  return status;
}

static const command COMMANDS[] = {
    {"exact", "exact IN OUT W H", 2, 2, {"W", "H"}, 0, run_exact},
    {"fit", "fit IN OUT MAX_W MAX_H", 2, 2, {"MAX_W", "MAX_H"}, 0, run_fit},
    {"percent", "percent IN OUT P", 2, 1, {"P", NULL}, 0, run_percent},
    {"thumbnail", "thumbnail IN OUT SIZE", 2, 1, {"SIZE", NULL}, 0, run_thumbnail},
    {"batch", "batch IN_DIR OUT_DIR MAX_W MAX_H", 2, 2, {"MAX_W", "MAX_H"}, 0, run_batch},
    {"info", "info FILE...", 0, 0, {NULL, NULL}, 1, run_info},
};

static const command *find_command(const char *name) {
  size_t i;
  for (i = 0; i < sizeof COMMANDS / sizeof COMMANDS[0]; ++i)
    if (strcmp(COMMANDS[i].name, name) == 0) return &COMMANDS[i];
  return NULL;
}

static int filter_code(const char *name) {
  static const char *const names[] = {"point", "triangle", "catmullrom", "lanczos3"};
  int i;
  for (i = 0; i < 4; ++i)
    if (strcmp(names[i], name) == 0) return i;
  return -1;
}

/* Matches "--name VALUE" or "--name=VALUE" at argv[*i]. Returns 0 when
 * argv[*i] is another option; otherwise 1 with *value set, or NULL when the
 * value is missing. */
static int option_value(char **argv, int argc, int *i, const char *name, const char **value) {
  size_t len = strlen(name);
  const char *arg = argv[*i];
  if (strncmp(arg, name, len) != 0 || (arg[len] != '=' && arg[len] != '\0')) return 0;
  if (arg[len] == '=')
    *value = arg + len + 1;
  else
    *value = *i + 1 < argc ? argv[++*i] : NULL;
  return 1;
}

static int finish(int status) {
  /* A full disk or a closed pipe must not pass for success. */
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "vorlix: could not write to standard output: %s\n", strerror(errno));
    return EXIT_FAILED;
  }
  return status;
}

static int run_command(const command *cmd, int argc, char **argv) {
  long numbers[2] = {0, 0};
  int j;
  if (cmd->variadic ? argc < 1 : argc != cmd->paths + cmd->numbers)
    return usage_error_about(cmd->synopsis, "%s: wrong number of arguments", cmd->name);
  for (j = 0; j < cmd->numbers; ++j) {
    const char *text = argv[cmd->paths + j];
    if (!parse_whole(text, 1, INT_MAX, &numbers[j])) {
      return usage_error_about(cmd->synopsis, "%s: %s must be a whole number from 1 to %d, not '%.1000s'",
                               cmd->name, cmd->number_names[j], INT_MAX, text);
    }
  }
  return cmd->run(argv, numbers);
}

int main(int argc, char **argv) {
  int i;
  int quality = -1, filter = -1;
  const command *cmd;
  for (i = 1; i < argc && argv[i][0] == '-'; ++i) {
    const char *value;
    long q;
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      fputs(USAGE, stdout);
      fputs(HELP, stdout);
      return finish(EXIT_OK);
    }
    if (strcmp(argv[i], "--version") == 0) {
      printf("vorlix %s\n", VORLIX_VERSION_STRING);
      return finish(EXIT_OK);
    }
    if (option_value(argv, argc, &i, "--quality", &value)) {
      if (!value) return usage_error(NULL, "--quality needs a value");
      if (!parse_whole(value, 1, 100, &q))
        return usage_error_about(NULL, "--quality must be a whole number from 1 to 100, not '%.1000s'", value);
      quality = (int)q;
    } else if (option_value(argv, argc, &i, "--filter", &value)) {
      if (!value) return usage_error(NULL, "--filter needs a value");
      if ((filter = filter_code(value)) < 0)
        return usage_error_about(NULL, "--filter must be point, triangle, catmullrom or lanczos3, not '%.1000s'",
                                 value);
    } else {
      return usage_error_about(NULL, "unknown option '%.1000s'", argv[i]);
    }
  }
  if (i >= argc) return usage_error(NULL, "no command given");
  if ((cmd = find_command(argv[i])) == NULL) return usage_error_about(NULL, "unknown command '%.1000s'", argv[i]);
  if (quality >= 0) vorlix_set_quality(quality);
  if (filter >= 0) vorlix_set_filter(filter);
  return finish(run_command(cmd, argc - i - 1, argv + i + 1));
}
