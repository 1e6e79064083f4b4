/*
 * Derives the facts from the type, depth and descriptor bytes of the header, or leaves the
 * defaults when fewer than 18 bytes are given.
 */
#include "formats/targa/targa_probe.h"

namespace zel::targa {

Facts HeaderFacts(const std::uint8_t* data, std::size_t size) {
  const ProbeBytes b(data, size);
  Facts f;
  if (!b.Has(0, 18)) return f;
  const int type = b.U8(2);
  const int depth = b.U8(16);
  const int alphaBits = b.U8(17) & 0x0F;
  f.bitDepth = depth;
  f.runLength = type >= 9 && type <= 11;
  // Masking drops the run-length offset: 10 & 7 is 2, as for plain true colour.
  switch (type & 7) {
    case 1: f.colour = "palette"; break;
    case 2: f.colour = depth == 32 || alphaBits ? "RGBA" : "RGB"; break;
    case 3: f.colour = depth == 16 || alphaBits ? "grey+alpha" : "grey"; break;
    default: f.bitDepth = 0; break;
  }
  return f;
}

}  // namespace zel::targa
