// Builds small bitmap files byte by byte for the tests.
#pragma once

#include <cstdint>
#include <vector>

namespace zeltest {

struct BmpSpec {
  std::uint16_t bits = 24;
  std::int32_t width = 1, height = 1;
  std::uint32_t compression = 0;
  std::uint32_t clrUsed = 0;
  std::uint32_t infoSize = 40;            // up to 4096: bytes past 40 are `extra`, then zeros
  std::vector<std::uint8_t> extra;        // the header's bytes from offset 40 (masks)
  std::vector<std::uint8_t> afterHeader;  // between the header and the colour table
  std::vector<std::uint8_t> colourTable;  // 4 bytes per entry
  std::vector<std::uint8_t> pixels;       // as stored in the file
  std::int64_t offBits = -1;              // -1: where the pixels follow
  std::uint16_t magic = 0x4D42;
};

inline void Put(std::vector<std::uint8_t>& f, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) f.push_back(std::uint8_t(v >> (8 * i)));
}

inline std::vector<std::uint8_t> Le32(std::initializer_list<std::uint32_t> words) {
  std::vector<std::uint8_t> f;
  for (std::uint32_t w : words) Put(f, w, 4);
  return f;
}

inline std::vector<std::uint8_t> BuildBmp(const BmpSpec& s) {
  // Sizes that no real header has are written as a 40-byte header.
  const std::uint32_t infoBytes = s.infoSize < 40 || s.infoSize > 4096 ? 40 : s.infoSize;
  const std::uint64_t pixelsAt = 14 + infoBytes + s.afterHeader.size() + s.colourTable.size();
  std::vector<std::uint8_t> f;
  Put(f, s.magic, 2);
  Put(f, pixelsAt + s.pixels.size(), 4);
  Put(f, 0, 4);
  Put(f, s.offBits < 0 ? pixelsAt : std::uint64_t(s.offBits), 4);
  Put(f, s.infoSize, 4);
  Put(f, std::uint32_t(s.width), 4);
  Put(f, std::uint32_t(s.height), 4);
  Put(f, 1, 2);
  Put(f, s.bits, 2);
  Put(f, s.compression, 4);
  Put(f, s.pixels.size(), 4);
  Put(f, 0, 8);
  Put(f, s.clrUsed, 4);
  Put(f, 0, 4);
  std::vector<std::uint8_t> extra = s.extra;
  extra.resize(infoBytes - 40, 0);
  f.insert(f.end(), extra.begin(), extra.end());
  f.insert(f.end(), s.afterHeader.begin(), s.afterHeader.end());
  f.insert(f.end(), s.colourTable.begin(), s.colourTable.end());
  f.insert(f.end(), s.pixels.begin(), s.pixels.end());
  return f;
}

}  // namespace zeltest
