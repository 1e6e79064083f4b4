#include "tools/zelimg/orient.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace zelimg {

namespace {

using Pixel = std::uint32_t;  // four bytes moved as one; their order is kept

Pixel Load(const std::uint8_t* p) {
  Pixel v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

void Orient(const std::uint8_t* from, std::int32_t width, std::int32_t height, int orientation,
            std::uint8_t* to) {
  const std::size_t w = std::size_t(width), h = std::size_t(height);
  if (orientation < 2 || orientation > 8) {
    std::memcpy(to, from, w * h * 4);
    return;
  }
  const bool swap = SwapsSides(orientation);
  const std::size_t outW = swap ? h : w, outH = swap ? w : h;
  // Coordinates count from the top-left as the picture is seen; buffer row
  // r holds picture row (rows - 1 - r).
  auto source = [&](std::size_t x, std::size_t y) {
    std::size_t sx = x, sy = y;
    switch (orientation) {
      case 2: sx = w - 1 - x; break;
      case 3: sx = w - 1 - x, sy = h - 1 - y; break;
      case 4: sy = h - 1 - y; break;
      case 5: sx = y, sy = x; break;
      case 6: sx = y, sy = h - 1 - x; break;
      case 7: sx = w - 1 - y, sy = h - 1 - x; break;
      case 8: sx = w - 1 - y, sy = x; break;
    }
    return from + ((h - 1 - sy) * w + sx) * 4;
  };
  for (std::size_t y = 0; y < outH; ++y) {
    std::uint8_t* row = to + (outH - 1 - y) * outW * 4;
    for (std::size_t x = 0; x < outW; ++x) std::memcpy(row + x * 4, source(x, y), 4);
  }
}

bool OrientInPlace(std::uint8_t* pixels, std::int32_t width, std::int32_t height, int orientation) {
  const std::size_t w = std::size_t(width), h = std::size_t(height);
  auto swapPixels = [](std::uint8_t* a, std::uint8_t* b) {
    Pixel pa = Load(a), pb = Load(b);
    std::memcpy(a, &pb, 4);
    std::memcpy(b, &pa, 4);
  };
  switch (orientation) {
    case 2:  // each row mirrored
      for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w / 2; ++x)
          swapPixels(pixels + (y * w + x) * 4, pixels + (y * w + w - 1 - x) * 4);
      return true;
    case 3:  // every pixel in reverse order: both mirrors at once
      for (std::size_t i = 0; i < w * h / 2; ++i)
        swapPixels(pixels + i * 4, pixels + (w * h - 1 - i) * 4);
      return true;
    case 4:  // rows in reverse order
      for (std::size_t y = 0; y < h / 2; ++y)
        std::swap_ranges(pixels + y * w * 4, pixels + (y + 1) * w * 4,
                         pixels + (h - 1 - y) * w * 4);
      return true;
    default: return orientation < 2 || orientation > 8;  // nothing to turn
  }
}

}  // namespace zelimg
