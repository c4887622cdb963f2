// The intake's decoders beside the JPEG one (WebP, HEIC, AVIF): the corpus's
// files at the size asked, upright and with their alpha; cut, damaged and
// oversized files failing with their reason and writing nothing.
#include "formats.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "child.h"
#include "fixtures.h"
#include "input.h"
#include "intake.h"
#include "intake_call.h"
#include "mounts.h"
#include "vorlix.h"

namespace {

using vorlix_intake_test::resize;
using vorlix_intake_test::Written;

const std::string kCorpus = VORLIX_CORPUS_DIR;

// The size the rules give a fit of w x h into box x box.
std::string fitted(long w, long h, int box) {
  int size[2] = {0, 0};
  vorlix_intake_target_size(nullptr, VORLIX_INTAKE_FIT, box, box, 0, w, h, size);
  return std::to_string(size[0]) + "x" + std::to_string(size[1]);
}

bool built(const char* format) {
  const std::string v = vorlix_intake_version();
  const bool heif = std::strcmp(format, "webp") != 0;
  return v.find(heif ? ", libheif " : ", libwebp ") != std::string::npos;
}

// The corpus's files of the formats the intake decodes, as the MANIFEST
// describes them: the upright size, whether they hold alpha, the colour
// space info names (the start of its profile's description, or the CICP
// code points; "" for none).
struct CorpusFile {
  const char* path;  // under the corpus
  const char* format;
  long w, h;  // upright
  bool alpha;
  const char* colour;
};
const CorpusFile kFiles[] = {
    {"formats/webp/RockyBeach.webp", "webp", 1280, 720, false, ""},
    {"formats/webp/Tux.webp", "webp", 386, 395, true, ""},
    {"formats/webp/gallery_1.webp", "webp", 550, 368, false, ""},
    {"formats/webp/hopper.webp", "webp", 128, 128, false, ""},
    {"formats/webp/AnimatedTest.webp", "webp", 400, 400, true, ""},  // the first frame
    {"formats/colour/p3-citrus.webp", "webp", 800, 1200, false, "Display P3"},
    {"formats/colour/phone-p3-irot.heic", "heic", 1008, 1512, false, "Display P3"},
    {"formats/colour/p3-nclx-flowers.avif", "avif", 1200, 1200, false, "CICP 12/13"},
};

class Formats : public ::testing::Test {
 protected:
  void SetUp() override { vorlix_init(); }
  // The corpus file, or "" (the test is skipped) without the corpus or the
  // decoder.
  static std::string source(const CorpusFile& f) {
    const std::string path = kCorpus + "/" + f.path;
#ifdef VORLIX_UNDER_VALGRIND
    // dav1d's hand-written AVX2 code exhausts valgrind's translation
    // storage: memcheck stops the process ("the 'impossible' happened").
    if (std::strcmp(f.format, "avif") == 0) {
      std::printf("%s left out: valgrind cannot run dav1d\n", f.path);
      return "";
    }
#endif
    return vt::file_exists(path) && built(f.format) ? path : "";
  }
  vt::TempDir dir_;
};

// Each decode of a HEIC costs 50 times as long under valgrind: fewer calls
// there.
#if defined(VORLIX_UNDER_VALGRIND) || defined(VORLIX_SANITIZED)
const int kBoxes[] = {64};
const char* const kOutputs[] = {".png"};
#else
const int kBoxes[] = {400, 64};
const char* const kOutputs[] = {".png", ".jpg"};
#endif

TEST_F(Formats, EachCorpusFileIsWrittenUprightAtItsSizeWithItsAlpha) {
  const bool colour_managed =
      std::string(vorlix_intake_version()).find("Little CMS") != std::string::npos;
  int tested = 0;
  for (const CorpusFile& f : kFiles) {
    SCOPED_TRACE(f.path);
    const std::string in = source(f);
    if (in.empty()) continue;
    ++tested;
    const std::string report = vorlix_intake_info(in.c_str());
    const std::string fields = "{\"width\":" + std::to_string(f.w) +
                               ",\"height\":" + std::to_string(f.h) + ",\"format\":\"" + f.format +
                               "\",\"file_size\":" + std::to_string(vt::read_file(in).size());
    if (!f.colour[0] || !colour_managed) {
      EXPECT_EQ(report, fields + "}");
    } else {
      EXPECT_EQ(report.compare(0, fields.size() + 11 + std::strlen(f.colour),
                               fields + ",\"colour\":\"" + f.colour),
                0)
          << report;
      EXPECT_EQ(report.substr(report.size() - 2), "\"}") << report;
    }
    for (int box : kBoxes) {
      for (const char* ext : kOutputs) {
        const std::string out = dir_ / (std::string("out") + ext);
        unlink(out.c_str());
        Written r = resize(in, out, VORLIX_INTAKE_FIT, box, box, 0);
        ASSERT_EQ(r.ok, 1) << r.error;
        int w = 0, h = 0, n = 0;
        ASSERT_TRUE(vt::stb_info(out, &w, &h, &n));
        EXPECT_EQ(std::to_string(w) + "x" + std::to_string(h), fitted(f.w, f.h, box));
        EXPECT_EQ(r.w * 1000 + r.h, w * 1000 + h);
        if (std::strcmp(ext, ".png") == 0) {
          EXPECT_EQ(n, f.alpha ? 4 : 3);
        }
      }
    }
    // A cover crop takes the same decode.
    const std::string out = dir_ / "crop.png";
    Written r = resize(in, out, VORLIX_INTAKE_THUMBNAIL, 50, 0, VORLIX_INTAKE_CROP_ATTENTION);
    ASSERT_EQ(r.ok, 1) << r.error;
    int w = 0, h = 0, n = 0;
    ASSERT_TRUE(vt::stb_info(out, &w, &h, &n));
    EXPECT_EQ(w * 1000 + h, 50050);
    EXPECT_EQ(n, f.alpha ? 4 : 3);
  }
  if (tested == 0) GTEST_SKIP() << "no corpus at " << kCorpus << " or no WebP and HEIF decoders";
}

// The phone's portrait is stored sideways with an irot box and an EXIF
// orientation of its own: turned once, by the box, it is the photo it was
// made from (the colours aside: it is Display P3); turned twice, or not at
// all, it is not.
TEST_F(Formats, AHeifTurnsOnceByItsBoxesNotItsExif) {
  const std::string in = source(kFiles[6]);
  const std::string photo = kCorpus + "/photos/large/prachi-palwe-NLqNQ10ppe0-unsplash.jpg";
  if (in.empty() || !vt::file_exists(photo)) GTEST_SKIP() << "no corpus or no HEIF decoder";
  const std::string ours = dir_ / "heic.png", theirs = dir_ / "photo.png";
  Written r = resize(in, ours, VORLIX_INTAKE_FIT, 400, 400, 0);
  ASSERT_EQ(r.ok, 1) << r.error;
  EXPECT_EQ(r.w * 1000 + r.h, 267400);
  ASSERT_EQ(resize(photo, theirs, VORLIX_INTAKE_EXACT, r.w, r.h, 0).ok, 1);
  EXPECT_GT(vt::psnr(ours, theirs), 24.0);
  // The same photo upside down is far from it: the check sees a wrong turn.
  const std::string flipped = dir_ / "flipped.png";
  const std::string turned = dir_ / "turned.jpg";
  ASSERT_TRUE(vt::write_file(turned, vt::with_orientation(vt::read_file(photo), 3)));
  ASSERT_EQ(resize(turned, flipped, VORLIX_INTAKE_EXACT, r.w, r.h, 0).ok, 1);
  EXPECT_LT(vt::psnr(ours, flipped), 18.0);
}

// Every cut copy fails as truncated (the library's words) and writes nothing.
TEST_F(Formats, CutFilesFailWithTheirReasonAndWriteNothing) {
  int tested = 0;
  for (const CorpusFile& f : kFiles) {
    SCOPED_TRACE(f.path);
    const std::string in = source(f);
    if (in.empty()) continue;
    ++tested;
    const std::string whole = vt::read_file(in);
    const std::string cut = dir_ / (std::string("cut.") + f.format), out = dir_ / "out.png";
    for (int percent : {1, 10, 35, 70, 95, 99}) {
      SCOPED_TRACE(percent);
      ASSERT_TRUE(vt::write_file(cut, whole.substr(0, whole.size() * percent / 100)));
      Written r = resize(cut, out, VORLIX_INTAKE_FIT, 100, 100, 0);
      EXPECT_EQ(r.ok, 0);
      // A cut inside the first bytes may leave no header to tell it by.
      if (whole.size() * percent / 100 >= 64) {
        EXPECT_EQ(r.error, "Failed to load image '" + cut + "': file is truncated");
      } else {
        EXPECT_EQ(r.error.rfind("Failed to ", 0), 0u) << r.error;
      }
      EXPECT_FALSE(vt::file_exists(out));
    }
  }
  if (tested == 0) GTEST_SKIP() << "no corpus at " << kCorpus << " or no WebP and HEIF decoders";
}

// Bytes changed all over each file: every copy fails with a message and
// writes nothing, or writes a picture of the size it reports; none crashes.
TEST_F(Formats, MutatedFilesFailCleanlyOrWriteTheirSize) {
  int tested = 0;
  for (const CorpusFile& f : kFiles) {
    SCOPED_TRACE(f.path);
    const std::string in = source(f);
    if (in.empty()) continue;
    ++tested;
    const std::string whole = vt::read_file(in);
    const std::string bad = dir_ / (std::string("bad.") + f.format), out = dir_ / "out.png";
    // Every fourth of its first bytes (the headers), then a dozen places
    // over the rest (each copy that still parses decodes whole: a HEIC's
    // takes 50 ms, 50 times that under valgrind, so fewer there).
#if defined(VORLIX_UNDER_VALGRIND) || defined(VORLIX_SANITIZED)
    const std::size_t places = 3, header_step = 12;
#else
    const std::size_t places = 12, header_step = 4;
#endif
    const std::size_t step = whole.size() / places + 1;
    for (std::size_t at = 0; at < whole.size(); at += at < 48 ? header_step : step) {
      std::string bytes = whole;
      bytes[at] = static_cast<char>(bytes[at] ^ (at % 2 ? 0x80 : 0xff));
      ASSERT_TRUE(vt::write_file(bad, bytes));
      unlink(out.c_str());
      Written r = resize(bad, out, VORLIX_INTAKE_FIT, 64, 64, 0);
      if (r.ok) {
        int w = 0, h = 0, n = 0;
        ASSERT_TRUE(vt::stb_info(out, &w, &h, &n)) << at;
        EXPECT_EQ(w * 1000 + h, r.w * 1000 + r.h) << at;
      } else {
        // A damaged signature is no longer this format: the library's refusal.
        EXPECT_EQ(r.error.rfind("Failed to ", 0), 0u) << at << ": " << r.error;
        EXPECT_NE(r.error.find("'" + bad + "': "), std::string::npos) << at << ": " << r.error;
        EXPECT_FALSE(vt::file_exists(out)) << at;
      }
    }
  }
  if (tested == 0) GTEST_SKIP() << "no corpus at " << kCorpus << " or no WebP and HEIF decoders";
}

// `box` in a copy of the file set to 20000x20000 at `offset` bytes after
// each of its occurrences, as `bytes` big-endian (4) or little-endian
// minus one (3, a WebP canvas).
std::string claiming(std::string file, const std::string& box, std::size_t offset, int bytes) {
  for (std::size_t at = file.find(box); at != std::string::npos; at = file.find(box, at + 1)) {
    for (int side = 0; side < 2; ++side) {
      char* p = &file[at + box.size() + offset + static_cast<std::size_t>(side * bytes)];
      if (bytes == 4) {
        p[0] = 0;
        p[1] = 0;
        p[2] = static_cast<char>(20000 >> 8);
        p[3] = static_cast<char>(20000 & 0xff);
      } else {
        p[0] = static_cast<char>((20000 - 1) & 0xff);
        p[1] = static_cast<char>((20000 - 1) >> 8);
        p[2] = 0;
      }
    }
  }
  return file;
}

// A header claiming more than the library decodes is refused at once, in
// the library's words, before any pixel is decoded.
TEST_F(Formats, AnOversizedHeaderIsRefusedBeforeDecoding) {
  const struct {
    const CorpusFile& file;
    const char* box;
    std::size_t offset;  // from the box's name to its width
    int bytes;
  } cases[] = {
      {kFiles[4], "VP8X", 4 + 4, 3},  // an animation's canvas: its frames stay small
      {kFiles[6], "ispe", 4, 4},      // the HEIC's image spatial extents
      {kFiles[7], "ispe", 4, 4},
  };
  int tested = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.path);
    const std::string in = source(c.file);
    if (in.empty()) continue;
    ++tested;
    const std::string huge = dir_ / (std::string("huge.") + c.file.format);
    ASSERT_TRUE(vt::write_file(huge, claiming(vt::read_file(in), c.box, c.offset, c.bytes)));
    const auto start = std::chrono::steady_clock::now();
    Written r = resize(huge, dir_ / "out.png", VORLIX_INTAKE_FIT, 20, 20, 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.error, "Failed to load image '" + huge +
                           "': image claims 20000x20000 pixels, more than the 268435456 this "
                           "library decodes");
    EXPECT_LT(seconds, 0.5);
    EXPECT_FALSE(vt::file_exists(dir_ / "out.png"));
  }
  // A file too large to be read into memory (sparse here) is refused
  // before it is read.
  if (const std::string in = source(kFiles[3]); !in.empty()) {
    const std::string huge = dir_ / "sparse.webp";
    ASSERT_TRUE(vt::write_file(huge, vt::read_file(in)));
    ASSERT_EQ(truncate(huge.c_str(), 300LL << 20), 0);
    const auto start = std::chrono::steady_clock::now();
    Written r = resize(huge, dir_ / "out.png", VORLIX_INTAKE_FIT, 20, 20, 0);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.5);
    EXPECT_EQ(r.error, "Failed to load image '" + huge +
                           "': file larger than 268435456 bytes, more than the intake reads into "
                           "memory");
  }
  if (tested == 0) GTEST_SKIP() << "no corpus at " << kCorpus << " or no WebP and HEIF decoders";
}

