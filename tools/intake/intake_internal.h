// What the intake's resize (intake.cpp) and its memory estimate (peak.cpp)
// share: the input as the intake reads it, the header read, and the sizes
// worked out as the library works them out.
#ifndef VORLIX_INTAKE_INTERNAL_H
#define VORLIX_INTAKE_INTERNAL_H

#include <cstddef>
#include <string>
#include <vector>

namespace vorlix_intake {

struct Request {
  const char* in;
  const char* out;
  int op, a, b, flags;
};

// Orientations 5 to 8 swap the sides.
inline bool transposes(int orientation) { return orientation >= 5; }

// libjpeg-turbo's size at scale m/8 (jdiv_round_up).
inline long scaled(long side, int m) { return (side * m + 7) / 8; }

// The smallest m/8 that keeps both stored sides at least 5/2 times the
// stored target; 8 when none is smaller.
int choose_scale(long w, long h, long tw, long th);

// The target for a source of w x h; false when the library would refuse
// the arguments (it then says why). With SHRINK_ONLY, a fit, thumbnail or
// percent that would enlarge keeps the source's size.
bool target_size(const Request& r, long w, long h, int* tw, int* th);

// Whether the library refuses a target of w x h before decoding.
bool beyond_limits(int w, int h);

// The input: a regular file stays open and is read where the decoder
// needs it (never whole: a tail after the end marker, sparse or a phone's
// video, is never read); a stream (pipe, FIFO, device) is read to its end
// into memory once, within the library's bound, since it cannot be read
// again.
class Input {
 public:
  enum Kind {
    kOther,   // not a JPEG, or nothing the intake opens: the library's call
    kJpeg,    // starts with FF D8 FF
    kFailed,  // a stream whose read failed: the reason is in `why`
  };
  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input();
  Kind open(const char* path, std::string* why);
  bool stream() const { return stream_; }
  int fd() const { return fd_; }
  const std::vector<unsigned char>& bytes() const { return bytes_; }
  long long size() const { return size_; }
  // A stream's bytes are no longer needed (its picture is decoded).
  void drop_bytes() { std::vector<unsigned char>().swap(bytes_); }

 private:
  int fd_ = -1;
  bool stream_ = false;
  long long size_ = 0;
  std::vector<unsigned char> bytes_;
};

struct Header {
  long width = 0, height = 0;
  int components = 0, orientation = 0;
  bool progressive = false, arithmetic = false;
  int max_h = 1, max_v = 1;
  int h[4] = {1, 1, 1, 1}, v[4] = {1, 1, 1, 1};
  bool multiscan = false;  // libjpeg holds the whole image's coefficients
};

// The frame header and the EXIF orientation (IFD0's only) of a JPEG input;
// false with libjpeg's reason.
bool read_header(const Input& in, Header* h, std::string* why);

// The most scans the library decodes, and its words beyond them.
constexpr long kMaxScans = 100;
extern const char kTooManyScans[];

// The scans (start-of-scan markers) of the JPEG, walked as the library
// walks it: segments skipped by their lengths, scan data passed over to
// the next marker, up to the end marker; counting stops past kMaxScans.
long count_scans(const Input& in);

}  // namespace vorlix_intake

#endif
