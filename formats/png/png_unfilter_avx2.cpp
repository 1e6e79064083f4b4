// The row filters built for AVX2 (this file alone is compiled with -mavx2
// and is called only where the processor has it). It uses no standard
// library template, so no AVX2 copy of one can stand in for another file's.
#include "formats/png/png_unfilter_simd.h"

#if ZEL_PNG_SIMD
#include <immintrin.h>

#include "formats/png/png_unfilter_kernels.h"

namespace zel::png {

bool UnfilterAvx2(std::uint8_t filter, const std::uint8_t* in, std::uint8_t* out,
                  const std::uint8_t* prev, std::size_t n, int bpp) {
  if (filter == 2) {
    for (std::size_t i = 0; i < n; i += 32) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prev + i));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_add_epi8(x, b));
    }
    return true;
  }
  if (filter == 0) return false;
  return FilterPixels(filter, in, out, prev, n, bpp);
}

}  // namespace zel::png
#endif