// A field of /proc/self/status in bytes.
long long status_bytes(const char* field) {
  const std::string status = vt::read_file("/proc/self/status");
  const std::size_t at = status.find(std::string(field) + ":");
  return at == std::string::npos ? -1
                                 : std::atoll(status.c_str() + at + std::strlen(field) + 1) * 1024;
}

// The estimate covers the call's peak resident growth, measured in a child
// (the peak reset first), and is not far above it.
TEST_F(Formats, ThePeakEstimateCoversTheDecode) {
#if defined(VORLIX_SANITIZED) || defined(VORLIX_UNDER_VALGRIND)
  GTEST_SKIP() << "the sanitizers and valgrind keep memory of their own";
#endif
  int tested = 0;
  for (const CorpusFile& f : kFiles) {
    const std::string in = source(f);
    if (in.empty()) continue;
    ++tested;
    for (int flags : {0, VORLIX_INTAKE_CROP_ATTENTION}) {
      SCOPED_TRACE(std::string(f.path) + " flags " + std::to_string(flags));
      const int op = flags ? VORLIX_INTAKE_THUMBNAIL : VORLIX_INTAKE_FIT;
      const std::string out = dir_ / "peak.png", result = dir_ / "growth";
      const long long estimate = vorlix_intake_peak_bytes(in.c_str(), op, 200, 200, flags);
      vt::ChildResult r = vt::in_child([&] {
        malloc_trim(0);
        if (!vt::write_file("/proc/self/clear_refs", "5")) return 3;
        const long long before = status_bytes("VmRSS");
        if (!resize(in, out, op, 200, 200, flags).ok) return 1;
        const long long peak = status_bytes("VmHWM");
        return vt::write_file(result, std::to_string(peak - before)) ? 0 : 2;
      });
      ASSERT_TRUE(r.exited && r.code == 0);
      const long long measured = std::stoll(vt::read_file(result));
      std::printf("%-40s %-6d %8.1f M %8.1f M\n", f.path, flags,
                  static_cast<double>(measured) / 1048576.0,
                  static_cast<double>(estimate) / 1048576.0);
      EXPECT_GE(estimate, measured);
      EXPECT_LE(estimate, measured * 2 + (16LL << 20));
    }
  }
  if (tested == 0) GTEST_SKIP() << "no corpus at " << kCorpus << " or no WebP and HEIF decoders";
}

