// A writer that renames two files over one path, one after the other, for
// as long as it lives: every open of the path finds one of the two whole.
#ifndef VORLIX_TEST_SWAPPER_H
#define VORLIX_TEST_SWAPPER_H

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

namespace vt {

class Swapper {
 public:
  Swapper(std::string a, std::string b, std::string target)
      : a_(std::move(a)),
        b_(std::move(b)),
        target_(std::move(target)),
        thread_([this] { run(); }) {}
  ~Swapper() {
    stop_ = true;
    thread_.join();
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;

 private:
  void run() {
    const std::string tmp = target_ + ".next";
    for (bool first = true; !stop_; first = !first) {
      // A fresh link renamed over the target, so that the old file stays whole.
      if (::link((first ? a_ : b_).c_str(), tmp.c_str()) == 0)
        std::rename(tmp.c_str(), target_.c_str());
    }
  }
  std::string a_, b_, target_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vt

#endif
