// How many scans a JPEG file asks stb_image to decode.
#ifndef VORLIX_JPEG_SCANS_H
#define VORLIX_JPEG_SCANS_H

#include <cstdint>
#include <cstdio>

namespace vorlix {

// A progressive JPEG may hold any number of scans, and stb decodes every one
// over the whole image: a kilobyte of empty scans claiming a large image
// costs minutes. Encoders write a handful (the usual progression has 10, a
// greyscale one 6), so more than this many is refused.
constexpr long kMaxJpegScans = 100;

// stb reads the bytes between markers (scan data, and the zeros of a file
// whose end marker is missing) to the end of the file, 8 to 16 s per GiB.
// The Huffman codes of one 8x8 block of one component take at most 1,665
// bits, twice that with every byte stuffed: 6.5 bytes per pixel. Data
// between markers beyond 8 bytes per pixel and component of the frame
// (its size rounded up to whole 16x16 blocks), plus a megabyte, is no
// picture of that size; before the frame header only the megabyte.
//
// From the frame header on, the walk also follows the loop in which stb
// decodes scans. stb ends that loop with success wherever a marker does
// not parse (a stray byte between segments, an unknown or misplaced
// marker, a table it cannot read), and ends a scan early, with success,
// where a restart marker is missing; its bit reader reads zeros once the
// data ends. What it has not decoded by then stays zero: flat green. Such
// a file is cut_short, and so is one whose scan lacks the data its MCUs
// need at the least: two bits for each 8x8 block of a sequential scan (a
// DC and an AC code), one for each block of a progressive DC scan, one for
// each restart interval of a progressive AC scan.
struct JpegCheck {
  bool too_many_scans;
  bool too_much_data;
  bool cut_short;  // stb would stop before every MCU of every scan is decoded
  // Where the end-of-image marker ends, as far as the walk follows stb
  // there; -1 when it does not. stb reads the file in order, so a decode
  // that reached that marker has read that far.
  long end_of_image;
  int width, height;  // from the frame header; 0 when none was reached
};

// Reads the file from its start (any position on return), walking it as
// stb does: marker segments are skipped by their lengths (so an embedded
// thumbnail's scans inside an APP segment are not counted), scan data is
// passed over to the next marker, and the walk stops at the end-of-image
// marker, after more than kMaxJpegScans scans, or once the data between
// markers exceeds its bound. Whatever follows the image (phones append
// videos) is never read, and a huge sparse file costs no more than its
// image. With to_frame the walk ends at the frame header: stb's header
// reader also passes over the bytes between the segments before it.
JpegCheck check_jpeg_scans(std::FILE* file, bool to_frame) noexcept;

}  // namespace vorlix

#endif
