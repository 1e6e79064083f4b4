// The Windows bitmap file layout: the 14-byte file header, the information
// headers (OS/2 1.x and 2.x, Windows 3 to version 5; little-endian), row
// sizes, the bit-field masks, and the parsed header every reader of the
// format starts from.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel::bitmap {

constexpr int kFileHeaderSize = 14;
constexpr int kInfoHeaderSize = 40;
constexpr int kHeadersSize = kFileHeaderSize + kInfoHeaderSize;  // 54: pixels of a written file
constexpr std::uint16_t kMagic = 0x4D42;                         // "BM"
constexpr std::uint16_t kArrayMagic = 0x4142;                    // "BA": OS/2 bitmap array

// Longer information headers carry the masks at fixed offsets: red, green and
// blue from 52 bytes on (V2), alpha as well from 56 bytes on (V3, V4, V5).
constexpr int kMasksOffset = 40;
constexpr int kRgbMasksHeaderSize = 52;
constexpr int kAlphaMaskHeaderSize = 56;
constexpr int kOs2v1HeaderSize = 12;  // 16-bit sizes, 3-byte colour-table entries
constexpr int kOs2v2HeaderSize = 64;  // its compressions 3 and 4 differ from Windows'
constexpr int kV4HeaderSize = 108;
constexpr int kV5HeaderSize = 124;
// The most of the file the parser looks at: both headers and three or four
// masks after a 40-byte information header.
constexpr int kParsedBytes = kFileHeaderSize + kV5HeaderSize;

enum Compression : std::uint32_t {
  kRgb = 0,
  kRle8 = 1,
  kRle4 = 2,
  kBitFields = 3,
  kJpeg = 4,
  kPng = 5,
  kAlphaBitFields = 6,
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
// V5 fields, from the start of the information header.
enum : int { kCsType = 56, kProfileData = 112, kProfileSize = 116 };
constexpr std::uint32_t kProfileEmbedded = 0x4D424544;  // 'MBED'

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

// The 40-byte Windows information header; other headers are read into this
// form (see Header) so that the rider sees one layout.
struct InfoHeader {
  std::uint8_t bytes[kInfoHeaderSize] = {};

  std::uint32_t Size() const { return Get32(bytes + kSize); }
  std::int32_t Width() const { return std::int32_t(Get32(bytes + kWidth)); }
  std::int32_t Height() const { return std::int32_t(Get32(bytes + kHeight)); }
  std::uint16_t BitCount() const { return Get16(bytes + kBitCount); }
  std::uint32_t Compression() const { return Get32(bytes + kCompression); }
  std::uint32_t ClrUsed() const { return Get32(bytes + kClrUsed); }
  void SetClrUsed(std::uint32_t n) { Put32(bytes + kClrUsed, n); }

  bool Indexed() const {
    return BitCount() == 1 || BitCount() == 2 || BitCount() == 4 || BitCount() == 8;
  }
  bool RunLength8() const { return BitCount() == 8 && Compression() == kRle8; }
  bool RunLength4() const { return BitCount() == 4 && Compression() == kRle4; }
  bool RunLength() const { return RunLength8() || RunLength4(); }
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
// blue present, each mask one run of bits inside the pixel, no two masks
// sharing a bit (alpha may be absent).
bool MasksUsable(const BitFields& fields, int bitCount);

// Why a file is not read, each naming what the file holds.
enum class Refusal : std::uint8_t {
  kNone,
  kNotBitmap,        // no "BM"
  kBitmapArray,      // an OS/2 bitmap array ("BA")
  kTruncated,        // the headers are cut short
  kHeaderSize,       // an information header of no known size
  kBitCount,         // a bit count no bitmap uses
  k64Bits,           // 64 bits per pixel
  kCompression,      // a compression no bitmap uses
  kHuffman,          // OS/2 Huffman 1D
  kRle24,            // OS/2 24-bit run length
  kCompressionBits,  // a compression that does not fit the bit count
  kTopDownRle,       // run-length rows stored top-down
  kMasks,            // bit-field masks that overlap, lack a colour or are no runs
  kSize,             // sizes beyond what the file or the format's fields hold
  kPixelOffset,      // pixels said to start beyond the file
};

// Words for a refusal, for messages: "an OS/2 bitmap array", ...
const char* RefusalWords(Refusal refusal);

// What the headers of a file say, checked against the file's size. Sizes and
// offsets are 64-bit; every offset with its size lies inside the file.
struct Header {
  FileHeader file;
  InfoHeader info;  // Windows form: |height|, Windows compression codes, ClrUsed = entries
  std::uint32_t infoSize = 0;
  bool os2 = false;        // OS/2 1.x or 2.x (its own compression codes)
  bool topDown = false;    // negative height: the first stored row is the top
  BitFields masks;         // 16 and 32 bits: as stored, or the standard layout
  bool alphaMask = false;  // the masks came with an alpha mask
  std::uint32_t paletteEntries = 0;
  std::uint32_t paletteEntryBytes = 4;  // 3 after an OS/2 1.x header
  std::uint64_t paletteOffset = 0;
  std::uint64_t pixelOffset = 0;
  std::uint64_t pixelBytes = 0;  // from the pixel offset to the end of the file
  std::uint64_t fileSize = 0;
  // Resolution in pixels per metre (0 when the header has none).
  std::int32_t xPelsPerMeter = 0, yPelsPerMeter = 0;
  // A V5 header's colour space and embedded profile, the offset from the
  // file's start; size 0 when the file embeds none that lies inside it.
  std::uint32_t csType = 0;
  std::uint64_t profileOffset = 0, profileSize = 0;

  std::int32_t Width() const { return info.Width(); }
  std::int32_t Height() const { return info.Height(); }
  std::uint16_t BitCount() const { return info.BitCount(); }
  std::uint32_t Compression() const { return info.Compression(); }
  bool Embedded() const { return Compression() == kJpeg || Compression() == kPng; }
  std::int32_t XPelsPerMeter() const { return xPelsPerMeter; }
  std::int32_t YPelsPerMeter() const { return yPelsPerMeter; }
  bool HasProfile() const { return profileSize != 0; }
  std::uint64_t ProfileOffset() const { return profileOffset; }
  std::uint64_t ProfileSize() const { return profileSize; }
};

// Parses the headers from the file's first `size` bytes (at most kParsedBytes
// are looked at) of a file of `fileSize` bytes.
Refusal ParseHeader(const std::uint8_t* data, std::size_t size, std::uint64_t fileSize,
                    Header* header);

}  // namespace zel::bitmap
