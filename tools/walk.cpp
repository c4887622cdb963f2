#include "walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace walk {

Walker::Walker(std::string root, std::function<bool(const char*)> files, bool follow_links)
    : root_(std::move(root)), files_(std::move(files)), follow_(follow_links) {}

Walker::~Walker() {
  for (Frame& f : frames_) closedir(f.dir);
}

// Reads the files of the folder open as `fd` (which it takes) into `folder`
// and keeps its stream for the subfolders; false when the folder is one
// already seen or skipped (nothing to report) or cannot be read (`error`).
bool Walker::enter(int fd, const std::string& path, const std::string& rel, Folder* folder) {
  folder->path = path;
  folder->rel = rel;
  folder->files.clear();
  folder->error.clear();
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    folder->error = std::strerror(errno);
    close(fd);
    return true;
  }
  std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
  if (skip_.count(id) || !seen_.insert(id).second) {
    close(fd);
    return false;
  }
  DIR* dir = fdopendir(fd);
  if (!dir) {
    folder->error = std::strerror(errno);
    close(fd);
    return true;
  }
  errno = 0;
  while (dirent* e = readdir(dir)) {
    if (!files_(e->d_name)) continue;
    unsigned char type = e->d_type;
    if (type == DT_DIR) continue;
    if (type == DT_LNK || type == DT_UNKNOWN) {
      // A folder (or a link to one) with a file's name is no file.
      struct stat target {};
      if (fstatat(fd, e->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode)) continue;
    }
    folder->files.emplace_back(e->d_name);
  }
  if (errno != 0) {
    folder->error = std::strerror(errno);
    folder->files.clear();
    closedir(dir);
    return true;
  }
  std::sort(folder->files.begin(), folder->files.end());
  rewinddir(dir);
  folder->fd = dirfd(dir);
  frames_.push_back(Frame{dir, path, rel});
  return true;
}

bool Walker::next(Folder* folder) {
  if (!started_) {
    started_ = true;
    int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      *folder = Folder{root_, "", {}, std::strerror(errno)};
      return true;
    }
    if (enter(fd, root_, "", folder)) return true;
  }
  while (!frames_.empty()) {
    Frame& top = frames_.back();
    errno = 0;
    dirent* e = readdir(top.dir);
    if (!e) {
      closedir(top.dir);
      frames_.pop_back();
      continue;
    }
    const char* name = e->d_name;
    if (name[0] == '.') continue;  // ".", "..", and hidden folders
    bool folder_like = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN || (follow_ && e->d_type == DT_LNK)) {
      struct stat st {};
      folder_like = fstatat(dirfd(top.dir), name, &st, follow_ ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISDIR(st.st_mode);
    }
    if (!folder_like) continue;
    std::string rel = top.rel.empty() ? name : top.rel + "/" + name;
    std::string path = top.path + "/" + name;
    int fd = openat(dirfd(top.dir), name,
                    O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_ ? 0 : O_NOFOLLOW));
    if (fd < 0) {
      // Replaced by a link since it was listed: not followed, not a fault.
      if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) continue;
      *folder = Folder{path, rel, {}, std::strerror(errno)};
      return true;
    }
    if (enter(fd, path, rel, folder)) return true;
  }
  return false;
}

bool up_to_date_at(int in_dir, const char* in, int out_dir, const char* out) {
  struct stat i {};
  struct stat o {};
  if (fstatat(out_dir, out, &o, 0) != 0 || !S_ISREG(o.st_mode) || fstatat(in_dir, in, &i, 0) != 0)
    return false;
  if (o.st_mtim.tv_sec != i.st_mtim.tv_sec) return o.st_mtim.tv_sec > i.st_mtim.tv_sec;
  return o.st_mtim.tv_nsec > i.st_mtim.tv_nsec;
}

bool up_to_date(const std::string& in, const std::string& out) {
  return up_to_date_at(AT_FDCWD, in.c_str(), AT_FDCWD, out.c_str());
}

}  // namespace walk
