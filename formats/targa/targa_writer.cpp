// Writing side of the Targa rider and run-length channel.
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "formats/targa/targa_rider.h"
#include "framework/dither.h"
#include "framework/pixels.h"

namespace zel {

// Takes one or more whole rows. Converted rows go to the channel in one write.
std::int32_t TLTargaRider::Write(const void* buffer, std::int32_t count) {
  if (!channel_) throw errWrite;
  const std::int32_t width = header_.Width();
  const std::int32_t rowIn = width * 4;
  if (!buffer || count < 0 || (rowIn == 0 ? count != 0 : count == 0 || count % rowIn != 0))
    throw errBadParameter;
  if (count == 0) return 0;  // an empty row: the row buffer may be null
  const std::int32_t rows = count / rowIn;
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  const std::uint8_t* out = in;  // 32 bits: the caller's rows are in the file's form
  std::int32_t rowOut = rowIn;
  if (depth_ != 32) {
    if (depth_ != 24 && depth_ != 16) throw errNotImplemented;
    rowOut = width * (depth_ / 8);
    const std::size_t bytes = std::size_t(rowOut) * std::size_t(rows);
    if (row_.size() < bytes) {
      try {
        row_.resize(bytes);
      } catch (const std::bad_alloc&) {
        throw errOutOfMemory;
      }
    }
    std::uint8_t* to = row_.data();
    // Rows written one by one are told as they are written, below.
    const bool tell = !header_.RunLength();
    for (std::int32_t r = 0; r < rows; ++r, in += rowIn, to += rowOut) {
      if (depth_ == 24)
        DropFourthBytes(in, to, width);
      else
        Dither555(in, to, width, ditherPhase_);
      if (tell) RowDone();
    }
    out = row_.data();
  }
  if (header_.RunLength() || depth_ == 32) {
    // Run-length packets end with their row. 32-bit rows come straight from
    // the caller's (cold) memory, which the file's buffer takes faster row by
    // row than the kernel does in one large write.
    for (std::int32_t r = 0; r < rows; ++r, out += rowOut) {
      if (channel_->Write(out, rowOut) != rowOut) throw errWrite;
      RowDone();
    }
  } else {
    const std::int32_t bytes = rowOut * rows;
    if (channel_->Write(out, bytes) != bytes) throw errWrite;
  }
  return count;
}

namespace {

// One pixel of Size bytes as a number, for equality.
template <int Size>
inline std::uint32_t Pixel(const std::uint8_t* p) {
  if constexpr (Size == 1) {
    return p[0];
  } else if constexpr (Size == 2) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  } else if constexpr (Size == 3) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v | std::uint32_t(p[2]) << 16;
  } else {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
}

#if defined(__SSE2__)
// Sixteen neighbour comparisons at once: bit b set when pixel b equals pixel
// b + 1, reading 17 pixels from p (and no byte past the 17th).
template <int Size>
inline std::uint32_t EqualSixteen(const std::uint8_t* p) {
  auto at = [p](int k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)); };
  if constexpr (Size == 4) {
    const __m128i a =
        _mm_packs_epi32(_mm_cmpeq_epi32(at(0), at(4)), _mm_cmpeq_epi32(at(16), at(20)));
    const __m128i b =
        _mm_packs_epi32(_mm_cmpeq_epi32(at(32), at(36)), _mm_cmpeq_epi32(at(48), at(52)));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b)));
  } else if constexpr (Size == 3) {
    // Byte k compared with byte k + 3; pixel b equals the next one where bytes
    // 3b, 3b + 1 and 3b + 2 all match. Every third bit is then packed down.
    auto same = [&](int k) {
      return std::uint64_t(std::uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(at(k), at(k + 3)))));
    };
    const std::uint64_t bytes = same(0) | same(16) << 16 | same(32) << 32;
    std::uint64_t x = bytes & bytes >> 1 & bytes >> 2 & 0x249249249249;
    x = (x ^ x >> 2) & 0x30C30C30C30C30C3;
    x = (x ^ x >> 4) & 0xF00F00F00F00F00F;
    x = (x ^ x >> 8) & 0x00FF0000FF0000FF;
    x = (x ^ x >> 16) & 0xFFFF00000000FFFF;
    return static_cast<std::uint32_t>((x ^ x >> 32) & 0xFFFF);
  } else {
    const __m128i e =
        _mm_packs_epi16(_mm_cmpeq_epi16(at(0), at(2)), _mm_cmpeq_epi16(at(16), at(18)));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(e));
  }
}
#endif

