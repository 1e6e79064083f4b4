/*
 * Reads fixed offsets in the first bytes of a file, with no chunk walking. The two checks are
 * independent: HeaderFacts does not test the signature itself.
 */
#include "formats/png/png_probe.h"

namespace zel::png {

namespace {

constexpr std::uint8_t kMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

const char* ColourOf(int colourType) {
  switch (colourType) {
    case 0: return "grey";
    case 2: return "RGB";
    case 3: return "palette";
    case 4: return "grey+alpha";
    case 6: return "RGBA";
    default: return "";
  }
}

}  // namespace

bool SignatureMatches(const std::uint8_t* data, std::size_t size) {
  return ProbeBytes(data, size).Equals(0, kMagic, sizeof kMagic);
}

Facts HeaderFacts(const std::uint8_t* data, std::size_t size) {
  const ProbeBytes b(data, size);
  Facts f;
  // IHDR comes first: length 13, type, width, height, depth, colour type,
  // compression, filter, interlace.
  if (!b.Has(8, 25) || !b.Equals(12, "IHDR", 4)) return f;
  f.width = b.Be32(16);
  f.height = b.Be32(20);
  f.bitDepth = b.U8(24);
  f.colour = ColourOf(b.U8(25));
  // An interlace byte other than 1 counts as not interlaced.
  f.interlaced = b.U8(28) == 1;
  return f;
}

}  // namespace zel::png
