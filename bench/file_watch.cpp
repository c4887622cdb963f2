// fopen, fopen64, fread and fclose defined here take precedence over the C
// library's for the executable and for every library it loads (the
// executable exports them), and pass each call on to the C library's own.
#include "file_watch.h"

#include <dlfcn.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>

namespace vb {
namespace {

struct Opening {
  std::FILE* file;
  std::size_t bytes;
  bool open;
};

bool g_active = false;
std::string g_path;
std::vector<Opening> g_openings;

template <typename Fn>
Fn next_symbol(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void note_open(const char* path, std::FILE* file) {
  if (g_active && file != nullptr && path != nullptr && g_path == path)
    g_openings.push_back({file, 0, true});
}

Opening* find_open(std::FILE* file) {
  if (!g_active) return nullptr;
  for (Opening& o : g_openings)
    if (o.open && o.file == file) return &o;
  return nullptr;
}

// Heap following. The allocator's own entry points are called directly, so
// that no look-up (which may itself allocate) is needed.
bool g_follow = false;
long long g_live = 0;
long long g_peak = 0;

void took(void* p) {
  if (!g_follow || p == nullptr) return;
  g_live += static_cast<long long>(malloc_usable_size(p));
  if (g_live > g_peak) g_peak = g_live;
}

void gave(void* p) {
  if (g_follow && p != nullptr) g_live -= static_cast<long long>(malloc_usable_size(p));
}

}  // namespace

void follow_heap() {
  g_live = 0;
  g_peak = 0;
  g_follow = true;
}

long long heap_peak() { return g_peak; }

void watch_file(const std::string& path) {
  g_path = path;
  g_openings.clear();
  g_active = true;
}

void stop_watch() { g_active = false; }

std::vector<std::size_t> watched_reads() {
  std::vector<std::size_t> bytes;
  for (const Opening& o : g_openings) bytes.push_back(o.bytes);
  return bytes;
}

}  // namespace vb

extern "C" {

using FopenFn = std::FILE* (*)(const char*, const char*);
using FreadFn = std::size_t (*)(void*, std::size_t, std::size_t, std::FILE*);
using FcloseFn = int (*)(std::FILE*);

std::FILE* fopen(const char* path, const char* mode) {
  static FopenFn real = vb::next_symbol<FopenFn>("fopen");
  std::FILE* file = real(path, mode);
  vb::note_open(path, file);
  return file;
}

std::FILE* fopen64(const char* path, const char* mode) {
  static FopenFn real = vb::next_symbol<FopenFn>("fopen64");
  std::FILE* file = real(path, mode);
  vb::note_open(path, file);
  return file;
}

std::size_t fread(void* data, std::size_t size, std::size_t count, std::FILE* file) {
  static FreadFn real = vb::next_symbol<FreadFn>("fread");
  std::size_t got = real(data, size, count, file);
  if (vb::Opening* o = vb::find_open(file)) o->bytes += got * size;
  return got;
}

int fclose(std::FILE* file) {
  static FcloseFn real = vb::next_symbol<FcloseFn>("fclose");
  if (vb::Opening* o = vb::find_open(file)) o->open = false;
  return real(file);
}

void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size) {
  void* p = __libc_malloc(size);
  vb::took(p);
  return p;
}

void* calloc(std::size_t count, std::size_t size) {
  void* p = __libc_calloc(count, size);
  vb::took(p);
  return p;
}

void* realloc(void* old, std::size_t size) {
  vb::gave(old);
  void* p = __libc_realloc(old, size);
  // A failed realloc keeps the old block.
  vb::took(p != nullptr || size == 0 ? p : old);
  return p;
}

void free(void* p) {
  vb::gave(p);
  __libc_free(p);
}

}  // extern "C"
