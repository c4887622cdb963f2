// The command's worker processes: jobs given by index run in forked workers,
// one job at a time each, and their outcomes come back to the calling
// process. The pool knows nothing of images: what a job is and what its
// outcome means belong to the callbacks.
#ifndef VORLIX_TOOLS_WORKERS_H
#define VORLIX_TOOLS_WORKERS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace workers {

struct Plan {
  std::vector<std::uint32_t> todo;  // the jobs, in the order they should start
  int processes = 1;                // at most this many workers; 1 works in this process
  // Runs one job, in a worker (or in this process): false with a message.
  std::function<bool(std::uint32_t job, std::string* why)> work;
  // Called in this process once for every job of `todo`, as each ends:
  // `why` is work's message, or with `lost` set, the pool's own account of
  // a job that work could not finish ("the worker processing it was killed
  // by signal 9 (Killed)"), which names no job.
  std::function<void(std::uint32_t job, bool ok, const std::string& why, bool lost)> done;
  // Optional. Runs once in each process that does jobs, before its first:
  // in each worker as it starts, or here before this process does them.
  std::function<void()> on_start;
};

// Runs every job of `plan`. A worker that dies fails only the job it held,
// and a fresh one takes its place.
void run(const Plan& plan);

}  // namespace workers

#endif
