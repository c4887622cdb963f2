// JPEGs rewritten by libjpeg without decoding their pixels, for tests that
// need the layouts stb_image_write does not write.
#ifndef VORLIX_TEST_JPEG_RECODE_H
#define VORLIX_TEST_JPEG_RECODE_H

#include <string>

namespace vt {

// The same coefficients as `jpeg` (a whole JPEG), written progressive (the
// usual progression) or sequential, with a restart marker every
// `restart_mcus` MCUs (0 for none). Empty when libjpeg fails.
std::string recode_jpeg(const std::string& jpeg, bool progressive, int restart_mcus);

}  // namespace vt

#endif
