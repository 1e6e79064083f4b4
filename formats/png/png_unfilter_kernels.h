// The vector row filters, included by one file per instruction set (the
// functions are static, so each file keeps its own copy). One pixel of up to
// 8 bytes is one vector of 16-bit lanes; only Up runs many pixels at once.
// Rows may be read and written up to 16 bytes past their end.
//
// Paeth follows the definition on 16-bit lanes: |b - c| and b - 2c need
// no a, so the chain from one pixel to the next is two differences, their
// absolute values, two comparisons and two blends.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

template <int N>
inline __m128i LoadPixel(const std::uint8_t* p) {
  if constexpr (N <= 4) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
  } else {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  }
}

template <int N>
inline void StorePixel(std::uint8_t* p, __m128i v) {
  if constexpr (N <= 4) {
    const std::int32_t w = _mm_cvtsi128_si32(v);
    std::memcpy(p, &w, 4);
  } else {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
  }
}

template <int N>
void SubRow(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  __m128i a = _mm_setzero_si128();
  for (std::size_t i = 0; i < n; i += N) {
    a = _mm_add_epi8(a, LoadPixel<N>(in + i));
    StorePixel<N>(out + i, a);
  }
}

template <int N>
void AvgRow(const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* prev, std::size_t n) {
  const __m128i one = _mm_set1_epi8(1);
  __m128i a = _mm_setzero_si128();
  for (std::size_t i = 0; i < n; i += N) {
    const __m128i b = LoadPixel<N>(prev + i);
    // floor((a + b) / 2): the rounded-up average less the odd bit
    const __m128i avg = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    a = _mm_add_epi8(LoadPixel<N>(in + i), avg);
    StorePixel<N>(out + i, a);
  }
}

// |v| and m ? y : x for 16-bit lanes, in one instruction where the
// instruction set has it.
inline __m128i Abs16(__m128i v) {
#ifdef __SSSE3__
  return _mm_abs_epi16(v);
#else
  return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
#endif
}
inline __m128i Select(__m128i m, __m128i x, __m128i y) {
#ifdef __SSE4_1__
  return _mm_blendv_epi8(x, y, m);
#else
  return _mm_or_si128(_mm_andnot_si128(m, x), _mm_and_si128(m, y));
#endif
}

template <int N>
void PaethRow(const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* prev, std::size_t n) {
  const __m128i zero = _mm_setzero_si128();
  __m128i a = zero, c = zero;
  for (std::size_t i = 0; i < n; i += N) {
    const __m128i b = _mm_unpacklo_epi8(LoadPixel<N>(prev + i), zero);
    const __m128i x = _mm_unpacklo_epi8(LoadPixel<N>(in + i), zero);
    // p = a + b - c: pa = |b - c| and b - 2c are off the chain from a.
    const __m128i pa = Abs16(_mm_sub_epi16(b, c));
    const __m128i bc2 = _mm_sub_epi16(b, _mm_add_epi16(c, c));
    // the chain from a
    const __m128i pb = Abs16(_mm_sub_epi16(a, c));
    const __m128i pc = Abs16(_mm_add_epi16(a, bc2));
    const __m128i bOrC = Select(_mm_cmpgt_epi16(pb, pc), b, c);
    const __m128i notA = _mm_cmpgt_epi16(pa, _mm_min_epi16(pb, pc));
    // The sum's high bytes stay 0: each lane is added byte by byte.
    a = _mm_add_epi8(x, Select(notA, a, bOrC));
    StorePixel<N>(out + i, _mm_packus_epi16(a, a));
    c = b;
  }
}

[[maybe_unused]] void UpRow128(const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* prev,
                               std::size_t n) {
  for (std::size_t i = 0; i < n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_add_epi8(x, b));
  }
}

// Filters 1 to 4 for pixels of N bytes.
template <int N>
void Filter(std::uint8_t filter, const std::uint8_t* in, std::uint8_t* out,
            const std::uint8_t* prev, std::size_t n) {
  switch (filter) {
    case 1: SubRow<N>(in, out, n); break;
    case 3: AvgRow<N>(in, out, prev, n); break;
    case 4: PaethRow<N>(in, out, prev, n); break;
  }
}

// false for the cases left to the plain code: filters 0 and 2 (Up goes
// through UpRow), pixels of 1, 2, 5 or 7 bytes.
bool FilterPixels(std::uint8_t filter, const std::uint8_t* in, std::uint8_t* out,
                  const std::uint8_t* prev, std::size_t n, int bpp) {
  switch (bpp) {
    case 3: Filter<3>(filter, in, out, prev, n); return true;
    case 4: Filter<4>(filter, in, out, prev, n); return true;
    case 6: Filter<6>(filter, in, out, prev, n); return true;
    case 8: Filter<8>(filter, in, out, prev, n); return true;
  }
  return false;
}

}  // namespace
