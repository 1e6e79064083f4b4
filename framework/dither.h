// The 16-bit dither sequence shared by the Targa and bitmap writers: one offset
// per pixel, for all three colour channels, before 5-5-5 quantisation. The
// phase runs on across row ends through the whole picture.
#pragma once

#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zel {

inline constexpr std::uint8_t kDither16[64] = {
    7, 1, 6, 0, 5, 3, 4, 0, 3, 3, 2, 4, 3, 2, 2, 4, 1, 5, 7, 0, 6, 1, 7, 1, 2, 4, 2, 5, 2, 3, 5, 5,
    7, 1, 7, 3, 7, 1, 6, 0, 3, 4, 2, 4, 2, 5, 1, 3, 6, 3, 7, 0, 6, 2, 7, 1, 1, 4, 3, 5, 2, 4, 3, 5};

namespace detail {

inline void Dither555Scalar(const std::uint8_t* in, std::uint8_t* out, std::int32_t count,
                            std::int32_t& phase) {
  std::int32_t p = phase & 63;
  for (std::int32_t i = 0; i < count; ++i, in += 4, out += 2) {
    const unsigned d = kDither16[p];
    auto q = [d](unsigned c) { return c + d > 255 ? 31u : (c + d) >> 3; };
    unsigned w = q(in[2]) << 10 | q(in[1]) << 5 | q(in[0]);
    out[0] = static_cast<std::uint8_t>(w);
    out[1] = static_cast<std::uint8_t>(w >> 8);
    p = (p + 1) & 63;
  }
  phase = p;
}

#if defined(__SSE2__)
// The offsets twice over, each spread to four 16-bit lanes, so that those of
// pixels p to p + 3 load as two vectors for any phase p below 64.
inline constexpr auto kDitherLanes = [] {
  std::array<std::uint64_t, 128> lanes{};
  for (int i = 0; i < 128; ++i) lanes[std::size_t(i)] = kDither16[i % 64] * 0x0001000100010001ull;
  return lanes;
}();

// Blue, green, red (16-bit lanes, alpha lane ignored) of two pixels plus their
// offsets, to two 32-bit 5-5-5 words in lanes 0 and 2. min(.., 31) is the
// "31 when c + d exceeds 255" rule, as c + d is at most 262.
inline __m128i Quantise(__m128i bgra, __m128i offsets) {
  const __m128i weights = _mm_set_epi16(0, 1024, 32, 1, 0, 1024, 32, 1);
  __m128i q = _mm_min_epi16(_mm_srli_epi16(_mm_add_epi16(bgra, offsets), 3), _mm_set1_epi16(31));
  __m128i parts = _mm_madd_epi16(q, weights);  // blue + 32 green + 1024 red per pixel
  return _mm_add_epi32(parts, _mm_srli_epi64(parts, 32));
}
#endif

}  // namespace detail

// Converts `count` pixels (blue, green, red, alpha) to little-endian 5-5-5
// words (bit 15 clear, alpha dropped), advancing `phase` by one per pixel;
// four pixels at a time where SSE2 allows, with the same words.
inline void Dither555(const std::uint8_t* in, std::uint8_t* out, std::int32_t count,
                      std::int32_t& phase) {
  std::int32_t x = 0;
#if defined(__SSE2__)
  std::int32_t p = phase & 63;
  const __m128i zero = _mm_setzero_si128();
  for (; x + 4 <= count; x += 4, in += 16, out += 8) {
    __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    __m128i d01 =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(&detail::kDitherLanes[std::size_t(p)]));
    __m128i d23 = _mm_loadu_si128(
        reinterpret_cast<const __m128i*>(&detail::kDitherLanes[std::size_t(p) + 2]));
    __m128i w01 = detail::Quantise(_mm_unpacklo_epi8(px, zero), d01);
    __m128i w23 = detail::Quantise(_mm_unpackhi_epi8(px, zero), d23);
    __m128i words = _mm_unpacklo_epi64(_mm_shuffle_epi32(w01, 0x08), _mm_shuffle_epi32(w23, 0x08));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(words, zero));
    p = (p + 4) & 63;
  }
  phase = p;
#endif
  detail::Dither555Scalar(in, out, count - x, phase);
}

}  // namespace zel
