// The 16-bit dither sequence shared by the Targa and bitmap writers: one offset
// per pixel, for all three colour channels, before 5-5-5 quantisation. The
// phase runs on across row ends through the whole picture.
#pragma once

#include <cstdint>

namespace zel {

inline constexpr std::uint8_t kDither16[64] = {
    7, 1, 6, 0, 5, 3, 4, 0, 3, 3, 2, 4, 3, 2, 2, 4, 1, 5, 7, 0, 6, 1,
    7, 1, 2, 4, 2, 5, 2, 3, 5, 5, 7, 1, 7, 3, 7, 1, 6, 0, 3, 4, 2, 4,
    2, 5, 1, 3, 6, 3, 7, 0, 6, 2, 7, 1, 1, 4, 3, 5, 2, 4, 3, 5};

// Converts `count` pixels (blue, green, red, alpha) to little-endian 5-5-5
// words (bit 15 clear, alpha dropped), advancing `phase` by one per pixel.
inline void Dither555(const std::uint8_t* in, std::uint8_t* out, std::int32_t count,
                      std::int32_t& phase) {
  std::int32_t p = phase & 63;
  for (std::int32_t i = 0; i < count; ++i, in += 4, out += 2) {
    const unsigned d = kDither16[p];
    auto q = [d](unsigned c) { return c + d > 255 ? 31u : (c + d) >> 3; };
    unsigned w = q(in[2]) << 10 | q(in[1]) << 5 | q(in[0]);
    out[0] = static_cast<std::uint8_t>(w);
    out[1] = static_cast<std::uint8_t>(w >> 8);
    p = (p + 1) & 63;
  }
  phase = p;
}

}  // namespace zel
