// The hosts' memory table and estimates, for the benchmarks and the tests:
//   vorlix-budget --print-table          the table, as one JSON line
//   vorlix-budget estimate HOST FILE WxH  the estimated peak in bytes of
//       fitting FILE into WxH in a worker of HOST (command or python), as
//       that host works it out
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "budget.h"
#include "vorlix.h"
#ifdef VORLIX_HAVE_INTAKE
#include "intake.h"
#endif

namespace {

int usage() {
  std::fprintf(stderr, "usage: vorlix-budget --print-table | estimate command|python FILE WxH\n");
  return 2;
}

#ifndef VORLIX_HAVE_INTAKE
// Without the intake: the library's report and the table, into the box.
unsigned long long reported(const char* path, long bw, long bh, budget::Host host) {
  const char* report = vorlix_info(path);
  const char* pw = std::strstr(report, "\"width\":");
  const char* ph = std::strstr(report, "\"height\":");
  const char* f = std::strstr(report, "\"format\":\"");
  if (!pw || !ph || !f) return budget::process_bytes(host);
  const long w = std::strtol(pw + 8, nullptr, 10), h = std::strtol(ph + 9, nullptr, 10);
  return budget::estimate(path, w, h, std::string(f + 10, std::strcspn(f + 10, "\"")),
                          static_cast<double>(bw) * static_cast<double>(bh), host);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--print-table") == 0) {
    std::printf(
        "{\"png_bytes_per_sample_byte\":%g,\"gif_bytes_per_pixel\":%g,"
        "\"named_bytes_per_pixel\":%g,\"unnamed_bytes_per_pixel\":%g,"
        "\"most_bytes_per_pixel\":%g,\"output_bytes_per_pixel\":{\"command\":%g,\"python\":%g},"
        "\"process_bytes\":{\"command\":%llu,\"python\":%llu},\"intake\":%s}\n",
        budget::kPngBytesPerSampleByte, budget::kGifBytesPerPixel, budget::kNamedBytesPerPixel,
        budget::kUnnamedBytesPerPixel, budget::kMostBytesPerPixel, budget::kOutputBytesPerPixel,
        budget::kPythonOutputBytesPerPixel, static_cast<unsigned long long>(budget::kProcessBytes),
        static_cast<unsigned long long>(budget::kPythonWorkerBytes),
#ifdef VORLIX_HAVE_INTAKE
        "true"
#else
        "false"
#endif
    );
    return 0;
  }
  if (argc != 5 || std::strcmp(argv[1], "estimate") != 0) return usage();
  const bool python = std::strcmp(argv[2], "python") == 0;
  if (!python && std::strcmp(argv[2], "command") != 0) return usage();
  long w = 0, h = 0;
  if (std::sscanf(argv[4], "%ldx%ld", &w, &h) != 2 || w <= 0 || h <= 0) return usage();
  const budget::Host host = python ? budget::Host::kPython : budget::Host::kCommand;
#ifdef VORLIX_HAVE_INTAKE
  long long got =
      vorlix_intake_estimate(argv[3], VORLIX_INTAKE_FIT, static_cast<int>(w), static_cast<int>(h),
                             0, python ? VORLIX_INTAKE_HOST_PYTHON : VORLIX_INTAKE_HOST_COMMAND);
  unsigned long long bytes =
      got > 0 ? static_cast<unsigned long long>(got) : budget::process_bytes(host);
#else
  unsigned long long bytes = reported(argv[3], w, h, host);
#endif
  std::printf("%llu\n", bytes);
  return 0;
}
