// Worker processes. Each is forked from the calling process when the run
// starts, so it carries everything made before (the library's settings, the
// list of jobs); it gets one job index at a time over a socket (a slow job
// holds up only its own worker) and answers with the outcome and the
// message. Sockets rather than pipes: a send to a worker that has died fails
// with EPIPE (MSG_NOSIGNAL) instead of killing the caller.
#include "workers.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace workers {
namespace {

struct Answer {
  std::uint32_t index, ok, length;
};

constexpr std::size_t kMaxMessage = 4000;

bool send_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes; false at the end of the stream or on an error.
bool recv_all(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// How the worker ended, in *wstatus; false when that cannot be learned: it
// was no longer ours to wait for (something else in this process reaped
// it), and its end may have been anything, a kill for memory included.
bool wait_for(pid_t pid, int* wstatus) {
  while (waitpid(pid, wstatus, 0) < 0) {
    if (errno == EINTR) continue;
    return false;
  }
  return true;
}

[[noreturn]] void worker_loop(int fd, const Plan& plan) {
  if (plan.on_start) plan.on_start();
  std::uint32_t index;
  while (recv_all(fd, &index, sizeof index)) {
    if (plan.payload) {
      std::uint32_t length = 0;
      if (!recv_all(fd, &length, sizeof length)) _exit(1);
      std::string bytes(length, '\0');
      if (length > 0 && !recv_all(fd, &bytes[0], length)) _exit(1);
      if (plan.receive) plan.receive(index, bytes);
    }
    std::string why;
    bool ok = plan.work(index, &why);
    if (why.size() > kMaxMessage) why.resize(kMaxMessage);
    Answer a{index, ok ? 1u : 0u, static_cast<std::uint32_t>(why.size())};
    std::string packet(reinterpret_cast<const char*>(&a), sizeof a);
    packet += why;
    if (!send_all(fd, packet.data(), packet.size())) _exit(1);
  }
  _exit(0);
}

std::string describe_end(bool known, int wstatus) {
  char text[160];
  if (!known) {
    std::snprintf(text, sizeof text,
                  "the worker processing it ended, and how could not be learned (something else "
                  "in this process waited for it)");
  } else if (WIFSIGNALED(wstatus)) {
    int sig = WTERMSIG(wstatus);
    const char* name = strsignal(sig);
    std::snprintf(text, sizeof text, "the worker processing it was killed by signal %d (%s)", sig,
                  name ? name : "unknown");
  } else if (WIFEXITED(wstatus)) {
    std::snprintf(text, sizeof text, "the worker processing it exited with status %d",
                  WEXITSTATUS(wstatus));
  } else {
    std::snprintf(text, sizeof text, "the worker processing it ended");
  }
  return text;
}

struct Worker {
  pid_t pid = -1;
  int fd = -1;
  long job = -1;  // the index it works on, or -1 when idle
  std::uint64_t cost = 0;
  bool alone = false;  // its job may share the budget with no other
};

struct Pending {
  std::uint32_t job;
  bool alone;
};

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
volatile sig_atomic_t g_stop = 0;

void note_stop(int sig) { g_stop = sig; }

// While workers run, the stop signals are blocked except inside ppoll, where
// they only record themselves: the loop then ends the workers. Signals the
// caller ignores stay ignored. The caller's handlers and mask come back at
// the end, and in each worker as it starts.
class StopSignals {
 public:
  StopSignals() {
    g_stop = 0;
    sigset_t block;
    sigemptyset(&block);
    for (int i = 0; i < 3; ++i) {
      sigaction(kStopSignals[i], nullptr, &old_[i]);
      if (old_[i].sa_handler == SIG_IGN) continue;
      struct sigaction note {};
      note.sa_handler = note_stop;
      sigemptyset(&note.sa_mask);
      sigaction(kStopSignals[i], &note, nullptr);
      sigaddset(&block, kStopSignals[i]);
    }
    sigprocmask(SIG_BLOCK, &block, &old_mask_);
    // An ignored SIGCHLD, inherited from whoever started the caller, would
    // have the kernel reap the workers, and how each one ended (a kill for
    // memory) would be lost.
    struct sigaction wait_for_ends {};
    wait_for_ends.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &wait_for_ends, &old_child_);
    caught_ = block;  // less those the caller keeps blocked for itself
    for (int sig : kStopSignals)
      if (sigismember(&old_mask_, sig)) sigdelset(&caught_, sig);
  }
  ~StopSignals() { restore(); }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // The caller's handlers and mask (in a new worker, or before working here).
  void restore() {
    for (int i = 0; i < 3; ++i) sigaction(kStopSignals[i], &old_[i], nullptr);
    sigaction(SIGCHLD, &old_child_, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  const sigset_t* waiting_mask() const { return &old_mask_; }
  // A stop signal still waiting, taken, or 0. A ppoll that finds sockets
  // ready returns without taking the signals that came with them, such as
  // Ctrl-C, which also ends the workers: their ends are then the stop, not
  // failed jobs.
  int take_pending() const {
    timespec now{};
    int sig = sigtimedwait(&caught_, nullptr, &now);
    return sig > 0 ? sig : 0;
  }

 private:
  struct sigaction old_[3]{};
  struct sigaction old_child_ {};
  sigset_t old_mask_{};
  sigset_t caught_{};  // the stop signals that note_stop records
};

// Runs `jobs` here, then those `next` still makes (unless `exhausted`).
void run_here(const Plan& plan, const std::vector<Pending>& jobs, bool exhausted) {
  bool started = false;
  auto one = [&](std::uint32_t job) {
    if (!started && plan.on_start) plan.on_start();
    started = true;
    std::string why;
    bool ok = plan.work(job, &why);
    plan.done(job, ok, why, false);
  };
  for (const Pending& p : jobs) one(p.job);
  std::uint32_t job = 0;
  while (!exhausted && plan.next && plan.next(&job)) one(job);
}

class Pool {
 public:
  explicit Pool(const Plan& plan) : plan_(plan) {
    for (std::uint32_t job : plan.todo) pending_.push_back({job, false});
  }

  int run() {
    // A worker holds descriptors 0, 1 and 2, its socket and the job's.
    struct rlimit files {};
    bool room = getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY ||
                files.rlim_cur >= static_cast<rlim_t>(4 + plan_.descriptors_per_job);
    if (!room) spawn_error_ = EMFILE;
    // Jobs made as the run goes may be none at all (a tree already up to
    // date): no worker is started before the first.
    const bool any = !plan_.next || refill();
    for (int i = 0; room && any && i < plan_.processes; ++i) {
      Worker w;
      if (!spawn(&w)) break;
      workers_.push_back(w);
    }
    while (!workers_.empty() && g_stop == 0) {
      dispatch();
      if (pending_.empty() && busy() == 0 && exhausted_) break;
      std::vector<pollfd> fds;
      for (const Worker& w : workers_) fds.push_back(pollfd{w.fd, POLLIN, 0});
      if (ppoll(fds.data(), fds.size(), nullptr, signals_.waiting_mask()) < 0) {
        if (errno == EINTR) continue;
        spawn_error_ = errno;
        break;
      }
      g_stop = signals_.take_pending();
      if (g_stop != 0) break;
      for (std::size_t i = 0; i < fds.size(); ++i)
        if (fds[i].revents != 0) collect(&workers_[i]);
      for (std::size_t i = workers_.size(); i-- > 0;)
        if (workers_[i].fd < 0) workers_.erase(workers_.begin() + static_cast<long>(i));
    }
    int sig = g_stop;
    // Every worker is told to end before any is waited for, so that they
    // end together: waiting for each in turn cost a process's whole exit
    // (12 to 15 ms with its memory) per worker at the end of every run.
    for (Worker& w : workers_) let_go(&w, sig != 0);
    for (Worker& w : workers_) reap(&w, sig != 0);
    workers_.clear();
    signals_.restore();
    if (sig != 0) return sig;
    if (!pending_.empty() || !exhausted_) {
      if (plan_.notice)
        plan_.notice(std::string("cannot start worker processes (") + strerror(spawn_error_) +
                     "): the files left are done in this process");
      run_here(plan_, pending_, exhausted_);
    }
    return 0;
  }

 private:
  std::size_t busy() const {
    std::size_t n = 0;
    for (const Worker& w : workers_) n += w.job >= 0;
    return n;
  }

  // Takes one job from `next` when nothing is pending; false when none came.
  bool refill() {
    if (!pending_.empty()) return true;
    std::uint32_t job = 0;
    if (exhausted_ || !plan_.next(&job)) {
      exhausted_ = true;
      return false;
    }
    pending_.push_back({job, false});
    return true;
  }

  bool send_job(int fd, std::uint32_t index) {
    if (!plan_.payload) return send_all(fd, &index, sizeof index);
    std::string bytes = plan_.payload(index);
    auto length = static_cast<std::uint32_t>(bytes.size());
    std::string packet(reinterpret_cast<const char*>(&index), sizeof index);
    packet.append(reinterpret_cast<const char*>(&length), sizeof length);
    packet += bytes;
    return send_all(fd, packet.data(), packet.size());
  }

  // Gives idle workers the first pending jobs that the budget admits.
  void dispatch() {
    for (Worker& w : workers_) {
      if (w.job >= 0 || w.fd < 0) continue;
      if (!refill()) return;
      std::uint64_t used = 0;
      bool alone = false;
      for (const Worker& other : workers_) {
        if (other.job < 0) continue;
        used += other.cost;
        alone = alone || other.alone;
      }
      bool idle = busy() == 0;
      // A job tried again alone waits for the others to end, not for the
      // queue to empty.
      if (!idle && !pending_.empty() && pending_.front().alone) return;
      auto fits = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) {
        if (idle) return true;
        std::uint64_t c = plan_.cost ? plan_.cost(p.job) : 0;
        return !alone && !p.alone && c <= plan_.budget && used + c <= plan_.budget;
      });
      if (fits == pending_.end()) return;
      std::uint32_t index = fits->job;
      if (!send_job(w.fd, index)) continue;  // its end shows in collect
      w.job = index;
      w.cost = plan_.cost ? plan_.cost(index) : 0;
      w.alone = fits->alone || w.cost > plan_.budget;
      pending_.erase(fits);
    }
  }

  bool spawn(Worker* w) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      spawn_error_ = errno;
      return false;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
      spawn_error_ = errno;
      close(sv[0]);
      close(sv[1]);
      return false;
    }
    if (pid == 0) {
      // Dies with the caller; a caller that died before this was set is
      // seen as a new parent.
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
      signals_.restore();
      // The other workers' sockets must close here, or the caller would
      // never see one of them end.
      for (const Worker& other : workers_)
        if (other.fd >= 0) close(other.fd);
      close(sv[0]);
      worker_loop(sv[1], plan_);
    }
    close(sv[1]);
    *w = Worker{};
    w->pid = pid;
    w->fd = sv[0];
    return true;
  }

  void collect(Worker* w) {
    Answer a{};
    if (recv_all(w->fd, &a, sizeof a)) {
      std::string why(a.length, '\0');
      if (a.length <= kMaxMessage && (a.length == 0 || recv_all(w->fd, &why[0], a.length))) {
        if (static_cast<long>(a.index) == w->job) plan_.done(a.index, a.ok != 0, why, false);
        w->job = -1;
        return;
      }
    }
    // The worker is gone: its job fails or, after SIGKILL, is tried again
    // alone; another worker takes its place.
    close(w->fd);
    w->fd = -1;
    int wstatus = 0;
    const bool known = wait_for(w->pid, &wstatus);
    if (w->job >= 0) {
      auto job = static_cast<std::uint32_t>(w->job);
      if (plan_.abandoned) plan_.abandoned(job);
      // An end that cannot be learned may have been a kill for memory too.
      bool killed = known && WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL;
      if ((killed || !known) && !w->alone) {
        pending_.insert(pending_.begin(), Pending{job, true});
      } else {
        std::string why = describe_end(known, wstatus);
        if (killed) why += ", also when it ran alone: probably for lack of memory";
        if (!known && w->alone) why += ", also when it ran alone";
        plan_.done(job, false, why, true);
      }
    }
    w->job = -1;
    Worker fresh;
    if ((!pending_.empty() || !exhausted_) && spawn(&fresh)) *w = fresh;
  }

  // A worker ends when its channel closes, or at once when killed.
  void let_go(Worker* w, bool kill_it) {
    if (w->fd >= 0) close(w->fd);
    w->fd = -1;
    if (kill_it) kill(w->pid, SIGKILL);
  }

  void reap(Worker* w, bool kill_it) {
    int ignored = 0;
    wait_for(w->pid, &ignored);
    if (kill_it && w->job >= 0 && plan_.abandoned)
      plan_.abandoned(static_cast<std::uint32_t>(w->job));
  }

  const Plan& plan_;
  StopSignals signals_;
  std::vector<Worker> workers_;
  std::vector<Pending> pending_;
  bool exhausted_ = !plan_.next;
  int spawn_error_ = 0;
};

}  // namespace

bool stopping() {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) == 0)
    for (int sig : kStopSignals)
      if (sigismember(&pending, sig)) return true;
  return g_stop != 0;
}

int run(const Plan& plan) {
  if (plan.processes <= 1) {
    std::vector<Pending> jobs;
    for (std::uint32_t job : plan.todo) jobs.push_back({job, false});
    run_here(plan, jobs, !plan.next);
    return 0;
  }
  return Pool(plan).run();
}

}  // namespace workers
