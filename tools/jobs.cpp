// The jobs of batch and -o, and their reporting.
#include "jobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "../src/unique_fd.h"
#include "budget.h"
#include "messages.h"
#include "names.h"
#include "outputs.h"
#include "report.h"
#include "walk.h"
#include "workers.h"

namespace vorlix_cli {
namespace {

int input_dir_failure(const std::string& in_dir) {
  std::fprintf(
      stderr, "vorlix: %s\n",
      named(in_dir, format("Failed to open input directory: %s", std::strerror(errno))).c_str());
  return kFailed;
}

// Two or more jobs that would write one output: none is written, and each
// failure names another. `group` holds indexes into `jobs`, all with the
// same output.
void refuse_together(std::vector<Job>& jobs, const std::vector<std::size_t>& group) {
  if (group.size() < 2) return;
  auto both = [&](const Job& self, const Job& other) {
    return named(self.name, "not written: it and " + shown(other.name) +
                                " would both be written as " + shown(self.out));
  };
  Job& first = jobs[group[0]];
  first.refused = both(first, jobs[group.back()]);
  for (std::size_t k = 1; k < group.size(); ++k)
    jobs[group[k]].refused = both(jobs[group[k]], first);
}

// Refuses the jobs of `jobs` that share an output with another of them.
void refuse_shared_outputs(std::vector<Job>& jobs) {
  std::map<std::string, std::vector<std::size_t>> by_output;
  for (std::size_t i = 0; i < jobs.size(); ++i)
    if (jobs[i].refused.empty()) by_output[jobs[i].out].push_back(i);
  for (const auto& entry : by_output) refuse_together(jobs, entry.second);
}

// Largest files first, so that the last ones to finish are small and no
// worker waits long at the end for a straggler. The order changes only
// when each file is written, not what is written.
std::vector<std::uint32_t> largest_first(const std::vector<Job>& jobs,
                                         const std::vector<std::uint32_t>& todo) {
  std::vector<std::pair<long long, std::uint32_t>> by_size;
  for (std::uint32_t i : todo) {
    struct stat st;
    by_size.emplace_back(
        stat(jobs[i].in.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0, i);
  }
  std::stable_sort(by_size.begin(), by_size.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::uint32_t> order;
  for (const auto& entry : by_size) order.push_back(entry.second);
  return order;
}

// What every run gives the pool alike: the reporting, the memory settings
// and the removal of what a lost worker half-wrote. `job` finds a job by
// its number.
void plan_reports(workers::Plan& plan, const Options& o, Reporter& reporter, int processes,
                  std::function<const Job&(std::uint32_t)> job) {
  plan.processes = processes;
  if (processes > 1) plan.budget = o.memory ? o.memory : budget::default_budget();
  // A process doing jobs keeps the memory a file freed for the next one
  // (tools/budget.h); the library itself sets nothing of the kind.
  plan.on_start = budget::keep_memory_between_files;
  plan.descriptors_per_job = 3;  // the library's: the input, the output's folder, the output
  plan.notice = [&reporter](const std::string& text) { reporter.say(text); };
  plan.abandoned = [job](std::uint32_t i) { remove_temporaries(job(i).out); };
}

// Runs `plan`. A stop signal ends the command with its own status, after
// the progress line is taken off the terminal.
void run_pool(const workers::Plan& plan, Reporter& reporter) {
  int stopped_by = workers::run(plan);
  reporter.take_down();
  if (stopped_by != 0) raise(stopped_by);
}

// Prints the summary of `total` files written into `out_dir`, with the
// count of files skipped by --update (none without it); the exit status.
int summary(const Options& o, const Reporter& reporter, std::size_t total,
            const std::string& out_dir, bool all_read) {
  if (!o.quiet)
    std::printf("wrote %zu of %zu files into %s%s\n", reporter.written(), total,
                shown(out_dir).c_str(),
                o.update ? format(", %zu up to date", reporter.skipped_count()).c_str() : "");
  return reporter.written() + reporter.skipped_count() == total && all_read ? kOk : kFailed;
}

}  // namespace

int online_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

int run_jobs(const Options& o, const ResizeRequest& request, std::vector<Job>& jobs,
             const std::string& out_dir) {
  refuse_shared_outputs(jobs);
  Reporter reporter(jobs.size(), !o.quiet && isatty(2));
  std::vector<std::uint32_t> todo;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (!jobs[i].refused.empty())
      reporter.done(false, jobs[i].refused);
    else if (o.update && walk::up_to_date(jobs[i].in, jobs[i].out))
      reporter.skipped();
    else
      todo.push_back(static_cast<std::uint32_t>(i));
  }
  workers::Plan plan;
  plan.todo = largest_first(jobs, todo);
  const int processes = static_cast<int>(std::min<std::size_t>(
      static_cast<std::size_t>(o.jobs > 0 ? o.jobs : online_cpus()), todo.size()));
  plan_reports(plan, o, reporter, processes,
               [&](std::uint32_t i) -> const Job& { return jobs[i]; });
  plan.work = [&](std::uint32_t i, std::string* why) { return resize_job(request, jobs[i], why); };
  std::vector<std::uint64_t> costs(jobs.size(), 0);
  if (processes > 1) {
    for (std::uint32_t i : plan.todo) costs[i] = job_cost(request, jobs[i]);
    plan.cost = [&](std::uint32_t i) { return costs[i]; };
  }
  plan.done = [&](std::uint32_t i, bool ok, const std::string& why, bool lost) {
    reporter.done(ok, lost ? named(jobs[i].name, why) : why);
  };
  run_pool(plan, reporter);
  return summary(o, reporter, jobs.size(), out_dir, true);
}

namespace {

// batch without -r: all names are read before the first file is written,
// so that an in-place batch meets each file once.
int run_folder(const Options& o, const ResizeRequest& request, const std::string& in_dir,
               const std::string& out_dir) {
  std::vector<std::string> names;
  DirHandle dir(opendir(in_dir.c_str()));
  if (!dir) return input_dir_failure(in_dir);
  while (dirent* e = readdir(dir.get()))
    if (batch_input(e->d_name)) names.emplace_back(e->d_name);
  dir.reset();
  std::string why;
  if (!make_output_dir(out_dir, &why)) {
    std::fprintf(stderr, "vorlix: %s\n", why.c_str());
    return kFailed;
  }
  std::vector<Job> jobs;
  for (const std::string& name : names) {
    Job j;
    j.in = in_dir + "/" + name;
    j.out = out_dir + "/" + output_name(o.name_template, o.format_ext, name, "");
    if (j.out.find('/', out_dir.size() + 1) != std::string::npos) j.root = out_dir;
    j.name = j.in;
    if (j.in.size() > kMaxJoinedPath || j.out.size() > kMaxJoinedPath) j.refused = too_long(j.in);
    if (j.refused.empty() && !writable_extension(extension(j.out)))
      j.refused = no_output_name(j.in);
    jobs.push_back(j);
  }
  return run_jobs(o, request, jobs, out_dir);
}

// batch -r: the walk feeds the workers as it goes, one folder's names at a
// time, so the first files are written while the rest of the tree is still
// being read, and the memory held does not grow with the tree. Collisions
// are found within each folder; a --name that can send the outputs of two
// folders to one place is checked over the whole tree first (a pass that
// keeps 8 bytes a file), and the files it finds sharing an output wait for
// the end of the walk, when all of each group are known.
class TreeRun {
 public:
  TreeRun(const Options& o, const ResizeRequest& request, const std::string& in_dir,
          const std::string& out_dir)
      : o_(o),
        request_(request),
        in_dir_(in_dir),
        out_dir_(out_dir),
        spans_(!o.name_template.empty() && names::spans_folders(o.name_template)),
        processes_(o.jobs > 0 ? o.jobs : online_cpus()),
        reporter_(0, !o.quiet && isatty(2)) {}
  int run();

