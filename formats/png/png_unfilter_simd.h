// The vector forms of the row filters, on x86-64: SSE2 always, AVX2 where
// the processor has it, chosen once at run time.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#define ZEL_PNG_SIMD 1
#else
#define ZEL_PNG_SIMD 0
#endif

namespace zel::png {

#if ZEL_PNG_SIMD
// false when the case has no vector form; the caller then runs the plain code.
bool UnfilterSse2(std::uint8_t filter, const std::uint8_t* in, std::uint8_t* out,
                  const std::uint8_t* prev, std::size_t bytes, int bpp);
bool UnfilterAvx2(std::uint8_t filter, const std::uint8_t* in, std::uint8_t* out,
                  const std::uint8_t* prev, std::size_t bytes, int bpp);
bool HasAvx2();
// The one of the two this processor runs.
bool UnfilterSimd(std::uint8_t filter, const std::uint8_t* in, std::uint8_t* out,
                  const std::uint8_t* prev, std::size_t bytes, int bpp);
const char* SimdKind();
#endif

}  // namespace zel::png
