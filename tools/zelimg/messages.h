// Failures in words, for one-line messages.
#pragma once

#include <zelimgio/com.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace zelimg {

// Whether messages end in the HRESULT they come from (--verbose).
void SetVerbose(bool verbose);
// " (0x80004005)" under --verbose, else empty: for the end of a message.
std::string CodeSuffix(HRESULT hr);

// What an HRESULT means to a user (ZelErrorText), the number after the words
// under --verbose.
std::string DescribeFailure(HRESULT hr);
// The same for a failure while writing a file, where E_FAIL is a write error.
std::string DescribeWriteFailure(HRESULT hr);

// A registry file refused before it was read (ZelRegGetRefusal), in words that
// name the file or folder at fault with its owner or mode, the number after
// them; empty when `hr` is no such refusal.
std::string RegistryRefusalWords(HRESULT hr);

// An output refused because the way to it runs through `link`, a symbolic
// link that fs.protected_symlinks would not follow.
std::string PlantedLinkWords(const std::string& link);

namespace quoting {

// How many bytes the printable UTF-8 character at `s[i]` takes; 0 when the byte
// there must be escaped: a control character, DEL, a byte of no valid character
// (overlong, surrogate, truncated), a C1 control or a line or paragraph separator.
inline std::size_t PrintableLength(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return b >= 0x20 && b != 0x7F ? 1 : 0;
  std::size_t n = 0;
  char32_t c = 0, least = 0;
  if ((b & 0xE0) == 0xC0) {
    n = 2, c = b & 0x1F, least = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, c = b & 0x0F, least = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, c = b & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xC0) != 0x80) return 0;
    c = c << 6 | (t & 0x3F);
  }
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  if (c <= 0x9F || c == 0x2028 || c == 0x2029) return 0;
  return n;
}

// Whether the shell takes printable `c` at `i` of a name of `size` bytes as itself.
inline bool Plain(char c, std::size_t i, std::size_t size) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (std::string_view("%+,-./:@]_").find(c) != std::string_view::npos) return true;
  if (c == '#' || c == '~') return i != 0;
  if (c == '{' || c == '}') return size != 1;
  return static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace quoting

// A file name for a message, as coreutils' ls --quoting-style=shell-escape
// shows it, so that no name sends control sequences to a terminal and each can
// be pasted into a shell: a name of plain characters (UTF-8 included) as it
// is; one with spaces or shell-special characters in quotes; control
// characters and bytes of no valid character as $'...' escapes.
inline std::string QuoteName(std::string_view name) {
  bool escape = false, quote = name.empty(), apostrophe = false, doubleable = true;
  for (std::size_t i = 0, n = 0; i < name.size() && !escape; i += n) {
    n = quoting::PrintableLength(name, i);
    if (n == 0) {
      escape = true;
    } else if (name[i] == '\'') {
      apostrophe = quote = true;
    } else if (n == 1 && !quoting::Plain(name[i], i, name.size())) {
      quote = true;
      doubleable = doubleable && (name[i] == ' ' || name[i] == '#' || name[i] == '~');
    }
  }
  if (!escape && !quote) return std::string(name);
  if (!escape && apostrophe && doubleable) return '"' + std::string(name) + '"';
  std::string out = "'";
  bool dollar = false;  // inside a $'...' run of escapes
  for (std::size_t i = 0, n = 0; i < name.size(); i += n) {
    n = quoting::PrintableLength(name, i);
    if (n == 0) {
      if (!dollar) out += "'$'";
      dollar = true, n = 1;
      const char c = name[i];
      const char* letter = c == '\a'   ? "\\a"
                           : c == '\b' ? "\\b"
                           : c == '\t' ? "\\t"
                           : c == '\n' ? "\\n"
                           : c == '\v' ? "\\v"
                           : c == '\f' ? "\\f"
                           : c == '\r' ? "\\r"
                                       : nullptr;
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o",
                    static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += letter ? letter : octal;
    } else if (name[i] == '\'') {
      out += "'\\''";
      dollar = false;
    } else {
      if (dollar) out += "''";
      dollar = false;
      out.append(name, i, n);
    }
  }
  return out + "'";
}

// The module's message-table text for an unknown image file format.
inline constexpr const char* kUnknownFormat = "Unknown image file format";

}  // namespace zelimg
