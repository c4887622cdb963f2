// The walk of a folder tree for recursive batches. It holds one folder's
// list of file names at a time, plus an open directory stream for each
// folder between the top and the one being read: the subfolders are read
// one entry at a time, so a tree of any size costs the same memory (and a
// record of the device and inode of each folder seen, 16 bytes a folder).
#ifndef VORLIX_TOOLS_WALK_H
#define VORLIX_TOOLS_WALK_H

#include <dirent.h>
#include <sys/types.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace walk {

struct Folder {
  std::string path;                // the folder as opened: the root, or root/REL
  std::string rel;                 // its place under the root: "" for the root, else "a/b"
  std::vector<std::string> files;  // the names the filter admitted, sorted by byte
  std::string error;               // the system's reason when it could not be read
  int fd = -1;  // the folder, open until the next call of next() (-1 with `error`)
};

class Walker {
 public:
  // `files` admits a file name (not a folder's): the batch's rule.
  Walker(std::string root, std::function<bool(const char* name)> files, bool follow_links);
  ~Walker();
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;
  // A folder never entered, nor anything under it (the output folder).
  void skip(dev_t dev, ino_t ino) { skip_.insert({dev, ino}); }
  // The next folder: first the root, then each subfolder, depth first.
  // Folders whose name begins with "." are left out, as are symbolic links
  // to folders unless `follow_links`; a folder reached twice (a loop, a
  // bind mount) is read once. False when the walk is over. A folder that
  // cannot be opened or read comes back with `error` set and no files.
  bool next(Folder* folder);

 private:
  struct Frame {
    DIR* dir;
    std::string path, rel;
  };
  bool enter(int fd, const std::string& path, const std::string& rel, Folder* folder);
  std::string root_;
  std::function<bool(const char*)> files_;
  bool follow_, started_ = false;
  std::vector<Frame> frames_;
  std::set<std::pair<dev_t, ino_t>> seen_, skip_;
};

// Whether `out` is a regular file modified after `in`, by the inode's
// times alone (neither is opened). Equal times are not after: a file
// system that keeps whole or even seconds cannot tell an edit made in the
// second the output was written.
bool up_to_date(const std::string& in, const std::string& out);
// The same for names in open folders (a walk's, cheaper than whole paths).
bool up_to_date_at(int in_dir, const char* in, int out_dir, const char* out);

}  // namespace walk

#endif
