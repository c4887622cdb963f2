// The small picture (small.h).
#include "small.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "decoder.h"
#include "jpeg.h"
#include "resample.h"
#include "turn.h"

namespace vorlix_intake {
namespace {

// The decoded picture in a plain buffer of the process's, freed once it is
// resampled.
class BufferRoom final : public PixelRoom {
 public:
  unsigned char* room(long width, long height, int channels, std::string* why) override {
    // Each factor is widened before multiplying, so the product is computed in size_t and not in
    // int or long. A second call frees the earlier buffer, and pointers into it die.
    pixels_.reset(static_cast<unsigned char*>(
        std::malloc(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                    static_cast<std::size_t>(channels))));
    if (!pixels_) *why = "out of memory for the decoded picture";
    return pixels_.get();
  }
  void release() { pixels_.reset(); }

 private:
  // Memory from malloc has to go back through free, not the delete a plain unique_ptr would use.
  struct Free {
    void operator()(unsigned char* p) const { std::free(p); }
  };
  std::unique_ptr<unsigned char, Free> pixels_;
};

}  // namespace

bool small_picture(const Input& in, int m, int orientation, int tw, int th, Picture* out,
                   bool* staged, std::string* why, std::string* notice,
                   std::vector<unsigned char>* icc) {
  BufferRoom room;
  Decoded pic;
  if (!decode_jpeg(in, m, 1, true, &room, &pic, staged, why, notice)) return false;
  // Taken before the resample, which doesn't read it, so the caller has the profile even when that
  // fails.
  icc->swap(pic.icc);
  if (!shrink_decoded(pic, orientation, tw, th, out)) {
    *why = "out of memory resampling the decoded picture";
    return false;
  }
  return true;
}

bool shrink_decoded(const Decoded& pic, int orientation, int tw, int th, Picture* out) {
  const bool swap = transposes(orientation);
  // An upright 67 x 100 target at orientation 6 is resampled as 100 x 67, and turn() swaps the
  // sides back.
  const int sw = swap ? th : tw, sh = swap ? tw : th;  // the target as stored
  std::vector<unsigned char> stored(static_cast<std::size_t>(sw) * static_cast<std::size_t>(sh) *
                                    static_cast<std::size_t>(pic.channels));
  // The region may end inside the last column: 1001 pixels at 1/8 cover 125.125. Each side falls
  // back to the full decoded size on its own.
  const double rw = pic.region_w > 0 ? pic.region_w : static_cast<double>(pic.width);
  const double rh = pic.region_h > 0 ? pic.region_h : static_cast<double>(pic.height);
  if (!resample(pic.pixels, pic.width, pic.height, pic.channels, rw, rh, stored.data(), sw, sh))
    return false;
  out->w = tw;
  out->h = th;
  out->channels = pic.channels;
  if (orientation > 1) {
    // Swapping sides keeps the byte count, so the stored size fits. turn() takes the stored sides,
    // not tw and th.
    out->pixels.resize(stored.size());
    turn(stored.data(), sw, sh, pic.channels, orientation, out->pixels.data());
  } else {
    out->pixels.swap(stored);
  }
  return true;
}

}  // namespace vorlix_intake
