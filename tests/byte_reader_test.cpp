// The scans' byte reader keeps one end-of-file rule for every field it
// reads, and the library's descriptor closes what it holds unless it was
// handed on. Both are internal headers, tested here directly.
#include "../src/byte_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>

#include "../src/unique_fd.h"

namespace {

// A reader over bytes in memory, as the stream decoder gives the scans.
struct MemoryFile {
  explicit MemoryFile(std::string bytes)
      : data(std::move(bytes)), file(fmemopen(data.data(), data.size(), "rb")) {}
  ~MemoryFile() {
    if (file != nullptr) std::fclose(file);
  }
  std::string data;
  std::FILE* file;
};

struct Field {
  const char* name;
  std::size_t width;
  std::function<std::int64_t(vorlix::ByteReader&)> read;
  std::int64_t value;  // of the bytes 01 02 03 04
};

const Field kFields[] = {
    {"be16", 2, [](vorlix::ByteReader& in) { return in.be16(); }, 0x0102},
    {"le16", 2, [](vorlix::ByteReader& in) { return in.le16(); }, 0x0201},
    {"be32", 4, [](vorlix::ByteReader& in) { return in.be32(); }, 0x01020304},
};

// Every field, from a file that holds all of it and from each shorter one:
// the whole field is its value, a field the file ends inside is -1, and
// either way the reader then stands after the bytes the file had.
TEST(ByteReader, AFieldTheFileEndsInsideReadsAsMinusOne) {
  for (const Field& field : kFields) {
    for (std::size_t have = 0; have <= field.width; ++have) {
      SCOPED_TRACE(std::string(field.name) + " from " + std::to_string(have) + " bytes");
      // A byte after a whole field; nothing after a short one.
      MemoryFile f(std::string("\x01\x02\x03\x04", have) + (have == field.width ? "\xAA" : ""));
      ASSERT_NE(f.file, nullptr);
      vorlix::ByteReader in(f.file);
      std::int64_t got = field.read(in);
      EXPECT_EQ(got, have == field.width ? field.value : -1);
      EXPECT_EQ(in.passed(), have);
      EXPECT_EQ(in.byte(), have == field.width ? 0xAA : -1);
    }
  }
}

// The largest values are not mistaken for the end of the file.
TEST(ByteReader, AllOnesIsAValueNotTheEnd) {
  MemoryFile f(std::string(8, '\xFF'));
  ASSERT_NE(f.file, nullptr);
  vorlix::ByteReader in(f.file);
  EXPECT_EQ(in.be16(), 0xFFFF);
  EXPECT_EQ(in.le16(), 0xFFFF);
  EXPECT_EQ(in.be32(), std::int64_t{0xFFFFFFFF});
  EXPECT_EQ(in.byte(), -1);
}

// The same fields over bytes already in memory.
TEST(ByteReader, FieldsInMemoryReadTheirByteOrder) {
  const unsigned char b[] = {0x01, 0x02, 0x03, 0xF4};
  EXPECT_EQ(vorlix::be16(b), 0x0102);
  EXPECT_EQ(vorlix::le16(b), 0x0201);
  EXPECT_EQ(vorlix::le32(b), 0xF4030201u);
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesWhatItHoldsUnlessHandedOn) {
  int kept = -1, closed = -1, replaced = -1;
  {
    vorlix::UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    vorlix::UniqueFd b(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(a.get(), 0);
    ASSERT_GE(b.get(), 0);
    kept = a.release();
    EXPECT_EQ(a.get(), -1);
    replaced = b.get();
    b.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(is_open(replaced));
    closed = b.get();
    EXPECT_TRUE(is_open(closed));
  }
  EXPECT_FALSE(is_open(closed));
  EXPECT_TRUE(is_open(kept));
  ::close(kept);
}

}  // namespace
