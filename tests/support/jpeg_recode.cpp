/*
 * Carries a JPEG's quantised coefficients from a libjpeg decompressor straight to a compressor, so
 * nothing is requantised. A fatal libjpeg error jumps back into recode_jpeg, which then returns an
 * empty string.
 */
#include "jpeg_recode.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

// clang-format off: jpeglib.h needs the declarations of stdio.h first.
#include <jpeglib.h>
// clang-format on

namespace vt {
namespace {

struct Failure {
  // Must stay first: fail casts the pointer to this member back to Failure.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void fail(j_common_ptr info) { std::longjmp(reinterpret_cast<Failure*>(info->err)->jump, 1); }

}  // namespace

std::string recode_jpeg(const std::string& jpeg, bool progressive, int restart_mcus) {
  jpeg_decompress_struct in{};
  jpeg_compress_struct out{};
  Failure failure{};
  in.err = out.err = jpeg_std_error(&failure.mgr);
  // libjpeg's default handler would exit the process.
  failure.mgr.error_exit = fail;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  volatile bool written = false;  // set between setjmp and a longjmp
  if (setjmp(failure.jump) == 0) {
    jpeg_create_decompress(&in);
    jpeg_create_compress(&out);
    jpeg_mem_src(&in, reinterpret_cast<const unsigned char*>(jpeg.data()),
                 static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&in, TRUE);
    jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&in);
    jpeg_copy_critical_parameters(&in, &out);
    // Set after the copy, which resets the compressor to libjpeg's defaults.
    if (progressive) jpeg_simple_progression(&out);
    out.restart_interval = static_cast<unsigned>(restart_mcus);
    jpeg_mem_dest(&out, &buffer, &size);
    jpeg_write_coefficients(&out, coefficients);
    jpeg_finish_compress(&out);
    // Releases the coefficient arrays, so it must follow the write that reads them.
    jpeg_finish_decompress(&in);
    written = true;
  }
  // Reached after failures too; destroying a still zeroed struct does nothing.
  jpeg_destroy_compress(&out);
  jpeg_destroy_decompress(&in);
  std::string result;
  if (written) result.assign(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return result;
}

}  // namespace vt
