// Loaded with LD_PRELOAD into the benchmark's measuring child processes only,
// so that the timed process runs the C library's own functions untouched.
// Its open, openat, fopen, fdopen, read, fread, close and fclose (and their
// 64-bit and fortified names) count how often one file is opened and how
// many bytes each opening reads, however the caller opens it: stb-direct
// with fopen, the library with open and then fdopen. Its malloc, calloc,
// realloc and free follow the bytes held from the heap. Preloaded, they take
// precedence over the C library's for the program and for every library it
// loads. (The C library's own calls between its functions, fread's read for
// one, do not come through here, so no byte is counted twice.)
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdarg.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Opening {
  int fd;           // -1 for an opening made with fopen
  std::FILE* file;  // nullptr while it is read as a descriptor
  std::size_t bytes;
  bool open;
};

constexpr int kMaxOpenings = 64;
bool g_watching = false;
char g_path[4096];
Opening g_openings[kMaxOpenings];
int g_count = 0;

bool g_follow = false;
long long g_live = 0;
long long g_peak = 0;

template <typename Fn>
Fn next_symbol(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

bool watched(const char* path) {
  return g_watching && path != nullptr && std::strcmp(g_path, path) == 0 && g_count < kMaxOpenings;
}

void note_open(const char* path, std::FILE* file) {
  if (file != nullptr && watched(path)) g_openings[g_count++] = {-1, file, 0, true};
}

void note_open(const char* path, int fd) {
  if (fd >= 0 && watched(path)) g_openings[g_count++] = {fd, nullptr, 0, true};
}

Opening* find_open(std::FILE* file) {
  if (!g_watching || file == nullptr) return nullptr;
  for (int i = 0; i < g_count; ++i)
    if (g_openings[i].open && g_openings[i].file == file) return &g_openings[i];
  return nullptr;
}

// An opening still read through its descriptor (not yet given to fdopen).
Opening* find_open(int fd) {
  if (!g_watching || fd < 0) return nullptr;
  for (int i = 0; i < g_count; ++i)
    if (g_openings[i].open && g_openings[i].fd == fd && g_openings[i].file == nullptr)
      return &g_openings[i];
  return nullptr;
}

// open's mode, present only when the flags can create a file.
mode_t mode_of(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE
             ? static_cast<mode_t>(va_arg(args, int))
             : 0;
}

void took(void* p) {
  if (!g_follow || p == nullptr) return;
  g_live += static_cast<long long>(malloc_usable_size(p));
  if (g_live > g_peak) g_peak = g_live;
}

void gave(void* p) {
  if (g_follow && p != nullptr) g_live -= static_cast<long long>(malloc_usable_size(p));
}

}  // namespace

extern "C" {

// The benchmark finds these with dlsym when the library is preloaded.
__attribute__((visibility("default"))) void vorlix_bench_watch_file(const char* path) {
  std::snprintf(g_path, sizeof g_path, "%s", path);
  g_count = 0;
  g_watching = true;
}

// Stops watching; stores up to max byte counts, one per opening, and returns
// how many openings there were.
__attribute__((visibility("default"))) int vorlix_bench_watched_reads(std::size_t* bytes, int max) {
  g_watching = false;
  for (int i = 0; i < g_count && i < max; ++i) bytes[i] = g_openings[i].bytes;
  return g_count;
}

// Starts following the heap from 0. (A block allocated before and freed
// after lowers the count; the operations measured free none.)
__attribute__((visibility("default"))) void vorlix_bench_follow_heap() {
  g_live = 0;
  g_peak = 0;
  g_follow = true;
}

// The most bytes held at once since vorlix_bench_follow_heap, in the usable
// sizes the allocator reports.
__attribute__((visibility("default"))) long long vorlix_bench_heap_peak() { return g_peak; }

using FopenFn = std::FILE* (*)(const char*, const char*);
using FdopenFn = std::FILE* (*)(int, const char*);
using FreadFn = std::size_t (*)(void*, std::size_t, std::size_t, std::FILE*);
using FcloseFn = int (*)(std::FILE*);
using OpenatFn = int (*)(int, const char*, int, ...);
using Open2Fn = int (*)(const char*, int);
using ReadFn = ssize_t (*)(int, void*, std::size_t);
using CloseFn = int (*)(int);

__attribute__((visibility("default"))) int openat(int dir, const char* path, int flags, ...) {
  static OpenatFn real = next_symbol<OpenatFn>("openat");
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  int fd = real(dir, path, flags, mode);
  note_open(path, fd);
  return fd;
}

// open is openat on the current folder; open64 is the same call on 64-bit
// systems.
__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return openat(AT_FDCWD, path, flags, mode);
}

