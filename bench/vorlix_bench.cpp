// The benchmark of the library against stb called directly.
//
// Every workload runs through the library's public API and through stb called
// directly with the same configuration (bench/stb_direct.cpp), the two
// alternating in one process, pair after pair; Google Benchmark drives the
// pairs. Reported per workload: the median of the per-pair ratios
// library/stb, the stb stages (decode, resample, encode with the write) and
// what the library adds on top, the peak resident memory of one operation in
// a fresh process, and whether the outputs are byte-identical. Afterwards it
// counts how often the fitting operations open and read their input, and
// times the first call after loading the library against later calls.
//
// --list-workloads prints the workload list as JSON and exits: the peers'
// and the instruction counts' scripts read it from there, so it is written
// down once, here.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "stb_direct.h"
#include "vorlix.h"

namespace vb {
namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- options

struct Options {
  std::string library = VORLIX_LIBRARY_FILE;
  std::string workdir = VORLIX_BENCH_WORKDIR;
  std::string corpus = VORLIX_CORPUS_DIR;
  bool use_corpus = true;
  int pairs = 9;
  int memory_runs = 3;
  int first_calls = 6;
  std::string json;
#if defined(VORLIX_SANITIZED)
  // Under the sanitizers their allocator must stay the only one: no heap
  // following and no open counts, peak memory from VmHWM alone.
  std::string interpose;
#else
  std::string interpose = VORLIX_BENCH_INTERPOSE_FILE;  // preloaded into measuring children
#endif
  bool list_workloads = false;
  // For the child processes.
  std::string child;
  int index = -1;
  std::string workload;  // by name, instead of index
  char side = 'a';
};

Options g_opt;

bool take(const char* arg, const char* name, std::string* value) {
  std::size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  *value = arg + n + 1;
  return true;
}

// Removes the benchmark's own flags from argv, leaving Google Benchmark's.
void parse_options(int* argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const char* a = argv[i];
    std::string v;
    if (take(a, "--library", &v))
      g_opt.library = v;
    else if (take(a, "--workdir", &v))
      g_opt.workdir = v;
    else if (take(a, "--corpus", &v))
      g_opt.corpus = v;
    else if (take(a, "--pairs", &v))
      g_opt.pairs = std::max(1, std::atoi(v.c_str()));
    else if (take(a, "--memory-runs", &v))
      g_opt.memory_runs = std::max(0, std::atoi(v.c_str()));
    else if (take(a, "--first-calls", &v))
      g_opt.first_calls = std::max(0, std::atoi(v.c_str()));
    else if (take(a, "--json", &v))
      g_opt.json = v;
    else if (take(a, "--interpose", &v))
      g_opt.interpose = v;
    else if (take(a, "--child", &v))
      g_opt.child = v;
    else if (take(a, "--index", &v))
      g_opt.index = std::atoi(v.c_str());
    else if (take(a, "--workload", &v))
      g_opt.workload = v;
    else if (take(a, "--side", &v))
      g_opt.side = v.empty() ? 'a' : v[0];
    else if (std::strcmp(a, "--no-corpus") == 0)
      g_opt.use_corpus = false;
    else if (std::strcmp(a, "--list-workloads") == 0)
      g_opt.list_workloads = true;
    else
      argv[kept++] = argv[i];
  }
  *argc = kept;
}

// The options a child process needs to rebuild the same workloads.
std::vector<std::string> child_arguments() {
  std::vector<std::string> args = {"--library=" + g_opt.library, "--workdir=" + g_opt.workdir,
                                   "--corpus=" + g_opt.corpus};
  if (!g_opt.use_corpus) args.push_back("--no-corpus");
  return args;
}

// ---------------------------------------------------------------- the API

struct Api {
  void* handle = nullptr;
  int (*init)() = nullptr;
  void (*set_quality)(int) = nullptr;
  void (*set_filter)(int) = nullptr;
  const char* (*last_error)() = nullptr;
  int (*exact)(const char*, const char*, int, int) = nullptr;
  int (*fit)(const char*, const char*, int, int) = nullptr;
  int (*percent)(const char*, const char*, int) = nullptr;
  int (*thumbnail)(const char*, const char*, int) = nullptr;
  int (*batch)(const char*, const char*, int, int) = nullptr;
};

template <typename Fn>
void bind(void* handle, const char* name, Fn* fn) {
  *fn = reinterpret_cast<Fn>(dlsym(handle, name));
}

