/*
 * Runs a test body in a forked process and turns its wait status into a ChildResult, with a helper
 * that drops root inside such a child.
 */
#include "child.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace vt {

ChildResult in_child(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid < 0) return {false, -1, 0};
  if (pid == 0) _exit(body());
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {false, -1, 0};
  }
  return {WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : -1,
          WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

bool give_up_root() {
  if (geteuid() != 0) return true;
  // The order matters: after setuid the process may no longer change its groups or gid.
  return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

}  // namespace vt
