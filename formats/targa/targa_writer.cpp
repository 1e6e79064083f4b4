// Writing side of the Targa rider and run-length channel.
#include <array>
#include <cstring>

#include "formats/targa/targa_rider.h"
#include "framework/dither.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zel {

namespace {

#if defined(__SSE2__)
// The dither offsets twice over, each spread to four 16-bit lanes, so that the
// offsets of pixels p to p + 3 load as two vectors for any phase p below 64.
constexpr auto kDitherLanes = [] {
  std::array<std::uint64_t, 128> lanes{};
  for (int i = 0; i < 128; ++i) lanes[std::size_t(i)] = kDither16[i % 64] * 0x0001000100010001ull;
  return lanes;
}();

// Blue, green, red (16-bit lanes, alpha lane ignored) of two pixels plus their
// offsets, to two 32-bit 5-5-5 words in lanes 0 and 2.
inline __m128i Quantise(__m128i bgra, __m128i offsets) {
  const __m128i weights = _mm_set_epi16(0, 1024, 32, 1, 0, 1024, 32, 1);
  __m128i q = _mm_min_epi16(_mm_srli_epi16(_mm_add_epi16(bgra, offsets), 3), _mm_set1_epi16(31));
  __m128i parts = _mm_madd_epi16(q, weights);  // blue + 32 green, 1024 red per pixel
  return _mm_add_epi32(parts, _mm_srli_epi64(parts, 32));
}
#endif

// Dither555 of framework/dither.h, four pixels at a time where SSE2 allows;
// the same words and the same phase afterwards.
void Dither16(const std::uint8_t* in, std::uint8_t* out, std::int32_t count, std::int32_t& phase) {
  std::int32_t x = 0;
#if defined(__SSE2__)
  std::int32_t p = phase & 63;
  const __m128i zero = _mm_setzero_si128();
  for (; x + 4 <= count; x += 4, in += 16, out += 8) {
    __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    __m128i d01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kDitherLanes[std::size_t(p)]));
    __m128i d23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kDitherLanes[std::size_t(p) + 2]));
    __m128i w01 = Quantise(_mm_unpacklo_epi8(px, zero), d01);
    __m128i w23 = Quantise(_mm_unpackhi_epi8(px, zero), d23);
    __m128i words = _mm_unpacklo_epi64(_mm_shuffle_epi32(w01, 0x08), _mm_shuffle_epi32(w23, 0x08));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(words, zero));
    p = (p + 4) & 63;
  }
  phase = p;
#endif
  Dither555(in, out, count - x, phase);
}

}  // namespace

std::int32_t TLTargaRider::Write(const void* buffer, std::int32_t count) {
  if (!channel_) throw errWrite;
  if (!buffer || count < 0 || count % 4 != 0 || count / 4 != header_.Width()) throw errBadParameter;
  const std::int32_t width = count / 4;
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  std::int32_t fileBytes;
  const void* out = row_.data();
  switch (depth_) {
    case 32:
      fileBytes = count;
      out = in;  // the caller's row is already in the file's form
      break;
    case 24: {
      fileBytes = width * 3;
      std::uint8_t* o = row_.data();
      for (std::int32_t x = 0; x < width; ++x, in += 4, o += 3) {
        o[0] = in[0];
        o[1] = in[1];
        o[2] = in[2];
      }
      break;
    }
    case 16:
      fileBytes = width * 2;
      Dither16(in, row_.data(), width, ditherPhase_);
      break;
    default:
      throw errNotImplemented;
  }
  if (fileBytes == 0) return count;  // an empty row: the row buffer may be null
  if (channel_->Write(out, fileBytes) != fileBytes) throw errWrite;
  return count;
}

namespace {

// Pixel equality over Size bytes, as fixed-size loads the compiler folds.
template <int Size>
inline bool Same(const std::uint8_t* a, const std::uint8_t* b) {
  return std::memcmp(a, b, Size) == 0;
}

// Packets of one call gathered for the lower channel: short packets are the
// common case in dithered and noisy rows, and one lower write per packet would
// cost more than the coding. Bounded, on the stack, emptied before returning.
class PacketOut {
 public:
  explicit PacketOut(TLChannel* lower) : lower_(lower) {}
  void Put(const std::uint8_t* data, std::size_t bytes) {
    if (used_ + bytes > sizeof buffer_) Flush();
    std::memcpy(buffer_ + used_, data, bytes);
    used_ += bytes;
  }
  void Flush() {
    const auto bytes = static_cast<std::int32_t>(used_);
    used_ = 0;
    if (bytes && lower_->Write(buffer_, bytes) != bytes) throw errWrite;
  }

 private:
  TLChannel* lower_;
  std::size_t used_ = 0;
  std::uint8_t buffer_[8192];  // holds several packets of the largest kind (1 + 128 × 4)
};

// Codes one call's pixels completely into packets; nothing carries over.
template <int Size>
void Encode(TLChannel* lower, const std::uint8_t* p, std::int32_t pixels) {
  PacketOut out(lower);
  std::int32_t i = 0;
  while (i < pixels) {
    const std::uint8_t* at = p + std::size_t(i) * Size;
    const std::int32_t left = pixels - i;
    std::int32_t count = 1;
    if (left >= 2 && Same<Size>(at, at + Size)) {
      // Run: while the next pixel equals this one, up to 128.
      count = 2;
      while (count < 128 && count < left && Same<Size>(at, at + std::size_t(count) * Size)) ++count;
      std::uint8_t packet[1 + Size];
      packet[0] = static_cast<std::uint8_t>(0x80 | (count - 1));
      std::memcpy(packet + 1, at, Size);
      out.Put(packet, 1 + Size);
    } else {
      // Raw: ends before 128 pixels only where an equal pair starts; the first
      // pixel of that pair closes this packet.
      if (left >= 2) {
        count = 2;
        while (count < 128 && count < left &&
               !Same<Size>(at + std::size_t(count - 1) * Size, at + std::size_t(count) * Size))
          ++count;
      }
      const std::uint8_t header = static_cast<std::uint8_t>(count - 1);
      out.Put(&header, 1);
      out.Put(at, std::size_t(count) * Size);
    }
    i += count;
  }
  out.Flush();
}

}  // namespace

std::int32_t TLTargaRLEChannel::Write(const void* buffer, std::int32_t count) {
  if (!buffer || !lower_) throw errBadParameter;
  if (count <= 0) return count;
  if (pixelSize_ < 1 || pixelSize_ > 4 || count % pixelSize_ != 0) throw errBadParameter;
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  const std::int32_t pixels = count / pixelSize_;
  switch (pixelSize_) {
    case 1: Encode<1>(lower_.get(), p, pixels); break;
    case 2: Encode<2>(lower_.get(), p, pixels); break;
    case 3: Encode<3>(lower_.get(), p, pixels); break;
    case 4: Encode<4>(lower_.get(), p, pixels); break;
  }
  return count;
}

}  // namespace zel