// RTLD_LOCAL keeps two builds of the library apart in one process.
bool load_api(const std::string& path, Api* api) {
  api->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (api->handle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
    return false;
  }
  bind(api->handle, "vorlix_init", &api->init);
  bind(api->handle, "vorlix_set_quality", &api->set_quality);
  bind(api->handle, "vorlix_set_filter", &api->set_filter);
  bind(api->handle, "vorlix_last_error", &api->last_error);
  bind(api->handle, "vorlix_exact", &api->exact);
  bind(api->handle, "vorlix_fit", &api->fit);
  bind(api->handle, "vorlix_percent", &api->percent);
  bind(api->handle, "vorlix_thumbnail", &api->thumbnail);
  bind(api->handle, "vorlix_batch", &api->batch);
  if (!(api->init && api->set_quality && api->set_filter && api->last_error && api->exact &&
        api->fit && api->percent && api->thumbnail && api->batch)) {
    std::fprintf(stderr, "%s lacks one of the vorlix_ functions\n", path.c_str());
    return false;
  }
  return true;
}

Api g_lib;

// ---------------------------------------------------------------- workloads

enum class Op { Exact, Fit, Percent, Thumbnail, Batch };

struct Workload {
  std::string name;   // benchmark name, also the output's name
  std::string label;  // what it does, for the report
  Op op;
  std::string input;  // a file, or the directory of a batch
  std::string ext;    // the output's extension (file operations)
  int a = 0, b = 0;   // the operation's numbers
  int filter = VORLIX_FILTER_CATMULLROM;
  int quality = 85;
  // Inputs the benchmark makes: w x h x channels; count > 0 makes a folder.
  int gen_w = 0, gen_h = 0, gen_channels = 0, gen_count = 0;
  // Also run by bench/peers/peers.py, and counted by bench/instructions.py.
  bool peers = false, instructions = false;
};

std::vector<Workload> g_workloads;

Job job_of(const Workload& w) {
  switch (w.op) {
    case Op::Exact:
      return {Sizing::Exact, w.a, w.b, w.filter, w.quality};
    case Op::Percent:
      return {Sizing::Percent, w.a, 0, w.filter, w.quality};
    case Op::Thumbnail:
      return {Sizing::Fit, w.a, w.a, w.filter, w.quality};
    case Op::Fit:
    case Op::Batch:
      break;
  }
  return {Sizing::Fit, w.a, w.b, w.filter, w.quality};
}

bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> sorted_entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string short_name(const std::string& file) {
  std::string stem = file.substr(0, file.find_first_of("-_."));
  return stem.empty() ? file : stem;
}

void build_workloads() {
  const std::string in = g_opt.workdir + "/in";
  const std::string w1 = in + "/rgb_6000x4000.jpg";
  const std::string w3 = in + "/rgba_2048x2048.png";
  // Tags a workload for the peers (p) and the instruction counts (i).
  auto add = [](Workload w, const char* tags = "") {
    w.peers = std::strchr(tags, 'p') != nullptr;
    w.instructions = std::strchr(tags, 'i') != nullptr;
    g_workloads.push_back(std::move(w));
  };
  add({"W1_fit_800x600_jpg", "24 MP RGB JPEG fit into 800x600, JPEG q85", Op::Fit, w1, ".jpg", 800,
       600, 2, 85, 6000, 4000, 3, 0},
      "pi");
  add({"W2_fit_800x600_png", "24 MP RGB JPEG fit into 800x600, PNG", Op::Fit, w1, ".png", 800, 600,
       2, 85, 6000, 4000, 3, 0},
      "p");
  const char* filters[] = {"point", "triangle", "catmullrom", "lanczos3"};
  for (int f : {2, 0, 1, 3})
    add({std::string("W3_thumb256_") + filters[f],
         std::string("2048x2048 RGBA PNG thumbnail 256, PNG, ") + filters[f], Op::Thumbnail, w3,
         ".png", 256, 0, f, 85, 2048, 2048, 4, 0},
        f == VORLIX_FILTER_CATMULLROM ? "pi" : "");
  add({"W4_batch_300x300_png", "folder of 24 RGB PNG 768x512, batch into 300x300", Op::Batch,
       in + "/photos_768x512", "", 300, 300, 2, 85, 768, 512, 3, 24},
      "p");
  add({"W5_exact_2560x1920_png", "640x480 RGB PNG enlarged to 2560x1920, PNG", Op::Exact,
       in + "/rgb_640x480.png", ".png", 2560, 1920, 2, 85, 640, 480, 3, 0},
      "p");
  add({"W6_percent50_jpg", "12 MP RGB PNG at 50 percent, JPEG q85", Op::Percent,
       in + "/rgb_4000x3000.png", ".jpg", 50, 0, 2, 85, 4000, 3000, 3, 0},
      "pi");
  add({"W1_exact_800x1_jpg", "24 MP RGB JPEG to 800x1, JPEG q85", Op::Exact, w1, ".jpg", 800, 1, 2,
       85, 6000, 4000, 3, 0},
      "p");
  if (!g_opt.use_corpus) return;
  const std::string photos = g_opt.corpus + "/photos";
  if (is_dir(photos + "/kodak"))
    add({"C_kodak_batch_300x300_png", "corpus: the 24 Kodak PNGs, batch into 300x300", Op::Batch,
         photos + "/kodak", "", 300, 300},
        "p");
  for (const std::string& f : sorted_entries(photos + "/large")) {
    std::string name = short_name(f);
    add({"C_large_" + name + "_fit_800x600_jpg",
         "corpus: progressive JPEG " + f + " fit into 800x600, JPEG q85", Op::Fit,
         photos + "/large/" + f, ".jpg", 800, 600},
        name == "rachel"   ? "p"
        : name == "alfred" ? "i"
                           : "");
  }
  for (const std::string& f : sorted_entries(photos + "/imagecompression_info"))
    add({"C_grey_" + f.substr(0, f.find('.')) + "_fit_800x600_png",
         "corpus: grey PNG " + f + " fit into 800x600, PNG", Op::Fit,
         photos + "/imagecompression_info/" + f, ".png", 800, 600});
}

