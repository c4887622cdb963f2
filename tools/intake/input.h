// The intake's input: a regular file kept open and read where a decoder
// needs it, or a stream read whole into memory once.
#ifndef VORLIX_INTAKE_INPUT_H
#define VORLIX_INTAKE_INPUT_H

#include <cstddef>
#include <string>
#include <vector>

namespace vorlix_intake {

// The input: a regular file stays open and is read where the decoder
// needs it (never whole: a tail after the end marker, sparse or a phone's
// video, is never read); a stream (pipe, FIFO, device) is read to its end
// into memory once, within the library's bound, since it cannot be read
// again.
// The kind of file the first bytes of one name (kOther when none the
// intake decodes).
int signature_kind(const unsigned char* head, std::size_t size);

class Input {
 public:
  enum Kind {
    kOther,   // not a JPEG, or nothing the intake opens: the library's call
    kJpeg,    // starts with FF D8 FF
    kWebp,    // RIFF ... WEBP
    kHeic,    // ISO base media file with an HEVC brand (heic, heix, hevc, ...)
    kAvif,    // ISO base media file with an AV1 brand (avif, avis)
    kPng,     // starts with the PNG signature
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
  // For decoders that read from memory (WebP, HEIF): a regular file read
  // whole into bytes(), once (at most VORLIX_MAX_STREAM_BYTES); a stream's
  // are there already. False with `why` set.
  bool read_whole(std::string* why);
  // A regular file is no longer read here (the library opens it itself):
  // its descriptor goes now, not counted against the process's limit while
  // the library works.
  void close_file();

 private:
  int fd_ = -1;
  bool stream_ = false, whole_ = false;
  long long size_ = 0;
  std::vector<unsigned char> bytes_;
};

}  // namespace vorlix_intake

#endif
