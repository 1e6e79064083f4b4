/*
 * Turns one unfiltered row at a time into 32-bit pixels, choosing a loop by colour type and depth.
 * The constructor does the grey work for depths up to 8 once, in a table that Convert then only
 * reads, so rows can be converted in any order. Sixteen-bit grey and the other colour types are
 * computed pixel by pixel or looked up in the format's palette.
 */
#include "formats/png/png_pixels.h"

#include <cstring>

namespace zel::png {

namespace {

inline std::uint32_t Bgra(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
  return b | g << 8 | r << 16 | a << 24;  // memory order blue, green, red, alpha
}

// Copied bytewise because `out` need not be aligned for a 32-bit store.
inline void Put(std::uint8_t* out, std::uint32_t pixel) { std::memcpy(out, &pixel, 4); }

inline std::uint16_t Be16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }

}  // namespace

// The colour type must lie in 0 to 6, as it indexes the array unchecked; the unused types 1 and 5
// give 0. RGB at depth 16 gives 3 * 16 = 48.
int PixelBits(int colorType, int bitDepth) {
  static const int channels[7] = {1, 0, 3, 1, 2, 0, 4};
  return channels[colorType] * bitDepth;
}

PixelConverter::PixelConverter(const PixelFormat& format) : f_(format) {
  if (f_.colorType == 0 && f_.bitDepth <= 8) {
    const int depth = f_.bitDepth;
    const int levels = 1 << depth;
    const int scale = 255 / (levels - 1);
    // The key is cut to the sample's depth, so at depth 2 a key of 6 matches sample 2, which shows
    // as 2 * 85 = 170.
    const int key = f_.key[0] & (levels - 1);
    for (int v = 0; v < 256; ++v) {
      const int s = v & (levels - 1);
      const std::uint32_t g = std::uint32_t(s * scale);
      table_[v] = Bgra(g, g, g, f_.transparent && s == key ? 0 : 255);
    }
  }
}

void PixelConverter::Convert(const std::uint8_t* in, std::uint8_t* out, std::size_t width) const {
  const int depth = f_.bitDepth;
  switch (f_.colorType) {
    case 0:
      if (depth == 16) {
        for (std::size_t x = 0; x < width; ++x, in += 2, out += 4) {
          const std::uint32_t g = in[0];
          // The key is compared with all 16 bits before the low byte is lost: 0x1235 stays opaque
          // under key 0x1234, though both show as 0x12.
          Put(out, Bgra(g, g, g, f_.transparent && Be16(in) == f_.key[0] ? 0 : 255));
        }
      } else if (depth == 8) {
        for (std::size_t x = 0; x < width; ++x) Put(out + 4 * x, table_[in[x]]);
      } else {
        const int perByte = 8 / depth;
        const int mask = (1 << depth) - 1;
        for (std::size_t x = 0; x < width; ++x) {
          // The leftmost pixel sits in the highest bits. At depth 2, x = 5 reads byte 1 with shift
          // 8 - 2 * 2 = 4, its bits 5 and 4.
          const int shift = 8 - depth * (1 + int(x % std::size_t(perByte)));
          Put(out + 4 * x, table_[(in[x / std::size_t(perByte)] >> shift) & mask]);
        }
      }
      break;
    case 3: {
      const int perByte = 8 / depth;
      const int mask = (1 << depth) - 1;
      if (depth == 8) {
        // An index byte cannot pass the 256 palette entries, so no bounds check is needed.
        for (std::size_t x = 0; x < width; ++x) Put(out + 4 * x, f_.palette[in[x]]);
      } else {
        for (std::size_t x = 0; x < width; ++x) {
          const int shift = 8 - depth * (1 + int(x % std::size_t(perByte)));
          Put(out + 4 * x, f_.palette[(in[x / std::size_t(perByte)] >> shift) & mask]);
        }
      }
      break;
    }
    case 2:
      if (depth == 16) {
        for (std::size_t x = 0; x < width; ++x, in += 6, out += 4) {
          const bool clear = f_.transparent && Be16(in) == f_.key[0] && Be16(in + 2) == f_.key[1] &&
                             Be16(in + 4) == f_.key[2];
          Put(out, Bgra(in[0], in[2], in[4], clear ? 0 : 255));
        }
      } else if (f_.transparent) {
        const std::uint8_t r = std::uint8_t(f_.key[0]), g = std::uint8_t(f_.key[1]),
                           b = std::uint8_t(f_.key[2]);
        for (std::size_t x = 0; x < width; ++x, in += 3, out += 4) {
          const bool clear = in[0] == r && in[1] == g && in[2] == b;
          Put(out, Bgra(in[0], in[1], in[2], clear ? 0 : 255));
        }
      } else {
        for (std::size_t x = 0; x < width; ++x, in += 3, out += 4)
          Put(out, Bgra(in[0], in[1], in[2], 255));
      }
      break;
    case 4:
      if (depth == 16) {
        for (std::size_t x = 0; x < width; ++x, in += 4, out += 4)
          Put(out, Bgra(in[0], in[0], in[0], in[2]));
      } else {
        for (std::size_t x = 0; x < width; ++x, in += 2, out += 4)
          Put(out, Bgra(in[0], in[0], in[0], in[1]));
      }
      break;
    case 6:
      if (depth == 16) {
        for (std::size_t x = 0; x < width; ++x, in += 8, out += 4)
          Put(out, Bgra(in[0], in[2], in[4], in[6]));
      } else {
        for (std::size_t x = 0; x < width; ++x, in += 4, out += 4)
          Put(out, Bgra(in[0], in[1], in[2], in[3]));
      }
      break;
  }
}

}  // namespace zel::png
