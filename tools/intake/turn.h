// Pictures turned upright by their EXIF orientation (1 to 8).
#ifndef VORLIX_INTAKE_TURN_H
#define VORLIX_INTAKE_TURN_H

namespace vorlix_intake {

// Orientations 5 to 8 swap the sides.
inline bool transposes(int orientation) { return orientation >= 5; }

// Copies a stored w x h picture of packed rows into its upright form at dst
// (uh rows of uw pixels, the sides swapped when the orientation transposes).
void turn(const unsigned char* src, long w, long h, int channels, int orientation,
          unsigned char* dst);

}  // namespace vorlix_intake

#endif
