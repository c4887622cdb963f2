// Standard input and output, and the stop signals: a stream held in memory
// for the library to open by name, an output staged in a private folder of
// TMPDIR before it is copied to standard output, and the handlers that
// remove what was half-made when the command is stopped.
#ifndef VORLIX_TOOLS_STREAMS_H
#define VORLIX_TOOLS_STREAMS_H

#include <string>

#include "../src/unique_fd.h"

namespace vorlix_cli {

// Whether `path` names something other than a regular file or a folder (a
// pipe, a FIFO, a device).
bool is_stream(const std::string& path);

// A stream (standard input, a pipe, a FIFO) read once into an anonymous
// in-memory file that every library call can open by name as often as it
// likes: the library reads a stream once per call, and a probe followed by
// the resize are two calls.
class HeldStream {
 public:
  // Reads `from` to its end (once: later calls give the same copy); the
  // path that names the copy, or "" with `why` set.
  std::string hold(int from, std::string* why);
  // Opens the stream `path` as the library does (not waiting for a writer)
  // and holds it; the path that names the copy, `path` itself when it cannot
  // be opened, or "" with `why` set.
  std::string hold_path(const std::string& path, std::string* why);

 private:
  bool read_all(int from, std::string* why);
  vorlix::UniqueFd fd_;
};

// The output meant for standard output while the library writes it: a
// file in a private folder of TMPDIR (the library takes the format from the
// name). The stop handlers remove both if the command is stopped
// meanwhile; `take` removes them before the first byte is copied, so that a
// reader that goes away (SIGPIPE) or a failed copy leaves nothing behind.
// One at a time.
class StagedOutput {
 public:
  StagedOutput() = default;
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;
  ~StagedOutput();
  // The path for the library to write, or "" with `why` set.
  std::string make(const std::string& ext, std::string* why);
  // Opens what the library wrote and removes it from the folder; the
  // descriptor, or -1 with `why` set.
  int take(std::string* why);
  // The name failure lines give the staged image: "-" and where it was
  // made, since a lack of room there is no fault of standard output.
  std::string shown() const { return "- (made first in " + parent_ + ")"; }

 private:
  std::string parent_;
};

// Copies `fd` to standard output. When standard output is a regular file,
// a failure cuts it back to where it stood, so that it holds none of a
// partial image; a pipe keeps what its reader already took.
bool copy_to_stdout(int fd, std::string* why);

// Any of descriptors 0, 1 and 2 that starts closed is opened on /dev/null
// before the command makes anything: otherwise its first socket or file
// takes the number, and what is meant for standard error goes into it. It
// is opened the other way round (standard input for writing, the others for
// reading), so that using it still fails with EBADF, as the closed
// descriptor did, instead of passing for an empty input or a kept output.
void fill_standard_descriptors();

// SIGINT, SIGTERM and SIGHUP end the command by their own status once what
// it had half-made is removed. (The worker pool ends its workers itself.)
void catch_stop_signals();

// Removes what the command had half-made: the staged output, and the photo
// intake's private folder where it needs one. Async-signal-safe: from a
// signal handler and from std::terminate.
void remove_staged();

}  // namespace vorlix_cli

#endif