// The intake reads its own .webp outputs back: the picture written (into a
// PNG at its size, to compare) is the library's resize of the source, at
// a PSNR the quality asked for explains, alpha kept; the quality is the
// one set. Sources the intake decodes and sources only the library
// decodes alike.
TEST_F(Formats, AWebpOutputIsTheResizedPictureAtTheQualitySet) {
  if (!built("webp")) GTEST_SKIP() << "no WebP encoder in this build";
  const struct {
    const char* name;
    int channels;
  } sources[] = {
      {"photo.png", 3}, {"photo.jpg", 3}, {"alpha.png", 4}, {"photo.bmp", 3}, {"grey.png", 1}};
  for (const auto& src : sources) {
    SCOPED_TRACE(src.name);
    const std::string in = dir_ / src.name;
    ASSERT_TRUE(vt::make_image(in, 300, 200, src.channels));
    const std::string reference = dir_ / "reference.png";
    ASSERT_EQ(resize(in, reference, VORLIX_INTAKE_FIT, 120, 120, 0).ok, 1);
    std::size_t sizes[2] = {0, 0};
    double psnr[2] = {0, 0};
    const int qualities[2] = {30, 95};
    for (int k = 0; k < 2; ++k) {
      vorlix_intake_set_quality(qualities[k]);
      const std::string out = dir_ / "out.webp", back = dir_ / "back.png";
      Written r = resize(in, out, VORLIX_INTAKE_FIT, 120, 120, 0);
      ASSERT_EQ(r.ok, 1) << r.error;
      EXPECT_EQ(r.w * 1000 + r.h, 120080);
      EXPECT_EQ(vt::read_file(out).compare(8, 4, "WEBP"), 0);
      ASSERT_EQ(resize(out, back, VORLIX_INTAKE_EXACT, 120, 80, 0).ok, 1);
      int w = 0, h = 0, n = 0;
      ASSERT_TRUE(vt::stb_info(back, &w, &h, &n));
      EXPECT_EQ(n, src.channels == 4 ? 4 : 3);
      sizes[k] = vt::read_file(out).size();
      if (src.channels == 3) psnr[k] = vt::psnr(back, reference);
    }
    vorlix_intake_set_quality(85);
    EXPECT_LT(sizes[0], sizes[1]);
    if (src.channels == 3) {
      EXPECT_GT(psnr[0], 26.0);
      EXPECT_GT(psnr[1], psnr[0] + 3);
    }
  }
}

