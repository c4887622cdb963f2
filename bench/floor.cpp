// The floor of the photo path: per photo, on one core, with every buffer kept
// between rounds, the three stages the path cannot avoid, timed one by one:
// libjpeg-turbo's decode at a DCT scale of M/8, stb_image_resize2's
// Catmull-Rom resample (the library's default filter) to the fitted size, and
// libjpeg-turbo's encode at the same quality. Beside them, the command's own
// path (vorlix_intake_resize on the same file) timed the same way.
//
// Scale rules, each the smallest M that keeps both sides of the decode at
// least the given multiple of the target:
//   5/2 whole   the intake's rule today, resampling the decoded picture whole;
//   5/2 exact   the same decode, resampled from the region the picture truly
//               covers: libjpeg rounds a scaled side up (5563 x 3/8 = 2086.1
//               gives 2087), so the last row and column are partly outside;
//   2x exact    twice the target;
//   SIMD exact  M among 1, 2, 4, 8 only (libjpeg-turbo's SIMD IDCT scales);
//   chosen      the intake's own rule (choose_scale in tools/intake/jpeg.h),
//               the floor the command's path is compared with: the last
//               column gives the command's time per file over it.
//
// PSNR, before encoding and as written (the JPEG decoded again), is against a
// reference computed here: the full decode resized to the output's size with
// a Lanczos-3 kernel (as Pillow's Image.LANCZOS). Every photo is measured as
// stored and made baseline in memory (its coefficients written sequentially,
// as `jpegtran` does).
//
//   vorlix_floor [--rounds N] [--quality Q] [--box WxH] PHOTO...
#include <stb_image.h>
#include <stb_image_resize2.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include "intake.h"
#include "jpeg.h"
#include "vorlix.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A harness: any libjpeg failure ends the process with its message.
void fail(j_common_ptr c) {
  char text[JMSG_LENGTH_MAX];
  (*c->err->format_message)(c, text);
  std::fprintf(stderr, "vorlix_floor: libjpeg: %s\n", text);
  std::exit(1);
}

struct Decoder {
  jpeg_decompress_struct c{};
  jpeg_error_mgr err{};
  Decoder() {
    c.err = jpeg_std_error(&err);
    err.error_exit = fail;
    jpeg_create_decompress(&c);
  }
  ~Decoder() { jpeg_destroy_decompress(&c); }
};

struct Encoder {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  Encoder() {
    c.err = jpeg_std_error(&err);
    err.error_exit = fail;
    jpeg_create_compress(&c);
  }
  ~Encoder() { jpeg_destroy_compress(&c); }
};

double now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
}

// Decodes at m/8 into pixels (kept: resized only when it grows); RGB.
void decode(const Bytes& jpeg, int m, Bytes* pixels, int* w, int* h) {
  Decoder d;
  jpeg_mem_src(&d.c, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&d.c, TRUE);
  d.c.scale_num = static_cast<unsigned>(m);
  d.c.scale_denom = 8;
  d.c.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d.c);
  *w = static_cast<int>(d.c.output_width);
  *h = static_cast<int>(d.c.output_height);
  const std::size_t stride = static_cast<std::size_t>(*w) * 3;
  if (pixels->size() < stride * static_cast<std::size_t>(*h))
    pixels->resize(stride * static_cast<std::size_t>(*h));
  while (d.c.output_scanline < d.c.output_height) {
    JSAMPROW row = pixels->data() + stride * d.c.output_scanline;
    jpeg_read_scanlines(&d.c, &row, 1);
  }
  jpeg_finish_decompress(&d.c);
}

// Encodes w x h RGB at quality q into out (kept between calls); returns its size.
unsigned long encode(const unsigned char* rgb, int w, int h, int q, Bytes* out) {
  Encoder e;
  unsigned char* buf = out->data();
  unsigned long size = out->size();
  jpeg_mem_dest(&e.c, &buf, &size);
  e.c.image_width = static_cast<JDIMENSION>(w);
  e.c.image_height = static_cast<JDIMENSION>(h);
  e.c.input_components = 3;
  e.c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&e.c);
  jpeg_set_quality(&e.c, q, TRUE);
  // As the intake's encoder (and the library's): no chroma subsampling above 90.
  if (q > 90)
    for (int i = 0; i < e.c.num_components; ++i)
      e.c.comp_info[i].h_samp_factor = e.c.comp_info[i].v_samp_factor = 1;
  jpeg_start_compress(&e.c, TRUE);
  while (e.c.next_scanline < e.c.image_height) {
    JSAMPROW row =
        const_cast<unsigned char*>(rgb) + static_cast<std::size_t>(w) * 3 * e.c.next_scanline;
    jpeg_write_scanlines(&e.c, &row, 1);
  }
  jpeg_finish_compress(&e.c);
  if (buf != out->data()) {  // it outgrew the kept buffer: keep the larger one
    out->assign(buf, buf + size);
    std::free(buf);
  }
  return size;
}