// Bit i of `equal` is set when pixel i equals pixel i + 1; the last pixel's
// bit and the bits past it stay clear.
template <int Size>
void MarkEqualNeighbours(const std::uint8_t* p, std::int32_t pixels, std::uint64_t* equal) {
  const std::int32_t pairs = pixels - 1;
  std::int32_t i = 0;
#if defined(__SSE2__)
  if constexpr (Size >= 2) {
    // Whole words whose 64 pairs lie inside the call: pixel i + 64 exists.
    for (; i + 64 <= pairs; i += 64) {
      const std::uint8_t* q = p + std::size_t(i) * Size;
      equal[i >> 6] = std::uint64_t(EqualSixteen<Size>(q)) |
                      std::uint64_t(EqualSixteen<Size>(q + 16 * Size)) << 16 |
                      std::uint64_t(EqualSixteen<Size>(q + 32 * Size)) << 32 |
                      std::uint64_t(EqualSixteen<Size>(q + 48 * Size)) << 48;
    }
  }
#endif
  for (; i < pixels; i += 64) {
    const std::int32_t n = pairs - i < 64 ? pairs - i : 64;
    const std::uint8_t* q = p + std::size_t(i) * Size;
    std::uint64_t bits = 0;
    std::uint32_t previous = Pixel<Size>(q);
    for (std::int32_t b = 0; b < n; ++b) {
      const std::uint32_t next = Pixel<Size>(q + std::size_t(b + 1) * Size);
      bits |= std::uint64_t(previous == next) << b;
      previous = next;
    }
    equal[i >> 6] = bits;
  }
}

// The first index in [from, limit) whose bit is `set`, or limit.
inline std::int32_t FindBit(const std::uint64_t* bits, std::int32_t from, std::int32_t limit,
                            bool set) {
  std::int32_t i = from;
  while (i < limit) {
    std::uint64_t w = bits[i >> 6];
    if (!set) w = ~w;
    w >>= (i & 63);
    if (w) {
      const std::int32_t j = i + __builtin_ctzll(w);
      return j < limit ? j : limit;
    }
    i = (i | 63) + 1;
  }
  return limit;
}

// Copies n <= 512 bytes. With `slack`, 32-byte blocks may read and write up to
// 31 bytes past the end, which both sides have room for.
inline void CopyPixels(std::uint8_t* out, const std::uint8_t* in, std::size_t n, bool slack) {
  if (!slack) {
    std::memcpy(out, in, n);
    return;
  }
  std::size_t done = 0;
  do {
    std::uint8_t block[32];
    std::memcpy(block, in + done, 32);
    std::memcpy(out + done, block, 32);
    done += 32;
  } while (done < n);
}

}  // namespace

