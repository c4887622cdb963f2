/*
 * Mounts a tmpfs for one object's lifetime and uses up its space or inodes. Callers check
 * mounted() first, since a failed mount leaves a plain folder.
 */
#include "mounts.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace vt {

SmallFileSystem::SmallFileSystem(const std::string& where, const std::string& options)
    : path_(where) {
  ::mkdir(path_.c_str(), 0755);
  mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallFileSystem::~SmallFileSystem() {
  // A lazy detach works even while files are open there.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

void fill(const SmallFileSystem& m, bool inodes) {
  {
    std::string filler = m / "filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
    std::vector<char> block(4096, 'x');
    // A short write continues the loop; only an error ends it.
    while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
    }
    if (fd >= 0) ::close(fd);
  }
  for (int i = 0; inodes && i < 1000; ++i) {
    std::string name = m / ("inode" + std::to_string(i));
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    // Running out of inodes normally ends the loop before its cap.
    if (fd < 0) break;
    ::close(fd);
  }
}

}  // namespace vt
