#include "formats/png/png_unfilter_simd.h"

#if ZEL_PNG_SIMD
namespace zel::png {

bool UnfilterSimd(std::uint8_t, const std::uint8_t*, std::uint8_t*, const std::uint8_t*,
                  std::size_t, int) {
  return false;
}
const char* SimdKind() { return "scalar"; }

}  // namespace zel::png
#endif
