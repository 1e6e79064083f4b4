// Builds small Targa files byte by byte for the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zeltest {

// The defaults describe an uncompressed picture of one 32-bit pixel. Nothing checks that the
// fields agree, so a test can describe a broken file, such as a map length larger than the stored
// map.
struct TgaSpec {
  std::uint8_t imageType = 2;
  std::uint8_t depth = 32;
  std::uint16_t width = 1, height = 1;
  std::uint8_t descriptor = 0;
  std::uint8_t colorMapType = 0;
  std::uint16_t firstEntry = 0;
  std::uint16_t mapLength = 0;
  std::uint8_t entrySize = 0;
  std::vector<std::uint8_t> id;
  std::vector<std::uint8_t> colorMap;
  std::vector<std::uint8_t> pixels;  // as stored in the file
};

// Writes the 18 header bytes, then the identifier, the colour map and the pixels, in that order
// and without padding. Words go low byte first, and the four zeros are the picture's origin. The
// identifier's length must fit in one byte: 256 would be stored as 0.
inline std::vector<std::uint8_t> BuildTga(const TgaSpec& s) {
  std::vector<std::uint8_t> f = {std::uint8_t(s.id.size()),
                                 s.colorMapType,
                                 s.imageType,
                                 std::uint8_t(s.firstEntry),
                                 std::uint8_t(s.firstEntry >> 8),
                                 std::uint8_t(s.mapLength),
                                 std::uint8_t(s.mapLength >> 8),
                                 s.entrySize,
                                 0,
                                 0,
                                 0,
                                 0,
                                 std::uint8_t(s.width),
                                 std::uint8_t(s.width >> 8),
                                 std::uint8_t(s.height),
                                 std::uint8_t(s.height >> 8),
                                 s.depth,
                                 s.descriptor};
  f.insert(f.end(), s.id.begin(), s.id.end());
  f.insert(f.end(), s.colorMap.begin(), s.colorMap.end());
  f.insert(f.end(), s.pixels.begin(), s.pixels.end());
  return f;
}

}  // namespace zeltest
