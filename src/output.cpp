#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <stb_image_write.h>

#include "internal.h"
#include "vorlix.h"

namespace vorlix {
namespace {

constexpr std::size_t kBufferSize = 1 << 16;  // the JPEG encoder writes in 64-byte pieces

// A name unlikely to exist already; O_EXCL settles any collision.
std::string temporary_name(const std::string& target, unsigned attempt) {
  std::size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  unsigned long tag = static_cast<unsigned long>(now.tv_nsec) ^
                      (static_cast<unsigned long>(getpid()) << 20) ^ (attempt * 2654435761u);
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%06lx.tmp", tag & 0xffffffUL);
  // The leading dot keeps the file out of directory listings and out of a
  // batch that reads the same directory.
  return dir + "." + base + suffix;
}

// Opens a fresh temporary file beside target, with the permission bits that
// a plain fopen would give a new file (0666 less the umask, applied by the
// kernel) or, when replacing, the owner and bits of the file it replaces. A
// replacement starts private so that nobody can open it while its bits are
// wider than the old file's. -1 when no such file can be made, or when the
// owner cannot be kept (then the target is better written in place).
int open_temporary(const std::string& target, const struct stat* replaced, std::string& name) {
  for (unsigned attempt = 0; attempt < 16; ++attempt) {
    name = temporary_name(target, attempt);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, replaced ? 0600 : 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      break;
    }
    if (replaced == nullptr) return fd;
    bool owner_kept = (replaced->st_uid == geteuid() && replaced->st_gid == getegid()) ||
                      fchown(fd, replaced->st_uid, replaced->st_gid) == 0;
    if (owner_kept && fchmod(fd, replaced->st_mode & 07777) == 0) return fd;
    ::close(fd);
    ::unlink(name.c_str());
    break;
  }
  name.clear();
  return -1;
}

// Whether target may be replaced by a new file moved over it. Anything else
// is written in place, as a plain fopen would: a symbolic link is written
// through, a device or FIFO takes the bytes as they come, a file with other
// hard links keeps them, and a file we may not write stays protected (the
// direct open then fails as it would without the temporary file).
bool replaceable(const char* path, const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 &&
         ::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0;
}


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

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() noexcept {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

bool OutputFile::open(const char* path) {
  target_ = path;
  struct stat st{};
  bool exists = ::lstat(path, &st) == 0;
  if (!exists || replaceable(path, st)) {
    int fd = open_temporary(target_, exists ? &st : nullptr, temp_);
    if (fd >= 0) {
      file_ = ::fdopen(fd, "wb");
      if (file_ == nullptr) {
        ::close(fd);
        discard();
      }
    }
  }
  if (file_ == nullptr) file_ = std::fopen(path, "wb");
  if (file_ == nullptr) return false;
  std::setvbuf(file_, nullptr, _IOFBF, kBufferSize);
  return true;
}

void OutputFile::write(void* context, void* data, int size) noexcept {
  auto* self = static_cast<OutputFile*>(context);
  if (self->failed_ || size <= 0) return;
  if (std::fwrite(data, 1, static_cast<std::size_t>(size), self->file_) !=
      static_cast<std::size_t>(size))
    self->failed_ = true;
}

bool OutputFile::commit() {
  if (file_ == nullptr) return false;
  bool ok = !failed_;
  if (std::fflush(file_) != 0) ok = false;
  if (std::fclose(file_) != 0) ok = false;
  file_ = nullptr;
  if (!temp_.empty()) {
    if (ok && std::rename(temp_.c_str(), target_.c_str()) != 0) ok = false;
    if (ok) temp_.clear();  // moved into place: nothing left to remove
  }
  discard();
  return ok;
}

constexpr SaveRule kPngRule{Encoder::Png, "Failed to write PNG output: %s"};
constexpr SaveRule kFallbackRule{Encoder::Png, "Failed to write output image '%s' with format fallback"};

struct ExtensionRule {
  const char* extension;
  SaveRule rule;
};

constexpr ExtensionRule kExtensionRules[] = {
    {".png", kPngRule},
    {".jpg", {Encoder::Jpeg, "Failed to write JPEG output (quality %d): %s"}},
    {".jpeg", {Encoder::Jpeg, "Failed to write JPEG output (quality %d): %s"}},
    {".bmp", {Encoder::Bmp, "Failed to write BMP output: %s"}},
    {".tga", {Encoder::Tga, "Failed to write TGA output: %s"}},
};

int encode(Encoder encoder, OutputFile& out, int w, int h, int channels,
           const unsigned char* pixels, int quality) {
  switch (encoder) {
    case Encoder::Jpeg:
      return stbi_write_jpg_to_func(OutputFile::write, &out, w, h, channels, pixels, quality);
    case Encoder::Bmp:
      return stbi_write_bmp_to_func(OutputFile::write, &out, w, h, channels, pixels);
    case Encoder::Tga:
      return stbi_write_tga_to_func(OutputFile::write, &out, w, h, channels, pixels);
    case Encoder::Png:
      break;
  }
  return stbi_write_png_to_func(OutputFile::write, &out, w, h, channels, pixels, w * channels);
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

Extension path_extension(const char* path) noexcept {
  const char* dot = std::strrchr(path, '.');
  if (dot == nullptr) return {false, {}};
  return {true, std::string_view(dot)};
}

SaveRule save_rule(const char* path) noexcept {
  Extension ext = path_extension(path);
  if (!ext.present) return kPngRule;
  for (const ExtensionRule& row : kExtensionRules)
    if (iequals(ext.text, row.extension)) return row.rule;
  return kFallbackRule;
}

bool writable_extension(std::string_view extension) noexcept {
  for (const ExtensionRule& row : kExtensionRules)
    if (iequals(extension, row.extension)) return true;
  return false;
}

// JPEG and TGA store each side in 16 bits. The PNG encoder forms its row
// buffer size in an int and grows its compressed stream by doubling an int
// capacity, which overflows once the stream passes about 1.6 GB: at most 4
// bytes a pixel and 9 bits a byte keep 350 million pixels below that.
bool beyond_limits(int width, int height, Encoder encoder) noexcept {
  std::int64_t pixels = static_cast<std::int64_t>(width) * height;
  return width > VORLIX_MAX_SIDE || height > VORLIX_MAX_SIDE || pixels > VORLIX_MAX_PIXELS ||
         (encoder == Encoder::Png && pixels > VORLIX_MAX_PNG_PIXELS);
}

bool save_image(const SaveRule& rule, const char* path, int width, int height, int channels,
                const unsigned char* pixels, int quality) {
  OutputFile out;
  bool written = out.open(path) &&
                 encode(rule.encoder, out, width, height, channels, pixels, quality) != 0 &&
                 out.commit();
  if (!written) {
    if (rule.encoder == Encoder::Jpeg)
      set_error(rule.failure, quality, path);
    else
      set_error(rule.failure, path);
  }
  return written;
}

}  // namespace vorlix