bool make_file(const std::string& path, int w, int h, int channels, std::uint32_t seed) {
  if (vt::file_exists(path)) return true;
  std::string part = path + ".part" + (path.substr(path.rfind('.')));
  if (!vt::make_image(part, w, h, channels, seed)) return false;
  return std::rename(part.c_str(), path.c_str()) == 0;
}

// Makes a generated input once; later runs reuse it.
bool ensure_input(const Workload& w) {
  if (w.gen_w == 0) return vt::file_exists(w.input);
  mkdir(g_opt.workdir.c_str(), 0755);
  mkdir((g_opt.workdir + "/in").c_str(), 0755);
  if (w.gen_count == 0) return make_file(w.input, w.gen_w, w.gen_h, w.gen_channels, 7);
  mkdir(w.input.c_str(), 0755);
  for (int i = 0; i < w.gen_count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/photo_%02d.png", i + 1);
    if (!make_file(w.input + name, w.gen_w, w.gen_h, w.gen_channels, 100 + i)) return false;
  }
  return true;
}

std::string output_of(const Workload& w, char side) {
  std::string dir = g_opt.workdir + "/out-" + side;
  mkdir(g_opt.workdir.c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  return dir + "/" + w.name + w.ext;
}

// ---------------------------------------------------------------- the two sides

// The library's operation, through its public API.
bool run_library(const Api& api, const Workload& w, const std::string& out) {
  api.set_quality(w.quality);
  api.set_filter(w.filter);
  const char* in = w.input.c_str();
  switch (w.op) {
    case Op::Exact:
      return api.exact(in, out.c_str(), w.a, w.b) == 1;
    case Op::Fit:
      return api.fit(in, out.c_str(), w.a, w.b) == 1;
    case Op::Percent:
      return api.percent(in, out.c_str(), w.a) == 1;
    case Op::Thumbnail:
      return api.thumbnail(in, out.c_str(), w.a) == 1;
    case Op::Batch:
      return api.batch(in, out.c_str(), w.a, w.b) > 0;
  }
  return false;
}

bool run_stb(const Workload& w, const std::string& out, Stages* stages) {
  Job job = job_of(w);
  if (w.op == Op::Batch) return stb_batch_job(w.input, out, job, stages) > 0;
  return stb_file_job(w.input, out, job, stages);
}

// Side a is the library, side b stb called directly.
bool run_side(char side, const Workload& w, const std::string& out, Stages* stages) {
  if (side == 'a') return run_library(g_lib, w, out);
  return run_stb(w, out, stages);
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The CPU time of the last timed() call, user and system: unlike the wall
// time it does not grow while other processes hold the core.
double g_last_cpu = 0;

// Wall time of one operation.
double timed(char side, const Workload& w, const std::string& out, Stages* stages, bool* ok) {
  double cpu = thread_cpu_seconds();
  Clock::time_point start = Clock::now();
  *ok = run_side(side, w, out, stages) && *ok;
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  g_last_cpu = thread_cpu_seconds() - cpu;
  return wall;
}

bool same_outputs(const Workload& w, const std::string& a, const std::string& b) {
  if (w.op != Op::Batch) return vt::read_file(a) == vt::read_file(b) && !vt::read_file(a).empty();
  std::vector<std::string> names = sorted_entries(b);
  if (names.empty() || names != sorted_entries(a)) return false;
  for (const std::string& n : names)
    if (vt::read_file(a + "/" + n) != vt::read_file(b + "/" + n)) return false;
  return true;
}

// ---------------------------------------------------------------- results

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  double pos = q * static_cast<double>(v.size() - 1);
  std::size_t lo = static_cast<std::size_t>(pos);
  std::size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

struct Result {
  bool ran = false;
  bool ok = true;
  bool identical = false;
  std::vector<double> a, b, ratio, decode, resample, encode, added;
  std::vector<double> a_cpu, b_cpu, cpu_ratio;
  double peak_a_kb = 0, peak_b_kb = 0, base_a_kb = 0, base_b_kb = 0;
  double heap_a_kb = 0, heap_b_kb = 0, file_a_kb = 0, file_b_kb = 0;
  int opens = -1, full_reads = -1, stb_opens = -1, stb_full_reads = -1;
};

std::vector<Result> g_results;

void bench_pair(benchmark::State& state, std::size_t index) {
  const Workload& w = g_workloads[index];
  Result& r = g_results[index];
  r = Result();
  r.ran = true;
  if (!ensure_input(w)) {
    r.ok = false;
    state.SkipWithError("cannot make the input");
    return;
  }
  std::string out_a = output_of(w, 'a'), out_b = output_of(w, 'b');
  // One unmeasured pair warms the caches and gives the outputs to compare.
  Stages warm;
  bool ok = run_side('a', w, out_a, &warm) && run_side('b', w, out_b, &warm);
  if (!ok) {
    r.ok = false;
    state.SkipWithError("an operation failed");
    return;
  }
  r.identical = same_outputs(w, out_a, out_b);
  int turn = 0;
  for (auto _ : state) {
    Stages st;
    double ta, tb, ca, cb;
    if (turn++ % 2 == 0) {
      ta = timed('a', w, out_a, &st, &ok);
      ca = g_last_cpu;
      tb = timed('b', w, out_b, &st, &ok);
      cb = g_last_cpu;
    } else {
      tb = timed('b', w, out_b, &st, &ok);
      cb = g_last_cpu;
      ta = timed('a', w, out_a, &st, &ok);
      ca = g_last_cpu;
    }
    r.a_cpu.push_back(ca);
    r.b_cpu.push_back(cb);
    r.cpu_ratio.push_back(ca / cb);
    state.SetIterationTime(ta);
    r.a.push_back(ta);
    r.b.push_back(tb);
    r.ratio.push_back(ta / tb);
    r.decode.push_back(st.decode);
    r.resample.push_back(st.resample);
    r.encode.push_back(st.encode);
    r.added.push_back(ta - st.total());
  }
  r.ok = ok;
  if (!ok) state.SkipWithError("an operation failed");
  state.counters["ratio"] = median(r.ratio);
  state.counters["cpu_ratio"] = median(r.cpu_ratio);
  state.counters["other_ms"] = median(r.b) * 1e3;
  state.counters["decode_ms"] = median(r.decode) * 1e3;
  state.counters["resample_ms"] = median(r.resample) * 1e3;
  state.counters["encode_ms"] = median(r.encode) * 1e3;
  state.counters["added_ms"] = median(r.added) * 1e3;
  state.counters["identical"] = r.identical ? 1 : 0;
}

// ---------------------------------------------------------------- child processes

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  std::size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n + 1);
  return -1;
}

