#include "messages.h"

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace vorlix_cli {
namespace {

// The length of the valid UTF-8 sequence at p[i], or 0. Overlong forms,
// surrogates and values past U+10FFFF are not valid.
std::size_t utf8_length(const unsigned char* p, std::size_t i, std::size_t n) {
  unsigned char c = p[i];
  std::size_t len = c < 0x80                 ? 1
                    : c >= 0xc2 && c <= 0xdf ? 2
                    : c >= 0xe0 && c <= 0xef ? 3
                    : c >= 0xf0 && c <= 0xf4 ? 4
                                             : 0;
  if (len <= 1 || i + len > n) return len == 1 ? 1 : 0;
  std::uint32_t cp = len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
  for (std::size_t k = 1; k < len; ++k) {
    if ((p[i + k] & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (p[i + k] & 0x3f);
  }
  if (len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) return 0;
  if (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) return 0;
  return len;
}

// The printable sequence at p[i] (its length), or 0 for a byte to escape:
// ASCII controls, DEL, C1 controls (which some terminals obey) and bytes
// that are not UTF-8.
std::size_t printable_length(const unsigned char* p, std::size_t i, std::size_t n) {
  std::size_t len = utf8_length(p, i, n);
  if (len == 1 && (p[i] < 0x20 || p[i] == 0x7f)) return 0;
  if (len == 2 && p[i] == 0xc2 && p[i + 1] < 0xa0) return 0;
  return len;
}

std::string hex_escape(unsigned char c, const char* prefix) {
  char text[8];
  std::snprintf(text, sizeof text, "%s%02x", prefix, c);
  return text;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// `text` with its copy of `path` cut out, or "" when it quotes none: the
// library writes a path as " for 'PATH'", " 'PATH'" or a final ": PATH".
std::string without_path(const std::string& text, const std::string& path) {
  if (path.empty()) return "";
  for (const std::string& copy : {" for '" + path + "'", " '" + path + "'"}) {
    std::size_t at = text.find(copy);
    if (at != std::string::npos) return text.substr(0, at) + text.substr(at + copy.size());
  }
  const std::string tail = ": " + path;
  if (text.size() > tail.size() && ends_with(text, tail))
    return text.substr(0, text.size() - tail.size());
  return "";
}

// What a decoder's reason means, for the reasons whose words alone do not
// say it. stb gives "only 8-bit" for a JPEG of any other sample precision.
const char* meaning_of(const std::string& message) {
  if (ends_with(message, ": only 8-bit"))
    return "JPEG samples of 12 bits (any precision but 8) are not supported";
  return nullptr;
}

}  // namespace

std::string printable(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::string out;
  for (std::size_t i = 0, n = text.size(); i < n;) {
    std::size_t len = printable_length(p, i, n);
    if (len == 0) {
      out += hex_escape(p[i++], "\\x");
    } else {
      out.append(text, i, len);
      i += len;
    }
  }
  return out;
}

std::string shown(const std::string& name) {
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  const std::size_t n = name.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t len = printable_length(p, i, n);
    if (len == 0) break;
    i += len;
  }
  if (i == n) return name;
  std::string out = "$'";
  for (i = 0; i < n;) {
    std::size_t len = printable_length(p, i, n);
    unsigned char c = p[i];
    if (len == 1 && (c == '\'' || c == '\\')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (len > 0) {
      out.append(name, i, len);
    } else {
      len = 1;
      out += c == '\n' ? "\\n" : c == '\t' ? "\\t" : c == '\r' ? "\\r" : hex_escape(c, "\\x");
    }
    i += len;
  }
  return out + "'";
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0, n = s.size(); i < n;) {
    unsigned char c = p[i];
    std::size_t len = utf8_length(p, i, n);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += c == '\n'   ? "\\n"
             : c == '\t' ? "\\t"
             : c == '\r' ? "\\r"
             : c == '\b' ? "\\b"
             : c == '\f' ? "\\f"
                         : hex_escape(c, "\\u00");
    } else if (len == 0) {
      // Such a path is then told apart by its place in the argument order.
      out += "\\ufffd";
    } else {
      out.append(s, i, len);
      i += len;
      continue;
    }
    ++i;
  }
  return out + "\"";
}

std::string named(const std::string& name, const std::string& text) {
  return shown(name) + ": " + printable(text);
}

std::string failure_line(const std::string& message, int error,
                         const std::vector<NamedPath>& files) {
  std::string name = files.empty() ? std::string() : files.front().second, text = message;
  for (const NamedPath& file : files) {
    std::string cut = without_path(message, file.first);
    if (!cut.empty()) {
      name = file.second;
      text = cut;
      break;
    }
  }
  // A path the message names but could not be cut from (the library bounds
  // its messages) is still shown by the name the user gave.
  for (const NamedPath& file : files) {
    if (file.first.empty() || file.first == file.second) continue;
    for (std::size_t at = 0; (at = text.find(file.first, at)) != std::string::npos;
         at += file.second.size())
      text.replace(at, file.first.size(), file.second);
  }
  std::string reason = error != 0 ? std::strerror(error) : "";
  if (const char* meaning = meaning_of(message)) reason = meaning;
  if (!reason.empty() && !ends_with(text, reason)) text += ": " + reason;
  return named(name, text);
}

std::string format(const char* fmt, ...) {
  char text[2048];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

bool iequals(const std::string& a, const char* b) {
  std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace vorlix_cli