// Codes one call's pixels completely into packets; nothing carries over. The
// neighbour comparisons are made first, for the whole call, so that finding a
// packet's end is a bit search; the packets are gathered and go to the lower
// channel in one write.
template <int Size>
void TLTargaRLEChannel::Encode(const std::uint8_t* p, std::int32_t pixels) {
  // One word more than the bits need, kept clear: a 64-bit window at any
  // pixel reads two words.
  const std::size_t words = (std::size_t(pixels) + 63) / 64 + 1;
  // Every packet but the last holds two pixels or more, so the packets take at
  // most one header per two pixels beside the pixels; 512 bytes of room more
  // let a copy in 32-byte blocks run over.
  const std::size_t most = std::size_t(pixels) * Size + std::size_t(pixels) / 2 + 1 + 512;
  try {
    if (equal_.size() < words) equal_.resize(words);
    if (packets_.size() < most) packets_.resize(most);
  } catch (const std::bad_alloc&) {
    throw errOutOfMemory;
  }
  std::uint64_t* equal = equal_.data();
  MarkEqualNeighbours<Size>(p, pixels, equal);
  equal[words - 1] = 0;

  std::uint8_t* out = packets_.data();
  const std::uint8_t* const end = p + std::size_t(pixels) * Size;
  std::int32_t i = 0;
  while (i < pixels) {
    const std::uint8_t* at = p + std::size_t(i) * Size;
    // The next 64 neighbour bits from pixel i: bit k tells whether pixel i + k
    // equals the one after it.
    const std::int32_t shift = i & 63;
    const std::uint64_t window = equal[i >> 6] >> shift | (equal[(i >> 6) + 1] << 1)
                                                              << (63 - shift);
    const bool run = window & 1;
    const std::uint64_t later = window & ~std::uint64_t(1);
    if ((~window != 0) & (run | (later != 0)) & (end - at >= 64 * Size + 32)) {
      // The packet ends inside the window, so below 128 pixels and before the
      // call's last pixel: a run covers the equal neighbours that follow, a raw
      // packet ends with the first pixel of the next equal pair. Chosen by
      // arithmetic, not a branch, since the two kinds alternate unpredictably.
      const std::uint32_t isRun = run;
      const std::uint32_t mask = 0u - isRun;
      const auto runCount = std::uint32_t(__builtin_ctzll(~window)) + 1;
      const auto rawCount = std::uint32_t(__builtin_ctzll(later | std::uint64_t(1) << 63)) + 1;
      const std::uint32_t count = (runCount & mask) | (rawCount & ~mask);
      const std::uint32_t copied = (1u & mask) | (count & ~mask);
      *out = static_cast<std::uint8_t>(isRun << 7 | (count - 1));
      CopyPixels(out + 1, at, std::size_t(copied) * Size, true);
      out += 1 + std::size_t(copied) * Size;
      i += std::int32_t(count);
      continue;
    }
    std::int32_t count;
    if (run) {
      // Run: this pixel and every following equal one, up to 128. The last
      // pixel's bit is clear, so the run ends inside the call.
      count = 1 + (FindBit(equal, i, i + 127, false) - i);
      *out = static_cast<std::uint8_t>(0x80 | (count - 1));
      std::memcpy(out + 1, at, Size);
      out += 1 + Size;
    } else {
      // Raw: ends before 128 pixels only where an equal pair starts; the first
      // pixel of that pair closes this packet.
      const std::int32_t last = pixels - 1 < i + 127 ? pixels - 1 : i + 127;
      count = i == last ? 1 : FindBit(equal, i + 1, last, true) - i + 1;
      const std::size_t bytes = std::size_t(count) * Size;
      *out++ = static_cast<std::uint8_t>(count - 1);
      CopyPixels(out, at, bytes, std::size_t(end - at) >= bytes + 32);
      out += bytes;
    }
    i += count;
  }
  const auto bytes = static_cast<std::int32_t>(out - packets_.data());
  if (bytes && lower_->Write(packets_.data(), bytes) != bytes) throw errWrite;
}

std::int32_t TLTargaRLEChannel::Write(const void* buffer, std::int32_t count) {
  if (!buffer || !lower_) throw errBadParameter;
  if (count <= 0) return count;
  if (pixelSize_ < 1 || pixelSize_ > 4 || count % pixelSize_ != 0) throw errBadParameter;
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  const std::int32_t pixels = count / pixelSize_;
  switch (pixelSize_) {
    case 1: Encode<1>(p, pixels); break;
    case 2: Encode<2>(p, pixels); break;
    case 3: Encode<3>(p, pixels); break;
    case 4: Encode<4>(p, pixels); break;
  }
  return count;
}

}  // namespace zel