 private:
  std::unique_ptr<walk::Walker> new_walker();
  std::string rel_output(const std::string& name, const std::string& rel) const {
    return output_name(o_.name_template, o_.format_ext, name, rel);
  }
  void find_shared();
  void read_folder(const walk::Folder& f);
  void mark_current(const walk::Folder& f);
  bool to_run(Job& j);
  bool next(std::uint32_t* id);
  bool next_listed();
  void plan_jobs(workers::Plan& plan);

  const Options& o_;
  const ResizeRequest& request_;
  const std::string& in_dir_;
  const std::string& out_dir_;
  const bool spans_;
  const int processes_;
  Reporter reporter_;
  struct stat in_st_ {};
  std::unique_ptr<walk::Walker> walker_;
  std::vector<std::size_t> shared_;    // hashes of outputs more than one file would write
  std::map<std::uint32_t, Job> live_;  // the jobs handed to the pool and not yet done
  std::uint32_t serial_ = 0;
  std::vector<Job> listed_, waiting_;  // one folder's jobs; those waiting for the walk's end
  std::size_t at_ = 0, found_ = 0, unread_ = 0;
  bool walk_over_ = false, resolved_ = false;
};

std::unique_ptr<walk::Walker> TreeRun::new_walker() {
  auto w = std::make_unique<walk::Walker>(in_dir_, batch_input, o_.follow_links);
  // The output folder inside the input tree is never walked into (the
  // input folder itself, for a batch in place, still is).
  struct stat out_st {};
  if (stat(out_dir_.c_str(), &out_st) == 0 &&
      (out_st.st_dev != in_st_.st_dev || out_st.st_ino != in_st_.st_ino))
    w->skip(out_st.st_dev, out_st.st_ino);
  return w;
}

// A --name that spans folders: the outputs two or more files would write,
// by hash, over the whole tree.
void TreeRun::find_shared() {
  std::vector<std::size_t> hashes;
  auto pre = new_walker();
  walk::Folder f;
  while (pre->next(&f))
    for (const std::string& name : f.files)
      hashes.push_back(std::hash<std::string>()(rel_output(name, f.rel)));
  std::sort(hashes.begin(), hashes.end());
  for (std::size_t i = 1; i < hashes.size(); ++i)
    if (hashes[i] == hashes[i - 1] && (shared_.empty() || shared_.back() != hashes[i]))
      shared_.push_back(hashes[i]);
}

void TreeRun::read_folder(const walk::Folder& f) {
  listed_.clear();
  at_ = 0;
  if (!f.error.empty()) {
    ++unread_;
    reporter_.say(named(f.path, "cannot read the folder: " + f.error));
    return;
  }
  for (const std::string& name : f.files) {
    Job j;
    j.in = f.path + "/" + name;
    j.name = j.in;
    std::string rel = rel_output(name, f.rel);
    j.out = out_dir_ + "/" + rel;
    if (rel.find('/') != std::string::npos) j.root = out_dir_;
    if (j.in.size() > kMaxJoinedPath || j.out.size() > kMaxJoinedPath) j.refused = too_long(j.in);
    if (j.refused.empty() && !writable_extension(extension(j.out)))
      j.refused = no_output_name(j.in);
    listed_.push_back(std::move(j));
  }
  if (!spans_) refuse_shared_outputs(listed_);
  if (o_.update && !spans_) mark_current(f);
  found_ += listed_.size();
  reporter_.found(found_, false);
}

// --update: one folder's outputs share a folder: each input and output is
// looked up by name in the two folders, not by its whole path.
void TreeRun::mark_current(const walk::Folder& f) {
  std::string out_folder = out_dir_ + (f.rel.empty() ? "" : "/" + f.rel);
  vorlix::UniqueFd out_fd(open(out_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (std::size_t i = 0; out_fd.get() >= 0 && i < listed_.size(); ++i)
    listed_[i].current = listed_[i].refused.empty() &&
                         walk::up_to_date_at(f.fd, f.files[i].c_str(), out_fd.get(),
                                             listed_[i].out.c_str() + out_folder.size() + 1);
}

// Whether `j` goes to the pool; the others are reported here.
bool TreeRun::to_run(Job& j) {
  if (!j.refused.empty()) {
    reporter_.done(false, j.refused);
    return false;
  }
  if (spans_ && !resolved_ &&
      std::binary_search(shared_.begin(), shared_.end(),
                         std::hash<std::string>()(j.out.substr(out_dir_.size() + 1)))) {
    waiting_.push_back(std::move(j));
    return false;
  }
  if (j.current || (o_.update && spans_ && walk::up_to_date(j.in, j.out))) {
    reporter_.skipped();
    return false;
  }
  return true;
}

// Moves on to the next folder's jobs, or once the walk is over to the jobs
// that waited for its end; false when there are none left.
bool TreeRun::next_listed() {
  // A stop signal the pool holds back ends the walk; the pool then ends
  // by it.
  if (!walk_over_ && workers::stopping()) return false;
  walk::Folder f;
  if (!walk_over_ && walker_->next(&f)) {
    read_folder(f);
    return true;
  }
  if (!walk_over_) {
    walk_over_ = true;
    walker_.reset();
    reporter_.found(found_, true);
  }
  if (resolved_) return false;
  resolved_ = true;
  std::stable_sort(waiting_.begin(), waiting_.end(),
                   [](const Job& a, const Job& b) { return a.out < b.out; });
  refuse_shared_outputs(waiting_);
  listed_.swap(waiting_);
  waiting_.clear();
  at_ = 0;
  return true;
}

bool TreeRun::next(std::uint32_t* id) {
  for (;;) {
    if (at_ < listed_.size()) {
      Job& j = listed_[at_++];
      if (!to_run(j)) continue;
      *id = serial_++;
      Job& job = live_[*id] = std::move(j);
      if (processes_ > 1) job.cost = job_cost(request_, job);
      return true;
    }
    if (!next_listed()) return false;
  }
}

void TreeRun::plan_jobs(workers::Plan& plan) {
  plan_reports(plan, o_, reporter_, processes_,
               [this](std::uint32_t i) -> const Job& { return live_[i]; });
  plan.next = [this](std::uint32_t* id) { return next(id); };
  plan.work = [this](std::uint32_t i, std::string* why) {
    return resize_job(request_, live_[i], why);
  };
  if (processes_ > 1) plan.cost = [this](std::uint32_t i) { return live_[i].cost; };
  plan.payload = [this](std::uint32_t i) {
    const Job& j = live_[i];
    return j.name + '\0' + j.in + '\0' + j.out + '\0' + j.root;
  };
  plan.receive = [this](std::uint32_t i, const std::string& bytes) {
    live_.clear();
    Job j;
    std::size_t a = bytes.find('\0'), b = bytes.find('\0', a + 1), c = bytes.find('\0', b + 1);
    j.name = bytes.substr(0, a);
    j.in = bytes.substr(a + 1, b - a - 1);
    j.out = bytes.substr(b + 1, c - b - 1);
    j.root = bytes.substr(c + 1);
    live_[i] = std::move(j);
  };
  plan.done = [this](std::uint32_t i, bool ok, const std::string& why, bool lost) {
    reporter_.done(ok, lost ? named(live_[i].name, why) : why);
    live_.erase(i);
  };
}

int TreeRun::run() {
  if (DirHandle probe{opendir(in_dir_.c_str())}; !probe || fstat(dirfd(probe.get()), &in_st_) != 0)
    return input_dir_failure(in_dir_);
  std::string why;
  if (!make_output_dir(out_dir_, &why)) {
    std::fprintf(stderr, "vorlix: %s\n", why.c_str());
    return kFailed;
  }
  if (spans_) find_shared();
  walker_ = new_walker();
  reporter_ = Reporter(0, !o_.quiet && isatty(2));  // its clock starts with the walk
  workers::Plan plan;
  plan_jobs(plan);
  run_pool(plan, reporter_);
  return summary(o_, reporter_, found_, out_dir_, unread_ == 0);
}

}  // namespace

int run_batch(const Options& o, const ResizeRequest& request, const std::string& in_dir,
              const std::string& out_dir) {
  if (o.recursive) return TreeRun(o, request, in_dir, out_dir).run();
  return run_folder(o, request, in_dir, out_dir);
}

}  // namespace vorlix_cli
