// The command's worker pool on its own, with work that is no image at all:
// jobs that answer, crash, exit or stall.
#include "workers.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Outcome {
  bool ok;
  std::string why;
};

// Runs jobs 0..count-1 with `work` and returns each job's outcome, failing
// the test for a job reported twice.
std::map<std::uint32_t, Outcome> run_jobs(std::uint32_t count, int processes,
                                          std::function<bool(std::uint32_t, std::string*)> work) {
  workers::Plan plan;
  for (std::uint32_t i = 0; i < count; ++i) plan.todo.push_back(i);
  plan.processes = processes;
  plan.work = std::move(work);
  std::map<std::uint32_t, Outcome> seen;
  plan.done = [&](std::uint32_t job, bool ok, const std::string& why, bool lost) {
    EXPECT_EQ(lost, !ok && why.rfind("the worker", 0) == 0) << why;
    EXPECT_TRUE(seen.emplace(job, Outcome{ok, why}).second) << "job " << job << " twice";
  };
  workers::run(plan);
  return seen;
}

std::string signal_text(int sig) {
  return "the worker processing it was killed by signal " + std::to_string(sig) + " (" +
         strsignal(sig) + ")";
}

TEST(Workers, EveryJobEndsOnceWithItsOwnOutcomeForEveryProcessCount) {
  for (int processes : {1, 2, 7, 40}) {
    auto seen = run_jobs(30, processes, [](std::uint32_t job, std::string* why) {
      *why = "job " + std::to_string(job) + " pid " + std::to_string(getpid());
      return job % 3 != 0;
    });
    SCOPED_TRACE(processes);
    ASSERT_EQ(seen.size(), 30u);
    for (const auto& [job, outcome] : seen) {
      EXPECT_EQ(outcome.ok, job % 3 != 0) << job;
      EXPECT_EQ(outcome.why.rfind("job " + std::to_string(job) + " pid ", 0), 0u) << outcome.why;
      // One process does the work here; more than one never runs in it.
      bool here = outcome.why == "job " + std::to_string(job) + " pid " + std::to_string(getpid());
      EXPECT_EQ(here, processes == 1) << outcome.why;
    }
  }
}

// A job whose worker dies fails alone, named by how the worker ended; fresh
// workers take the other jobs, even when every worker has died once.
TEST(Workers, AJobThatKillsItsWorkerFailsAloneAndTheRestGoOn) {
  struct rlimit no_core = {0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);  // the crashes write no core files
  const struct {
    const char* what;
    void (*die)();
    std::string why;
  } cases[] = {
      // Sanitizers catch SIGSEGV and SIGABRT and exit instead; the default
      // action is what a crash does to the command's workers.
      {"segfault",
       [] {
         signal(SIGSEGV, SIG_DFL);
         raise(SIGSEGV);
       },
       signal_text(SIGSEGV)},
      {"abort",
       [] {
         signal(SIGABRT, SIG_DFL);
         abort();
       },
       signal_text(SIGABRT)},
      {"exit", [] { _exit(3); }, "the worker processing it exited with status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto seen = run_jobs(12, 2, [&](std::uint32_t job, std::string*) {
      if (job % 4 == 1) c.die();
      return true;
    });
    ASSERT_EQ(seen.size(), 12u);
    for (const auto& [job, outcome] : seen) {
      EXPECT_EQ(outcome.ok, job % 4 != 1) << job;
      EXPECT_EQ(outcome.why, job % 4 == 1 ? c.why : "") << job;
    }
  }
}

// A job that stalls holds up only its own worker: it is let go only once
// every other job has been reported, which would never happen if the others
// waited behind it.
TEST(Workers, AStalledJobHoldsUpOnlyItsOwnWorker) {
  int release[2];
  ASSERT_EQ(pipe(release), 0);
  workers::Plan plan;
  for (std::uint32_t i = 0; i < 20; ++i) plan.todo.push_back(i);
  plan.processes = 3;
  plan.work = [&](std::uint32_t job, std::string* why) {
    if (job != 0) return true;
    pollfd p{release[0], POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) *why = "never released";
    return why->empty();
  };
  std::size_t others = 0;
  bool stalled_ok = false;
  plan.done = [&](std::uint32_t job, bool ok, const std::string& why, bool) {
    if (job == 0) {
      stalled_ok = ok;
      EXPECT_EQ(why, "");
    } else if (++others == 19) {
      EXPECT_EQ(write(release[1], "x", 1), 1);
    }
  };
  workers::run(plan);
  EXPECT_EQ(others, 19u);
  EXPECT_TRUE(stalled_ok);
  close(release[0]);
  close(release[1]);
}

