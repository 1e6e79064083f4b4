#include "formats/png/png_choice.h"

#include <algorithm>
#include <cstring>

namespace zel::png {

namespace {

inline std::uint32_t Slot(std::uint32_t bgra) { return (bgra * 2654435761u) >> 22; }

inline std::uint32_t Load(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Blue, green, red and alpha of a loaded pixel, whatever the byte order.
inline void Split(std::uint32_t v, std::uint8_t out[4]) { std::memcpy(out, &v, 4); }

// Bytes of the filtered image data at `bits` a pixel.
std::uint64_t RawBytes(std::int32_t width, std::int32_t height, int bits) {
  return std::uint64_t(height) * ((std::uint64_t(width) * std::uint64_t(bits) + 7) / 8 + 1);
}

// The least depth at which every grey level used is a sample scaled up
// exactly (by 255, 85 or 17), as the importer scales low-depth grey.
int GreyDepth(const std::uint64_t levels[4]) {
  for (int depth : {1, 2, 4}) {
    const int scale = 255 / ((1 << depth) - 1);
    bool fits = true;
    for (int g = 0; g < 256 && fits; ++g)
      if ((levels[g >> 6] >> (g & 63) & 1) && g % scale != 0) fits = false;
    if (fits) return depth;
  }
  return 8;
}

}  // namespace

int ColourChoice::IndexOf(std::uint32_t bgra) const {
  for (std::uint32_t s = Slot(bgra);; s = (s + 1) & (kSlots - 1)) {
    if (slots_[s] == 0) return -1;
    if (keys_[s] == bgra) return slots_[s] - 1;
  }
}

void ColourChoice::Insert(std::uint32_t bgra, int index) {
  std::uint32_t s = Slot(bgra);
  while (slots_[s] != 0) s = (s + 1) & (kSlots - 1);
  keys_[s] = bgra;
  slots_[s] = std::uint16_t(index + 1);
}

ColourChoice ChooseColours(const std::uint8_t* pixels, std::size_t count, std::int32_t width,
                           std::int32_t height) {
  ColourChoice c;
  if (count == 0) return c;
  bool grey = true, opaque = true;
  // One transparent colour, fully transparent, that no opaque pixel has:
  // a tRNS key can stand for the alpha channel.
  bool keyed = true, haveKey = false;
  std::uint32_t key = 0;
  bool many = false;  // more than 256 colours
  std::uint64_t levels[4] = {};
  std::uint32_t colours[256];
  int n = 0;
  const std::uint32_t kAlpha = Load(reinterpret_cast<const std::uint8_t*>("\0\0\0\xFF"));
  const auto sameColour = [&](std::uint32_t a, std::uint32_t b) {
    return ((a ^ b) & ~kAlpha) == 0;
  };
  // Whether an opaque pixel among the first `end` has the key's colour.
  const auto opaqueTwin = [&](std::size_t end) {
    if (!many) return c.IndexOf(key | kAlpha) >= 0;
    for (std::size_t j = 0; j < end; ++j) {
      const std::uint32_t v = Load(pixels + 4 * j);
      if ((v & kAlpha) == kAlpha && sameColour(v, key)) return true;
    }
    return false;
  };
  // A transparent pixel: the key, or the end of keying.
  const auto transparentPixel = [&](std::uint32_t v, std::size_t at) {
    opaque = false;
    if (!keyed) return;
    if (v & kAlpha) {
      keyed = false;
    } else if (!haveKey) {
      haveKey = true;
      key = v;
      if (opaqueTwin(at)) keyed = false;
    } else if (v != key) {
      keyed = false;
    }
  };

  std::uint32_t previous = ~Load(pixels);
  std::size_t i = 0;
  for (; i < count && !(many && !grey); ++i) {
    const std::uint32_t v = Load(pixels + 4 * i);
    if (v == previous) continue;
    previous = v;
    std::uint8_t s[4];
    Split(v, s);
    if (grey) {
      if (s[0] != s[1] || s[1] != s[2])
        grey = false;
      else
        levels[s[0] >> 6] |= std::uint64_t(1) << (s[0] & 63);
    }
    if (s[3] != 255)
      transparentPixel(v, i);
    else if (haveKey && keyed && sameColour(v, key))
      keyed = false;
    if (!many && c.IndexOf(v) < 0) {
      if (n == 256) {
        many = true;
      } else {
        c.Insert(v, n);
        colours[n++] = v;
      }
    }
    if (many && !grey && !opaque && !keyed) return c;  // 8-bit RGBA
  }
  // Colour and many colours: only the alpha channel decides.
  while (i < count) {
    if (opaque && !haveKey) {
      // Blocks of opaque pixels at a time.
      std::uint32_t all = kAlpha;
      const std::size_t end = std::min(count, i + 64);
      for (std::size_t j = i; j < end; ++j) all &= Load(pixels + 4 * j);
      if ((all & kAlpha) == kAlpha) {
        i = end;
        continue;
      }
    }
    const std::uint32_t v = Load(pixels + 4 * i);
    if ((v & kAlpha) != kAlpha)
      transparentPixel(v, i);
    else if (haveKey && keyed && sameColour(v, key))
      keyed = false;
    if (!opaque && !keyed) return c;
    ++i;
  }

  // The best without a palette, then the palette if it is smaller.
  const bool alpha = !opaque && !keyed;
  const int greyDepth = grey ? GreyDepth(levels) : 8;
  c.colorType = grey ? (alpha ? 4 : 0) : (alpha ? 6 : 2);
  c.bitDepth = c.colorType == 0 ? greyDepth : 8;
  const int bits = c.colorType == 0   ? greyDepth
                   : c.colorType == 4 ? 16
                   : c.colorType == 2 ? 24
                                      : 32;
  if (!many) {
    const int depth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
    int transparent = 0;
    for (int k = 0; k < n; ++k) transparent += (colours[k] & kAlpha) != kAlpha;
    const std::uint64_t withPalette = RawBytes(width, height, depth) + 12 + 3u * unsigned(n) +
                                      (transparent ? 12u + unsigned(transparent) : 0u);
    if (withPalette < RawBytes(width, height, bits)) {
      // Transparent entries first, each class in the order first seen.
      std::stable_partition(colours, colours + n,
                            [&](std::uint32_t v) { return (v & kAlpha) != kAlpha; });
      ColourChoice p;
      p.colorType = 3;
      p.bitDepth = depth;
      p.entries = n;
      p.transparent = transparent;
      for (int k = 0; k < n; ++k) {
        p.palette[k] = colours[k];
        p.Insert(colours[k], k);
      }
      return p;
    }
  }
  if (!opaque && keyed) {
    std::uint8_t s[4];
    Split(key, s);
    c.keyed = true;
    if (grey) {
      c.key[0] = std::uint16_t(s[0] / (255 / ((1 << greyDepth) - 1)));
    } else {
      c.key[0] = s[2];
      c.key[1] = s[1];
      c.key[2] = s[0];
    }
  }
  return c;
}

ColourChoice ChooseSampleColours(const std::uint16_t* samples, std::size_t pixels, int channels,
                                 bool fromPicture) {
  static const std::int32_t kTypes[5] = {0, 0, 4, 2, 6};
  ColourChoice c;
  c.bitDepth = 16;
  c.colorType = kTypes[channels];
  if (!fromPicture || (channels != 2 && channels != 4)) return c;
  const int colours = channels - 1;
  const auto ch = std::size_t(channels);
  bool opaque = true, keyed = true;
  const std::uint16_t* key = nullptr;
  for (std::size_t i = 0; i < pixels && keyed; ++i) {
    const std::uint16_t* s = samples + i * ch;
    if (s[colours] == 65535) continue;
    opaque = false;
    if (s[colours] != 0)
      keyed = false;
    else if (!key)
      key = s;
    else if (!std::equal(s, s + colours, key))
      keyed = false;
  }
  if (!opaque && keyed) {
    for (std::size_t i = 0; i < pixels && keyed; ++i) {
      const std::uint16_t* s = samples + i * ch;
      if (s[colours] == 65535 && std::equal(s, s + colours, key)) keyed = false;
    }
  }
  if (!opaque && !keyed) return c;
  c.colorType = channels == 2 ? 0 : 2;
  if (!opaque) {
    c.keyed = true;
    std::copy(key, key + colours, c.key);
  }
  return c;
}

}  // namespace zel::png
