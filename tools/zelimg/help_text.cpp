/*
 * Builds help text from pieces: Joined strings a list together, and Wrapped splits a text at its
 * gaps and fills line after line with the pieces.
 */
#include "tools/zelimg/help_text.h"

namespace zelimg {

std::string Joined(const std::vector<std::string>& items, const std::string& separator,
                   const std::string& last) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += !last.empty() && i + 1 == items.size() ? last : separator;
    text += items[i];
  }
  return text;
}

std::string Wrapped(const std::string& text, const std::string& first, const std::string& rest,
                    std::size_t width, const std::string& gap) {
  // A gap of one space gives an empty ending: find_last_not_of answers npos, and npos + 1 is 0.
  const std::string lineEnd = gap.substr(0, gap.find_last_not_of(' ') + 1);  // ", " ends ","
  std::string out, line = first;
  bool empty = true;  // `line` holds no piece yet
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find(gap, at);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(at, end - at);
    at = end + gap.size();
    if (piece.empty()) continue;
    // Only a line that already holds a piece is ended here, so a piece wider than `width` stands
    // whole on a line of its own.
    if (!empty && line.size() + gap.size() + piece.size() > width) {
      out += line + lineEnd + "\n";
      line = rest;
      empty = true;
    }
    line += (empty ? "" : gap) + piece;
    empty = false;
  }
  return out + line + "\n";
}

}  // namespace zelimg
