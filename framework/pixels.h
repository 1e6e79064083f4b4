// Row conversions from the 4-byte pixel layout shared by the Targa and bitmap
// writers.
#pragma once

#include <cstdint>
#include <cstring>

namespace zel {

// Four-byte pixels to three-byte ones (the fourth byte dropped), four pixels
// per step as two 64-bit words in and 12 bytes out.
inline void DropFourthBytes(const std::uint8_t* in, std::uint8_t* out, std::int32_t width) {
  std::int32_t x = 0;
  for (; x + 4 <= width; x += 4, in += 16, out += 12) {
    std::uint64_t a, b;
    std::memcpy(&a, in, 8);
    std::memcpy(&b, in + 8, 8);
    const std::uint64_t low = (a & 0xFFFFFF) | (a >> 8 & 0xFFFFFF000000) | b << 48;
    const auto high = static_cast<std::uint32_t>((b >> 16 & 0xFF) | (b >> 24 & 0xFFFFFF00));
    std::memcpy(out, &low, 8);
    std::memcpy(out + 8, &high, 4);
  }
  for (; x < width; ++x, in += 4, out += 3) {
    out[0] = in[0];
    out[1] = in[1];
    out[2] = in[2];
  }
}

}  // namespace zel
