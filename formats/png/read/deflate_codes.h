// Deflate's codes as zlib reads them: canonical Huffman codes with zlib's
// rules for incomplete and over-subscribed sets, the length and distance
// tables, and a dynamic block's header. Templates over a bit source B with
// Need(n), Peek(n), Drop(n), Take(n, &v) and Count().
#pragma once

#include <cstdint>
#include <cstring>

namespace zel::png {

// The longest code deflate has, and the extra bits of a length and of a
// distance at most.
inline constexpr int kMaxCodeBits = 15;
inline constexpr int kMaxLengthExtra = 5;
inline constexpr int kMaxDistanceExtra = 13;
// First-level table of literal/length and distance codes; longer codes
// decode bit by bit.
inline constexpr int kRootBits = 12;

// What decoding a symbol gives besides a symbol.
inline constexpr int kNoSymbol = -1;   // a bit pattern that no symbol has
inline constexpr int kDataEnded = -2;  // the data ends first

// A canonical Huffman code as zlib builds it.
template <int RootBits>
struct HuffmanCode {
  std::uint16_t root[1 << RootBits];  // symbol | bits << 9; 0 for longer or unused codes
  std::uint16_t count[16];
  std::uint16_t symbols[320];  // by code length, then by symbol
  int maxBits = 0;

  // zlib's rule: over-subscribed sets are refused; incomplete ones too,
  // except a single one-bit code (and, but for code-length codes, none at
  // all, which fails when a symbol is decoded).
  bool Build(const std::uint8_t* lengths, int n, bool codeLengths) {
    std::memset(count, 0, sizeof count);
    for (int s = 0; s < n; ++s) ++count[lengths[s]];
    maxBits = 0;
    for (int b = kMaxCodeBits; b >= 1; --b)
      if (count[b]) {
        maxBits = b;
        break;
      }
    if (maxBits == 0) {
      std::memset(root, 0, sizeof root);
      return !codeLengths;
    }
    int left = 1;
    for (int b = 1; b <= kMaxCodeBits; ++b) {
      left <<= 1;
      left -= count[b];
      if (left < 0) return false;
    }
    if (left > 0 && (codeLengths || maxBits != 1)) return false;
    std::memset(root, 0, sizeof root);
    std::uint16_t offs[16];
    offs[1] = 0;
    for (int b = 1; b < kMaxCodeBits; ++b) offs[b + 1] = std::uint16_t(offs[b] + count[b]);
    for (int s = 0; s < n; ++s)
      if (lengths[s]) symbols[offs[lengths[s]]++] = std::uint16_t(s);
    // Fill the root table with the bit-reversed codes of up to RootBits.
    std::uint32_t code = 0;
    int index = 0;
    for (int b = 1; b <= kMaxCodeBits; ++b) {
      for (int i = 0; i < count[b]; ++i, ++index, ++code) {
        if (b > RootBits) continue;
        std::uint32_t rev = 0;
        for (int k = 0; k < b; ++k) rev |= ((code >> k) & 1u) << (b - 1 - k);
        for (std::uint32_t e = rev; e < (1u << RootBits); e += 1u << b)
          root[e] = std::uint16_t(symbols[index] | b << 9);
      }
      code <<= 1;
    }
    return true;
  }

  // With at least kMaxCodeBits bits buffered.
  template <class B>
  [[gnu::always_inline]] int DecodeFast(B& bits) const {
    const std::uint16_t e = root[bits.Word() & ((1u << RootBits) - 1)];
    if (e != 0) {
      bits.Drop(e >> 9);
      return e & 511;
    }
    return Decode(bits);
  }

  // A symbol, kNoSymbol or kDataEnded.
  template <class B>
  int Decode(B& bits) const {
    if (!bits.Need(kMaxCodeBits) && bits.Count() == 0) return kDataEnded;
    const std::uint16_t e = root[bits.Peek(bits.Count() < RootBits ? bits.Count() : RootBits)];
    if (e != 0 && (e >> 9) <= bits.Count()) {
      bits.Drop(e >> 9);
      return e & 511;
    }
    // Longer codes: canonical decoding, one bit at a time.
    int code = 0, first = 0, index = 0;
    for (int b = 1; b <= kMaxCodeBits; ++b) {
      std::uint32_t bit;
      if (!bits.Take(1, &bit)) return kDataEnded;
      code |= int(bit);
      const int n = count[b];
      if (code - first < n) return symbols[index + code - first];
      index += n;
      first = (first + n) << 1;
      code <<= 1;
    }
    return kNoSymbol;
  }
};

using Code = HuffmanCode<kRootBits>;
// Code-length codes have at most 7 bits: a table of 128.
using LengthCode = HuffmanCode<7>;

inline constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                  15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                  67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr std::uint16_t kDistBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr std::uint8_t kDistExtra[30] = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The largest symbols that stand for something: the fixed code also has
// codes for literal/lengths 286 and 287 and distances 30 and 31.
inline constexpr int kLastLengthSymbol = 285;
inline constexpr int kLastDistance = 29;
inline constexpr int kEndOfBlock = 256;

enum class Header { kRead, kDataEnded, kRefused };

// A dynamic block's header after its type bits, under zlib's rules; when
// read, `lit` and `dist` hold its codes.
template <class B>
Header ReadDynamicHeader(B& bits, LengthCode& codes, Code& lit, Code& dist) {
  std::uint32_t hlit, hdist, hclen;
  if (!bits.Take(5, &hlit) || !bits.Take(5, &hdist) || !bits.Take(4, &hclen))
    return Header::kDataEnded;
  const int nlen = int(hlit) + 257, ndist = int(hdist) + 1, ncode = int(hclen) + 4;
  if (nlen > kLastLengthSymbol + 1 || ndist > kLastDistance + 1) return Header::kRefused;
  static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                              11, 4,  12, 3, 13, 2, 14, 1, 15};
  std::uint8_t cl[19] = {};
  for (int i = 0; i < ncode; ++i) {
    std::uint32_t v;
    if (!bits.Take(3, &v)) return Header::kDataEnded;
    cl[kOrder[i]] = std::uint8_t(v);
  }
  if (!codes.Build(cl, 19, true)) return Header::kRefused;
  std::uint8_t lengths[320] = {};
  int have = 0;
  while (have < nlen + ndist) {
    const int sym = codes.Decode(bits);
    if (sym < 0) return sym == kDataEnded ? Header::kDataEnded : Header::kRefused;
    if (sym < 16) {
      lengths[have++] = std::uint8_t(sym);
      continue;
    }
    std::uint32_t extra;
    int repeat = 0;
    std::uint8_t value = 0;
    if (sym == 16) {
      if (have == 0) return Header::kRefused;
      if (!bits.Take(2, &extra)) return Header::kDataEnded;
      value = lengths[have - 1];
      repeat = 3 + int(extra);
    } else if (sym == 17) {
      if (!bits.Take(3, &extra)) return Header::kDataEnded;
      repeat = 3 + int(extra);
    } else {
      if (!bits.Take(7, &extra)) return Header::kDataEnded;
      repeat = 11 + int(extra);
    }
    if (have + repeat > nlen + ndist) return Header::kRefused;
    while (repeat--) lengths[have++] = value;
  }
  if (lengths[kEndOfBlock] == 0) return Header::kRefused;
  if (!lit.Build(lengths, nlen, false) || !dist.Build(lengths + nlen, ndist, false))
    return Header::kRefused;
  return Header::kRead;
}

}  // namespace zel::png
