// One file's work, the same in the main process and in a worker, and the
// commands that work on one file at a time.
#include "work.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "budget.h"
#include "messages.h"
#include "orientation.h"
#include "outputs.h"
#include "request.h"
#include "rules.h"
#include "vorlix.h"
// Built in where libjpeg-turbo and libexif were found (tools/intake/).
#ifdef VORLIX_HAVE_INTAKE
#include "intake.h"
#endif

namespace vorlix_cli {
namespace {

// The system's reason for a library failure on `in`: the errno the call
// left, or, when it left none, that the input is a directory.
int failure_errno(int error, const std::string& in) {
  struct stat st;
  if (error == 0 && stat(in.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return EISDIR;
  return error;
}

// The request's arguments for `request` (request.h): operation, sizes and
// flags.
struct IntakeCall {
  int op, a, b, flags;
};
IntakeCall intake_call(const ResizeRequest& request) {
  static const int kOps[] = {VORLIX_INTAKE_EXACT,     VORLIX_INTAKE_FIT, VORLIX_INTAKE_PERCENT,
                             VORLIX_INTAKE_THUMBNAIL, VORLIX_INTAKE_FIT, VORLIX_INTAKE_FIT};
  int flags = (request.auto_orient ? 0 : VORLIX_INTAKE_KEEP_ORIENTATION) |
              (request.library_decode ? VORLIX_INTAKE_LIBRARY_DECODE : 0) |
              (request.shrink_only ? VORLIX_INTAKE_SHRINK_ONLY : 0) |
              (request.crop == 1 ? VORLIX_INTAKE_CROP_CENTRE : 0) |
              (request.crop == 2 ? VORLIX_INTAKE_CROP_ATTENTION : 0) |
              (request.keep_metadata ? VORLIX_INTAKE_KEEP_METADATA : 0) |
              (request.keep_gps ? VORLIX_INTAKE_KEEP_GPS : 0) |
              (request.colour_convert ? 0 : VORLIX_INTAKE_NO_COLOUR);
  return {kOps[static_cast<int>(request.op)],
          static_cast<int>(request.op == Op::Percent ? request.percent : request.width),
          static_cast<int>(request.height), flags};
}

// The resize call `request` names: JPEGs upright and decoded at the scale
// they are needed, everything else the library's own call
// (tools/intake/intake.h); without the intake, the library's own call for
// every file (rules.h).
int resize_call(const ResizeRequest& request, const std::string& in, const std::string& out) {
  const IntakeCall c = intake_call(request);
#ifdef VORLIX_HAVE_INTAKE
  return vorlix_intake_resize(in.c_str(), out.c_str(), c.op, c.a, c.b, c.flags, nullptr);
#else
  return vorlix_rules::library_resize(in.c_str(), out.c_str(), {c.op, c.a, c.b, c.flags}, nullptr);
#endif
}

// Resizes one file (each a path and the name the user gave for it); false
// with the failure line in `why`. A stream that --shrink-only would read
// twice, for the report and for the resize, is held in memory first.
bool resize_one(const ResizeRequest& request, const NamedPath& in, const NamedPath& out,
                std::string* why) {
  HeldStream held;
  std::string path = in.first;
#ifdef VORLIX_HAVE_INTAKE
  // The intake reads a stream once itself; kept metadata is read from a
  // held copy.
  const bool hold = request.keep_metadata;
#else
  const bool hold = request.shrink_only;
#endif
  if (hold && is_stream(path) && (path = held.hold_path(path, why)).empty()) {
    *why = named(in.second, *why);
    return false;
  }
#ifndef VORLIX_HAVE_INTAKE
  if (request.auto_orient) warn_not_turned_once(path, in.second);
#endif
  errno = 0;
  if (resize_call(request, path, out.first)) {
#ifdef VORLIX_HAVE_INTAKE
    // What the intake could not apply (a colour profile it cannot use).
    if (const char* notice = vorlix_intake_last_notice(); notice[0])
      std::fprintf(stderr, "vorlix: warning: %s: %s\n", shown(in.second).c_str(), notice);
#endif
    return true;
  }
  int error = failure_errno(errno, path);
#ifdef VORLIX_HAVE_INTAKE
  const char* message = vorlix_intake_last_error();
#else
  const char* message = vorlix_last_error();
#endif
  *why = failure_line(message, error, {{path, in.second}, in, out});
  return false;
}

}  // namespace

bool resize_job(const ResizeRequest& request, const Job& job, std::string* why) {
  if (!job.root.empty() && !make_folders(job.root, dir_name(job.out), why)) return false;
  if (is_stream(job.out)) {
    *why = named(job.out, "Skipped: the output exists and is not a regular file");
    return false;
  }
  return resize_one(request, {job.in, job.name}, {job.out, job.out}, why);
}

std::uint64_t job_cost(const ResizeRequest& request, const Job& job) {
#ifdef VORLIX_HAVE_INTAKE
  // A JPEG by what the path it takes holds, from the intake's header read
  // (the library's report cannot read an arithmetic-coded one), any other
  // file by the report and the table, into the target the intake works out.
  const IntakeCall c = intake_call(request);
  if (is_stream(job.in)) return budget::kProcessBytes;
  const long long peak =
      vorlix_intake_estimate(job.in.c_str(), c.op, c.a, c.b, c.flags, VORLIX_INTAKE_HOST_COMMAND);
  return peak > 0 ? static_cast<std::uint64_t>(peak) : budget::kProcessBytes;
#else
  long w = 0, h = 0;
  const char* report = is_stream(job.in) ? "" : vorlix_info(job.in.c_str());
  if (!vorlix_rules::report_size(report, &w, &h)) return budget::kProcessBytes;
  const char* f = std::strstr(report, "\"format\":\"");
  std::string fmt = f ? std::string(f + 10, std::strcspn(f + 10, "\"")) : "";
  double out = request.op == Op::Percent
                   ? static_cast<double>(w) * static_cast<double>(h) *
                         static_cast<double>(request.percent) *
                         static_cast<double>(request.percent) / 1e4
                   : static_cast<double>(request.width) * static_cast<double>(request.height);
  return budget::estimate(job.in, w, h, fmt, out);
#endif
}

int single_failure(const std::string& message) {
  // Reports already printed come first: on a pipe or a file stdout is fully
  // buffered, and `info a missing b 2>&1` would show the error before a.
  std::fflush(stdout);
  std::fprintf(stderr, "vorlix: %s\n", message.c_str());
  return kFailed;
}

int run_single(const ResizeRequest& request, const std::string& format_ext, const std::string& in,
               const std::string& in_name, const std::string& out) {
  std::string why;
  if (out == "-") {
    StagedOutput staged;
    std::string path = staged.make(format_ext, &why);
    if (path.empty()) return single_failure(why);
    if (!resize_one(request, {in, in_name}, {path, staged.shown()}, &why))
      return single_failure(why);
    vorlix::UniqueFd written(staged.take(&why));
    if (written.get() < 0 || !copy_to_stdout(written.get(), &why)) return single_failure(why);
    return kOk;
  }
  return resize_one(request, {in, in_name}, {out, out}, &why) ? kOk : single_failure(why);
}

int run_info(const std::vector<std::string>& files, HeldStream& stdin_copy) {
  int status = kOk;
  for (const std::string& file : files) {
    std::string path = file, why;
    if (file == "-" && (path = stdin_copy.hold(0, &why)).empty()) {
      status = single_failure(named("-", why));
      continue;
    }
    errno = 0;
#ifdef VORLIX_HAVE_INTAKE
    // The library's report with the orientation, or the intake's own for a
    // JPEG the library cannot read; a stream is read once for both.
    const char* report = vorlix_intake_info(path.c_str());
    const char* message = vorlix_intake_last_error();
#else
    const char* report = vorlix_info(path.c_str());
    const char* message = vorlix_last_error();
#endif
    if (report[0] == '\0') {
      int error = failure_errno(errno, path);
      status = single_failure(failure_line(message, error, {{path, file}}));
      continue;
    }
    std::string fields(report + 1);
    std::printf("{\"path\":%s,%s\n", json_string(file).c_str(), fields.c_str());
  }
  return status;
}

}  // namespace vorlix_cli
