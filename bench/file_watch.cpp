// fopen, fopen64, fread and fclose defined here take precedence over the C
// library's for the executable and for every library it loads (the
// executable exports them), and pass each call on to the C library's own.
#include "file_watch.h"

#include <dlfcn.h>

#include <cstdio>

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

}  // namespace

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

}  // extern "C"
