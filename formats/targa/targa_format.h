// The Targa file layout: the 18-byte little-endian header and its fields.
#pragma once

#include <cstdint>
#include <cstring>

namespace zel::targa {

constexpr int kHeaderSize = 18;

// Field offsets in the header.
enum : int {
  kIdLength = 0,
  kColorMapType = 1,
  kImageType = 2,
  kFirstEntry = 3,
  kMapLength = 5,
  kEntrySize = 7,
  kXOrigin = 8,
  kYOrigin = 10,
  kWidth = 12,
  kHeight = 14,
  kPixelDepth = 16,
  kDescriptor = 17,
};

// Image types: the pixel kind, plain or run-length coded (the coded type is
// the plain one + 8).
enum ImageType : std::uint8_t {
  kColorMapped = 1,
  kTrueColor = 2,
  kGrey = 3,
  kRleColorMapped = 9,
  kRleTrueColor = 10,
  kRleGrey = 11,
};
constexpr std::uint8_t kRleTypeOffset = 8;

constexpr std::uint8_t kTopFirst = 0x20;    // descriptor bit 5: first stored row is the top
constexpr std::uint8_t kRightFirst = 0x10;  // descriptor bit 4: rows run right to left

struct Header {
  std::uint8_t bytes[kHeaderSize] = {};

  std::uint16_t Word(int offset) const {
    return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
  }
  void SetWord(int offset, std::uint16_t v) {
    bytes[offset] = static_cast<std::uint8_t>(v);
    bytes[offset + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  std::uint8_t IdLength() const { return bytes[kIdLength]; }
  std::uint8_t ColorMapType() const { return bytes[kColorMapType]; }
  std::uint8_t ImageType() const { return bytes[kImageType]; }
  std::uint16_t FirstEntry() const { return Word(kFirstEntry); }
  std::uint16_t MapLength() const { return Word(kMapLength); }
  std::uint8_t EntrySize() const { return bytes[kEntrySize]; }
  std::uint16_t Width() const { return Word(kWidth); }
  std::uint16_t Height() const { return Word(kHeight); }
  std::uint8_t PixelDepth() const { return bytes[kPixelDepth]; }
  std::uint8_t Descriptor() const { return bytes[kDescriptor]; }

  bool RunLength() const { return ImageType() > kRleTypeOffset; }
  bool TopFirst() const { return (Descriptor() & kTopFirst) != 0; }
  bool RightFirst() const { return (Descriptor() & kRightFirst) != 0; }
  // Pixels are colour-map indices only in the colour-mapped types: true-colour
  // and grey files may carry a colour map that their pixels do not use.
  bool Mapped() const {
    return ColorMapType() == 1 && (ImageType() == kColorMapped || ImageType() == kRleColorMapped);
  }
  // Grey pixels of 16 bits hold a grey byte and an alpha byte.
  bool GreyWithAlpha() const {
    return (ImageType() == kGrey || ImageType() == kRleGrey) && PixelDepth() == 16;
  }
  std::int64_t MapBytes() const {
    return std::int64_t(MapLength()) * ((std::int64_t(EntrySize()) + 7) / 8);
  }
};

// The readable kinds: every image type above at 32, 24, 16 or 8 bits.
// Returns the kind code, or 0 when the classification itself refuses the header.
int ClassifyKind(const Header& header);
// Whether a kind code is in the table of readable kinds.
bool IsReadableKind(int kind);

}  // namespace zel::targa
