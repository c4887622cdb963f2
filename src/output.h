// A file being written by an encoder.
#ifndef VORLIX_OUTPUT_H
#define VORLIX_OUTPUT_H

#include <cstdio>
#include <string>

namespace vorlix {

// Receives an encoder's bytes and puts them on disk so that an existing
// regular file is only ever replaced by a complete new one: the bytes go to a
// hidden temporary file in the target's directory, which is renamed over the
// target after a checked flush and close. Targets that are not regular files
// (symbolic links, devices, FIFOs), and directories that refuse a temporary
// file, are written directly. Every write is checked either way.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  bool open(const char* path);
  // In the form of stb_image_write's write callback; context is an OutputFile.
  static void write(void* context, void* data, int size) noexcept;
  // Flushes, closes and moves the file into place. False when any write,
  // the flush, the close or the rename failed; a temporary file is removed.
  bool commit();

 private:
  void discard() noexcept;

  std::string target_;
  std::string temp_;  // empty when writing straight to the target
  std::FILE* file_ = nullptr;
  bool failed_ = false;
};

}  // namespace vorlix

#endif
