// Small file systems made for one test: a tmpfs that can be filled (no
// space, no inode left) or made read-only.
#ifndef VORLIX_TEST_MOUNTS_H
#define VORLIX_TEST_MOUNTS_H

#include <string>

namespace vt {

// A tmpfs mounted on a fresh folder for the object's lifetime; root only.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& where, const std::string& options);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

// Fills what is left of the file system with one file ("filler"), and
// every inode left with empty ones when inodes is true.
void fill(const SmallFileSystem& m, bool inodes);

}  // namespace vt

#endif