// The same coefficients, written sequentially (baseline), as jpegtran does.
Bytes baseline(const Bytes& jpeg) {
  Decoder d;
  Encoder e;
  jpeg_mem_src(&d.c, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&d.c, TRUE);
  jvirt_barray_ptr* coefs = jpeg_read_coefficients(&d.c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&e.c, &buf, &size);
  jpeg_copy_critical_parameters(&d.c, &e.c);
  jpeg_write_coefficients(&e.c, coefs);
  jpeg_finish_compress(&e.c);
  jpeg_finish_decompress(&d.c);
  Bytes out(buf, buf + size);
  std::free(buf);
  return out;
}

float lanczos3(float x, float, void*) {
  const float a = std::fabs(x);
  if (a < 1e-7f) return 1.0f;
  if (a >= 3.0f) return 0.0f;
  const float p = 3.14159265f * a, q = p / 3.0f;
  return (std::sin(q) / q) * (std::sin(p) / p);
}
float lanczos3_support(float, void*) { return 3.0f; }

double psnr(const unsigned char* a, const unsigned char* b, std::size_t n) {
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    sum += d * d;
  }
  return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sum);
}

long scaled(long side, int m) { return (side * m + 7) / 8; }

// The smallest allowed m/8 keeping both sides at least num/den times the target.
int choose(long w, long h, long tw, long th, long num, long den, bool simd_only) {
  for (int m = 1; m < 8; ++m) {
    if (simd_only && (m & (m - 1)) != 0) continue;
    if (scaled(w, m) * den >= num * tw && scaled(h, m) * den >= num * th) return m;
  }
  return 8;
}

struct Rule {
  const char* name;
  long num, den;  // 0: the intake's own choice
  bool simd_only, exact;
};

const Rule kRules[] = {{"5/2 whole", 5, 2, false, false},
                       {"5/2 exact", 5, 2, false, true},
                       {"2x exact", 2, 1, false, true},
                       {"SIMD 2x exact", 2, 1, true, true},
                       {"chosen", 0, 0, false, true}};

// One row's figures for one photo: total ms, PSNR before encoding and as written.
struct Figures {
  std::string row;
  double ms = 0, before = 0, written = 0;
};