// The counters of the preloaded interposer (bench/interpose.cpp); null when
// it is not loaded.
struct Probes {
  void (*watch_file)(const char*) = nullptr;
  int (*watched_reads)(std::size_t*, int) = nullptr;
  void (*follow_heap)() = nullptr;
  long long (*heap_peak)() = nullptr;
};

Probes find_probes() {
  Probes p;
  bind(RTLD_DEFAULT, "vorlix_bench_watch_file", &p.watch_file);
  bind(RTLD_DEFAULT, "vorlix_bench_watched_reads", &p.watched_reads);
  bind(RTLD_DEFAULT, "vorlix_bench_follow_heap", &p.follow_heap);
  bind(RTLD_DEFAULT, "vorlix_bench_heap_peak", &p.heap_peak);
  return p;
}

// Runs this program again with args, the interposer preloaded when asked,
// and returns what it printed.
std::string run_child(const std::vector<std::string>& args, bool preload = true) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    if (preload && !g_opt.interpose.empty()) setenv("LD_PRELOAD", g_opt.interpose.c_str(), 1);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    static char self[] = "/proc/self/exe";
    argv.push_back(self);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(self, argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t got;
  while ((got = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(got));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "";
}

// In a fresh process: load what the side needs, then one operation.
// "memory" prints "resident-before peak" in kB, "first" the load time and
// the time of each call, "once" nothing (the peers' script times it).
int child_main() {
  build_workloads();
  for (std::size_t i = 0; i < g_workloads.size(); ++i)
    if (g_workloads[i].name == g_opt.workload) g_opt.index = static_cast<int>(i);
  if (g_opt.index < 0 || g_opt.index >= static_cast<int>(g_workloads.size())) return 2;
  const Workload& w = g_workloads[static_cast<std::size_t>(g_opt.index)];
  std::string out = output_of(w, g_opt.side);
  bool on_library = g_opt.side == 'a';
  const std::string& lib = g_opt.library;
  Stages st;
  if (g_opt.child == "once") {
    if (on_library && !load_api(lib, &g_lib)) return 2;
    if (!ensure_input(w)) return 3;
    return run_side(g_opt.side, w, out, &st) ? 0 : 3;
  }
  if (g_opt.child == "memory") {
    // Both sides load a library so that their processes start alike.
    if (!load_api(lib, &g_lib)) return 2;
    // A first run touches the code and settles the heap; the peak of the
    // second run, the counter reset in between, is the operation's own.
    bool ok = run_side(g_opt.side, w, out, &st);
    std::FILE* reset = std::fopen("/proc/self/clear_refs", "w");
    bool cleared = reset != nullptr && std::fputs("5", reset) >= 0;
    if (reset != nullptr) cleared = std::fclose(reset) == 0 && cleared;
    Probes probes = find_probes();
    long before = status_kb("VmRSS:");
    if (probes.follow_heap) probes.follow_heap();
    if (cleared) ok = run_side(g_opt.side, w, out, &st) && ok;
    long peak = status_kb("VmHWM:");
    if (!ok) return 3;
    // Then the resident pages that are mapped files (code, mostly), and the
    // most the operation held from the heap at once (-1 without interposer).
    long long heap = probes.heap_peak ? probes.heap_peak() / 1024 : -1;
    std::printf("%ld %ld %ld %lld\n", before, peak, status_kb("RssFile:"), heap);
    return 0;
  }
  if (g_opt.child == "opens") {
    // Openings of the input, and how many of them read at least half of it.
    if (on_library && !load_api(lib, &g_lib)) return 2;
    Probes probes = find_probes();
    if (!probes.watch_file || !probes.watched_reads) return 4;
    probes.watch_file(w.input.c_str());
    bool ok = run_side(g_opt.side, w, out, &st);
    std::size_t bytes[64];
    int opens = probes.watched_reads(bytes, 64);
    if (!ok) return 3;
    struct stat info;
    long size = stat(w.input.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : 0;
    int full = 0;
    for (int i = 0; i < opens && i < 64; ++i)
      full += 2 * static_cast<long>(bytes[i]) >= size ? 1 : 0;
    std::printf("%d %d\n", opens, full);
    return 0;
  }
  if (g_opt.child == "first") {
    int calls = std::max(2, g_opt.first_calls);
    Clock::time_point start = Clock::now();
    if (on_library && !load_api(lib, &g_lib)) return 2;
    double load = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%.9f", load);
    for (int i = 0; i < calls; ++i) {
      bool ok = true;
      timed(g_opt.side, w, out, &st, &ok);
      if (!ok) return 3;
      std::printf(" %.9f", g_last_cpu);
    }
    std::printf("\n");
    return 0;
  }
  return 2;
}

std::vector<std::string> with(std::vector<std::string> args, std::size_t index, char side,
                              const std::string& kind) {
  args.push_back("--child=" + kind);
  args.push_back("--index=" + std::to_string(index));
  args.push_back(std::string("--side=") + side);
  args.push_back("--first-calls=" + std::to_string(g_opt.first_calls));
  return args;
}

void measure_memory(std::size_t index) {
  Result& r = g_results[index];
  std::vector<double> pa, pb, ba, bb, ha, hb, fa, fb;
  for (int run = 0; run < g_opt.memory_runs; ++run) {
    for (char side : run % 2 ? std::string("ba") : std::string("ab")) {
      std::istringstream text(run_child(with(child_arguments(), index, side, "memory")));
      double before = -1, peak = -1, file = -1, heap = -1;
      if (!(text >> before >> peak >> file >> heap)) {
        r.ok = false;
        continue;
      }
      (side == 'a' ? pa : pb).push_back(peak);
      (side == 'a' ? ba : bb).push_back(before);
      (side == 'a' ? fa : fb).push_back(file);
      (side == 'a' ? ha : hb).push_back(heap);
    }
  }
  r.peak_a_kb = median(pa);
  r.peak_b_kb = median(pb);
  r.base_a_kb = median(ba);
  r.base_b_kb = median(bb);
  r.heap_a_kb = median(ha);
  r.heap_b_kb = median(hb);
  r.file_a_kb = median(fa);
  r.file_b_kb = median(fb);
}

// Opens of the input, and how many of them read at least half of it; -1
// when the interposer is missing.
void count_reads(std::size_t index, char side, int* opens, int* full) {
  std::istringstream text(run_child(with(child_arguments(), index, side, "opens")));
  if (!(text >> *opens >> *full)) *opens = *full = -1;
}

struct FirstCall {
  std::string workload;
  double load = 0;
  std::vector<double> a, b;                // per call of the first run, first call first
  std::vector<double> a_excess, b_excess;  // per run: first call / median later call
};

double first_excess(const std::vector<double>& calls) {
  if (calls.size() < 2) return 0;
  return calls[0] / median(std::vector<double>(calls.begin() + 1, calls.end()));
}

// Each side in fresh processes, the runs alternating: a first call slowed by
// cold caches and page faults shows on both sides; one slowed by work the
// library does once shows on its side only.
FirstCall measure_first_call(std::size_t index) {
  FirstCall fc;
  fc.workload = g_workloads[index].name;
  int runs = std::max(1, g_opt.memory_runs);
  for (int run = 0; run < runs; ++run) {
    for (char side : run % 2 ? std::string("ba") : std::string("ab")) {
      std::istringstream text(run_child(with(child_arguments(), index, side, "first"), false));
      double load = 0, t = 0;
      std::vector<double> calls;
      text >> load;
      while (text >> t) calls.push_back(t);
      if (side == 'a' && run == 0) fc.load = load;
      if (run == 0) (side == 'a' ? fc.a : fc.b) = calls;
      (side == 'a' ? fc.a_excess : fc.b_excess).push_back(first_excess(calls));
    }
  }
  return fc;
}

// ---------------------------------------------------------------- report

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string json_list(const std::vector<double>& v) {
  std::ostringstream out;
  out << "[";
  for (std::size_t i = 0; i < v.size(); ++i) out << (i ? "," : "") << v[i];
  return out.str() + "]";
}

struct Verdicts {
  bool identical = true, ran_ok = true, time = true, memory = true, opens = true, first = true;
};

Verdicts judge(const FirstCall& fc, bool have_first) {
  Verdicts v;
  v.ran_ok = std::any_of(g_results.begin(), g_results.end(), [](const Result& r) { return r.ran; });
  for (std::size_t i = 0; i < g_workloads.size(); ++i) {
    const Result& r = g_results[i];
    if (!r.ran) continue;
    v.ran_ok = v.ran_ok && r.ok;
    v.identical = v.identical && r.identical;
    v.time = v.time && median(r.cpu_ratio) <= 1.02;
    if (r.heap_b_kb > 0)
      v.memory = v.memory && r.heap_a_kb <= r.heap_b_kb * 1.02;
    else if (r.peak_b_kb > 0)
      v.memory = v.memory && r.peak_a_kb <= r.peak_b_kb * 1.02;
    if (r.opens >= 0) {
      // Every call opens its input once and reads it once; no opens at all
      // would mean the counter missed how the library opens.
      v.opens = v.opens && r.opens == 1 && r.full_reads == 1;
    }
  }
  if (have_first)
    v.first = !fc.a_excess.empty() && median(fc.a_excess) <= median(fc.b_excess) + 0.02;
  return v;
}

void write_json(const std::string& path, const FirstCall& fc, bool have_first, const Verdicts& v) {
  std::ofstream out(path);
  out.precision(6);
  out << "{\n\"library\": " << json_text(g_opt.library) << ",\n";
  out << "\"other\": " << json_text("stb-direct") << ",\n";
  out << "\"pairs\": " << g_opt.pairs << ",\n\"memory_runs\": " << g_opt.memory_runs
      << ",\n\"workloads\": [\n";
  bool first = true;
  for (std::size_t i = 0; i < g_workloads.size(); ++i) {
    const Result& r = g_results[i];
    if (!r.ran) continue;
    const Workload& w = g_workloads[i];
    out << (first ? "" : ",\n") << "{\"name\": " << json_text(w.name)
        << ", \"label\": " << json_text(w.label) << ", \"ok\": " << (r.ok ? "true" : "false")
        << ", \"identical\": " << (r.identical ? "true" : "false")
        << ", \"ratio_median\": " << median(r.ratio)
        << ", \"ratio_p25\": " << quantile(r.ratio, 0.25)
        << ", \"ratio_p75\": " << quantile(r.ratio, 0.75)
        << ", \"ratio_min\": " << quantile(r.ratio, 0)
        << ", \"ratio_max\": " << quantile(r.ratio, 1)
        << ", \"cpu_ratio_median\": " << median(r.cpu_ratio)
        << ", \"cpu_ratio_p25\": " << quantile(r.cpu_ratio, 0.25)
        << ", \"cpu_ratio_p75\": " << quantile(r.cpu_ratio, 0.75)
        << ", \"a_cpu_ms\": " << median(r.a_cpu) * 1e3
        << ", \"b_cpu_ms\": " << median(r.b_cpu) * 1e3 << ", \"a_ms\": " << median(r.a) * 1e3
        << ", \"b_ms\": " << median(r.b) * 1e3 << ", \"decode_ms\": " << median(r.decode) * 1e3
        << ", \"resample_ms\": " << median(r.resample) * 1e3
        << ", \"encode_ms\": " << median(r.encode) * 1e3
        << ", \"added_ms\": " << median(r.added) * 1e3 << ", \"peak_a_kb\": " << r.peak_a_kb
        << ", \"peak_b_kb\": " << r.peak_b_kb << ", \"base_a_kb\": " << r.base_a_kb
        << ", \"base_b_kb\": " << r.base_b_kb << ", \"heap_a_kb\": " << r.heap_a_kb
        << ", \"heap_b_kb\": " << r.heap_b_kb << ", \"file_a_kb\": " << r.file_a_kb
        << ", \"file_b_kb\": " << r.file_b_kb << ", \"opens\": " << r.opens
        << ", \"full_reads\": " << r.full_reads << ", \"other_opens\": " << r.stb_opens
        << ", \"other_full_reads\": " << r.stb_full_reads << ", \"ratios\": " << json_list(r.ratio)
        << "}";
    first = false;
  }
  out << "\n],\n";
  if (have_first)
    out << "\"first_call\": {\"workload\": " << json_text(fc.workload)
        << ", \"load_s\": " << fc.load << ", \"library_s\": " << json_list(fc.a)
        << ", \"other_s\": " << json_list(fc.b)
        << ", \"library_first_over_later\": " << json_list(fc.a_excess)
        << ", \"other_first_over_later\": " << json_list(fc.b_excess) << "},\n";
  out << "\"verdicts\": {\"identical\": " << v.identical << ", \"all_ran\": " << v.ran_ok
      << ", \"time_1_02\": " << v.time << ", \"memory_2_percent\": " << v.memory
      << ", \"opens\": " << v.opens << ", \"first_call\": " << v.first << "}\n}\n";
}

void print_summary(const FirstCall& fc, bool have_first, const Verdicts& v) {
  const char* other = "stb";
  std::printf("\n%-34s %8s %8s %7s %7s %7s %8s %8s %8s %8s %9s %9s %5s\n", "workload", "lib_ms",
              other, "ratio", "iqr", "cpu_rat", "decode", "resamp", "encode", "added", "peak_lib",
              "peak_oth", "same");
  for (std::size_t i = 0; i < g_workloads.size(); ++i) {
    const Result& r = g_results[i];
    if (!r.ran) continue;
    std::printf("%-34s %8.1f %8.1f %7.4f %7.4f %7.4f %8.1f %8.1f %8.1f %8.2f %8.0fk %8.0fk %5s%s\n",
                g_workloads[i].name.c_str(), median(r.a) * 1e3, median(r.b) * 1e3, median(r.ratio),
                quantile(r.ratio, 0.75) - quantile(r.ratio, 0.25), median(r.cpu_ratio),
                median(r.decode) * 1e3, median(r.resample) * 1e3, median(r.encode) * 1e3,
                median(r.added) * 1e3, r.peak_a_kb, r.peak_b_kb, r.identical ? "yes" : "NO",
                r.ok ? "" : " FAILED");
    if (r.opens >= 0)
      std::printf("%-34s opens of the input: library %d (%d full reads), %s %d (%d)\n", "", r.opens,
                  r.full_reads, other, r.stb_opens, r.stb_full_reads);
  }
  if (have_first && !fc.a.empty()) {
    std::printf("first call after loading (%s): load %.2f ms, calls", fc.workload.c_str(),
                fc.load * 1e3);
    for (double t : fc.a) std::printf(" %.1f", t * 1e3);
    std::printf(" ms; %s calls", other);
    for (double t : fc.b) std::printf(" %.1f", t * 1e3);
    std::printf(" ms\nfirst call / median later call, median of %zu runs: library %.4f, %s %.4f\n",
                fc.a_excess.size(), median(fc.a_excess), other, median(fc.b_excess));
  }
  auto say = [](const char* what, bool ok) {
    std::printf("%-58s %s\n", what, ok ? "PASS" : "FAIL");
  };
  say("at least one workload ran, every operation succeeded", v.ran_ok);
  say("outputs byte-identical", v.identical);
  say("median CPU time ratio <= 1.02 on every workload", v.time);
  say("peak heap <= the other's + 2 percent", v.memory);
  say("input opened once and read once by every operation", v.opens);
  say("first call's excess over later calls <= the other's + 2 percent", v.first);
}

// ---------------------------------------------------------------- the list

const char* op_name(Op op) {
  switch (op) {
    case Op::Exact:
      return "exact";
    case Op::Fit:
      return "fit";
    case Op::Percent:
      return "percent";
    case Op::Thumbnail:
      return "thumbnail";
    case Op::Batch:
      return "batch";
  }
  return "";
}

// The workloads as JSON, for the scripts beside the benchmark.
int list_workloads_main() {
  std::printf("[\n");
  for (std::size_t i = 0; i < g_workloads.size(); ++i) {
    const Workload& w = g_workloads[i];
    std::printf(
        "%s{\"name\": %s, \"label\": %s, \"op\": \"%s\", \"input\": %s, \"ext\": %s, "
        "\"a\": %d, \"b\": %d, \"filter\": %d, \"quality\": %d, \"generated\": %s, "
        "\"peers\": %s, \"instructions\": %s}",
        i ? ",\n" : "", json_text(w.name).c_str(), json_text(w.label).c_str(), op_name(w.op),
        json_text(w.input).c_str(), json_text(w.ext).c_str(), w.a, w.b, w.filter, w.quality,
        w.gen_w ? "true" : "false", w.peers ? "true" : "false", w.instructions ? "true" : "false");
  }
  std::printf("\n]\n");
  return 0;
}

int bench_main(int argc, char** argv) {
  build_workloads();
  if (g_opt.list_workloads) return list_workloads_main();
  if (!load_api(g_opt.library, &g_lib)) return 1;
  g_results.resize(g_workloads.size());
  for (std::size_t i = 0; i < g_workloads.size(); ++i)
    benchmark::RegisterBenchmark(g_workloads[i].name.c_str(),
                                 [i](benchmark::State& s) { bench_pair(s, i); })
        ->UseManualTime()
        ->Iterations(g_opt.pairs)
        ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();

  std::size_t first_index = g_workloads.size();
  for (std::size_t i = 0; i < g_workloads.size(); ++i) {
    Result& r = g_results[i];
    if (!r.ran || !r.ok) continue;
    if (first_index == g_workloads.size()) first_index = i;
    if (g_opt.memory_runs > 0) measure_memory(i);
    if (g_workloads[i].op != Op::Batch) {
      count_reads(i, 'a', &r.opens, &r.full_reads);
      count_reads(i, 'b', &r.stb_opens, &r.stb_full_reads);
    }
  }
  // The first call is timed on W3 when it ran, else on the first workload.
  for (std::size_t i = 0; i < g_workloads.size(); ++i)
    if (g_results[i].ran && g_results[i].ok && g_workloads[i].name.rfind("W3_", 0) == 0) {
      first_index = i;
      break;
    }
  FirstCall fc;
  bool have_first = g_opt.first_calls > 0 && first_index < g_workloads.size();
  if (have_first) fc = measure_first_call(first_index);
  Verdicts v = judge(fc, have_first);
  print_summary(fc, have_first, v);
  if (!g_opt.json.empty()) write_json(g_opt.json, fc, have_first, v);
  benchmark::Shutdown();
  // The open counts do not move with the machine's load, unlike the time and
  // memory verdicts, so they fail the run too.
  return v.ran_ok && v.identical && v.opens ? 0 : 1;
}

}  // namespace
}  // namespace vb

int main(int argc, char** argv) {
  vb::parse_options(&argc, argv);
  if (!vb::g_opt.child.empty()) return vb::child_main();
  return vb::bench_main(argc, argv);
}