// Every decoder's picture is resampled by the intake from its decode and
// handed over (or encoded) at the target's size: with colours left alone,
// its PSNR before encoding, against a Lanczos resample of the whole
// upright decode, is at least that of the library's resample of the same
// decode, which the intake handed over whole before; at a decode of the
// whole picture the two are the same pixels. A .webp output is the small
// picture encoded, alpha kept: the bytes of its PNG output encoded.
TEST_F(Formats, EachDecodersSmallPictureIsAsGoodAsTheLibrarysResample) {
  if (!built("webp") && !built("heic")) GTEST_SKIP() << "no WebP and HEIF decoders";
  std::vector<std::string> made;
  if (built("webp")) {
    for (int channels : {3, 4}) {
      const std::string png = dir_ / ("made" + std::to_string(channels) + ".png");
      const std::string webp = dir_ / ("made" + std::to_string(channels) + ".webp");
      ASSERT_TRUE(vt::make_image(png, 300, 200, channels));
      ASSERT_EQ(resize(png, webp, VORLIX_INTAKE_EXACT, 300, 200, 0).ok, 1);
      made.push_back(webp);
    }
  }
  const struct {
    std::string in;
    const char* format;
    int box;
    bool whole;  // the decode is of the whole picture (else a scaled one)
  } cases[] = {
      {made.empty() ? "" : made[0], "webp", 120, true},
      {made.empty() ? "" : made[0], "webp", 40, false},
      {made.size() < 2 ? "" : made[1], "webp", 120, true},
      {kCorpus + "/formats/colour/p3-citrus.webp", "webp", 480, true},
      {kCorpus + "/formats/colour/phone-p3-irot.heic", "heic", 400, true},
      {kCorpus + "/formats/colour/p3-nclx-flowers.avif", "heic", 300, true},
  };
  int tested = 0;
  for (const auto& c : cases) {
    if (c.in.empty() || !built(c.format) || !vt::file_exists(c.in)) continue;
#if defined(VORLIX_UNDER_VALGRIND) || defined(VORLIX_SANITIZED)
    // Four whole decodes of each corpus file: the made WebPs alone there.
    if (c.in.compare(0, kCorpus.size(), kCorpus) == 0) continue;
#endif
    SCOPED_TRACE(c.in + " into " + std::to_string(c.box));
    ++tested;
    int w = 0, h = 0, n = 0;
    const std::string full = dir_ / "full.png", mine = dir_ / "mine.png";
    const std::string theirs = dir_ / "theirs.png", lanczos = dir_ / "lanczos.png";
    const Written r = resize(c.in, mine, VORLIX_INTAKE_FIT, c.box, c.box, VORLIX_INTAKE_NO_COLOUR);
    ASSERT_EQ(r.ok, 1) << r.error;
    ASSERT_TRUE(vt::stb_info(mine, &w, &h, &n));
    ASSERT_EQ(w * 10000 + h, r.w * 10000 + r.h);
    const int channels = n;
    // The upright decode, whole, handed over at its own size.
    Written whole = resize(c.in, full, VORLIX_INTAKE_FIT, 65535, 65535,
                           VORLIX_INTAKE_NO_COLOUR | VORLIX_INTAKE_SHRINK_ONLY);
    ASSERT_EQ(whole.ok, 1) << whole.error;
    ASSERT_EQ(vorlix_exact(full.c_str(), theirs.c_str(), r.w, r.h), 1);
    vorlix_set_filter(VORLIX_FILTER_LANCZOS3);
    ASSERT_EQ(vorlix_exact(full.c_str(), lanczos.c_str(), r.w, r.h), 1);
    vorlix_set_filter(VORLIX_FILTER_CATMULLROM);
    const double got = vt::psnr(mine, lanczos), library = vt::psnr(theirs, lanczos);
    if (c.whole) {
      EXPECT_GE(got, library);
      EXPECT_EQ(vt::psnr(mine, theirs), 99) << "not the library's resample of the same decode";
    } else {
      EXPECT_GT(got, 40.0) << "the library's resample of the whole decode: " << library;
    }
    if (!built("webp")) continue;
    // The .webp output is the PNG output's picture encoded.
    const std::string direct = dir_ / "direct.webp", again = dir_ / "again.webp";
    ASSERT_EQ(resize(c.in, direct, VORLIX_INTAKE_FIT, c.box, c.box, VORLIX_INTAKE_NO_COLOUR).ok, 1);
    ASSERT_EQ(resize(mine, again, VORLIX_INTAKE_EXACT, r.w, r.h, 0).ok, 1);
    EXPECT_TRUE(vt::read_file(direct) == vt::read_file(again));
    ASSERT_EQ(resize(direct, dir_ / "back.png", VORLIX_INTAKE_EXACT, r.w, r.h, 0).ok, 1);
    ASSERT_TRUE(vt::stb_info(dir_ / "back.png", &w, &h, &n));
    EXPECT_EQ(n, channels);  // alpha kept
  }
  if (tested == 0) GTEST_SKIP() << "no corpus at " << kCorpus << " and no WebP encoder";
}