__attribute__((visibility("default"))) int open64(const char* path, int flags, ...)
    __attribute__((alias("open")));

// What a build with _FORTIFY_SOURCE calls for open without a mode.
__attribute__((visibility("default"))) int __open_2(const char* path, int flags) {
  static Open2Fn real = next_symbol<Open2Fn>("__open_2");
  int fd = real(path, flags);
  note_open(path, fd);
  return fd;
}

__attribute__((visibility("default"))) std::FILE* fdopen(int fd, const char* mode) {
  static FdopenFn real = next_symbol<FdopenFn>("fdopen");
  std::FILE* file = real(fd, mode);
  if (Opening* o = file != nullptr ? find_open(fd) : nullptr) o->file = file;
  return file;
}

__attribute__((visibility("default"))) ssize_t read(int fd, void* data, std::size_t size) {
  static ReadFn real = next_symbol<ReadFn>("read");
  ssize_t got = real(fd, data, size);
  if (Opening* o = got > 0 ? find_open(fd) : nullptr) o->bytes += static_cast<std::size_t>(got);
  return got;
}

__attribute__((visibility("default"))) int close(int fd) {
  static CloseFn real = next_symbol<CloseFn>("close");
  if (Opening* o = find_open(fd)) o->open = false;
  return real(fd);
}

__attribute__((visibility("default"))) std::FILE* fopen(const char* path, const char* mode) {
  static FopenFn real = next_symbol<FopenFn>("fopen");
  std::FILE* file = real(path, mode);
  note_open(path, file);
  return file;
}

__attribute__((visibility("default"))) std::FILE* fopen64(const char* path, const char* mode) {
  static FopenFn real = next_symbol<FopenFn>("fopen64");
  std::FILE* file = real(path, mode);
  note_open(path, file);
  return file;
}

__attribute__((visibility("default"))) std::size_t fread(void* data, std::size_t size,
                                                         std::size_t count, std::FILE* file) {
  static FreadFn real = next_symbol<FreadFn>("fread");
  std::size_t got = real(data, size, count, file);
  if (Opening* o = find_open(file)) o->bytes += got * size;
  return got;
}

__attribute__((visibility("default"))) int fclose(std::FILE* file) {
  static FcloseFn real = next_symbol<FcloseFn>("fclose");
  if (Opening* o = find_open(file)) o->open = false;
  return real(file);
}

// The allocator's own entry points, called directly: a look-up by name may
// itself allocate.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);

__attribute__((visibility("default"))) void* malloc(std::size_t size) {
  void* p = __libc_malloc(size);
  took(p);
  return p;
}

__attribute__((visibility("default"))) void* calloc(std::size_t count, std::size_t size) {
  void* p = __libc_calloc(count, size);
  took(p);
  return p;
}

__attribute__((visibility("default"))) void* realloc(void* old, std::size_t size) {
  gave(old);
  void* p = __libc_realloc(old, size);
  took(p != nullptr || size == 0 ? p : old);  // a failed realloc keeps the old block
  return p;
}

__attribute__((visibility("default"))) void free(void* p) {
  gave(p);
  __libc_free(p);
}

}  // extern "C"
