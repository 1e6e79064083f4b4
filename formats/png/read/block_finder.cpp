#include "formats/png/read/block_finder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "formats/png/read/bit_reader.h"
#include "formats/png/read/deflate_codes.h"

namespace zel::png {

namespace {

// 57 bits or more from bit `p` of `data`.
std::uint64_t Word(const std::uint8_t* data, std::int64_t p) {
  std::uint64_t w;
  std::memcpy(&w, data + (p >> 3), 8);
  return w >> (p & 7);
}

// Kraft sums, in 128ths, of four 3-bit code lengths.
constexpr auto kKraft = [] {
  std::array<std::uint16_t, 4096> t{};
  for (std::uint32_t v = 0; v < 4096; ++v) {
    int sum = 0;
    for (int i = 0; i < 4; ++i)
      if (const std::uint32_t len = (v >> (3 * i)) & 7) sum += 128 >> len;
    t[v] = std::uint16_t(sum);
  }
  return t;
}();

}  // namespace

std::int64_t FindDynamicBlock(const std::uint8_t* data, std::size_t bytes, std::int64_t limitBits) {
  LengthCode lengths;
  Code codes[2];
  const std::int64_t limit = std::min(limitBits, std::int64_t(bytes) * 8);
  for (std::int64_t q = 0; q < limit; q += 64) {
    // For 64 bits at once: a dynamic block type, at most 286 and 30
    // codes. Most bits fail here.
    std::uint64_t w0, w1;
    std::memcpy(&w0, data + (q >> 3), 8);
    std::memcpy(&w1, data + (q >> 3) + 8, 8);
    const auto at = [w0, w1](int k) { return (w0 >> k) | (w1 << (64 - k)); };
    std::uint64_t found =
        ~at(1) & at(2) & ~(at(4) & at(5) & at(6) & at(7)) & ~(at(9) & at(10) & at(11) & at(12));
    for (; found; found &= found - 1) {
      const std::int64_t p = q + std::countr_zero(found);
      if (p >= limit) break;
      // The code lengths' code must be complete: 3 bits a length from
      // bit 17 (bit 53 on in `hi`).
      const std::uint64_t lo = Word(data, p), hi = Word(data, p + 53);
      const int ncode = int((lo >> 13) & 15) + 4;
      const std::uint64_t l = (((lo >> 17) & ((std::uint64_t(1) << 36) - 1)) | hi << 36) &
                              ((std::uint64_t(1) << (3 * ncode)) - 1);
      const int kraft = kKraft[l & 0xFFF] + kKraft[(l >> 12) & 0xFFF] + kKraft[(l >> 24) & 0xFFF] +
                        kKraft[(l >> 36) & 0xFFF] + kKraft[(l >> 48) & 0xFFF];
      if (kraft != 128) continue;
      MemoryBits bits(data, bytes, p + 3);
      if (ReadDynamicHeader(bits, lengths, codes[0], codes[1]) == Header::kRead) return p;
    }
  }
  return -1;
}

}  // namespace zel::png
