// EXIF data kept on request: each field kept or removed, the output
// written as every other one is, and nothing kept by default.
#include <gtest/gtest.h>
#include <libexif/exif-data.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "intake.h"
#include "vorlix.h"

namespace {

// `size` has to agree with `format` and `components`, as nothing here checks it. The data comes
// from malloc() because libexif's default allocator releases it with free(). The content takes its
// own reference to the entry, so the one held here is dropped at the end.
void add(ExifData* d, ExifIfd ifd, ExifTag tag, ExifFormat format, unsigned long components,
         const void* bytes, std::size_t size) {
  ExifEntry* e = exif_entry_new();
  e->tag = tag;
  e->format = format;
  e->components = components;
  e->size = static_cast<unsigned>(size);
  e->data = static_cast<unsigned char*>(std::malloc(size));
  std::memcpy(e->data, bytes, size);
  exif_content_add_entry(d->ifd[ifd], e);
  exif_entry_unref(e);
}

// EXIF counts the closing NUL of an ASCII value, hence the + 1; text_of() takes it off again.
void add_text(ExifData* d, ExifIfd ifd, ExifTag tag, const char* text) {
  add(d, ifd, tag, EXIF_FORMAT_ASCII, std::strlen(text) + 1, text, std::strlen(text) + 1);
}

// Little-endian like the block with_camera_exif() builds. The two have to agree: a 6 stored as 06
// 00 would read as 1536 in a big-endian block.
void add_short(ExifData* d, ExifIfd ifd, ExifTag tag, int value) {
  unsigned char b[2];
  exif_set_short(b, EXIF_BYTE_ORDER_INTEL, static_cast<ExifShort>(value));
  add(d, ifd, tag, EXIF_FORMAT_SHORT, 1, b, 2);
}

void add_long(ExifData* d, ExifIfd ifd, ExifTag tag, unsigned value) {
  unsigned char b[4];
  exif_set_long(b, EXIF_BYTE_ORDER_INTEL, value);
  add(d, ifd, tag, EXIF_FORMAT_LONG, 1, b, 4);
}

// A camera's EXIF block: make, copyright, orientation, capture date, pixel
// size, a GPS position and an embedded thumbnail, after the JPEG's SOI; with
// orientation 0 only the GPS position and the thumbnail.
std::string with_camera_exif(const std::string& jpeg, const std::string& thumbnail,
                             int orientation) {
  ExifData* d = exif_data_new();
  // Keeps libexif from completing the block with entries the standard asks for, so that the
  // fixture holds just what is added below.
  exif_data_unset_option(d, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  // Set before any entry exists, so the bytes the helpers write are in the block's order from the
  // start.
  exif_data_set_byte_order(d, EXIF_BYTE_ORDER_INTEL);
  if (orientation) {
    add_text(d, EXIF_IFD_0, EXIF_TAG_MAKE, "Vorlix Camera");
    add_text(d, EXIF_IFD_0, EXIF_TAG_COPYRIGHT, "(c) A. Photographer");
    add_short(d, EXIF_IFD_0, EXIF_TAG_ORIENTATION, orientation);
    add_text(d, EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, "2024:05:06 07:08:09");
    add_long(d, EXIF_IFD_EXIF, EXIF_TAG_PIXEL_X_DIMENSION, 60);
    add_long(d, EXIF_IFD_EXIF, EXIF_TAG_PIXEL_Y_DIMENSION, 40);
  }
  add_text(d, EXIF_IFD_GPS, static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE_REF), "N");
  // Three little-endian rationals, each a numerator and a denominator of four bytes: 39/1, 18/1
  // and 24/1, that is 39 degrees, 18 minutes, 24 seconds.
  const unsigned char latitude[24] = {39, 0, 0, 0, 1,  0, 0, 0, 18, 0, 0, 0,
                                      1,  0, 0, 0, 24, 0, 0, 0, 1,  0, 0, 0};
  add(d, EXIF_IFD_GPS, static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE), EXIF_FORMAT_RATIONAL, 3,
      latitude, sizeof latitude);
  // The thumbnail gets both of its parts, an IFD1 entry and the image bytes, so a test can notice
  // if either one is left behind.
  add_short(d, EXIF_IFD_1, EXIF_TAG_COMPRESSION, 6);
  d->data = static_cast<unsigned char*>(std::malloc(thumbnail.size()));
  std::memcpy(d->data, thumbnail.data(), thumbnail.size());
  d->size = static_cast<unsigned>(thumbnail.size());
  unsigned char* bytes = nullptr;
  unsigned size = 0;
  exif_data_save_data(d, &bytes, &size);
  exif_data_unref(d);
  std::string app1 = "\xff\xe1";
  // The segment length is big-endian whatever the order of the EXIF block, and counts its own two
  // bytes: 700 bytes of EXIF give 702, stored as 02 BE. It has to fit in 16 bits, which the small
  // thumbnail ensures.
  app1 += static_cast<char>((size + 2) >> 8);
  app1 += static_cast<char>((size + 2) & 0xff);
  app1.append(reinterpret_cast<const char*>(bytes), size);
  std::free(bytes);
  return jpeg.substr(0, 2) + app1 + jpeg.substr(2);
}

