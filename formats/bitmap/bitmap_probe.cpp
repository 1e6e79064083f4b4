#include "formats/bitmap/bitmap_probe.h"

namespace zel::bitmap {

namespace {

// Information-header sizes in use: OS/2 1.x, OS/2 2.x (short and full),
// Windows 3 and its extensions up to version 5.
bool HeaderSize(std::uint32_t n) {
  return n == 12 || n == 16 || n == 40 || n == 52 || n == 56 || n == 64 || n == 108 || n == 124;
}

bool BitCount(std::uint32_t n) {
  return n == 1 || n == 4 || n == 8 || n == 16 || n == 24 || n == 32;
}

}  // namespace

bool SignatureMatches(const std::uint8_t* data, std::size_t size) {
  const ProbeBytes b(data, size);
  if (!b.Has(0, 30) || !b.Equals(0, "BM", 2)) return false;
  const std::uint32_t header = b.Le32(14);
  const std::uint32_t offset = b.Le32(10);
  if (!HeaderSize(header) || offset < 14 + header) return false;
  const std::uint32_t planes = header == 12 ? b.Le16(22) : b.Le16(26);
  const std::uint32_t bits = header == 12 ? b.Le16(24) : b.Le16(28);
  return planes == 1 && BitCount(bits);
}

Facts HeaderFacts(const std::uint8_t* data, std::size_t size) {
  const ProbeBytes b(data, size);
  Facts f;
  if (!b.Has(14, 4)) return f;
  const std::uint32_t header = b.Le32(14);
  std::uint32_t bits = 0, compression = 0;
  if (header == 12) {
    if (!b.Has(24, 2)) return f;
    bits = b.Le16(24);
  } else {
    if (!b.Has(28, 6)) return f;
    bits = b.Le16(28);
    compression = b.Le32(30);
  }
  f.bitDepth = int(bits);
  f.runLength = compression == 1 || compression == 2;  // RLE8, RLE4
  f.colour = bits <= 8 ? "palette" : "RGB";
  // Headers of 56 bytes and more carry an alpha mask after the colour masks.
  if (bits > 8 && header >= 56 && header != 64 && b.Has(66, 4) && b.Le32(66) != 0)
    f.colour = "RGBA";
  return f;
}

}  // namespace zel::bitmap
