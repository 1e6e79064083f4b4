// Reversing the PNG row filters. `bpp` is the bytes of one complete pixel
// (at least 1); `prev` is the previous unfiltered row of the pass, zeros for
// its first row. `in`, `out` and `prev` must have kUnfilterSlack bytes of
// room past the row's end, which may be read and overwritten.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel::png {

inline constexpr std::size_t kUnfilterSlack = 32;

// false for a filter type above 4.
bool Unfilter(std::uint8_t filter, const std::uint8_t* in, std::uint8_t* out,
              const std::uint8_t* prev, std::size_t bytes, int bpp);

// The plain code, which the vector code must match byte for byte.
void UnfilterScalar(std::uint8_t filter, const std::uint8_t* in, std::uint8_t* out,
                    const std::uint8_t* prev, std::size_t bytes, int bpp);

// Which code Unfilter uses on this machine: "avx2", "sse2" or "scalar".
const char* UnfilterKind();

}  // namespace zel::png