// The markers of a JPEG's segments before its first scan.
std::vector<int> markers(const std::string& jpeg) {
  std::vector<int> found;
  // Steps by the two marker bytes plus the length, so it expects segments that follow each other
  // without fill bytes. The scan's own marker is listed before the loop ends.
  for (std::size_t at = 2; at + 4 <= jpeg.size();) {
    const int m = static_cast<unsigned char>(jpeg[at + 1]);
    found.push_back(m);
    if (m == 0xda) break;
    at += 2 + (static_cast<unsigned char>(jpeg[at + 2]) << 8 |
               static_cast<unsigned char>(jpeg[at + 3]));
  }
  return found;
}

// What read_fields() finds in a file. The defaults also stand for a missing tag, so an orientation
// of 0 means none was written.
struct Fields {
  bool exif = false, gps = false, thumbnail = false;
  std::string make, copyright, date;
  int orientation = 0;
  long width = 0, height = 0;
};

// Gives an empty string for a missing tag and for one that is not ASCII; otherwise the text
// without its last byte, the NUL that add_text() stored.
std::string text_of(ExifData* d, ExifTag tag) {
  ExifEntry* e = exif_data_get_entry(d, tag);
  if (!e || e->format != EXIF_FORMAT_ASCII || !e->data || !e->size) return "";
  return std::string(reinterpret_cast<const char*>(e->data), e->size - 1);
}

// Accepts both types because the fixture stores the orientation as SHORT and the sides as LONG,
// and the code under test keeps the type it finds.
long number_of(ExifData* d, ExifTag tag) {
  ExifEntry* e = exif_data_get_entry(d, tag);
  if (!e || !e->data) return 0;
  const ExifByteOrder o = exif_data_get_byte_order(d);
  if (e->format == EXIF_FORMAT_SHORT) return exif_get_short(e->data, o);
  if (e->format == EXIF_FORMAT_LONG) return static_cast<long>(exif_get_long(e->data, o));
  return 0;
}

// Reads the output back with libexif, apart from the intake's own code. The strings are copied
// into the result before the data is released.
Fields read_fields(const std::string& path) {
  Fields f;
  ExifData* d = exif_data_new_from_file(path.c_str());
  if (!d) return f;
  // Looks at IFD0 alone, so a block with nothing but a GPS position does not count as `exif`.
  f.exif = d->ifd[EXIF_IFD_0]->count > 0;
  f.gps = d->ifd[EXIF_IFD_GPS]->count > 0;
  // Either part counts: image bytes without IFD1, or IFD1 entries without an image.
  f.thumbnail = d->data != nullptr || d->ifd[EXIF_IFD_1]->count > 0;
  f.make = text_of(d, EXIF_TAG_MAKE);
  f.copyright = text_of(d, EXIF_TAG_COPYRIGHT);
  f.date = text_of(d, EXIF_TAG_DATE_TIME_ORIGINAL);
  f.orientation = static_cast<int>(number_of(d, EXIF_TAG_ORIENTATION));
  f.width = number_of(d, EXIF_TAG_PIXEL_X_DIMENSION);
  f.height = number_of(d, EXIF_TAG_PIXEL_Y_DIMENSION);
  exif_data_unref(d);
  return f;
}

