// The benchmark's baseline: the same jobs done by calling stb directly, with
// the library's configuration, timed stage by stage.
#ifndef VORLIX_BENCH_STB_DIRECT_H
#define VORLIX_BENCH_STB_DIRECT_H

#include <string>

namespace vb {

// Seconds spent in each stage; encode includes writing the file.
struct Stages {
  double decode = 0;
  double resample = 0;
  double encode = 0;
  double total() const { return decode + resample + encode; }
};

enum class Sizing { Exact, Fit, Percent };

// Exact: a x b. Fit: into a x b keeping the aspect ratio. Percent: a percent.
struct Job {
  Sizing sizing;
  int a;
  int b;
  int filter;   // VORLIX_FILTER_ code
  int quality;  // JPEG quality
};

// The target size of job for a w x h source, rounded as the library does.
void target_size(const Job& job, int w, int h, int* tw, int* th);

// Decodes in, resamples to the job's size and writes out (format by
// extension); adds each stage's time to stages. False when a stage fails.
bool stb_file_job(const std::string& in, const std::string& out, const Job& job, Stages* stages);

// stb_file_job for every entry of in_dir whose name the library's batch
// accepts, in the order the directory lists them, into out_dir (created).
// Returns the number of files written.
int stb_batch_job(const std::string& in_dir, const std::string& out_dir, const Job& job,
                  Stages* stages);

// Whether the library's batch takes a directory entry of this name.
bool batch_qualifies(const char* name);

}  // namespace vb

#endif
