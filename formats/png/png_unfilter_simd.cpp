/*
 * Picks the AVX2 or SSE2 row filters once per process and sends every row to that choice. A false
 * result means nothing was written to the row, so the caller can run the plain code on it from the
 * start.
 */
#include "formats/png/png_unfilter_simd.h"

#if ZEL_PNG_SIMD
#include "formats/png/png_unfilter_kernels.h"

namespace zel::png {

bool UnfilterSse2(std::uint8_t filter, const std::uint8_t* in, std::uint8_t* out,
                  const std::uint8_t* prev, std::size_t n, int bpp) {
  // Up looks only at the byte above, so the pixel size does not matter and pixels of 1 or 2 bytes
  // get the vector code too.
  if (filter == 2) {
    UpRow128(in, out, prev, n);
    return true;
  }
  if (filter == 0) return false;
  return FilterPixels(filter, in, out, prev, n, bpp);
}

namespace {

using Kernel = bool (*)(std::uint8_t, const std::uint8_t*, std::uint8_t*, const std::uint8_t*,
                        std::size_t, int);

}  // namespace

bool HasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

bool UnfilterSimd(std::uint8_t filter, const std::uint8_t* in, std::uint8_t* out,
                  const std::uint8_t* prev, std::size_t n, int bpp) {
  static const Kernel kernel = HasAvx2() ? UnfilterAvx2 : UnfilterSse2;
  return kernel(filter, in, out, prev, n, bpp);
}

const char* SimdKind() { return HasAvx2() ? "avx2" : "sse2"; }

}  // namespace zel::png
#endif
