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
  // Optional. Called in this process for a job whose worker died or was
  // stopped while it held it, before the job is tried again or given up,
  // so that what the worker had half-written can be removed.
  std::function<void(std::uint32_t job)> abandoned;
  // Optional. One line for the user, said once, when no worker can be had
  // and the jobs left are done in this process instead.
  std::function<void(const std::string& text)> notice;
  // Optional. Each job's estimated peak memory in bytes: jobs start while
  // the estimates of the jobs running add up to at most `budget`, and a job
  // estimated above it runs alone.
  std::function<std::uint64_t(std::uint32_t job)> cost;
  std::uint64_t budget = UINT64_MAX;
  // The file descriptors one job holds at most: under a descriptor limit
  // that leaves a worker no room for them beside its socket, none starts.
  int descriptors_per_job = 0;
  // Optional. Jobs made while the run goes on, taken after `todo`: called
  // in this process only when a worker is free and nothing is pending, so
  // that the jobs waiting stay few however many there will be. True with
  // the next job's index; false once there are none left.
  std::function<bool(std::uint32_t* job)> next;
  // Optional, with `next`: what a worker forked before the job was made
  // needs of it. `payload` runs here and its bytes go with the index;
  // `receive` runs in the worker before `work`.
  std::function<std::string(std::uint32_t job)> payload;
  std::function<void(std::uint32_t job, const std::string& bytes)> receive;
};

// Runs every job of `plan`. A worker that dies fails only the job it held,
// and a fresh one takes its place; a worker killed by SIGKILL (what the
// kernel's out-of-memory killer sends) has its job tried once more, alone,
// before it fails; so has one whose end cannot be learned (something else
// in this process reaped it), which then fails saying so. Workers die with this process, however it
// ends. When a worker cannot be started, the jobs left run here.
//
// Returns 0, or the signal (SIGINT, SIGTERM, SIGHUP) that arrived while
// workers ran: they are then killed and waited for, their jobs abandoned,
// and the jobs not done neither run nor reported. The caller should end by
// that signal after its own cleanup.
int run(const Plan& plan);

// For `next`, which may take long between jobs (a walk that finds every
// file up to date): whether a stop signal waits, blocked while the pool
// runs. `next` should then return false; the pool ends by that signal.
bool stopping();

}  // namespace workers

#endif
