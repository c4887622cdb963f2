// The quality the host gave (vorlix_intake_set_quality), for the outputs
// the intake encodes itself.
#ifndef VORLIX_INTAKE_QUALITY_H
#define VORLIX_INTAKE_QUALITY_H

namespace vorlix_intake {

// 1 to 100; the library's default (85) until the host sets one.
int quality();
void set_quality(int quality);  // clamped to 1 to 100

}  // namespace vorlix_intake

#endif
