// The intake's colour entry on any bytes: a PNG's chunks read up to its
// pixels (iCCP inflated, eXIf's orientation), and the bytes (or the
// profile found in them) taken as an ICC profile by Little CMS, named and
// applied to small grey, grey and alpha, RGB, RGBA and CMYK pictures.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "colour.h"
#include "harness.h"
#include "png.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorlix_intake::PngHeader ph;
  const bool png = vorlix_intake::read_png_chunks(data, size, &ph);
  fuzz::check(!png || (ph.width > 0 && ph.height > 0), "a PNG read has a size");
  fuzz::check(ph.orientation >= 0 && ph.orientation <= 8, "an orientation from 0 to 8");
  fuzz::check(ph.icc.size() <= vorlix_intake::kMaxProfileBytes, "a profile within the bound");
  const std::vector<unsigned char> icc =
      png ? ph.icc : std::vector<unsigned char>(data, data + size);
  vorlix_intake::colour_name(icc, 0, 0);
  for (int channels = 1; channels <= 4; ++channels) {
    std::vector<unsigned char> pixels(4 * 3 * channels);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 37);
    const std::vector<unsigned char> before = pixels;
    vorlix_intake::Decoded pic;
    pic.width = 4;
    pic.height = 3;
    pic.channels = channels;
    pic.pixels = pixels.data();
    pic.icc = icc;
    std::string notice;
    const bool used = vorlix_intake::to_srgb(&pic, &notice);
    fuzz::check(used || pixels == before, "a profile not used leaves the pixels");
    fuzz::check(used == notice.empty(), "a notice exactly when the profile is not used");
    for (std::size_t i = channels % 2 == 0 ? static_cast<std::size_t>(channels - 1) : pixels.size();
         i < pixels.size(); i += static_cast<std::size_t>(channels))
      fuzz::check(pixels[i] == before[i], "alpha is never changed");
  }
  // Code points from the first two bytes.
  if (size >= 2) {
    std::vector<unsigned char> rgb(12 * 3, 200);
    vorlix_intake::Decoded pic;
    pic.width = 4;
    pic.height = 3;
    pic.channels = 3;
    pic.pixels = rgb.data();
    pic.cicp_primaries = data[0];
    pic.cicp_transfer = data[1];
    std::string notice;
    vorlix_intake::to_srgb(&pic, &notice);
  }
  std::vector<unsigned char> cmyk(12 * 4, 77), out(12 * 3);
  std::string notice;
  vorlix_intake::cmyk_to_srgb(cmyk.data(), 12, size % 2 == 0, icc, out.data(), &notice);
  return 0;
}
