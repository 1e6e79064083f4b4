// Reversing the PNG row filters. `bpp` is the bytes of one complete pixel
// (at least 1); `prev` is the previous unfiltered row of the pass, zeros for
// its first row. `in` and `out` may be the same row.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel::png {

// false for a filter type above 4.
bool Unfilter(std::uint8_t filter, const std::uint8_t* in, std::uint8_t* out,
              const std::uint8_t* prev, std::size_t bytes, int bpp);

// The plain code, which the vector code must match byte for byte.
void UnfilterScalar(std::uint8_t filter, const std::uint8_t* in, std::uint8_t* out,
                    const std::uint8_t* prev, std::size_t bytes, int bpp);

// Which code Unfilter uses on this machine: "avx2", "sse2" or "scalar".
const char* UnfilterKind();

}  // namespace zel::png