// The library's writer's promises hold for a .webp output: a replaced file
// keeps its mode, a target written in place (a second hard link) keeps its
// old bytes when the write fails for lack of space, with the system's
// reason; a missing folder fails with ENOENT; nothing is left behind.
TEST_F(Formats, AWebpOutputKeepsTheWritersPromises) {
  if (!built("webp")) GTEST_SKIP() << "no WebP encoder in this build";
  // Encoded from the library's resize (a PNG it decodes) and from the
  // intake's small picture (a JPEG, a WebP) alike.
  const std::string png = dir_ / "photo.png";
  ASSERT_TRUE(vt::make_image(png, 300, 200, 3));
  const std::string jpg = dir_ / "photo.jpg";
  ASSERT_TRUE(vt::make_image(jpg, 300, 200, 3));
  const std::string webp = dir_ / "photo.webp";
  ASSERT_EQ(resize(png, webp, VORLIX_INTAKE_EXACT, 300, 200, 0).ok, 1);
  const std::string sources[] = {png, jpg, webp};
  for (const std::string& in : sources) {
    SCOPED_TRACE(in);
    const std::string replaced = dir_ / "replaced.webp";
    ASSERT_TRUE(vt::write_file(replaced, "old"));
    ASSERT_EQ(chmod(replaced.c_str(), 0640), 0);
    ASSERT_EQ(resize(in, replaced, VORLIX_INTAKE_FIT, 60, 60, 0).ok, 1);
    struct stat st;
    ASSERT_EQ(stat(replaced.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(vt::read_file(replaced).compare(8, 4, "WEBP"), 0);
    const std::string lost = dir_ / "missing/out.webp";
    errno = 0;
    Written r = resize(in, lost, VORLIX_INTAKE_FIT, 60, 60, 0);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(r.error, "Failed to write WebP output: " + lost);
    for (const std::string& name : vt::sorted_listing(dir_.path()))
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }

  if (geteuid() != 0) GTEST_SKIP() << "the full file system needs root to mount a tmpfs";
  vt::SmallFileSystem small(dir_ / "small", "size=256k");
  if (!small.mounted()) GTEST_SKIP() << "tmpfs cannot be mounted here: " << std::strerror(errno);
  std::vector<std::string> listed = {"filler"};
  for (std::size_t k = 0; k < std::size(sources); ++k) {
    const std::string target = small / ("photo" + std::to_string(k) + ".webp");
    const std::string link = small / ("link" + std::to_string(k) + ".webp");
    ASSERT_TRUE(vt::write_file(target, "old bytes"));
    ASSERT_EQ(::link(target.c_str(), link.c_str()), 0);
    listed.push_back("link" + std::to_string(k) + ".webp");
    listed.push_back("photo" + std::to_string(k) + ".webp");
  }
  std::sort(listed.begin(), listed.end());
  vt::fill(small, false);
  for (std::size_t k = 0; k < std::size(sources); ++k) {
    SCOPED_TRACE(sources[k]);
    const std::string link = small / ("link" + std::to_string(k) + ".webp");
    errno = 0;
    Written r = resize(sources[k], link, VORLIX_INTAKE_FIT, 200, 200, 0);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(r.error, "Failed to write WebP output: " + link);
    EXPECT_EQ(vt::read_file(small / ("photo" + std::to_string(k) + ".webp")), "old bytes");
  }
  EXPECT_EQ(vt::sorted_listing(small.path()), listed);
}

// A room in memory, for calling a decoder directly.
class VectorRoom final : public vorlix_intake::PixelRoom {
 public:
  unsigned char* room(long width, long height, int channels, std::string*) override {
    pixels.resize(static_cast<std::size_t>(width * height * channels));
    return pixels.data();
  }
  std::vector<unsigned char> pixels;
};

// Each decoder gives the colour its file names, for the conversion to sRGB:
// the P3 WebP's ICCP chunk, the HEIC's colr prof, the AVIF's nclx code
// points (P3-D65 primaries 12, sRGB transfer 13); the others name none.
TEST_F(Formats, EachDecoderGivesTheColourItsFileNames) {
  const struct {
    const CorpusFile& file;
    bool icc;
    int primaries, transfer;
  } cases[] = {
      {kFiles[5], true, 0, 0},
      {kFiles[6], true, -1, -1},  // -1: whatever nclx the encoder also wrote
      {kFiles[7], false, 12, 13},
      {kFiles[3], false, 0, 0},
  };
  int tested = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.path);
    const std::string path = source(c.file);
    if (path.empty()) continue;
    ++tested;
    vorlix_intake::Input in;
    std::string why;
    const vorlix_intake::Input::Kind kind = in.open(path.c_str(), &why);
    vorlix_intake::SourceHeader h;
    ASSERT_TRUE(vorlix_intake::read_source_header(in, kind, &h, &why)) << why;
    VectorRoom room;
    vorlix_intake::Decoded pic;
    bool staged = false;
    ASSERT_TRUE(
        vorlix_intake::decode_source(in, kind, h, h.width, h.height, &room, &pic, &staged, &why))
        << why;
    EXPECT_EQ(pic.width * 100000 + pic.height, c.file.w * 100000 + c.file.h);
    EXPECT_EQ(!pic.icc.empty(), c.icc);
    if (c.icc) {
      ASSERT_GE(pic.icc.size(), 40u);
      EXPECT_EQ(std::string(pic.icc.begin() + 36, pic.icc.begin() + 40), "acsp");  // an ICC profile
    }
    if (c.primaries >= 0) {
      EXPECT_EQ(pic.cicp_primaries, c.primaries);
      EXPECT_EQ(pic.cicp_transfer, c.transfer);
    }
  }
  if (tested == 0) GTEST_SKIP() << "no corpus at " << kCorpus << " or no WebP and HEIF decoders";
}

// What -V and features() show: each decoder built in by its library's
// version, each one left out by name.
TEST(FormatsBuilt, TheVersionSaysWhichFormatsAreBuiltIn) {
  const std::string v = vorlix_intake_version();
#ifdef VORLIX_INTAKE_WEBP
  EXPECT_NE(v.find(", libwebp 1."), std::string::npos) << v;
#else
  EXPECT_NE(v.find(", no libwebp (no WebP)"), std::string::npos) << v;
#endif
#ifdef VORLIX_INTAKE_HEIF
  EXPECT_NE(v.find(", libheif 1."), std::string::npos) << v;
#else
  EXPECT_NE(v.find(", no libheif (no HEIC, AVIF)"), std::string::npos) << v;
#endif
}

}  // namespace