// Gives each test a 60x40 JPEG without EXIF and a small one to embed as a thumbnail, and points
// TMPDIR at an empty folder of its own for as long as the test runs. TearDown() then checks that
// folder, so every test here also checks for staged files left behind, including after a failed
// call.
class Metadata : public ::testing::Test {
 protected:
  void SetUp() override {
    vorlix_init();
    ASSERT_TRUE(vt::make_image(dir_ / "plain.jpg", 60, 40, 3));
    ASSERT_TRUE(vt::make_image(dir_ / "thumb.jpg", 12, 8, 3, 7));
    plain_ = vt::read_file(dir_ / "plain.jpg");
    thumbnail_ = vt::read_file(dir_ / "thumb.jpg");
    const char* tmp = std::getenv("TMPDIR");
    old_tmpdir_ = tmp ? tmp : "";
    // Tells an unset TMPDIR from an empty one, so that TearDown() restores exactly what was there.
    had_tmpdir_ = tmp != nullptr;
    setenv("TMPDIR", scratch_.path().c_str(), 1);  // to see that nothing stays there
  }
  void TearDown() override {
    // EXPECT rather than ASSERT: an ASSERT would return here on failure and leave TMPDIR pointing
    // at the scratch folder for later tests.
    EXPECT_TRUE(vt::sorted_listing(scratch_.path()).empty());
    if (had_tmpdir_)
      setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  // The pixels are the same 60x40 for every orientation; only the tag differs. The orientation is
  // part of the name, so inputs for different cases do not overwrite each other.
  std::string camera(int orientation) {
    const std::string path = dir_ / ("camera" + std::to_string(orientation) + ".jpg");
    EXPECT_TRUE(vt::write_file(path, with_camera_exif(plain_, thumbnail_, orientation)));
    return path;
  }
  vt::TempDir dir_, scratch_;
  std::string plain_, thumbnail_, old_tmpdir_;
  bool had_tmpdir_ = false;
};

TEST_F(Metadata, EachFieldIsKeptOrRemovedAsAsked) {
  const int keep = VORLIX_INTAKE_KEEP_METADATA;
  // The expected sides follow from the 60x40 source. Fitted into 30x30 it gives 30x20; orientation
  // 6 turns it into 40x60 first, which gives 20x30. With KEEP_ORIENTATION the pixels stay as
  // stored, so the result is 30x20 again and the tag stays 6. Orientation 3 is a half turn and
  // does not swap the sides.
  const struct {
    const char* story;
    int orientation, op, a, b, flags;
    bool exif, gps;
    int written_orientation;
    int w, h;
  } cases[] = {
      {"kept", 1, VORLIX_INTAKE_FIT, 30, 30, keep, true, false, 1, 30, 20},
      {"turned upright", 6, VORLIX_INTAKE_FIT, 30, 30, keep, true, false, 1, 20, 30},
      {"with its GPS position", 6, VORLIX_INTAKE_FIT, 30, 30, keep | VORLIX_INTAKE_KEEP_GPS, true,
       true, 1, 20, 30},
      {"kept as stored", 6, VORLIX_INTAKE_FIT, 30, 30, keep | VORLIX_INTAKE_KEEP_ORIENTATION, true,
       false, 6, 30, 20},
      {"the library's decode, turned", 3, VORLIX_INTAKE_PERCENT, 50, 0,
       keep | VORLIX_INTAKE_LIBRARY_DECODE, true, false, 1, 30, 20},
      {"cropped", 8, VORLIX_INTAKE_THUMBNAIL, 16, 0, keep | VORLIX_INTAKE_CROP_ATTENTION, true,
       false, 1, 16, 16},
      {"not asked for", 6, VORLIX_INTAKE_FIT, 30, 30, 0, false, false, 0, 20, 30},
      {"GPS alone asks for nothing", 6, VORLIX_INTAKE_FIT, 30, 30, VORLIX_INTAKE_KEEP_GPS, false,
       false, 0, 20, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.story);
    const std::string in = camera(c.orientation), out = dir_ / "out.jpg";
    int size[2] = {0, 0};
    ASSERT_EQ(vorlix_intake_resize(in.c_str(), out.c_str(), c.op, c.a, c.b, c.flags, size), 1)
        << vorlix_intake_last_error();
    // Both sides are compared as one number, 30x20 as 30020, which is unambiguous while the height
    // is below 1000.
    EXPECT_EQ(size[0] * 1000 + size[1], c.w * 1000 + c.h);
    int w = 0, h = 0, n = 0;
    ASSERT_TRUE(vt::stb_info(out, &w, &h, &n));
    EXPECT_EQ(w * 1000 + h, c.w * 1000 + c.h);
    Fields f = read_fields(out);
    EXPECT_EQ(f.exif, c.exif);
    EXPECT_EQ(f.gps, c.gps);
    EXPECT_FALSE(f.thumbnail);
    const std::vector<int> m = markers(vt::read_file(out));
    // Without kept EXIF there must be no APP1 segment at all, not merely an empty one. The
    // remaining checks need the fields, so the case ends here and its `written_orientation` is not
    // compared.
    if (!c.exif) {
      EXPECT_EQ(std::count(m.begin(), m.end(), 0xe1), 0);
      continue;
    }
    // After the encoder's JFIF segment, before the tables.
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m[0], 0xe0);
    EXPECT_EQ(m[1], 0xe1);
    EXPECT_EQ(f.make, "Vorlix Camera");
    EXPECT_EQ(f.copyright, "(c) A. Photographer");
    EXPECT_EQ(f.date, "2024:05:06 07:08:09");
    EXPECT_EQ(f.orientation, c.written_orientation);
    // The source's tags say 60x40, so this fails if they are copied unchanged or if the sides are
    // set before the turn instead of after it.
    EXPECT_EQ(f.width * 1000 + f.height, c.w * 1000 + c.h);
  }
}

