/*
 * Turns one filtered PNG row back into pixel bytes by adding each byte's prediction, modulo 256,
 * from bytes already decoded. Filter types above 4 are refused; the scalar loops take whatever the
 * SIMD path declines.
 */
#include "formats/png/png_unfilter.h"

#include <cstdlib>
#include <cstring>

#include "formats/png/png_unfilter_simd.h"

namespace zel::png {

namespace {

// Ties favour a, then b: a=14, b=2, c=10 gives p=6 and distances 8, 4, 4, so b wins.
inline std::uint8_t Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return std::uint8_t(a);
  return std::uint8_t(pb <= pc ? b : c);
}

}  // namespace

void UnfilterScalar(std::uint8_t filter, const std::uint8_t* in, std::uint8_t* out,
                    const std::uint8_t* prev, std::size_t n, int bpp) {
  const std::size_t k = std::size_t(bpp);
  switch (filter) {
    case 0:
      if (in != out) std::memcpy(out, in, n);
      break;
    case 1:
      // Must run upwards, since out[i - k] has to be decoded already; the first k bytes have no
      // left neighbour and use 0.
      for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t(in[i] + (i >= k ? out[i - k] : 0));
      break;
    case 2:
      for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t(in[i] + prev[i]);
      break;
    case 3:
      // The sum stays an int until halved: 200 and 100 average to 150, where a byte sum would wrap
      // to 44.
      for (std::size_t i = 0; i < n; ++i)
        out[i] = std::uint8_t(in[i] + (((i >= k ? out[i - k] : 0) + prev[i]) >> 1));
      break;
    case 4:
      for (std::size_t i = 0; i < n; ++i) {
        const int a = i >= k ? out[i - k] : 0;
        const int c = i >= k ? prev[i - k] : 0;
        out[i] = std::uint8_t(in[i] + Paeth(a, prev[i], c));
      }
      break;
  }
}

bool Unfilter(std::uint8_t filter, const std::uint8_t* in, std::uint8_t* out,
              const std::uint8_t* prev, std::size_t n, int bpp) {
  if (filter > 4) return false;
#if ZEL_PNG_SIMD
  if (UnfilterSimd(filter, in, out, prev, n, bpp)) return true;
#endif
  UnfilterScalar(filter, in, out, prev, n, bpp);
  return true;
}

const char* UnfilterKind() {
#if ZEL_PNG_SIMD
  return SimdKind();
#else
  return "scalar";
#endif
}

}  // namespace zel::png
