// Worker processes. Each is forked from the calling process when the run
// starts, so it carries everything made before (the library's settings, the
// list of jobs); it gets one job index at a time over a socket (a slow job
// holds up only its own worker) and answers with the outcome and the
// message. Sockets rather than pipes: a send to a worker that has died fails
// with EPIPE (MSG_NOSIGNAL) instead of killing the caller.
#include "workers.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

int wait_for(pid_t pid) {
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  return wstatus;
}

[[noreturn]] void worker_loop(int fd, const Plan& plan) {
  if (plan.on_start) plan.on_start();
  std::uint32_t index;
  while (recv_all(fd, &index, sizeof index)) {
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

std::string describe_end(int wstatus) {
  char text[160];
  if (WIFSIGNALED(wstatus)) {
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
};

class Pool {
 public:
  explicit Pool(const Plan& plan) : plan_(plan) {}

  void run() {
    const std::vector<std::uint32_t>& todo = plan_.todo;
    std::size_t next = 0;
    for (int i = 0; i < plan_.processes; ++i) {
      Worker w;
      if (!spawn(&w)) break;
      workers_.push_back(w);
    }
    std::string why;
    if (workers_.empty()) why = std::string("cannot start a worker process: ") + strerror(errno);
    while (!workers_.empty()) {
      for (Worker& w : workers_) {
        if (w.job >= 0 || w.fd < 0 || next >= todo.size()) continue;
        std::uint32_t index = todo[next];
        if (!send_all(w.fd, &index, sizeof index)) continue;  // its end shows below
        w.job = index;
        ++next;
      }
      std::vector<pollfd> fds;
      for (const Worker& w : workers_) fds.push_back(pollfd{w.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        why = std::string("cannot wait for the workers: ") + strerror(errno);
        break;
      }
      for (std::size_t i = 0; i < fds.size(); ++i)
        if (fds[i].revents != 0) collect(&workers_[i], next < todo.size());
      for (std::size_t i = workers_.size(); i-- > 0;)
        if (workers_[i].fd < 0) workers_.erase(workers_.begin() + static_cast<long>(i));
      bool idle = true;
      for (const Worker& w : workers_) idle = idle && w.job < 0;
      if (next >= todo.size() && idle) break;
    }
    for (Worker& w : workers_) stop(&w);
    workers_.clear();
    // Jobs left when no worker could be started or replaced.
    for (; next < todo.size(); ++next) plan_.done(todo[next], false, why, true);
  }

 private:
  bool spawn(Worker* w) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
      int e = errno;
      close(sv[0]);
      close(sv[1]);
      errno = e;
      return false;
    }
    if (pid == 0) {
      // The other workers' sockets must close here, or this process would
      // never see one of them end.
      for (const Worker& other : workers_)
        if (other.fd >= 0) close(other.fd);
      close(sv[0]);
      worker_loop(sv[1], plan_);
    }
    close(sv[1]);
    w->pid = pid;
    w->fd = sv[0];
    w->job = -1;
    return true;
  }

  void collect(Worker* w, bool more) {
    Answer a{};
    if (recv_all(w->fd, &a, sizeof a)) {
      std::string why(a.length, '\0');
      if (a.length <= kMaxMessage && (a.length == 0 || recv_all(w->fd, &why[0], a.length))) {
        if (static_cast<long>(a.index) == w->job) plan_.done(a.index, a.ok != 0, why, false);
        w->job = -1;
        return;
      }
    }
    // The worker is gone: its job failed, and another takes its place.
    close(w->fd);
    w->fd = -1;
    int wstatus = wait_for(w->pid);
    if (w->job >= 0)
      plan_.done(static_cast<std::uint32_t>(w->job), false, describe_end(wstatus), true);
    w->job = -1;
    Worker fresh;
    if (more && spawn(&fresh)) *w = fresh;
  }

  void stop(Worker* w) {
    if (w->fd >= 0) close(w->fd);
    wait_for(w->pid);
  }

  const Plan& plan_;
  std::vector<Worker> workers_;
};

}  // namespace

void run(const Plan& plan) {
  if (plan.processes <= 1) {
    if (!plan.todo.empty() && plan.on_start) plan.on_start();
    for (std::uint32_t job : plan.todo) {
      std::string why;
      bool ok = plan.work(job, &why);
      plan.done(job, ok, why, false);
    }
    return;
  }
  Pool(plan).run();
}

}  // namespace workers
