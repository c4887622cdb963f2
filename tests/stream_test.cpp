// Inputs that are streams (pipes, FIFOs) and outputs that are FIFOs: each
// operation reads a stream once and never waits for a writer that is not
// there; signals and short reads do not cut a stream short; a batch skips
// an output it could only block on; the library's descriptors do not leak
// into children.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "feeders.h"
#include "fixtures.h"
#include "vorlix.h"

namespace {

using namespace std::chrono_literals;
using vt::descriptor_on;
using vt::FedFifo;
using vt::FedPipe;
using vt::write_all;

// Runs call on its own thread. When it has not returned in time (it waits on
// a FIFO), unblock is run so that the test fails instead of hanging.
template <typename Result>
Result within_deadline(std::function<Result()> call, const std::function<void()>& unblock,
                       bool& in_time) {
  auto done = std::async(std::launch::async, std::move(call));
  in_time = done.wait_for(10s) == std::future_status::ready;
  while (done.wait_for(100ms) != std::future_status::ready)
    unblock();  // it may wait more than once
  return done.get();
}

// Gives a reader waiting on path (a FIFO) a writer that closes at once.
void give_writer(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

// Gives a writer waiting on path (a FIFO) a reader that drains it.
void give_reader(const std::string& path) {
  std::thread([path] {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    char buf[4096];
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
    }
  }).detach();
}

struct Operation {
  const char* name;
  std::function<int(const std::string& in, const std::string& out)> run;
};

const Operation kDerived[] = {
    {"fit", [](const std::string& in,
               const std::string& out) { return vorlix_fit(in.c_str(), out.c_str(), 20, 20); }},
    {"percent", [](const std::string& in,
                   const std::string& out) { return vorlix_percent(in.c_str(), out.c_str(), 40); }},
    {"thumbnail",
     [](const std::string& in, const std::string& out) {
       return vorlix_thumbnail(in.c_str(), out.c_str(), 16);
     }},
    {"exact", [](const std::string& in,
                 const std::string& out) { return vorlix_exact(in.c_str(), out.c_str(), 9, 7); }},
};

// Every operation gives from a FIFO and from a pipe exactly what it gives
// from the regular file with the same bytes.
TEST(Streams, EachOperationReadsAFifoOrAPipeOnceLikeAFile) {
  vt::TempDir dir;
  const std::string file = dir / "photo.jpg";
  ASSERT_TRUE(vt::make_image(file, 50, 30, 3));
  const std::string bytes = vt::read_file(file);
  for (const Operation& op : kDerived) {
    SCOPED_TRACE(op.name);
    const std::string expected = dir / (std::string(op.name) + "-expected.png");
    ASSERT_EQ(op.run(file, expected), 1) << vorlix_last_error();
    for (bool fifo : {true, false}) {
      SCOPED_TRACE(fifo ? "FIFO" : "pipe");
      const std::string out = dir / (std::string(op.name) + "-out.png");
      ::unlink(out.c_str());
      std::string fifo_path = dir / "in.fifo";
      ::unlink(fifo_path.c_str());
      bool in_time = false;
      int ok = 0;
      if (fifo) {
        FedFifo feed(fifo_path, bytes);
        ok = within_deadline<int>([&] { return op.run(fifo_path, out); },
                                  [&] { give_writer(fifo_path); }, in_time);
      } else {
        FedPipe feed(bytes);
        ok = within_deadline<int>([&] { return op.run(feed.path(), out); }, [] {}, in_time);
      }
      EXPECT_TRUE(in_time) << "the call waited for a second writer";
      ASSERT_EQ(ok, 1) << vorlix_last_error();
      EXPECT_EQ(vt::read_file(out), vt::read_file(expected));
    }
  }
}

TEST(Streams, InfoReportsAStreamFromItsOneRead) {
  vt::TempDir dir;
  const std::string file = dir / "photo.png";
  ASSERT_TRUE(vt::make_image(file, 33, 21, 4));
  const std::string bytes = vt::read_file(file);
  const std::string expected = "{\"width\":33,\"height\":21,\"format\":\"png\",\"file_size\":" +
                               std::to_string(bytes.size()) + "}";
  ASSERT_EQ(std::string(vorlix_info(file.c_str())), expected);
  const std::string fifo_path = dir / "in.fifo";
  bool in_time = false;
  std::string report;
  {
    FedFifo feed(fifo_path, bytes);
    report =
        within_deadline<std::string>([&] { return std::string(vorlix_info(fifo_path.c_str())); },
                                     [&] { give_writer(fifo_path); }, in_time);
  }
  EXPECT_TRUE(in_time) << "info waited for a second writer";
  EXPECT_EQ(report, expected) << vorlix_last_error();
  FedPipe pipe(bytes);
  EXPECT_EQ(std::string(vorlix_info(pipe.path().c_str())), expected) << vorlix_last_error();
}

// A FIFO nobody writes to reads as empty: the call fails at once.
TEST(Streams, AFifoWithoutAWriterFailsWithoutWaiting) {
  vt::TempDir dir;
  const std::string fifo_path = dir / "lonely.png";
  ASSERT_EQ(::mkfifo(fifo_path.c_str(), 0600), 0);
  const std::string out = dir / "out.png";
  for (const Operation& op : kDerived) {
    SCOPED_TRACE(op.name);
    bool in_time = false;
    int ok = within_deadline<int>([&] { return op.run(fifo_path, out); },
                                  [&] { give_writer(fifo_path); }, in_time);
    EXPECT_TRUE(in_time) << "the call waited for a writer";
    EXPECT_EQ(ok, 0);
    EXPECT_NE(std::string(vorlix_last_error()).find("unknown image type"), std::string::npos)
        << vorlix_last_error();
  }
}

TEST(Streams, BatchPassesOverAFifoInItsInputFolder) {
  vt::TempDir dir;
  const std::string in = dir / "in", out = dir / "out";
  ASSERT_EQ(::mkdir(in.c_str(), 0755), 0);
  ASSERT_TRUE(vt::make_image(in + "/a.png", 40, 20, 3));
  ASSERT_EQ(::mkfifo((in + "/x.png").c_str(), 0600), 0);
  bool in_time = false;
  int written = within_deadline<int>([&] { return vorlix_batch(in.c_str(), out.c_str(), 10, 10); },
                                     [&] { give_writer(in + "/x.png"); }, in_time);
  EXPECT_TRUE(in_time) << "the batch waited on the FIFO";
  EXPECT_EQ(written, 1);
  EXPECT_TRUE(vt::file_exists(out + "/a.png"));
}

// A single call writes into a FIFO as asked; a batch cannot know a reader
// will come and skips the entry with a message, then goes on.
TEST(Streams, BatchSkipsAnOutputThatIsAFifo) {
  vt::TempDir dir;
  const std::string in = dir / "in", out = dir / "out";
  ASSERT_EQ(::mkdir(in.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  ASSERT_TRUE(vt::make_image(in + "/a.jpg", 40, 20, 3));
  ASSERT_EQ(::mkfifo((out + "/a.jpg").c_str(), 0600), 0);
  bool in_time = false;
  int written = within_deadline<int>([&] { return vorlix_batch(in.c_str(), out.c_str(), 10, 10); },
                                     [&] { give_reader(out + "/a.jpg"); }, in_time);
  EXPECT_TRUE(in_time) << "the batch waited for a reader of its output";
  EXPECT_EQ(written, 0);
  EXPECT_STREQ(vorlix_last_error(), "Skipped 'a.jpg': the output exists and is not a regular file");
  struct stat st {};
  ASSERT_EQ(::stat((out + "/a.jpg").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // The other entries are still written; a symbolic link to a FIFO is skipped too.
  ASSERT_TRUE(vt::make_image(in + "/b.png", 40, 20, 3));
  ASSERT_TRUE(vt::make_image(in + "/c.png", 40, 20, 3));
  ASSERT_EQ(::symlink((out + "/a.jpg").c_str(), (out + "/c.png").c_str()), 0);
  written = within_deadline<int>([&] { return vorlix_batch(in.c_str(), out.c_str(), 10, 10); },
                                 [&] { give_reader(out + "/a.jpg"); }, in_time);
  EXPECT_TRUE(in_time) << "the batch waited for a reader of its output";
  EXPECT_EQ(written, 1);
  EXPECT_TRUE(vt::file_exists(out + "/b.png"));
}

// The bound on a stream is inclusive: VORLIX_MAX_STREAM_BYTES is read, one byte
// more is not.
TEST(Streams, AStreamOfExactlyTheBoundIsAccepted) {
#if defined(VORLIX_UNDER_VALGRIND)
  GTEST_SKIP()
      << "moves twice 256 MiB through a pipe, which takes memcheck more than five minutes; "
         "the plain and sanitizer builds run it";
#endif
  vt::TempDir dir;
  const std::string file = dir / "small.png";
  ASSERT_TRUE(vt::make_image(file, 16, 16, 3));
  const std::string png = vt::read_file(file);
  const auto bound = static_cast<std::size_t>(VORLIX_MAX_STREAM_BYTES);
  for (std::size_t total : {bound, bound + 1}) {
    SCOPED_TRACE(total);
    std::string bytes = png;
    bytes.resize(total, '\0');
    FedPipe pipe(std::move(bytes));
    int ok = vorlix_exact(pipe.path().c_str(), (dir / "out.png").c_str(), 8, 8);
    if (total == bound) {
      EXPECT_EQ(ok, 1) << vorlix_last_error();
    } else {
      EXPECT_EQ(ok, 0);
      EXPECT_EQ(
          std::string(vorlix_last_error()),
          "Failed to load image '" + pipe.path() + "': input stream larger than 268435456 bytes");
    }
  }
}

void on_alarm(int) {}

// In a child: a host's handler installed without SA_RESTART (as Python
// installs every handler), a timer firing every millisecond, and a pipe fed
// slowly by another process. Exit 0 when the output is the expected file.
int resize_slow_pipe_under_signals(const std::string& jpeg, const std::string& out,
                                   const std::string& expected) {
  int fds[2];
  if (::pipe(fds) != 0) return 10;
  pid_t writer = ::fork();
  if (writer == 0) {
    ::close(fds[0]);
    for (std::size_t i = 0; i < jpeg.size(); i += 4096) {
      if (!write_all(fds[1], jpeg.substr(i, 4096))) ::_exit(1);
      ::usleep(2000);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = on_alarm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked read returns EINTR
  if (::sigaction(SIGALRM, &sa, nullptr) != 0) return 11;
  itimerval every_ms{{0, 500}, {0, 500}};
  if (::setitimer(ITIMER_REAL, &every_ms, nullptr) != 0) return 12;
  std::string in = "/proc/self/fd/" + std::to_string(fds[0]);
  int ok = vorlix_exact(in.c_str(), out.c_str(), 60, 40);
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::close(fds[0]);  // a writer left with bytes to write stops on the closed pipe
  ::waitpid(writer, nullptr, 0);
  if (ok != 1) {
    std::fprintf(stderr, "%s\n", vorlix_last_error());
    return 2;
  }
  return vt::read_file(out) == vt::read_file(expected) ? 0 : 3;
}

TEST(Streams, SignalsAndShortReadsDoNotCutAPipeShort) {
  vt::TempDir dir;
  const std::string file = dir / "photo.jpg", expected = dir / "expected.png",
                    out = dir / "out.png";
  ASSERT_TRUE(vt::make_image(file, 1200, 800, 3));
  ASSERT_EQ(vorlix_exact(file.c_str(), expected.c_str(), 60, 40), 1) << vorlix_last_error();
  const std::string jpeg = vt::read_file(file);
  const vt::ChildResult r =
      vt::in_child([&] { return resize_slow_pipe_under_signals(jpeg, out, expected); });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0) << "2: the call failed, 3: the output differs";
}

// A read that fails is reported with its reason, not taken for the end of
// the file. Reading this process's own memory file from offset 0 fails with
// EIO, although it opens and looks like a regular file.
TEST(Streams, AReadErrorFailsWithItsReason) {
  vt::TempDir dir;
  const std::string in = "/proc/self/mem";
  EXPECT_EQ(vorlix_exact(in.c_str(), (dir / "out.png").c_str(), 4, 4), 0);
  EXPECT_EQ(std::string(vorlix_last_error()),
            "Failed to load image '/proc/self/mem': error reading the file: " +
                std::string(std::strerror(EIO)));
}

long fdinfo_flags(int fd) {
  std::string info = vt::read_file("/proc/self/fdinfo/" + std::to_string(fd));
  std::size_t at = info.find("flags:");
  if (at == std::string::npos) return -1;
  return std::strtol(info.c_str() + at + 6, nullptr, 8);
}

// A child another thread starts while a call reads its input must not
// inherit the library's descriptor.
TEST(Streams, TheInputDescriptorIsCloseOnExec) {
  vt::TempDir dir;
  const std::string file = dir / "photo.png", fifo_path = dir / "in.fifo";
  ASSERT_TRUE(vt::make_image(file, 20, 10, 3));
  ASSERT_EQ(::mkfifo(fifo_path.c_str(), 0600), 0);
  int writer = ::open(fifo_path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  auto call = std::async(std::launch::async, [&] {
    return vorlix_exact(fifo_path.c_str(), (dir / "out.png").c_str(), 5, 5);
  });
  int library_fd = -1;
  for (int i = 0; i < 500 && library_fd < 0; ++i) {
    library_fd = descriptor_on(fifo_path, writer);
    if (library_fd < 0) std::this_thread::sleep_for(10ms);
  }
  long flags = library_fd >= 0 ? fdinfo_flags(library_fd) : -1;
  EXPECT_TRUE(write_all(writer, vt::read_file(file)));
  ::close(writer);
  EXPECT_EQ(call.get(), 1) << vorlix_last_error();
  ASSERT_GE(library_fd, 0) << "the library never opened the FIFO";
  ASSERT_GE(flags, 0);
  EXPECT_NE(flags & 02000000, 0) << "flags " << std::oct << flags;
}

}  // namespace

namespace {

// A FIFO the caller may not open gets info's open message, as a file does.
// Root opens a FIFO of mode 000 all the same, so the call runs in a child
// that gives up root first.
TEST(Streams, InfoOfAFifoThatCannotBeOpenedSaysSo) {
  vt::TempDir dir;
  const std::string fifo_path = dir / "closed.png";
  ASSERT_EQ(::mkfifo(fifo_path.c_str(), 0000), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  enum { kChecked = 0, kNotEmpty = 1, kWrongMessage = 2, kCannotGiveUpRoot = 3 };
  const vt::ChildResult r = vt::in_child([&] {
    if (!vt::give_up_root()) return kCannotGiveUpRoot;
    if (vorlix_info(fifo_path.c_str())[0] != '\0') return kNotEmpty;
    const std::string want = "Failed to open file '" + fifo_path + "': " + std::strerror(EACCES);
    if (vorlix_last_error() == want) return kChecked;
    std::fprintf(stderr, "got: %s\n", vorlix_last_error());
    return kWrongMessage;
  });
  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  if (r.code == kCannotGiveUpRoot) GTEST_SKIP() << "running as root and cannot switch to uid 65534";
  EXPECT_EQ(r.code, kChecked) << "1: info was not empty, 2: not the open failure's message";
}

}  // namespace
