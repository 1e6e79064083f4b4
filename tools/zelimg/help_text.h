// Pieces of zelimg's help and usage texts: lists of words and paragraphs
// wrapped to the width of a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zelimg {

// The items with `separator` between them, and `last` before the last one
// when given: {"a", "b", "c"} with ", " and " or " is "a, b or c".
std::string Joined(const std::vector<std::string>& items, const std::string& separator,
                   const std::string& last = {});

// `text` as lines of at most `width` columns, each ending in a newline: the
// first after `first`, the others after `rest`. Lines break where `gap`
// stands (a space, or ", " to keep list items whole), which then ends the
// line without its spaces.
std::string Wrapped(const std::string& text, const std::string& first = {},
                    const std::string& rest = {}, std::size_t width = 78,
                    const std::string& gap = " ");

}  // namespace zelimg
