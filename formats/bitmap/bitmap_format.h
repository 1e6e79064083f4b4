// The Windows bitmap file layout: the 14-byte file header, the 40-byte
// information header (little-endian), row sizes and the bit-field masks.
#pragma once

#include <cstdint>

namespace zel::bitmap {

constexpr int kFileHeaderSize = 14;
constexpr int kInfoHeaderSize = 40;
constexpr int kHeadersSize = kFileHeaderSize + kInfoHeaderSize;  // 54: pixels of a written file
constexpr std::uint16_t kMagic = 0x4D42;                         // "BM"

// Longer information headers carry the masks at fixed offsets: red, green and
// blue from 52 bytes on (V2), alpha as well from 56 bytes on (V3, V4, V5).
constexpr int kMasksOffset = 40;
constexpr int kRgbMasksHeaderSize = 52;
constexpr int kAlphaMaskHeaderSize = 56;

enum Compression : std::uint32_t {
  kRgb = 0,
  kRle8 = 1,
  kRle4 = 2,
  kBitFields = 3,
};

// File header fields.
enum : int { kType = 0, kFileSize = 2, kReserved1 = 6, kReserved2 = 8, kOffBits = 10 };
// Information header fields.
enum : int {
  kSize = 0,
  kWidth = 4,
  kHeight = 8,
  kPlanes = 12,
  kBitCount = 14,
  kCompression = 16,
  kSizeImage = 20,
  kXPelsPerMeter = 24,
  kYPelsPerMeter = 28,
  kClrUsed = 32,
  kClrImportant = 36,
};

inline std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
inline std::uint16_t Get16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
inline void Put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v), p[1] = std::uint8_t(v >> 8), p[2] = std::uint8_t(v >> 16),
  p[3] = std::uint8_t(v >> 24);
}
inline void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v), p[1] = std::uint8_t(v >> 8);
}

struct FileHeader {
  std::uint8_t bytes[kFileHeaderSize] = {};

  std::uint16_t Type() const { return Get16(bytes + kType); }
  std::uint32_t OffBits() const { return Get32(bytes + kOffBits); }
};

struct InfoHeader {
  std::uint8_t bytes[kInfoHeaderSize] = {};

  std::uint32_t Size() const { return Get32(bytes + kSize); }
  std::int32_t Width() const { return std::int32_t(Get32(bytes + kWidth)); }
  std::int32_t Height() const { return std::int32_t(Get32(bytes + kHeight)); }
  std::uint16_t BitCount() const { return Get16(bytes + kBitCount); }
  std::uint32_t Compression() const { return Get32(bytes + kCompression); }
  std::uint32_t ClrUsed() const { return Get32(bytes + kClrUsed); }
  void SetClrUsed(std::uint32_t n) { Put32(bytes + kClrUsed, n); }

  bool Indexed() const { return BitCount() == 1 || BitCount() == 4 || BitCount() == 8; }
  bool RunLength8() const { return BitCount() == 8 && Compression() == kRle8; }
};

// The bytes one row takes in the file: bit count × width bits, padded to a
// multiple of 4 bytes. 64-bit: the caller checks the result fits.
constexpr std::int64_t RowBytes(std::int64_t bitCount, std::int64_t width) {
  return (bitCount * width + 31) / 32 * 4;
}

// Channel masks of a 16- or 32-bit pixel; alpha 0 means none.
struct BitFields {
  std::uint32_t red = 0, green = 0, blue = 0, alpha = 0;
};

// The layouts of files without masks, also what masks must equal to be
// the standard ones.
constexpr BitFields kStandard16 = {0x7C00, 0x03E0, 0x001F, 0};
constexpr BitFields kStandard32 = {0x00FF0000, 0x0000FF00, 0x000000FF, 0};

// Whether masks can be decoded for a pixel of `bitCount` bits: red, green and
// blue present, each mask one run of at most 8 bits inside the pixel, no two
// masks sharing a bit (alpha may be absent).
bool MasksUsable(const BitFields& fields, int bitCount);

}  // namespace zel::bitmap