// Per row, in the order printed: the command's path, then kRules.
std::vector<Figures> measure(const std::string& name, const Bytes& jpeg, int bw, int bh, int rounds,
                             int quality) {
  Decoder hd;  // the stored size
  jpeg_mem_src(&hd.c, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&hd.c, TRUE);
  const long sw = hd.c.image_width, sh = hd.c.image_height;

  // The command's path on the same bytes, from a file, as it is called; its
  // output's size is every rule's target.
  char dir[] = "/tmp/vorlix-floor-XXXXXX";
  if (!mkdtemp(dir)) std::exit(1);
  const std::string in = std::string(dir) + "/in.jpg", jpg = std::string(dir) + "/out.jpg",
                    png = std::string(dir) + "/out.png";
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
  int size[2] = {0, 0};
  std::vector<double> path_ms;
  for (int i = 0; i < rounds; ++i) {
    const double t = now_ms();
    if (!vorlix_intake_resize(in.c_str(), jpg.c_str(), VORLIX_INTAKE_FIT, bw, bh, 0, size)) {
      std::fprintf(stderr, "vorlix_floor: %s\n", vorlix_intake_last_error());
      std::exit(1);
    }
    path_ms.push_back(now_ms() - t);
  }
  const int tw = size[0], th = size[1];
  const std::size_t out_bytes = static_cast<std::size_t>(tw) * static_cast<std::size_t>(th) * 3;

  // The reference: the full decode, Lanczos-3 to the output's size.
  Bytes full, ref(out_bytes), again;
  int fw = 0, fh = 0, aw = 0, ah = 0;
  decode(jpeg, 8, &full, &fw, &fh);
  STBIR_RESIZE r;
  stbir_resize_init(&r, full.data(), fw, fh, 0, ref.data(), tw, th, 0, STBIR_RGB, STBIR_TYPE_UINT8);
  stbir_set_filter_callbacks(&r, lanczos3, lanczos3_support, lanczos3, lanczos3_support);
  stbir_resize_extended(&r);
  Bytes().swap(full);

  std::ifstream f(jpg, std::ios::binary);
  const Bytes written((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  decode(written, 8, &again, &aw, &ah);
  const double path_written = psnr(again.data(), ref.data(), out_bytes);
  vorlix_intake_resize(in.c_str(), png.c_str(), VORLIX_INTAKE_FIT, bw, bh, 0, size);
  int pw = 0, ph = 0, pc = 0;
  unsigned char* before = stbi_load(png.c_str(), &pw, &ph, &pc, 3);
  const double path_before =
      before && pw == tw && ph == th ? psnr(before, ref.data(), out_bytes) : 0;
  stbi_image_free(before);
  for (const std::string& p : {in, jpg, png}) unlink(p.c_str());
  rmdir(dir);
  std::printf("%s (%ldx%ld -> %dx%d)\n", name.c_str(), sw, sh, tw, th);
  std::printf("  %-14s %3s %9s %9s %9s %9s %8s %8s %7s\n", "rule", "M/8", "decode", "resample",
              "encode", "total", "before", "written", "KB");
  std::printf("  %-14s %3s %9s %9s %9s %7.1fms %6.2fdB %6.2fdB %7.1f\n", "vorlix path", "", "", "",
              "", median(path_ms), path_before, path_written,
              static_cast<double>(written.size()) / 1000);

  std::vector<Figures> rows = {{"vorlix path", median(path_ms), path_before, path_written}};
  Bytes decoded, small(out_bytes), encoded(1 << 20);
  for (const Rule& rule : kRules) {
    const int m = rule.num ? choose(sw, sh, tw, th, rule.num, rule.den, rule.simd_only)
                           : vorlix_intake::choose_scale(sw, sh, tw, th, true);
    std::vector<double> dec, res, enc;
    unsigned long bytes = 0;
    STBIR_RESIZE s;
    int dw = 0, dh = 0;
    for (int i = 0; i < rounds; ++i) {
      double t = now_ms();
      decode(jpeg, m, &decoded, &dw, &dh);
      dec.push_back(now_ms() - t);
      t = now_ms();
      if (i == 0) {  // the samplers are built once and kept, like the buffers
        stbir_resize_init(&s, decoded.data(), dw, dh, 0, small.data(), tw, th, 0, STBIR_RGB,
                          STBIR_TYPE_UINT8);
        stbir_set_filters(&s, STBIR_FILTER_CATMULLROM, STBIR_FILTER_CATMULLROM);
        // The picture covers side * m / 8 of the ceil(side * m / 8) decoded pixels.
        if (rule.exact)
          stbir_set_input_subrect(&s, 0, 0, static_cast<double>(sw) * m / 8 / dw,
                                  static_cast<double>(sh) * m / 8 / dh);
        stbir_build_samplers(&s);
      }
      stbir_resize_extended(&s);
      res.push_back(now_ms() - t);
      t = now_ms();
      bytes = encode(small.data(), tw, th, quality, &encoded);
      enc.push_back(now_ms() - t);
    }
    stbir_free_samplers(&s);
    decode(Bytes(encoded.begin(), encoded.begin() + static_cast<long>(bytes)), 8, &again, &aw, &ah);
    const double d = median(dec), rs = median(res), e = median(enc);
    rows.push_back({rule.name, d + rs + e, psnr(small.data(), ref.data(), out_bytes),
                    psnr(again.data(), ref.data(), out_bytes)});
    std::printf("  %-14s %3d %7.1fms %7.1fms %7.1fms %7.1fms %6.2fdB %6.2fdB %7.1f\n", rule.name, m,
                d, rs, e, rows.back().ms, rows.back().before, rows.back().written,
                static_cast<double>(bytes) / 1000);
  }
  return rows;
}

// The means over the photos of each row, and each total over the command's.
void summary(const std::vector<std::vector<Figures>>& per_photo, const char* layout) {
  if (per_photo.empty()) return;
  std::printf("mean of %zu photos, %s\n", per_photo.size(), layout);
  std::vector<Figures> mean(per_photo[0].size());
  for (const std::vector<Figures>& p : per_photo)
    for (std::size_t row = 0; row < p.size(); ++row) {
      mean[row].ms += p[row].ms / static_cast<double>(per_photo.size());
      mean[row].before += p[row].before / static_cast<double>(per_photo.size());
      mean[row].written += p[row].written / static_cast<double>(per_photo.size());
    }
  for (std::size_t row = 0; row < mean.size(); ++row)
    std::printf("  %-14s %7.1fms %6.2fdB %6.2fdB  %.2fx the command's path\n",
                per_photo[0][row].row.c_str(), mean[row].ms, mean[row].before, mean[row].written,
                mean[row].ms / mean[0].ms);
  // The command's path per file over the floor of the rule it takes.
  double worst = 0;
  for (const std::vector<Figures>& p : per_photo) worst = std::max(worst, p[0].ms / p.back().ms);
  std::printf("  the command's path over the chosen floor: %.2fx on the mean, %.2fx at most\n",
              mean[0].ms / mean.back().ms, worst);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5, quality = 85, bw = 800, bh = 600;
  std::vector<std::string> photos;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--quality" && i + 1 < argc) {
      quality = std::atoi(argv[++i]);
    } else if (a == "--box" && i + 1 < argc && std::sscanf(argv[++i], "%dx%d", &bw, &bh) == 2) {
    } else if (a.rfind("--", 0) == 0) {
      std::fprintf(stderr, "usage: vorlix_floor [--rounds N] [--quality Q] [--box WxH] PHOTO...\n");
      return 2;
    } else {
      photos.push_back(a);
    }
  }
  vorlix_set_quality(quality);
  vorlix_intake_set_quality(quality);
  std::vector<std::vector<Figures>> stored, made;
  for (const std::string& p : photos) {
    std::ifstream f(p, std::ios::binary);
    const Bytes jpeg((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::string name = p.substr(p.find_last_of('/') + 1);
    stored.push_back(measure(name + ", as stored", jpeg, bw, bh, rounds, quality));
    made.push_back(measure(name + ", made baseline", baseline(jpeg), bw, bh, rounds, quality));
  }
  summary(stored, "as stored");
  summary(made, "made baseline");
  return 0;
}
