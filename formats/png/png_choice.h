// The smallest PNG colour type and depth that hold a BGRA picture exactly,
// found in one pass over its pixels that stops as soon as only 8-bit RGBA
// is left.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel::png {

struct ColourChoice {
  std::int32_t colorType = 6;  // PNG's: 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  std::int32_t bitDepth = 8;   // 1, 2, 4 or 8
  // Palette: its BGRA entries, those with alpha below 255 first (so that
  // tRNS holds `transparent` entries), then the opaque ones.
  std::uint32_t palette[256] = {};
  std::int32_t entries = 0;
  std::int32_t transparent = 0;
  // Grey or RGB with one transparent colour: the tRNS key, as samples at
  // the chosen depth (grey in key[0]; red, green, blue).
  bool keyed = false;
  std::uint16_t key[3] = {};

  // The palette index of a pixel in the palette; -1 when none.
  int IndexOf(std::uint32_t bgra) const;

 private:
  friend ColourChoice ChooseColours(const std::uint8_t*, std::size_t, std::int32_t, std::int32_t);
  // BGRA to index + 1, open addressing on a hash of the pixel.
  static constexpr std::uint32_t kSlots = 1024;
  std::uint32_t keys_[kSlots] = {};
  std::uint16_t slots_[kSlots] = {};  // index + 1; 0 free
  void Insert(std::uint32_t bgra, int index);
};

// For 16-bit samples of `channels` (1 to 4) a pixel: their colour type, and
// with `fromPicture` one without the alpha channel where it is opaque
// throughout or a tRNS key (`key`, `keyed`) stands for it.
ColourChoice ChooseSampleColours(const std::uint16_t* samples, std::size_t pixels, int channels,
                                 bool fromPicture);

// Looks at `pixels` BGRA pixels (4 bytes each) of a width × height picture
// (the sizes weigh the palette against the alternatives, row by row).
ColourChoice ChooseColours(const std::uint8_t* pixels, std::size_t count, std::int32_t width,
                           std::int32_t height);

}  // namespace zel::png
