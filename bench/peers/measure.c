// Runs a command as its own child and reports what that child cost: wall
// time, CPU time (user + system) and peak resident size, from wait4. The
// child is forked from this small program, so its peak starts from a few
// hundred KiB; forked from the Python harness it would report at least the
// harness's own size, whatever the tool used.
//
// Usage: vorlix_bench_measure [--core N] RESULT COMMAND [ARG...]
// Writes "wall_seconds cpu_seconds peak_kb exit_status" to RESULT and exits
// with the command's status (128 + the signal when a signal ended it).
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double seconds(const struct timespec* t) {
  return (double)t->tv_sec + (double)t->tv_nsec * 1e-9;
}

int main(int argc, char** argv) {
  int first = 1;
  int core = -1;
  if (argc > 2 && strcmp(argv[1], "--core") == 0) {
    core = atoi(argv[2]);
    first = 3;
  }
  if (argc - first < 2) {
    fprintf(stderr, "usage: %s [--core N] RESULT COMMAND [ARG...]\n", argv[0]);
    return 2;
  }
  const char* result = argv[first];
  char** command = argv + first + 1;
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return 2;
  }
  if (pid == 0) {
    if (core >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(core, &set);
      if (sched_setaffinity(0, sizeof set, &set) != 0) {
        perror("sched_setaffinity");
        _exit(126);
      }
    }
    execvp(command[0], command);
    fprintf(stderr, "%s: %s\n", command[0], strerror(errno));
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  memset(&usage, 0, sizeof usage);
  if (wait4(pid, &status, 0, &usage) != pid) {
    perror("wait4");
    return 2;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  FILE* out = fopen(result, "w");
  if (out == NULL) {
    perror(result);
    return 2;
  }
  fprintf(out, "%.6f %.6f %ld %d\n", seconds(&end) - seconds(&start),
          seconds(&(struct timespec){usage.ru_utime.tv_sec, usage.ru_utime.tv_usec * 1000}) +
              seconds(&(struct timespec){usage.ru_stime.tv_sec, usage.ru_stime.tv_usec * 1000}),
          usage.ru_maxrss, code);
  if (fclose(out) != 0) {
    perror(result);
    return 2;
  }
  return code;
}
