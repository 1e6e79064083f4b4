// Turning a decoded picture as its EXIF orientation says, so that it is
// stored as viewers show it.
#pragma once

#include <cstdint>

namespace zelimg {

// Whether orientation `o` swaps width and height (5 to 8: a quarter turn).
inline bool SwapsSides(int orientation) { return orientation >= 5 && orientation <= 8; }

// Writes into `to` the picture of `from` (width × height pixels of 4 bytes,
// bottom row first) turned by EXIF orientation 2..8; `to` gets the same row
// order, with width and height swapped for 5 to 8. The buffers must not
// overlap. Orientation 1, or any other value, copies.
void Orient(const std::uint8_t* from, std::int32_t width, std::int32_t height, int orientation,
            std::uint8_t* to);

// The same in place for the turns that keep the sides (2, 3, 4); false for
// the others, which need a second buffer.
bool OrientInPlace(std::uint8_t* pixels, std::int32_t width, std::int32_t height, int orientation);

}  // namespace zelimg