// The start hook runs in each worker before its first job, and here when
// this process does the jobs itself.
TEST(Workers, TheStartHookRunsBeforeTheFirstJobOfEachProcess) {
  static pid_t started_in = 0;
  for (int processes : {1, 4}) {
    started_in = 0;
    workers::Plan plan;
    for (std::uint32_t i = 0; i < 8; ++i) plan.todo.push_back(i);
    plan.processes = processes;
    plan.on_start = [] { started_in = getpid(); };
    plan.work = [](std::uint32_t, std::string* why) {
      *why = started_in == getpid() ? "started" : "not started";
      return true;
    };
    std::size_t count = 0;
    plan.done = [&](std::uint32_t, bool, const std::string& why, bool) {
      ++count;
      EXPECT_EQ(why, "started");
    };
    workers::run(plan);
    EXPECT_EQ(count, 8u);
  }
}

// Counters that every worker sees: anonymous shared memory.
struct Shared {
  std::atomic<long> cost{0}, running{0}, most_running{0}, over_budget{0}, tries[32];
};

Shared* make_shared_counters() {
  void* p =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : new (p) Shared;
}

// Jobs start while the costs of those running add up to the budget; one
// above it runs alone.
TEST(Workers, TheBudgetBoundsTheCostOfTheJobsRunningAtOnce) {
  Shared* shared = make_shared_counters();
  ASSERT_NE(shared, nullptr);
  workers::Plan plan;
  for (std::uint32_t i = 0; i < 16; ++i) plan.todo.push_back(i);
  plan.processes = 8;
  plan.budget = 100;
  plan.cost = [](std::uint32_t job) -> std::uint64_t { return job == 5 ? 250 : 30; };
  plan.work = [&](std::uint32_t job, std::string* why) {
    long running = ++shared->running;
    long cost = shared->cost += static_cast<long>(plan.cost(job));
    if (job != 5 && cost > 100) ++shared->over_budget;
    long most = shared->most_running;
    while (running > most && !shared->most_running.compare_exchange_weak(most, running)) {
    }
    if (job == 5) *why = "alone " + std::to_string(running);
    usleep(20000);
    if (job == 5) *why += " " + std::to_string(shared->running.load());
    shared->cost -= static_cast<long>(plan.cost(job));
    --shared->running;
    return true;
  };
  std::size_t count = 0;
  plan.done = [&](std::uint32_t job, bool ok, const std::string& why, bool) {
    ++count;
    EXPECT_TRUE(ok);
    EXPECT_EQ(why, job == 5 ? "alone 1 1" : "");
  };
  workers::run(plan);
  EXPECT_EQ(count, 16u);
  EXPECT_EQ(shared->over_budget.load(), 0);
  EXPECT_LE(shared->most_running.load(), 3);  // 3 x 30 fit into 100, 4 do not
  EXPECT_GE(shared->most_running.load(), 2);
  munmap(shared, sizeof(Shared));
}

// A worker killed by SIGKILL, as the kernel does when memory runs out, gets
// its job once more, alone; killed again, the job fails with a word on
// memory. Each death lets the caller clean up after the job.
// Started with SIGCHLD ignored (a disposition that survives exec), the
// pool still learns how each worker ended: a kill is no clean exit.
TEST(Workers, AnInheritedIgnoredSigchldHidesNoWorkersEnd) {
  signal(SIGCHLD, SIG_IGN);
  workers::Plan plan;
  for (std::uint32_t i = 0; i < 4; ++i) plan.todo.push_back(i);
  plan.processes = 2;
  plan.work = [](std::uint32_t job, std::string*) {
    if (job == 1) raise(SIGKILL);
    return true;
  };
  std::map<std::uint32_t, Outcome> seen;
  plan.done = [&](std::uint32_t job, bool ok, const std::string& why, bool) {
    seen[job] = {ok, why};
  };
  workers::run(plan);
  struct sigaction after {};
  sigaction(SIGCHLD, nullptr, &after);
  signal(SIGCHLD, SIG_DFL);
  EXPECT_EQ(after.sa_handler, SIG_IGN) << "the caller's disposition comes back";
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_FALSE(seen[1].ok);
  EXPECT_EQ(seen[1].why,
            signal_text(SIGKILL) + ", also when it ran alone: probably for lack of memory");
  EXPECT_TRUE(seen[0].ok && seen[2].ok && seen[3].ok);
}

