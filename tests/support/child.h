// Child processes for the tests whose changes (limits, signals, privileges,
// system-call filters) must not outlive the case that makes them.
#ifndef VORLIX_TEST_CHILD_H
#define VORLIX_TEST_CHILD_H

#include <functional>

namespace vt {

// How a child ended.
struct ChildResult {
  bool exited;
  int code;    // exit code when exited
  int signal;  // the signal that ended it otherwise
};

// Runs body in a forked child; its return value is the child's exit code.
// A fork that fails ends as {false, -1, 0}.
ChildResult in_child(const std::function<int()>& body);

// Run as root, gives up root for uid and gid 65534 (nobody), without
// supplementary groups, so that permissions apply; does nothing for any
// other user. False when root could not be given up.
bool give_up_root();

}  // namespace vt

#endif
