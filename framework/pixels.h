// Row conversions between 3-byte pixels and the 4-byte pixel layout, shared by
// the Targa and bitmap readers and writers.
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

// Three-byte pixels to four-byte ones with the fourth byte 255, four pixels
// per step as 12 bytes in and two 64-bit words out. `in` and `out` do not
// overlap.
inline void AddFourthBytes(const std::uint8_t* in, std::uint8_t* out, std::int32_t width) {
  constexpr std::uint64_t kOpaque = 0xFF000000FF000000u;
  std::int32_t x = 0;
  for (; x + 4 <= width; x += 4, in += 12, out += 16) {
    std::uint64_t a;
    std::uint32_t b;
    std::memcpy(&a, in, 8);
    std::memcpy(&b, in + 8, 4);
    const std::uint64_t low = (a & 0xFFFFFF) | (a >> 24 & 0xFFFFFF) << 32 | kOpaque;
    const std::uint64_t high =
        (a >> 48 | std::uint64_t(b & 0xFF) << 16) | std::uint64_t(b >> 8) << 32 | kOpaque;
    std::memcpy(out, &low, 8);
    std::memcpy(out + 8, &high, 8);
  }
  for (; x < width; ++x, in += 3, out += 4) {
    out[0] = in[0];
    out[1] = in[1];
    out[2] = in[2];
    out[3] = 255;
  }
}

}  // namespace zel
