// The PNG importer's header record, the exporter's settings record and the
// limits that bound what a file may declare.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel::png {

// What the header chunk declares, before any transformation.
struct HeaderRecord {
  std::int32_t width;
  std::int32_t height;
  std::int32_t colorType;
  std::int32_t bitDepth;
  std::int32_t interlace;  // 0 none, 1 Adam7
  std::int32_t compression;
  std::int32_t filter;
  std::int32_t passes;  // 7 for Adam7, else 1
};
static_assert(sizeof(HeaderRecord) == 32);

// The exporter's settings; colour type, bit depth, compression and filter
// method never change from 6, 8, 0, 0.
struct SettingsRecord {
  std::int32_t width;
  std::int32_t height;
  std::int32_t colorType;
  std::int32_t bitDepth;
  std::int32_t interlace;
  std::int32_t compression;
  std::int32_t filter;
  std::int32_t passes;  // set by BeginWrite
  std::int32_t level;   // zlib level 0..9
};
static_assert(sizeof(SettingsRecord) == 36);

inline constexpr std::int32_t kColorRgba = 6;
inline constexpr std::int32_t kDefaultLevel = 6;

// A file may declare at most this many pixels per side (the library's row
// buffers grow with the width, up to 8 bytes a pixel), and at most kMaxPixels
// in all: the caller's buffer (4 bytes a pixel) and the filled count must
// both stay within signed 32 bits. The exporter writes no more than this.
inline constexpr std::uint32_t kMaxSide = 1u << 20;
inline constexpr std::int64_t kMaxPixels = INT32_MAX / 4;
// Largest ancillary chunk the library may allocate for; the reader keeps
// only PLTE and tRNS, which are far smaller.
inline constexpr std::size_t kMaxChunkBytes = std::size_t(1) << 20;

// One pass of Adam7, or the whole image: its first column and row and the
// steps between them. The reader and the writer share these.
struct Adam7Pass {
  std::uint32_t x0, y0, dx, dy;
  constexpr std::uint32_t Columns(std::uint32_t width) const {
    return width > x0 ? (width - x0 + dx - 1) / dx : 0;
  }
  constexpr std::uint32_t Rows(std::uint32_t height) const {
    return height > y0 ? (height - y0 + dy - 1) / dy : 0;
  }
};
inline constexpr Adam7Pass kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                        {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
inline constexpr Adam7Pass kWholeImage = {0, 0, 1, 1};

}  // namespace zel::png
