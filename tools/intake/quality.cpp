// The intake's quality setting (quality.h, intake.h): kept as the library
// keeps its own, read when an output is encoded.
#include "quality.h"

#include "intake.h"

namespace vorlix_intake {
namespace {
int g_quality = 85;
}  // namespace

int quality() { return g_quality; }
void set_quality(int q) { g_quality = q > 100 ? 100 : q < 1 ? 1 : q; }

}  // namespace vorlix_intake

extern "C" void vorlix_intake_set_quality(int quality) { vorlix_intake::set_quality(quality); }
