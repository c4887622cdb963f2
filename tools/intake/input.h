// The intake's input: a regular file kept open and read where a decoder
// needs it, or a stream read whole into memory once.
#ifndef VORLIX_INTAKE_INPUT_H
#define VORLIX_INTAKE_INPUT_H

#include <string>
#include <vector>

namespace vorlix_intake {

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
  // A regular file is no longer read here (the library opens it itself):
  // its descriptor goes now, not counted against the process's limit while
  // the library works.
  void close_file();

 private:
  int fd_ = -1;
  bool stream_ = false;
  long long size_ = 0;
  std::vector<unsigned char> bytes_;
};

}  // namespace vorlix_intake

#endif
