/*
 * Runs resize jobs straight through stb and adds the seconds of each stage to the caller's Stages.
 * A single job flows from decode through target_size and resample to encode; a batch filters a
 * folder's names, then repeats that job per name, so its stage times accumulate.
 */
#include "stb_direct.h"

#include <dirent.h>
#include <math.h>
#include <stb_image.h>
#include <stb_image_resize2.h>
#include <stb_image_write.h>
#include <strings.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fixtures.h"
#include "vorlix.h"

namespace vb {
namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Keeps a side at 1 or more: 4000 x 1 at 10 percent gives 400 x 1, since 0.1 rounds to 0.
int side(double v) {
  int s = static_cast<int>(round(v));
  return s < 1 ? 1 : s;
}

}  // namespace

void target_size(const Job& job, int w, int h, int* tw, int* th) {
  if (job.sizing == Sizing::Exact) {
    *tw = job.a;
    *th = job.b;
  } else if (job.sizing == Sizing::Fit) {
    double sx = static_cast<double>(job.a) / static_cast<double>(w);
    double sy = static_cast<double>(job.b) / static_cast<double>(h);
    // The smaller scale keeps both sides inside the box: 6000x4000 into 800x600 takes 0.1333 over
    // 0.15, giving 800x533.
    double s = sx < sy ? sx : sy;
    *tw = side(w * s);
    *th = side(h * s);
  } else {
    *tw = side(static_cast<double>(w) * job.a / 100.0);
    *th = side(static_cast<double>(h) * job.a / 100.0);
  }
}

bool stb_file_job(const std::string& in, const std::string& out, const Job& job, Stages* stages) {
  Clock::time_point t = Clock::now();
  int sw = 0, sh = 0, n = 0;
  // The final 0 keeps the file's own channel count in n, which later serves as bytes per pixel and
  // as stb's layout code.
  unsigned char* src = stbi_load(in.c_str(), &sw, &sh, &n, 0);
  stages->decode += since(t);
  if (src == nullptr) return false;

  t = Clock::now();
  int tw = 0, th = 0;
  target_size(job, sw, sh, &tw, &th);
  unsigned char* dst =
      static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(tw) * th * n));
  STBIR_RESIZE r;
  stbir_resize_init(&r, src, sw, sh, 0, dst, tw, th, 0, static_cast<stbir_pixel_layout>(n),
                    STBIR_TYPE_UINT8);
  // Must follow stbir_resize_init, which resets the filters to defaults.
  vt::set_oracle_filter(&r, job.filter);
  // A failed malloc skips the resize, yet both buffers are still freed below.
  bool resized = dst != nullptr && stbir_resize_extended(&r) != 0;
  stbi_image_free(src);
  stages->resample += since(t);

  t = Clock::now();
  bool written = resized && vt::write_by_extension(out, tw, th, n, dst, job.quality);
  std::free(dst);
  stages->encode += since(t);
  return written;
}

bool batch_qualifies(const char* name) {
  if (name[0] == '.') return false;
  const char* ext = std::strrchr(name, '.');
  if (ext == nullptr) return false;
  for (const char* wanted : {".png", ".jpg", ".jpeg", ".bmp", ".tga"})
    if (!strcasecmp(ext, wanted)) return true;
  return false;
}

int stb_batch_job(const std::string& in_dir, const std::string& out_dir, const Job& job,
                  Stages* stages) {
  mkdir(out_dir.c_str(), 0755);
  DIR* dir = opendir(in_dir.c_str());
  if (dir == nullptr) return 0;
  // Names are collected before any job writes, so new outputs cannot join the listing.
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir))
    if (batch_qualifies(e->d_name)) names.emplace_back(e->d_name);
  closedir(dir);
  int written = 0;
  for (const std::string& name : names)
    written += stb_file_job(in_dir + "/" + name, out_dir + "/" + name, job, stages) ? 1 : 0;
  return written;
}

}  // namespace vb
