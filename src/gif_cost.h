// The decoding work a GIF's first frame asks of stb_image.
#ifndef VORLIX_GIF_COST_H
#define VORLIX_GIF_COST_H

#include <cstdio>

namespace vorlix {

// Reads a GIF from the start of file (any position on return) and tells
// whether decoding its first frame would cost far more than its pixels need.
// stb's LZW decoder walks a code's whole prefix chain for every code, even
// after the frame is full, so a small file of long chains keeps it busy for
// minutes. The walk is counted here as stb would do it, without pixels: a
// valid frame walks exactly its width x height, and a frame is refused when
// the walk exceeds twice that plus a fixed allowance.
bool gif_first_frame_too_costly(std::FILE* file) noexcept;

}  // namespace vorlix

#endif
