// Reporting of a run of many files: failure lines as they happen, a
// progress line on a terminal, and the counts the summary gives.
#ifndef VORLIX_TOOLS_REPORT_H
#define VORLIX_TOOLS_REPORT_H

#include <cstddef>
#include <string>

namespace vorlix_cli {

class Reporter {
 public:
  Reporter(std::size_t total, bool progress);
  // One file done; `line` is its failure line when it failed.
  void done(bool ok, const std::string& line);
  // A line about the whole run.
  void say(const std::string& text);
  // One file left as it was: its output is up to date.
  void skipped();
  // How many files a walk still going on has found so far.
  void found(std::size_t total, bool walk_over);
  // Takes the progress line off the terminal, at the end of the run.
  void take_down() { clear(); }
  std::size_t written() const { return written_; }
  std::size_t skipped_count() const { return skipped_; }

 private:
  void draw();
  void clear();
  std::size_t total_, done_ = 0, written_ = 0, skipped_ = 0;
  bool progress_, shown_ = false, walking_ = false;
  double start_, last_ = 0;
};

}  // namespace vorlix_cli

#endif
