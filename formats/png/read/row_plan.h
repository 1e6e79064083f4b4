// The sequence of filtered rows a PNG's image data holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zel::png {

// For each pass that has pixels, its rows in order, each a filter byte and
// `bytes` bytes.
struct RowPlan {
  std::vector<std::int64_t> passFirst;  // first global row of each of the 7 (or 1) passes
  std::vector<std::int32_t> passRows;   // rows of each pass (0 for an empty pass)
  std::vector<std::size_t> passBytes;   // bytes of one row of each pass, filter byte included
  std::int64_t rows = 0;

  // The rows of an image of `bitsPerPixel`, Adam7 when `interlaced`.
  static RowPlan For(std::uint32_t width, std::uint32_t height, int bitsPerPixel, bool interlaced);
  std::size_t RowSize(std::int64_t g) const;
  // Filtered bytes of the whole image.
  std::int64_t Bytes() const;
};

}  // namespace zel::png
