// Settings and the last-error buffer.
#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "internal.h"
#include "vorlix.h"

namespace {

constexpr int kDefaultQuality = 85;
constexpr int kDefaultFilter = VORLIX_FILTER_CATMULLROM;

// Both settings are process-wide rather than per thread, and exact reads them only when it
// resamples and encodes.
int g_quality = kDefaultQuality;
int g_filter = kDefaultFilter;
// An empty string means that no failure is recorded. report_errno relies on this, so the text and
// g_last_errno change together.
char g_last_error[1024];
int g_last_errno = 0;  // the system's error number of the failure in g_last_error

void reset() noexcept {
  g_quality = kDefaultQuality;
  g_filter = kDefaultFilter;
  g_last_error[0] = '\0';
  g_last_errno = 0;
}

void record(int error, const char* format, va_list args) noexcept {
  // Text beyond 1023 bytes is cut, and the result is still terminated.
  std::vsnprintf(g_last_error, sizeof g_last_error, format, args);
  g_last_errno = error;
}

}  // namespace

namespace vorlix {

void clear_error() noexcept {
  g_last_error[0] = '\0';
  g_last_errno = 0;
}

void set_error(const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  record(0, format, args);
  va_end(args);
}

void set_system_error(int error, const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  record(error, format, args);
  va_end(args);
}

void report_errno() noexcept {
  // With no message errno stays as it was; after set_error it becomes 0, so a stale value cannot
  // pass for the cause.
  if (g_last_error[0] != '\0') errno = g_last_errno;
}

int current_quality() noexcept { return g_quality; }
int current_filter() noexcept { return g_filter; }

}  // namespace vorlix

extern "C" {

int vorlix_init(void) noexcept {
  reset();
  return 1;
}

void vorlix_cleanup(void) noexcept { reset(); }

void vorlix_set_quality(int quality) noexcept {
  // Out-of-range values move to the nearest bound: 0 gives 1 and 250 gives 100.
  g_quality = quality > 100 ? 100 : (quality < 1 ? 1 : quality);
}

void vorlix_set_filter(int filter) noexcept {
  // Unsigned comparison: negative codes wrap to large values and are refused too.
  g_filter = static_cast<unsigned>(filter) < 4u ? filter : kDefaultFilter;
}

// Returns the live buffer, not a copy: the next recorded or cleared error changes what the
// caller's pointer shows.
const char* vorlix_last_error(void) noexcept { return g_last_error; }

}  // extern "C"
