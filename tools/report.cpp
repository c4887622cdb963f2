// Failure lines as they happen, and a progress line on a terminal.
#include "report.h"

#include <time.h>

#include <cstdio>

namespace vorlix_cli {
namespace {

// Counts the files of a run and prints failures and progress on standard error. Calls that change
// the counts end in draw(), timed by a monotonic clock so that setting the system time cannot
// distort the rate. Text lines call clear() first, or they would run on from the progress line;
// that resets `shown_`, which lets the next draw() through at once.
double now_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

Reporter::Reporter(std::size_t total, bool progress)
    : total_(total), progress_(progress), start_(now_seconds()) {}

void Reporter::done(bool ok, const std::string& line) {
  ++done_;
  if (ok) {
    ++written_;
  } else {
    clear();
    std::fprintf(stderr, "vorlix: %s\n", line.c_str());
  }
  draw();
}

void Reporter::say(const std::string& text) {
  clear();
  std::fprintf(stderr, "vorlix: %s\n", text.c_str());
  draw();
}

void Reporter::skipped() {
  ++done_;
  ++skipped_;
  draw();
}

void Reporter::found(std::size_t total, bool walk_over) {
  total_ = total;
  walking_ = !walk_over;
  draw();
}

void Reporter::draw() {
  if (!progress_) return;
  double t = now_seconds();
  // Redraws at most ten times a second, except for the final count once the walk is over.
  if (shown_ && (done_ < total_ || walking_) && t - last_ < 0.1) return;
  double elapsed = t - start_;
  double rate = elapsed > 0 ? static_cast<double>(done_) / elapsed : 0;
  if (walking_) {
    std::fprintf(stderr, "\r\033[K%zu done of %zu files found so far, %.1f files/s", done_, total_,
                 rate);
  } else {
    // 20 of 100 files in 4 s is 5 files/s, so 16 s left. The subtraction is unsigned: `done_` must
    // not exceed `total_`.
    double left = rate > 0 ? static_cast<double>(total_ - done_) / rate : 0;
    std::fprintf(stderr, "\r\033[K%zu/%zu files, %.1f files/s, %.0f s left", done_, total_, rate,
                 left);
  }
  std::fflush(stderr);
  shown_ = true;
  last_ = t;
}

void Reporter::clear() {
  if (!shown_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  shown_ = false;
}

}  // namespace vorlix_cli
