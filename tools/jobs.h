// The jobs of batch and -o: many files, in worker processes when more than
// one is useful, with their progress and summary.
#ifndef VORLIX_TOOLS_JOBS_H
#define VORLIX_TOOLS_JOBS_H

#include <cstdint>
#include <string>
#include <vector>

#include "work.h"

namespace vorlix_cli {

// The command line's options.
struct Options {
  int quality = -1, filter = -1, jobs = 0;
  bool shrink_only = false, quiet = false, auto_orient = true, library_decode = false;
  int crop = 0;  // 1 centre, 2 attention
  bool keep_metadata = false, keep_gps = false;
  bool colour_convert = true;  // --no-colour-convert turns it off
  std::string format_ext;      // ".png", ".jpg", ".bmp", ".tga" or ""
  std::string output_dir;
  bool have_output_dir = false;
  std::uint64_t memory = 0;  // --memory in bytes; 0 for the default budget
  bool recursive = false, update = false, follow_links = false;
  std::string name_template;  // --name, or ""
};

// The CPUs this process may run on (its affinity, as taskset and cgroups
// set it), the default number of workers.
int online_cpus();

// Runs every job, in worker processes when more than one is useful, and
// prints the summary. Two jobs that would write the same output both fail.
int run_jobs(const Options& o, const ResizeRequest& request, std::vector<Job>& jobs,
             const std::string& out_dir);

// batch: every file of `in_dir` (and with -r, of its subfolders) the
// library writes a format for, fitted into `out_dir`.
int run_batch(const Options& o, const ResizeRequest& request, const std::string& in_dir,
              const std::string& out_dir);

}  // namespace vorlix_cli

#endif