TEST(Workers, AJobKilledBySigkillIsTriedOnceMoreAlone) {
  Shared* shared = make_shared_counters();
  ASSERT_NE(shared, nullptr);
  workers::Plan plan;
  for (std::uint32_t i = 0; i < 24; ++i) plan.todo.push_back(i);
  plan.processes = 4;
  plan.work = [&](std::uint32_t job, std::string* why) {
    long running = ++shared->running;
    long tries = ++shared->tries[job];
    if ((job == 2 && tries == 1) || job == 7) {
      --shared->running;
      raise(SIGKILL);
    }
    if (job == 2) *why = "running " + std::to_string(running);
    usleep(5000);
    --shared->running;
    return true;
  };
  std::map<std::uint32_t, int> abandoned;
  plan.abandoned = [&](std::uint32_t job) { ++abandoned[job]; };
  std::map<std::uint32_t, Outcome> seen;
  std::vector<std::uint32_t> order;
  plan.done = [&](std::uint32_t job, bool ok, const std::string& why, bool) {
    seen[job] = {ok, why};
    order.push_back(job);
  };
  workers::run(plan);
  ASSERT_EQ(seen.size(), 24u);
  // The retry waits for the jobs running, not for all the rest (it would
  // come last but for the other killed job's).
  EXPECT_LT(std::find(order.begin(), order.end(), 2u) - order.begin(), 16) << "tried last";
  EXPECT_TRUE(seen[2].ok);
  EXPECT_EQ(seen[2].why, "running 1");  // alone on its second try
  EXPECT_FALSE(seen[7].ok);
  EXPECT_EQ(seen[7].why,
            signal_text(SIGKILL) + ", also when it ran alone: probably for lack of memory");
  EXPECT_EQ(shared->tries[7].load(), 2);
  EXPECT_EQ(abandoned, (std::map<std::uint32_t, int>{{2, 1}, {7, 2}}));
  munmap(shared, sizeof(Shared));
}

// A worker that something else in the caller waited for (a thread or a
// handler reaping any child) leaves its end unknown. That is no exit status:
// it may have been a kill for memory, so the job is tried once more alone,
// and then fails saying its end could not be learned. Here a thread reaps
// the worker while a child of the worker still holds its socket, so that the
// pool learns of the end only after the reaping.
TEST(Workers, AWorkerEndThatCannotBeLearnedIsNoExitStatus) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  Shared* shared = make_shared_counters();
  ASSERT_NE(shared, nullptr);
  workers::Plan plan;
  for (std::uint32_t i = 0; i < 3; ++i) plan.todo.push_back(i);
  plan.processes = 2;
  plan.work = [&](std::uint32_t job, std::string*) {
    if (job != 0) return true;
    ++shared->tries[0];
    pid_t holder = fork();
    if (holder == 0) {
      pause();
      _exit(0);
    }
    pid_t pids[2] = {getpid(), holder};
    if (write(ends[1], pids, sizeof pids) != sizeof pids) _exit(3);
    _exit(0);
  };
  std::thread reaper([&] {
    pid_t pids[2];
    while (read(ends[0], pids, sizeof pids) == sizeof pids) {
      waitpid(pids[0], nullptr, 0);
      kill(pids[1], SIGKILL);
    }
  });
  std::map<std::uint32_t, Outcome> seen;
  plan.done = [&](std::uint32_t job, bool ok, const std::string& why, bool) {
    seen[job] = {ok, why};
  };
  workers::run(plan);
  close(ends[1]);
  reaper.join();
  close(ends[0]);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[0].ok);
  EXPECT_EQ(seen[0].why,
            "the worker processing it ended, and how could not be learned (something else in "
            "this process waited for it), also when it ran alone");
  EXPECT_EQ(shared->tries[0].load(), 2);
  EXPECT_TRUE(seen[1].ok && seen[2].ok);
  munmap(shared, sizeof(Shared));
}

