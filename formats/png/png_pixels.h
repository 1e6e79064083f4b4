// Unfiltered PNG rows to the caller's pixels: 8-bit blue, green, red, alpha
// for every colour type and depth, as the libpng path gives them: 16-bit
// samples reduced to their high byte, low-depth grey scaled to 0..255,
// palette entries beyond the palette black, alpha from the tRNS chunk (its
// value compared at the file's depth, masked to it) or 255.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel::png {

struct PixelFormat {
  int colorType = 0;
  int bitDepth = 8;
  bool transparent = false;   // a tRNS value applies to grey or RGB samples
  std::uint16_t key[3] = {};  // grey, or red, green, blue
  // Palette files: every index to its BGRA pixel (palette and tRNS applied).
  std::uint32_t palette[256] = {};
};

// Bits of one pixel as stored.
int PixelBits(int colorType, int bitDepth);

class PixelConverter {
 public:
  explicit PixelConverter(const PixelFormat& format);
  // `width` pixels of one unfiltered row into 4 × width bytes at `out`.
  void Convert(const std::uint8_t* row, std::uint8_t* out, std::size_t width) const;

 private:
  PixelFormat f_;
  std::uint32_t table_[256];  // low-depth grey and 8-bit grey: sample to pixel
};

}  // namespace zel::png
