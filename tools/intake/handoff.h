// Handing pixels and bytes to the library, which opens files by name only.
//
// First choice: an anonymous memory file, named through /proc/self/fd. When
// memfd_create is refused, an unnamed temporary file in TMPDIR, named the
// same way. Neither has a name in any folder, so nothing is left behind
// whatever ends the process. Both need /proc; where it is missing the
// callers fall back (the library's own decode of the original file, or a
// private folder in TMPDIR that the hosts' stop handlers remove). The
// memory file counts against RLIMIT_FSIZE like any file; a picture beyond
// the limit takes the same fallbacks.
#ifndef VORLIX_INTAKE_HANDOFF_H
#define VORLIX_INTAKE_HANDOFF_H

#include <cstddef>
#include <string>
#include <vector>

namespace vorlix_intake {

// The name under which the library opens fd.
std::string fd_path(int fd);

// A file without a name in any folder that the library can open by path;
// -1 (errno set) when none can be made here.
int anonymous_file();

// A private folder under TMPDIR (or /tmp) for the hand-off where no file
// without a name can be opened by the library (no /proc), for a cover
// crop's decode at the source's size (a TGA: the library takes the format
// from the name) and for an output whose EXIF data is kept. Its names are
// kept where vorlix_intake_remove_scratch(), safe in a signal handler, finds
// them: the hosts' stop handlers remove it.
constexpr int kScratchFiles = 5;
constexpr int kStagedOutput = 3;   // the file slot of an output staged for its metadata
constexpr int kStagedPicture = 4;  // the resized picture a .webp output is encoded from

class ScratchFolder {
 public:
  ScratchFolder() = default;
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder();
  bool made() const { return made_; }
  // The folder, once; false with `why` set.
  bool make(std::string* why);
  // Slot k's path: 0 a decoded TGA, 1 a turned PNM, 2 a stream's copy,
  // kStagedOutput the staged output, kStagedPicture the resized picture.
  static const char* file(int k);

 private:
  bool made_ = false;
};

// Removes the scratch folder a call in progress holds, if any.
// Async-signal-safe.
void remove_scratch_in_progress();

// Bytes (a PNM the intake made, or a stream's copy) for the library to open
// by name: in a file without a name when one can be made and sized, else
// (with a scratch folder) in the scratch folder's file `slot`.
class HandOff {
 public:
  HandOff() = default;
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;
  ~HandOff();
  // Room for `size` bytes at data(); false with `why` set. A PNM may go
  // into the kept memory file, which can be longer than it (the library
  // reads what its header names); bytes whose length is theirs (a stream's
  // copy, which the library reports and decodes whole) get a file of
  // their own.
  bool create(std::size_t size, ScratchFolder* scratch, int slot, std::string* why,
              bool exact_length = false);
  unsigned char* data() { return map_ ? map_ : buffer_.data(); }
  // Done writing: the library may open path(). False with `why` set.
  bool finish(std::string* why);
  const std::string& path() const { return path_; }
  // The bytes while the kept memory file holds them (mapped from call to
  // call), else nullptr.
  const unsigned char* kept_bytes() const;

 private:
  void unmap();
  int fd_ = -1;
  bool kept_ = false, named_ = false;
  unsigned char* map_ = nullptr;
  std::size_t size_ = 0;
  std::vector<unsigned char> buffer_;
  std::string path_;
};

// A binary PNM header for w x h.
std::string pnm_header(long w, long h, int channels);

// The hand-off of a picture with alpha, which PNM cannot hold: a raw TGA
// (32 bits, 8 of them alpha, top row first) that the library reads as
// RGBA. tga_header() is its header for w x h (at most 65535 a side);
// to_tga_order() puts `count` RGBA pixels into its BGRA order in place.
constexpr long kMaxTgaSide = 65535;
std::string tga_header(long w, long h);
void to_tga_order(unsigned char* pixels, std::size_t count);

// A picture handed over (the decoded PNM) mapped for reading.
class Mapped {
 public:
  Mapped() = default;
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  ~Mapped();
  bool open(const std::string& path);
  const unsigned char* data() const { return static_cast<const unsigned char*>(map_); }
  std::size_t size() const { return size_; }

 private:
  void* map_ = nullptr;
  std::size_t size_ = 0;
};

// The whole of a file by descriptor (when fd >= 0) or by name.
bool slurp(int fd, const char* path, std::vector<unsigned char>* bytes);

}  // namespace vorlix_intake

#endif
