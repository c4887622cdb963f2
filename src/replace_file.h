// The file an encoder's bytes go to: an existing regular file is only ever
// replaced by a complete new one, keeping its metadata.
#ifndef VORLIX_REPLACE_FILE_H
#define VORLIX_REPLACE_FILE_H

#include <limits.h>
#include <sys/stat.h>

#include <cstddef>

#include "internal.h"

namespace vorlix {

// Receives an encoder's bytes and puts them on disk so that an existing
// regular file is only ever replaced by a complete new one.
//
// Where the file system has O_TMPFILE the bytes go to an unnamed file in the
// target's folder, which is given a hidden name (".NAME.xxxxxx.tmp") only
// once every byte is written and then renamed over the target: a process
// killed before that leaves nothing behind. Elsewhere the named temporary
// file is created when the first bytes arrive (so not during a PNG's whole
// compression) and removed on any failure. A replacement takes the old
// file's owner, group, permission bits and extended attributes (its ACL),
// checked on the new file itself.
//
// Written in place instead: targets that are not regular files, that have
// other hard links, that the process may not write, whose owner, group, bits
// or attributes the new file cannot take, and targets in a folder that
// refuses a new entry (EACCES, EPERM). Their bytes are held in memory until
// the image is complete, and a regular file is given room for the new image
// before its first byte is overwritten.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { discard(); }

  // Decides where the bytes go; false when the write cannot start. path
  // must outlive the object.
  bool open(const char* path);
  // In the form of stb_image_write's write callback; context is an OutputFile.
  static void write(void* context, void* data, int size) noexcept;
  // Writes what is buffered, closes and moves the file into place. False
  // when any write, the close, the naming or the rename failed; a temporary
  // file of this call is removed.
  bool commit() noexcept;
  // errno of the system call that made open, write or commit fail; 0 when
  // none did.
  int error() const noexcept { return error_; }

 private:
  enum class Mode { InPlace, Unnamed, Named };

  bool decide(const char* path);
  bool fail() noexcept;  // records errno (the first failure's) and returns false
  bool start() noexcept;
  bool choose_in_place() noexcept;
  bool open_named() noexcept;
  bool keep_metadata(int fd) noexcept;
  bool hold(const unsigned char* bytes, std::size_t count) noexcept;
  bool write_in_place() noexcept;
  bool flush() noexcept;
  bool name_unnamed() noexcept;
  void make_name(unsigned attempt) noexcept;
  void discard() noexcept;

  const char* target_ = nullptr;  // the caller's path, which outlives the write
  const char* base_ = nullptr;    // its last component
  int dir_ = -1;                  // the target's folder (O_PATH)
  int fd_ = -1;
  Mode mode_ = Mode::InPlace;
  bool replacing_ = false;  // an existing file is replaced: keep its metadata
  struct stat old_ {};
  std::size_t name_max_ = NAME_MAX;
  char temp_[NAME_MAX + 1] = {};  // a temporary name of this call, while it exists
  bool started_ = false;
  bool failed_ = false;
  int error_ = 0;
  MallocPtr buffer_;  // the write buffer; in place, the whole image
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
};

}  // namespace vorlix

#endif