// Where nothing is kept the output is byte for byte the one written without
// the option: no EXIF in the input, none left once the GPS position and the
// thumbnail are gone, or an output other than JPEG.
TEST_F(Metadata, WithNothingToKeepTheOutputIsUnchanged) {
  // Each row reaches an empty result by another way: no EXIF to find, only a GPS position and a
  // thumbnail with KEEP_GPS not given, and two formats that take no EXIF segment even though the
  // input has plenty.
  const struct {
    std::string in, ext;
    int flags;
  } cases[] = {
      {dir_ / "plain.jpg", ".jpg", VORLIX_INTAKE_KEEP_METADATA | VORLIX_INTAKE_KEEP_GPS},
      {camera(0), ".jpg", VORLIX_INTAKE_KEEP_METADATA},
      {camera(6), ".png", VORLIX_INTAKE_KEEP_METADATA | VORLIX_INTAKE_KEEP_GPS},
      {camera(1), ".bmp", VORLIX_INTAKE_KEEP_METADATA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in + " to " + c.ext);
    // Both outputs share the extension, so they go through the same encoder and differ only in the
    // flags.
    const std::string want = dir_ / ("want" + c.ext), got = dir_ / ("got" + c.ext);
    ASSERT_EQ(
        vorlix_intake_resize(c.in.c_str(), want.c_str(), VORLIX_INTAKE_FIT, 30, 30, 0, nullptr), 1);
    ASSERT_EQ(vorlix_intake_resize(c.in.c_str(), got.c_str(), VORLIX_INTAKE_FIT, 30, 30, c.flags,
                                   nullptr),
              1);
    // Compared inside EXPECT_TRUE, so a mismatch does not print two binary files.
    EXPECT_TRUE(vt::read_file(got) == vt::read_file(want));
  }
}

// The output is written as the library writes every output: a file it
// replaces keeps its permission bits, no temporary name is left beside it,
// and a folder that is not there fails with the output's name and reason.
TEST_F(Metadata, TheOutputIsWrittenAsTheLibraryWritesIt) {
  const std::string in = camera(1), out = dir_ / "kept.jpg";
  ASSERT_TRUE(vt::write_file(out, "old"));
  // Set with chmod() because the umask does not affect it. 0640 also differs from the 0644 a new
  // file commonly gets, so a replacement that lost the old mode would show.
  ASSERT_EQ(chmod(out.c_str(), 0640), 0);
  ASSERT_EQ(vorlix_intake_resize(in.c_str(), out.c_str(), VORLIX_INTAKE_FIT, 30, 30,
                                 VORLIX_INTAKE_KEEP_METADATA, nullptr),
            1)
      << vorlix_intake_last_error();
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The old contents were no JPEG, so finding EXIF proves that the file was replaced and that it
  // took the path that inserts the segment.
  EXPECT_TRUE(read_fields(out).exif);
  for (const std::string& name : vt::sorted_listing(dir_.path()))
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;

  const std::string lost = dir_ / "missing/out.jpg";
  // Cleared first, so that the ENOENT checked below can only come from this call.
  errno = 0;
  EXPECT_EQ(vorlix_intake_resize(in.c_str(), lost.c_str(), VORLIX_INTAKE_FIT, 30, 30,
                                 VORLIX_INTAKE_KEEP_METADATA, nullptr),
            0);
  EXPECT_EQ(errno, ENOENT);
  // The message has to name the output the caller asked for, not the staged file the picture was
  // first encoded into.
  EXPECT_EQ(std::string(vorlix_intake_last_error()), "Failed to write JPEG output: " + lost);
}

}  // namespace