// Ctrl-C reaches the workers and this process at once. A worker that dies
// of it before this process takes the signal is part of the stop, not a
// failed job: here job 0's worker signals this process while it is busy
// reporting job 1 (the signal waits, blocked) and dies of SIGINT itself, so
// that the next wait finds the worker's end and the signal together.
TEST(Workers, AWorkerEndedByTheStopSignalIsNoFailedJob) {
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  workers::Plan plan;
  for (std::uint32_t i = 0; i < 6; ++i) plan.todo.push_back(i);
  plan.processes = 2;
  plan.work = [&](std::uint32_t job, std::string*) {
    if (job != 0) return true;
    pollfd p{go[0], POLLIN, 0};
    if (poll(&p, 1, 20000) == 1) {
      kill(getppid(), SIGINT);
      signal(SIGINT, SIG_DFL);
      raise(SIGINT);
    }
    return false;
  };
  std::map<std::uint32_t, Outcome> seen;
  plan.done = [&](std::uint32_t job, bool ok, const std::string& why, bool) {
    seen[job] = {ok, why};
    if (job != 1) return;
    EXPECT_EQ(write(go[1], "x", 1), 1);
    sigset_t pending;
    for (int tries = 0; tries < 5000; ++tries) {
      if (sigpending(&pending) == 0 && sigismember(&pending, SIGINT)) break;
      usleep(1000);
    }
    usleep(100000);  // for the worker to end
  };
  std::map<std::uint32_t, int> abandoned;
  plan.abandoned = [&](std::uint32_t job) { ++abandoned[job]; };
  EXPECT_EQ(workers::run(plan), SIGINT);
  EXPECT_EQ(seen.count(0), 0u) << seen[0].why;
  EXPECT_EQ(abandoned[0], 1);
  close(go[0]);
  close(go[1]);
}

}  // namespace

// Jobs made while the run goes on (as a walk finds files) reach workers
// forked before they existed, through their payload; `next` is asked only
// when a worker is free, so few jobs wait at any time, and a run whose
// `next` makes none starts no worker.
TEST(Workers, JobsMadeAsTheRunGoesReachWorkersForkedBefore) {
  for (int processes : {1, 3}) {
    SCOPED_TRACE(processes);
    std::map<std::uint32_t, std::string> made;  // in the workers: the payload received
    std::uint32_t next_job = 0;
    std::size_t most_waiting = 0, done_count = 0;
    workers::Plan plan;
    plan.processes = processes;
    plan.next = [&](std::uint32_t* job) {
      if (next_job == 40) return false;
      most_waiting = std::max(most_waiting, next_job - done_count);
      *job = next_job;
      made[next_job] = "payload " + std::to_string(next_job * 7);
      ++next_job;
      return true;
    };
    plan.payload = [&](std::uint32_t job) { return made.at(job); };
    plan.receive = [&](std::uint32_t job, const std::string& bytes) {
      made.clear();
      made[job] = bytes;
    };
    plan.work = [&](std::uint32_t job, std::string* why) {
      *why = made.count(job) ? made[job] : "no payload";
      return true;
    };
    std::map<std::uint32_t, std::string> seen;
    plan.done = [&](std::uint32_t job, bool ok, const std::string& why, bool) {
      EXPECT_TRUE(ok);
      EXPECT_TRUE(seen.emplace(job, why).second) << job;
      ++done_count;
      made.erase(job);
    };
    ASSERT_EQ(workers::run(plan), 0);
    ASSERT_EQ(seen.size(), 40u);
    for (const auto& [job, why] : seen) EXPECT_EQ(why, "payload " + std::to_string(job * 7));
    EXPECT_LE(most_waiting, static_cast<std::size_t>(processes));
  }
  // No job at all: no worker is forked (each would count itself here).
  void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* started = new (shared) std::atomic<int>(0);
  workers::Plan none;
  none.processes = 4;
  none.next = [](std::uint32_t*) { return false; };
  none.on_start = [started] { ++*started; };
  none.work = [](std::uint32_t, std::string*) { return true; };
  none.done = [](std::uint32_t, bool, const std::string&, bool) { ADD_FAILURE(); };
  EXPECT_EQ(workers::run(none), 0);
  EXPECT_EQ(started->load(), 0);
  munmap(shared, sizeof(std::atomic<int>));
}
