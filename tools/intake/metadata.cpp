// EXIF data kept on request (see metadata.h).
#include "metadata.h"

#include <fcntl.h>
#include <libexif/exif-data.h>
#include <libexif/exif-mem.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "replace_file.h"
#include "unique_fd.h"

namespace vorlix_intake {
namespace {

// One segment's payload: its length field counts itself.
constexpr std::size_t kMaxPayload = 65533;

// Reads exactly `size` bytes from offset `at`. A short read goes on where it stopped and EINTR is
// retried, but reaching the end of the file early is a failure, so a truncated segment is never
// taken for a whole one.
bool pread_all(int fd, unsigned char* data, std::size_t size, off_t at) {
  while (size > 0) {
    ssize_t n = pread(fd, data, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
    at += n;
  }
  return true;
}

// `mem` has to stay declared before `data`: members are initialised in that order and `data` is
// made from `mem`. `data` is null when either allocation fails, which is the one thing kept_exif()
// has to check.
struct Exif {
  ExifMem* mem = exif_mem_new_default();
  ExifData* data = mem ? exif_data_new_mem(mem) : nullptr;
  ~Exif() {
    if (data) exif_data_unref(data);
    if (mem) exif_mem_unref(mem);
  }
};

// Removing an entry moves the later ones down, so entry 0 is taken until none is left; an index
// that counted upwards would skip every second entry.
void empty_ifd(ExifContent* c) {
  while (c && c->count > 0) exif_content_remove_entry(c, c->entries[0]);
}

void remove_tag(ExifContent* c, ExifTag tag) {
  if (ExifEntry* e = exif_content_get_entry(c, tag)) exif_content_remove_entry(c, e);
}

// Writes the value over the entry's own bytes, so the entry keeps its type and size. A side of
// 70000 fits a LONG but not a SHORT, whose entry is then removed rather than cut to 16 bits. A tag
// the source did not have is not added.
void set_side(ExifContent* c, ExifTag tag, int value, ExifByteOrder order) {
  ExifEntry* e = exif_content_get_entry(c, tag);
  if (!e || e->components != 1 || !e->data) return;
  if (e->format == EXIF_FORMAT_SHORT && e->size >= 2 && value <= 0xffff)
    exif_set_short(e->data, order, static_cast<ExifShort>(value));
  else if (e->format == EXIF_FORMAT_LONG && e->size >= 4)
    exif_set_long(e->data, order, static_cast<ExifLong>(value));
  else
    exif_content_remove_entry(c, e);
}

}  // namespace

// Walks the segments from just after SOI, using each length to find the next marker. An APP1 of
// another kind is read into `*payload` before it is told apart, so the contents mean something
// only when true is returned.
bool source_exif(const char* path, std::vector<unsigned char>* payload) {
  // Never opened unless regular: opening a FIFO would start its writer.
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  vorlix::UniqueFd f;
  // The path may name something else by the time it is opened: O_NONBLOCK keeps open() from
  // waiting on a FIFO, and fstat() repeats the check on the file really held.
  f.reset(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (f.get() < 0 || fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  unsigned char head[4];
  if (!pread_all(f.get(), head, 2, 0) || head[0] != 0xff || head[1] != 0xd8) return false;
  off_t at = 2;
  // The bound counts fill bytes as well as segments, since each takes one turn of the loop; a file
  // that runs past it is treated as having no EXIF.
  for (int segments = 0; segments < 1024; ++segments) {
    if (!pread_all(f.get(), head, 4, at) || head[0] != 0xff) return false;
    const unsigned marker = head[1];
    if (marker == 0xff) {  // fill byte
      ++at;
      continue;
    }
    // A scan, the end, or a marker without a length: no EXIF before the picture.
    if (marker == 0xda || marker == 0xd9 || (marker >= 0xd0 && marker <= 0xd8) || marker == 0x01)
      return false;
    const std::size_t length = static_cast<std::size_t>(head[2] << 8 | head[3]);
    if (length < 2) return false;
    // At least 8, so that the payload has the six bytes memcmp() compares. With the bytes FF E1 00
    // 10 the length is 16, the payload is 14 bytes from `at` + 4, and the next marker is at `at` +
    // 18.
    if (marker == 0xe1 && length >= 8) {
      payload->resize(length - 2);
      if (!pread_all(f.get(), payload->data(), payload->size(), at + 4)) return false;
      if (std::memcmp(payload->data(), "Exif\0\0", 6) == 0) return true;
    }
    at += static_cast<off_t>(2 + length);
  }
  return false;
}

bool kept_exif(const std::vector<unsigned char>& payload, bool keep_gps, bool reset_orientation,
               int width, int height, std::vector<unsigned char>* kept, std::string* why) {
  Exif exif;
  if (!exif.data) {
    *why = "out of memory for its EXIF data";
    return false;
  }
  ExifData* d = exif.data;
  // Kept as read: libexif neither adds the entries the standard asks for
  // nor drops tags it does not know, and leaves the maker note's bytes.
  exif_data_unset_option(d, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_unset_option(d, EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
  exif_data_set_option(d, EXIF_DATA_OPTION_DONT_CHANGE_MAKER_NOTE);
  exif_data_load_data(d, payload.data(), static_cast<unsigned>(payload.size()));
  // Entry data stays in the byte order of the source, so every number written below has to use it:
  // an orientation of 1 is 00 01 in a big-endian block and 01 00 in a little-endian one.
  const ExifByteOrder order = exif_data_get_byte_order(d);

  // The embedded thumbnail shows the picture before it was resized or cut.
  if (d->data) exif_mem_free(exif.mem, d->data);
  // Cleared together, so that neither saving nor the destructor of `exif` uses the freed thumbnail
  // again.
  d->data = nullptr;
  d->size = 0;
  empty_ifd(d->ifd[EXIF_IFD_1]);
  if (!keep_gps) empty_ifd(d->ifd[EXIF_IFD_GPS]);  // its pointer goes with it
  ExifContent* ifd0 = d->ifd[EXIF_IFD_0];
  if (reset_orientation) {
    ExifEntry* e = exif_content_get_entry(ifd0, EXIF_TAG_ORIENTATION);
    // Only a SHORT is overwritten in place. An orientation of any other type is removed, and a
    // picture without the tag is shown as stored, which is right once the pixels are upright.
    if (e && e->format == EXIF_FORMAT_SHORT && e->components >= 1 && e->size >= 2)
      exif_set_short(e->data, order, 1);
    else if (e)
      exif_content_remove_entry(ifd0, e);
  }
  remove_tag(ifd0, EXIF_TAG_IMAGE_WIDTH);
  remove_tag(ifd0, EXIF_TAG_IMAGE_LENGTH);
  if (width > 0 && height > 0) {
    set_side(d->ifd[EXIF_IFD_EXIF], EXIF_TAG_PIXEL_X_DIMENSION, width, order);
    set_side(d->ifd[EXIF_IFD_EXIF], EXIF_TAG_PIXEL_Y_DIMENSION, height, order);
  } else {
    remove_tag(d->ifd[EXIF_IFD_EXIF], EXIF_TAG_PIXEL_X_DIMENSION);
    remove_tag(d->ifd[EXIF_IFD_EXIF], EXIF_TAG_PIXEL_Y_DIMENSION);
  }
  bool any = false;
  for (int ifd = 0; ifd < EXIF_IFD_COUNT; ++ifd) any = any || d->ifd[ifd]->count > 0;
  if (!any) {  // nothing libexif could read, or nothing left
    kept->clear();
    return true;
  }
  // The first attempt keeps the maker note; only a result over kMaxPayload drops it and saves
  // again. Without a maker note the second attempt comes out just as large and the call fails.
  for (int attempt = 0; attempt < 2; ++attempt) {
    unsigned char* bytes = nullptr;
    unsigned int size = 0;
    exif_data_save_data(d, &bytes, &size);
    if (!bytes || size == 0) {
      if (bytes) exif_mem_free(exif.mem, bytes);
      *why = "libexif cannot write its EXIF data";
      return false;
    }
    if (size <= kMaxPayload) {
      // The saved bytes already begin with "Exif\0\0", so they can follow an APP1 length field as
      // they are.
      kept->assign(bytes, bytes + size);
      exif_mem_free(exif.mem, bytes);
      return true;
    }
    exif_mem_free(exif.mem, bytes);
    remove_tag(d->ifd[EXIF_IFD_EXIF], EXIF_TAG_MAKER_NOTE);
  }
  *why = "its EXIF data is larger than one JPEG segment holds";
  return false;
}

// The last dot of the whole path decides: "a.JPG" is a JPEG, while "a.jpg.png" and "a.jpg/out" are
// not.
bool jpeg_output(const char* path) {
  const char* dot = std::strrchr(path, '.');
  return dot && (strcasecmp(dot, ".jpg") == 0 || strcasecmp(dot, ".jpeg") == 0);
}

bool write_with_exif(const std::string& staged, const char* out,
                     const std::vector<unsigned char>& payload, std::string* why, int* error) {
  *error = 0;
  std::vector<unsigned char> jpeg;
  {
    vorlix::UniqueFd f(open(staged.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    // The INT_MAX limit keeps the cast to int in `put` below exact.
    if (f.get() < 0 || fstat(f.get(), &st) != 0 || st.st_size > INT_MAX) {
      *why = "cannot read back the encoded picture";
      return false;
    }
    jpeg.resize(static_cast<std::size_t>(st.st_size));
    if (!pread_all(f.get(), jpeg.data(), jpeg.size(), 0)) {
      *why = "cannot read back the encoded picture";
      return false;
    }
  }
  if (jpeg.size() < 4 || jpeg[0] != 0xff || jpeg[1] != 0xd8 || payload.size() > kMaxPayload) {
    *why = "the encoded picture is no JPEG";
    return false;
  }
  // After SOI, and after the JFIF APP0 the encoder puts first, as libjpeg
  // places the markers it is asked to write.
  std::size_t at = 2;
  // Eleven bytes reach to the end of "JFIF\0". The segment's length leaves out its two marker
  // bytes: with a length of 16 the insertion point is 2 + 2 + 16 = 20. A length that runs past the
  // end of the file leaves it right after SOI.
  if (jpeg.size() >= 11 && jpeg[2] == 0xff && jpeg[3] == 0xe0 &&
      std::memcmp(&jpeg[6], "JFIF\0", 5) == 0) {
    const std::size_t length = static_cast<std::size_t>(jpeg[4] << 8 | jpeg[5]);
    if (4 + length <= jpeg.size()) at = 2 + 2 + length;
  }
  // The largest payload, 65533 bytes, gives 65535, the most the two length bytes can hold.
  const std::size_t length = payload.size() + 2;
  const unsigned char marker[4] = {0xff, 0xe1, static_cast<unsigned char>(length >> 8),
                                   static_cast<unsigned char>(length & 0xff)};
  vorlix::OutputFile file;
  bool ok = file.open(out);
  // Does nothing once open() has failed, and looks at no result after a write, so success rests on
  // open() and commit().
  auto put = [&](const unsigned char* p, std::size_t n) {
    if (ok && n > 0)
      vorlix::OutputFile::write(&file, const_cast<unsigned char*>(p), static_cast<int>(n));
  };
  put(jpeg.data(), at);
  if (!payload.empty()) {
    put(marker, sizeof marker);
    put(payload.data(), payload.size());
  }
  put(jpeg.data() + at, jpeg.size() - at);
  ok = ok && file.commit();
  if (!ok) {
    *error = file.error() != 0 ? file.error() : EIO;
    *why = std::strerror(*error);
  }
  return ok;
}

}  // namespace vorlix_intake
