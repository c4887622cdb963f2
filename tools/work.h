// One file's work, the same in the main process and in a worker: the
// resize a command asks for, done to one input, and the commands that work
// on one file at a time (a single resize, info).
#ifndef VORLIX_TOOLS_WORK_H
#define VORLIX_TOOLS_WORK_H

#include <cstdint>
#include <string>
#include <vector>

#include "streams.h"

namespace vorlix_cli {

enum Exit { kOk = 0, kFailed = 1, kUsage = 2 };

enum class Op { Exact, Fit, Percent, Thumbnail, Batch, Info };

// The resize asked for, the same for each file: the operation, its sizes
// and the photo intake's switches.
struct ResizeRequest {
  Op op = Op::Fit;
  long width = 0, height = 0;  // the size or box; a thumbnail's square has both
  long percent = 0;
  bool shrink_only = false;
  bool auto_orient = true, library_decode = false;  // the photo intake's switches
  int crop = 0;                                     // --crop: 1 centre, 2 attention
  bool keep_metadata = false, keep_gps = false;
  bool colour_convert = true;  // colour profiles applied (off: --no-colour-convert)
};

// One input of a batch or an -o job.
struct Job {
  std::string name;  // as reported: the input path given or joined
  std::string in, out;
  std::string refused;     // a failure line known before any work
  std::string root;        // when set, the folders from it to the output's are made first
  std::uint64_t cost = 0;  // batch -r: the estimated peak, taken as the job is made
  bool current = false;    // batch -r --update: the output was found up to date
};

// One file of a batch or an -o job. As the library's batch does, an output
// that exists and is neither a regular file nor a directory (a FIFO nobody
// reads, a device) is skipped rather than written: the write could block
// the worker forever. Single-file calls still write into one as asked.
// With `root` set, the output's folders below it are made first.
bool resize_job(const ResizeRequest& request, const Job& job, std::string* why);

// The estimated peak memory of one job, from its input's header; a stream
// is not read here (that would use it up) and counts as a process only.
std::uint64_t job_cost(const ResizeRequest& request, const Job& job);

// Prints a single file's failure line; kFailed.
int single_failure(const std::string& message);

// One file: `in` is the path to read and `in_name` what the user typed;
// `out` "-" writes standard output in the format of `format_ext`.
int run_single(const ResizeRequest& request, const std::string& format_ext, const std::string& in,
               const std::string& in_name, const std::string& out);

// info: one JSON line per file ("-" read from standard input, once).
int run_info(const std::vector<std::string>& files, HeldStream& stdin_copy);

}  // namespace vorlix_cli

#endif
