// How the command names files on standard error and in its JSON, and how it
// turns a failed library call into one line that says why.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vorlix_cli {

// `name` as the command prints it on standard error: unchanged when every
// byte is printable (valid UTF-8 counts), otherwise quoted as the shell's
// $'...' with the non-printable bytes written as \n, \t, \r or \xHH, so that
// a control character can neither hide a line nor move the cursor, and the
// name can be pasted back into bash.
std::string shown(const std::string& name);

// `text` with its non-printable bytes written as \xHH, for lines that quote
// what the user typed.
std::string printable(const std::string& text);

// JSON text for a path: quotes, backslashes and control characters escaped;
// valid UTF-8 kept, every byte that is not part of it replaced by U+FFFD.
std::string json_string(const std::string& s);

// A path handed to the library and the name the user gave for it ("-" for
// standard input or output).
using NamedPath = std::pair<std::string, std::string>;

// The failure of a library call as printed after "vorlix: ":
//   NAME: MESSAGE[: REASON]
// NAME is the file the message is about (the first of `files` whose path it
// quotes, else the first of `files`), named once: the message's own copy of
// the path is cut out. REASON is strerror(`error`) when `error` is not 0 and
// the message does not already end with it, or what the message's decoder
// reason means when the system had none to give.
std::string failure_line(const std::string& message, int error,
                         const std::vector<NamedPath>& files);

// "NAME: TEXT" for a failure the command found itself.
std::string named(const std::string& name, const std::string& text);

#if defined(__GNUC__)
#define VORLIX_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define VORLIX_PRINTF_LIKE(fmt, args)
#endif

// Whether `a` is `b` but for the case of ASCII letters.
bool iequals(const std::string& a, const char* b);

// printf's text as a string, cut at 2047 bytes.
std::string format(const char* fmt, ...) VORLIX_PRINTF_LIKE(1, 2);

}  // namespace vorlix_cli
