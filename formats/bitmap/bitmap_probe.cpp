/*
 * Turns the first bytes of a bitmap into a checked header, or into the one reason it is refused.
 * ParseHeader does the work: it brings OS/2 and Windows headers into one Windows form, then places
 * masks, colour table, pixels and profile against the file's length. HeaderFacts runs the same
 * parser with no known length and puts its result or refusal into words. SignatureMatches is a
 * separate, quicker test on fixed offsets and does not call the parser. Nothing is kept between
 * calls.
 */
#include "formats/bitmap/bitmap_probe.h"

#include <bit>
#include <climits>
#include <cstring>
#include <string>

#include "formats/bitmap/bitmap_format.h"

namespace zel::bitmap {

// The colours must all be present, while alpha may be 0. Each mask must be one unbroken run of
// bits inside the pixel, and no two may share a bit.
bool MasksUsable(const BitFields& f, int bitCount) {
  // Formed in 64 bits because bitCount may be 32, and shifting a 32-bit value by 32 is undefined.
  const std::uint64_t pixel = (std::uint64_t(1) << bitCount) - 1;
  auto usable = [pixel](std::uint32_t mask) {
    // Has to come first: countr_zero(0) is 32, which is no valid shift below.
    if (mask == 0) return true;
    // A run moved to the bottom is one less than a power of two. 0x7C00 becomes 0x1F, and 0x1F &
    // 0x20 is 0; 0x5 gives 0x5 & 0x6 = 4 and is refused.
    const std::uint32_t run = mask >> std::countr_zero(mask);
    return (mask & ~pixel) == 0 && (run & (run + 1)) == 0;
  };
  if (f.red == 0 || f.green == 0 || f.blue == 0) return false;
  if (!usable(f.red) || !usable(f.green) || !usable(f.blue) || !usable(f.alpha)) return false;
  const std::uint32_t all[] = {f.red, f.green, f.blue, f.alpha};
  std::uint32_t seen = 0;
  for (std::uint32_t m : all) {
    if (seen & m) return false;
    seen |= m;
  }
  return true;
}

const char* RefusalWords(Refusal refusal) {
  switch (refusal) {
    case Refusal::kNone: return "";
    case Refusal::kNotBitmap: return "no bitmap signature";
    case Refusal::kBitmapArray: return "an OS/2 bitmap array";
    case Refusal::kTruncated: return "headers that are cut short";
    case Refusal::kHeaderSize: return "an information header of no known size";
    case Refusal::kBitCount: return "a bit count that no bitmap uses";
    case Refusal::k64Bits: return "64 bits per pixel";
    case Refusal::kCompression: return "a compression that no bitmap uses";
    case Refusal::kHuffman: return "OS/2 Huffman 1D compression";
    case Refusal::kRle24: return "24-bit run-length compression";
    case Refusal::kCompressionBits: return "a compression that does not fit its bit count";
    case Refusal::kTopDownRle: return "run-length rows stored top-down";
    case Refusal::kMasks:
      return "bit-field masks that overlap, leave a colour out or are not runs of bits";
    case Refusal::kSize: return "a picture larger than the format's size fields hold";
    case Refusal::kPixelOffset: return "a pixel offset beyond the end of the file";
  }
  return "";
}

namespace {

// Neither 0 nor 64 is here: ParseHeader lets 0 through only for a stored JPEG or PNG, and gives 64
// its own refusal first.
bool DepthKnown(std::uint32_t bits) {
  return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// Whether a Windows compression code goes with a bit count.
Refusal CompressionFits(std::uint32_t compression, std::uint32_t bits) {
  switch (compression) {
    case kRgb: return bits != 0 ? Refusal::kNone : Refusal::kBitCount;
    case kRle8: return bits == 8 ? Refusal::kNone : Refusal::kCompressionBits;
    case kRle4: return bits == 4 ? Refusal::kNone : Refusal::kCompressionBits;
    case kBitFields:
    case kAlphaBitFields:
      return bits == 16 || bits == 32 ? Refusal::kNone : Refusal::kCompressionBits;
    case kJpeg:
    case kPng: return Refusal::kNone;
    default: return Refusal::kCompression;
  }
}

}  // namespace

// `size` counts the bytes at `data`, `fileSize` the whole file; a caller without the length passes
// UINT64_MAX, so the end-of-file checks pass. `out` is written only on success. The first check to
// fail names the refusal, so their order matters.
Refusal ParseHeader(const std::uint8_t* data, std::size_t size, std::uint64_t fileSize,
                    Header* out) {
  Header h;
  h.fileSize = fileSize;
  if (size < 2) return Refusal::kTruncated;
  const std::uint16_t magic = Get16(data);
  if (magic == kArrayMagic) return Refusal::kBitmapArray;
  if (magic != kMagic) return Refusal::kNotBitmap;
  if (size < kFileHeaderSize + 4) return Refusal::kTruncated;
  std::memcpy(h.file.bytes, data, kFileHeaderSize);
  const std::uint8_t* info = data + kFileHeaderSize;
  h.infoSize = Get32(info);
  // OS/2 2.x headers run from 16 to 64 bytes; those of 40, 52 and 56 bytes
  // are read as Windows', whose fields they share.
  const std::uint32_t n = h.infoSize;
  if (n != kOs2v1HeaderSize && n < 16) return Refusal::kHeaderSize;
  h.os2 = n == kOs2v1HeaderSize || n == kOs2v2HeaderSize || n < kInfoHeaderSize;
  // Fields past version 5 are not read, so a longer header needs only this much in `data`, yet all
  // `n` bytes must lie within the file.
  const std::size_t held = n < kV5HeaderSize ? n : kV5HeaderSize;
  if (size - kFileHeaderSize < held || std::uint64_t(kFileHeaderSize) + n > fileSize)
    return Refusal::kTruncated;

  std::uint32_t bits = 0, compression = 0;
  std::int64_t width = 0, height = 0;
  // OS/2 1.x stores width and height as unsigned 16-bit values, so this form is never top-down.
  if (n == kOs2v1HeaderSize) {
    width = Get16(info + 4);
    height = Get16(info + 6);
    bits = Get16(info + 10);
  } else {
    std::memcpy(h.info.bytes, info, held < kInfoHeaderSize ? held : kInfoHeaderSize);
    width = h.info.Width();
    height = h.info.Height();
    bits = h.info.BitCount();
    compression = h.info.Compression();
    if (n >= kYPelsPerMeter + 4) {
      h.xPelsPerMeter = std::int32_t(Get32(info + kXPelsPerMeter));
      h.yPelsPerMeter = std::int32_t(Get32(info + kYPelsPerMeter));
    }
  }
  // OS/2 gives these two codes other meanings than Windows does, so they must be caught before the
  // code is taken for bit fields or a JPEG.
  if (h.os2 && compression == kBitFields) return Refusal::kHuffman;
  if (h.os2 && compression == kJpeg) return Refusal::kRle24;
  // A stored JPEG or PNG has its own depth, whatever the bit count says.
  const bool embedded = compression == kJpeg || compression == kPng;
  if (bits == 64 && !embedded) return Refusal::k64Bits;
  if (!embedded && !DepthKnown(bits)) return Refusal::kBitCount;
  if (Refusal r = CompressionFits(compression, bits); r != Refusal::kNone) return r;
  if (height < 0) {
    // Its negation, 2^31, does not fit the signed 32-bit height field written below.
    if (height == INT32_MIN) return Refusal::kSize;
    height = -height;
    h.topDown = true;
    if (compression == kRle8 || compression == kRle4) return Refusal::kTopDownRle;
  }

  // The Windows form the rider reads.
  Put32(h.info.bytes + kSize, n);
  Put32(h.info.bytes + kWidth, std::uint32_t(std::int32_t(width)));
  Put32(h.info.bytes + kHeight, std::uint32_t(std::int32_t(height)));
  Put16(h.info.bytes + kPlanes, 1);
  Put16(h.info.bytes + kBitCount, std::uint16_t(bits));
  Put32(h.info.bytes + kCompression, compression);

  // The pixel data must fit the format's own 32-bit size fields (the worker
  // base holds the sizes to its 32-bit counters). Divided, not multiplied: a
  // row of 2^45 bytes times 2^31 rows overflows.
  if (width >= 0 && !h.Embedded()) {
    const std::int64_t rowBytes = RowBytes(bits, width);
    // At 24 bits, 100000 by 20000 pixels gives rows of 300000 bytes; the limit is 4294967295 /
    // 20000 = 214748, so it is refused. A height of 0 must not reach the division.
    if (height > 0 && rowBytes > std::int64_t(UINT32_MAX) / height) return Refusal::kSize;
  }

  // Masks sit inside a longer header, or as three or four words after a short one.
  std::uint64_t tableOffset = std::uint64_t(kFileHeaderSize) + n;
  if (bits == 16) h.masks = kStandard16;
  if (bits == 32) h.masks = kStandard32;
  if (compression == kBitFields || compression == kAlphaBitFields) {
    const int words = compression == kAlphaBitFields ? 4 : 3;
    const std::uint8_t* m = info + kMasksOffset;
    // A header that holds only three masks gives alpha 0, even when the compression code promises
    // four.
    int inHeader = n >= kAlphaMaskHeaderSize ? 4 : n >= kRgbMasksHeaderSize ? 3 : 0;
    if (inHeader == 0) {
      if (size < tableOffset + 4 * std::size_t(words) || tableOffset + 4 * words > fileSize)
        return Refusal::kTruncated;
      m = data + tableOffset;
      inHeader = words;
      tableOffset += 4 * std::uint64_t(words);
    }
    h.masks = {Get32(m), Get32(m + 4), Get32(m + 8), inHeader == 4 ? Get32(m + 12) : 0};
    h.alphaMask = h.masks.alpha != 0;
    if (!MasksUsable(h.masks, int(bits))) return Refusal::kMasks;
  }

  if (bits <= 8 && bits != 0) {
    const std::uint32_t limit = 1u << bits;
    std::uint32_t entries = limit;
    if (n == kOs2v1HeaderSize) {
      // No count in the header: as many 3-byte entries as fit before the pixels.
      h.paletteEntryBytes = 3;
      const std::uint64_t offBits = h.file.OffBits();
      // With the table at 26 and pixels at 74, 48 / 3 gives 16 entries. An offset before the
      // table, or room for more than the indices reach, keeps the full count.
      if (offBits >= tableOffset && (offBits - tableOffset) / 3 < limit)
        entries = std::uint32_t((offBits - tableOffset) / 3);
    } else if (h.info.ClrUsed() != 0 && h.info.ClrUsed() < limit) {
      entries = h.info.ClrUsed();  // more entries than indices can reach are not read
    }
    h.paletteEntries = entries;
    h.paletteOffset = tableOffset;
    // Checked against the file, not `size`: the table may lie beyond the bytes passed in, and the
    // importer reads it by its offset.
    if (tableOffset + std::uint64_t(entries) * h.paletteEntryBytes > fileSize)
      return Refusal::kTruncated;
  }
  // A stored 0 stands for a full table, but the rider takes this field as the literal count and
  // would leave every index black.
  Put32(h.info.bytes + kClrUsed, h.paletteEntries);

  h.pixelOffset = h.file.OffBits();
  // An offset equal to the file's length passes and leaves no pixel bytes.
  if (h.pixelOffset > fileSize) return Refusal::kPixelOffset;
  h.pixelBytes = fileSize - h.pixelOffset;

  if (n >= kV5HeaderSize) {
    h.csType = Get32(info + kCsType);
    // The stored offset counts from the information header, not from the start of the file.
    const std::uint64_t at = std::uint64_t(kFileHeaderSize) + Get32(info + kProfileData);
    const std::uint64_t bytes = Get32(info + kProfileSize);
    // Testing `at` first keeps the subtraction from wrapping. A profile that does not fit is left
    // out without refusing the picture.
    if (h.csType == kProfileEmbedded && bytes > 0 && at <= fileSize && bytes <= fileSize - at) {
      h.profileOffset = at;
      h.profileSize = bytes;
    }
  }
  *out = h;
  return Refusal::kNone;
}

namespace {

// Information-header sizes in use: OS/2 1.x, OS/2 2.x (16 to 64 bytes),
// Windows 3 and its extensions up to version 5.
bool HeaderSize(std::uint32_t n) { return n == 12 || (n >= 16 && n <= 64) || n == 108 || n == 124; }

// Wider than DepthKnown: 0 occurs with a stored JPEG or PNG, and 64 is let through so that
// HeaderFacts can name it.
bool BitCount(std::uint32_t n) {
  return n == 0 || n == 1 || n == 2 || n == 4 || n == 8 || n == 16 || n == 24 || n == 32 || n == 64;
}

}  // namespace

bool SignatureMatches(const std::uint8_t* data, std::size_t size) {
  const ProbeBytes b(data, size);
  if (b.Equals(0, "BA", 2) && b.Has(0, 14)) return true;  // refused by name, not as unknown
  if (!b.Has(0, 30) || !b.Equals(0, "BM", 2)) return false;
  const std::uint32_t header = b.Le32(14);
  const std::uint32_t offset = b.Le32(10);
  // The header size is known to be at most 124 here, so the sum cannot overflow; pixels may not
  // begin inside the headers.
  if (!HeaderSize(header) || offset < 14 + header) return false;
  const std::uint32_t planes = header == 12 ? b.Le16(22) : b.Le16(26);
  const std::uint32_t bits = header == 12 ? b.Le16(24) : b.Le16(28);
  return planes == 1 && BitCount(bits);
}

Facts HeaderFacts(const std::uint8_t* data, std::size_t size) {
  Facts f;
  Header h;
  const Refusal refusal = ParseHeader(data, size, UINT64_MAX, &h);
  if (refusal != Refusal::kNone) {
    // Too few bytes or a foreign signature leaves the facts empty, with no reason given.
    if (refusal == Refusal::kTruncated || refusal == Refusal::kNotBitmap) return f;
    f.refused = RefusalWords(refusal);
    const ProbeBytes b(data, size);
    // The parser fills `h` only on success, so the depth is read again from the raw bytes, once
    // they are known to reach it.
    if ((refusal == Refusal::kBitCount || refusal == Refusal::k64Bits) && b.Has(14, 16)) {
      const std::uint32_t bits = b.Le32(14) == 12 ? b.Le16(24) : b.Le16(28);
      f.bitDepth = int(bits);
      f.refused = std::to_string(bits) + " bits per pixel";
    }
    return f;
  }
  const std::uint32_t bits = h.BitCount();
  f.bitDepth = int(bits);
  f.runLength = h.Compression() == kRle8 || h.Compression() == kRle4;
  // A bit count of 0, possible with a stored JPEG or PNG, is reported as RGB.
  f.colour = bits <= 8 && bits != 0 ? "palette" : "RGB";
  // Only masked pixels carry an alpha mask; 24-bit pixels have none whatever
  // a longer header holds.
  if (h.alphaMask) f.colour = "RGBA";
  return f;
}

}  // namespace zel::bitmap
