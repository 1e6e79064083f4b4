// The check's walk holds the image data to zlib's rules one rule at a time:
// streams written bit by bit, each a valid start that yields some rows, then
// one block that breaks a single rule (or, for the controls, keeps to it) and
// inflates, where that means anything, to the rest of the image. libpng and
// our reader must agree on each; zlib itself must read the controls and
// refuse the others with the rule's own message at the byte the row marks,
// so that a row cannot pass for a reason other than its rule.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"
#include "tests/formats/png/png_oracle.h"

namespace {

// Bits least significant first, as deflate packs them.
class BitWriter {
 public:
  void Put(std::uint32_t value, int n) {
    acc_ |= std::uint64_t(value & ((std::uint64_t(1) << n) - 1)) << count_;
    count_ += n;
    for (; count_ >= 8; count_ -= 8, acc_ >>= 8) bytes_.push_back(std::uint8_t(acc_));
  }
  void Align() {
    if (count_ > 0) Put(0, 8 - count_);
  }
  // Bytes begun so far.
  std::size_t Size() const { return bytes_.size() + (count_ > 0); }
  // The bytes so far, the last one filled up with zero bits.
  std::vector<std::uint8_t> Bytes() const {
    BitWriter w = *this;
    w.Align();
    return w.bytes_;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t acc_ = 0;
  int count_ = 0;
};

// Canonical codes from code lengths as deflate assigns them. In an
// over-subscribed set the last codes run past their length: those symbols
// cannot be written.
class Huffman {
 public:
  explicit Huffman(std::vector<std::uint8_t> lengths)
      : lengths_(std::move(lengths)), codes_(lengths_.size()) {
    int count[16] = {};
    for (const std::uint8_t l : lengths_) ++count[l];
    count[0] = 0;
    std::uint32_t next[16] = {};
    for (int b = 1, code = 0; b < 16; ++b)
      next[b] = std::uint32_t(code = (code + count[b - 1]) << 1);
    for (std::size_t s = 0; s < lengths_.size(); ++s)
      if (const int l = lengths_[s]) codes_[s] = next[l]++;
    // Codes go most significant bit first.
    reversed_.resize(codes_.size());
    for (std::size_t s = 0; s < codes_.size(); ++s)
      for (int i = 0; i < lengths_[s]; ++i)
        reversed_[s] |= ((codes_[s] >> i) & 1u) << (lengths_[s] - 1 - i);
  }
  bool Writable(int s) const {
    return s >= 0 && std::size_t(s) < lengths_.size() && lengths_[std::size_t(s)] > 0 &&
           codes_[std::size_t(s)] < (1u << lengths_[std::size_t(s)]);
  }
  void Put(BitWriter& w, int s) const {
    if (!Writable(s)) {
      ADD_FAILURE() << "symbol " << s << " has no code";
      return;
    }
    w.Put(reversed_[std::size_t(s)], lengths_[std::size_t(s)]);
  }

 private:
  std::vector<std::uint8_t> lengths_;
  std::vector<std::uint32_t> codes_, reversed_;
};

constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                           15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                           67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t kDistBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

int DistSymbol(std::size_t distance) {
  int d = 29;
  while (kDistBase[d] > distance) --d;
  return d;
}

const Huffman& FixedLit() {
  static const Huffman code([] {
    std::vector<std::uint8_t> l(288, 8);
    std::fill(l.begin() + 144, l.begin() + 256, 9);
    std::fill(l.begin() + 256, l.begin() + 280, 7);
    return l;
  }());
  return code;
}
const Huffman& FixedDist() {
  static const Huffman code(std::vector<std::uint8_t>(32, 5));
  return code;
}

// Literals 0-3, the end of block and lengths 3-18 (257-268): complete.
std::vector<std::uint8_t> StandardLit(std::size_t size = 269) {
  std::vector<std::uint8_t> l(size, 0);
  l[0] = l[1] = 2;
  l[2] = l[3] = 3;
  l[256] = 4;
  std::fill(l.begin() + 257, l.begin() + 269, 6);
  return l;
}
// All 30 distances: complete.
std::vector<std::uint8_t> StandardDist() {
  std::vector<std::uint8_t> d(30, 5);
  d[0] = d[1] = 4;
  return d;
}
// The code-length code: all 19 symbols, complete.
std::vector<std::uint8_t> StandardCodeLengths() {
  std::vector<std::uint8_t> c(19, 4);
  std::fill(c.begin() + 13, c.end(), 5);
  return c;
}

// A code-length code symbol and its extra bits.
struct Op {
  int symbol;
  std::uint32_t extra = 0;
};

// `lengths` as code-length code symbols: zero runs (17, 18) and repeats (16)
// where `codeLengths` gives them a code.
std::vector<Op> Ops(const std::vector<std::uint8_t>& lengths,
                    const std::vector<std::uint8_t>& codeLengths = StandardCodeLengths()) {
  const Huffman clc(codeLengths);
  std::vector<Op> ops;
  for (std::size_t i = 0; i < lengths.size();) {
    const std::uint8_t v = lengths[i];
    std::size_t run = 1;
    while (i + run < lengths.size() && lengths[i + run] == v) ++run;
    if (v == 0 && run >= 11 && clc.Writable(18)) {
      run = std::min<std::size_t>(run, 138);
      ops.push_back({18, std::uint32_t(run - 11)});
    } else if (v == 0 && run >= 3 && clc.Writable(17)) {
      run = std::min<std::size_t>(run, 10);
      ops.push_back({17, std::uint32_t(run - 3)});
    } else if (v != 0 && run >= 4 && clc.Writable(16)) {
      run = 1 + std::min<std::size_t>(run - 1, 6);
      ops.push_back({v});
      ops.push_back({16, std::uint32_t(run - 4)});
    } else {
      run = 1;
      ops.push_back({v});
    }
    i += run;
  }
  return ops;
}

std::vector<std::uint8_t> Join(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A dynamic block's header as written, whatever zlib thinks of it: HLIT and
// HDIST from the sizes of `lit` and `dist`.
struct DynamicHeader {
  std::vector<std::uint8_t> lit = StandardLit(), dist = StandardDist();
  std::vector<std::uint8_t> codeLengths = StandardCodeLengths();
  std::vector<Op> ops;  // none: Ops(lit and dist)
};

struct Codes {
  Huffman lit, dist;
};

// A deflate stream being written, with the bytes it inflates to.
class Deflate {
 public:
  explicit Deflate(std::size_t total) : end_(total) {}

  std::vector<std::uint8_t> out;
  // Where the case's rule bites: the output offset at which zlib refuses.
  std::int64_t mark = -1;
  // Where the case puts the symbol it is about: first in its block, or
  // where the walk decodes symbol by symbol, a few bytes before the end of
  // the data it holds: at the stream's end, or at the end of one of the
  // 8 KiB pieces it reads a chunk in.
  enum class Place { kFirst, kStreamEnd, kPieceEnd };
  Place place = Place::kFirst;
  static const char* Name(Place p) {
    return p == Place::kFirst       ? "first in its block"
           : p == Place::kStreamEnd ? "at the stream's end"
                                    : "at a piece's end";
  }
  // Whether the case's blocks end the stream.
  bool final = true;
  // The literals of the image data; also its filter types.
  std::vector<std::uint8_t> alphabet = {0, 1, 2, 3};
  // The image's, so that the case's symbol keeps off the start of a row.
  std::size_t rowBytes = 1;

  // The case's blocks hold the output up to `end`.
  void EndAt(std::size_t end) { end_ = end; }
  std::size_t Left() const { return end_ - std::min(end_, out.size()); }
  std::size_t StreamBytes() const { return bits_.Size(); }
  void Mark() { mark = std::int64_t(out.size()); }

  void Header(bool final, int type) {
    bits_.Put(final, 1);
    bits_.Put(std::uint32_t(type), 2);
  }
  void Symbol(const Huffman& code, int s) { code.Put(bits_, s); }
  void Raw(std::uint32_t value, int n) { bits_.Put(value, n); }
  void Literals(const Huffman& lit, std::size_t n) {
    for (; n > 0; --n) {
      const std::uint8_t b = alphabet[Random() % alphabet.size()];
      lit.Put(bits_, b);
      out.push_back(b);
    }
  }
  void End(const Huffman& lit) { lit.Put(bits_, 256); }
  void Length(const Huffman& lit, std::size_t length) {
    int i = 28;
    while (kLengthBase[i] > length) --i;
    lit.Put(bits_, 257 + i);
    bits_.Put(std::uint32_t(length - kLengthBase[i]), kLengthExtra[i]);
  }
  void Distance(const Huffman& dist, std::size_t distance) {
    const int d = DistSymbol(distance);
    dist.Put(bits_, d);
    bits_.Put(std::uint32_t(distance - kDistBase[d]), kDistExtra[d]);
  }
  // A match; bytes from before the start of the data come out as zeros.
  void Match(const Huffman& lit, const Huffman& dist, std::size_t length, std::size_t distance) {
    Length(lit, length);
    Distance(dist, distance);
    for (std::size_t i = 0; i < length; ++i)
      out.push_back(distance <= out.size() ? out[out.size() - distance] : 0);
  }
  // The rest of the case's output in this block: literals and `item`, which
  // stands for `itemBytes` of it, placed as `place` says, never at the
  // start of a row; then the end of block.
  void Body(const Huffman& lit, std::size_t itemBytes, const std::function<void()>& item) {
    std::size_t rest = Left() - itemBytes;
    if (place == Place::kStreamEnd) {
      Literals(lit, rest - kTail);
      rest = kTail;
    }
    // Stream bytes so far, with the zlib header, in the current piece.
    const auto inPiece = [this] { return (StreamBytes() + 2) % kPiece; };
    if (place == Place::kPieceEnd) {
      for (; rest > 0 && (inPiece() < kPiece - 4 || out.size() % rowBytes == 0); --rest)
        Literals(lit, 1);
      EXPECT_GE(inPiece(), kPiece - 4) << "the case's block ends before a piece does";
    }
    item();
    Literals(lit, rest);
    End(lit);
  }
  // Literals after the item at the stream's end.
  static constexpr std::size_t kTail = 2;
  static constexpr std::size_t kPiece = 8192;
  // A stored block of the next `n` bytes; `flip` spoils NLEN.
  void Stored(std::size_t n, bool final, std::uint32_t flip = 0) {
    Header(final, 0);
    bits_.Align();
    bits_.Put(std::uint32_t(n), 16);
    bits_.Put((~std::uint32_t(n) ^ flip) & 0xFFFF, 16);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t b = alphabet[Random() % alphabet.size()];
      bits_.Put(b, 8);
      out.push_back(b);
    }
  }
  void StoredRest() {
    do {
      const std::size_t n = std::min<std::size_t>(Left(), 65535);
      Stored(n, final && n == Left());
    } while (Left() > 0);
  }
  Codes Dynamic(const DynamicHeader& h, bool final) {
    Header(final, 2);
    bits_.Put(std::uint32_t(h.lit.size() - 257), 5);
    bits_.Put(std::uint32_t(h.dist.size() - 1), 5);
    int ncode = 19;
    while (ncode > 4 && h.codeLengths[std::size_t(kOrder[ncode - 1])] == 0) --ncode;
    bits_.Put(std::uint32_t(ncode - 4), 4);
    for (int i = 0; i < ncode; ++i) bits_.Put(h.codeLengths[std::size_t(kOrder[i])], 3);
    const Huffman clc(h.codeLengths);
    for (const Op& op : h.ops.empty() ? Ops(Join(h.lit, h.dist), h.codeLengths) : h.ops) {
      clc.Put(bits_, op.symbol);
      if (op.symbol >= 16) bits_.Put(op.extra, op.symbol == 16 ? 2 : op.symbol == 17 ? 3 : 7);
    }
    return {Huffman(h.lit), Huffman(h.dist)};
  }

  enum class Blocks { kAll, kCoded, kDynamic };
  // Valid blocks of up to `block` bytes for the next `n`, the last one
  // `last`: stored (kAll), fixed (but for kDynamic) and dynamic ones in
  // turn, the coded ones with matches from up to 32 KiB back.
  void Valid(std::size_t n, Blocks kinds, std::size_t block = 16384, bool last = false) {
    int kind = kinds == Blocks::kAll ? 0 : kinds == Blocks::kCoded ? 1 : 2;
    while (n > 0) {
      const std::size_t b = std::min(n, block);
      n -= b;
      const bool ends = last && n == 0;
      if (kind == 0) {
        Stored(b, ends);
      } else if (kind == 1) {
        Header(ends, 1);
        Coded(FixedLit(), FixedDist(), b, 258);
        End(FixedLit());
      } else {
        const Codes c = Dynamic(DynamicHeader{}, ends);
        Coded(c.lit, c.dist, b, 18);
        End(c.lit);
      }
      if (kinds != Blocks::kDynamic) kind = kind < 2 ? kind + 1 : kinds == Blocks::kAll ? 0 : 1;
    }
  }

  // The zlib stream: header (32 KiB window), the blocks, the Adler-32 of `out`.
  std::vector<std::uint8_t> Stream() const {
    std::vector<std::uint8_t> s = {0x78, 0x01};
    const std::vector<std::uint8_t> blocks = bits_.Bytes();
    s.insert(s.end(), blocks.begin(), blocks.end());
    const auto adler = std::uint32_t(adler32(1, out.data(), uInt(out.size())));
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(std::uint8_t(adler >> shift));
    return s;
  }

 private:
  std::uint32_t Random() {
    seed_ = seed_ * 1103515245u + 12345u;
    return seed_ >> 16;
  }
  void Coded(const Huffman& lit, const Huffman& dist, std::size_t n, std::size_t maxLength) {
    while (n > 0) {
      if (n >= 3 && !out.empty() && Random() % 8 == 0) {
        // Mostly short, sometimes as long as the code allows.
        const std::size_t longest = Random() % 16 == 0 ? maxLength : 18;
        const std::size_t length = 3 + Random() % (std::min(n, longest) - 2);
        const std::size_t distance =
            1 + (std::size_t(Random()) << 15 | Random()) % std::min<std::size_t>(out.size(), 32768);
        Match(lit, dist, length, distance);
        n -= length;
      } else {
        Literals(lit, 1);
        --n;
      }
    }
  }

  std::size_t end_;
  BitWriter bits_;
  std::uint32_t seed_ = 1;
};

struct Case {
  const char* name;
  // zlib's message where it refuses the stream; null when it reads it.
  const char* zlib;
  std::function<void(Deflate&)> write;
  // kSymbol: the rule is about a symbol in the block's data, tried also
  // where the walk decodes symbol by symbol. kNearStart: such a symbol whose
  // rule bites only near the start of the data (distances reaching before
  // it), so that the valid start stays short in the large image too.
  enum class Kind { kHeader, kSymbol, kNearStart } kind = Kind::kHeader;
};
using Kind = Case::Kind;

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Code lengths for `n` symbols, zero but for `given` (symbol, length).
std::vector<std::uint8_t> Lengths(std::size_t n,
                                  std::initializer_list<std::pair<std::size_t, int>> given) {
  std::vector<std::uint8_t> l(n, 0);
  for (const auto& [symbol, length] : given) l[symbol] = std::uint8_t(length);
  return l;
}
std::vector<std::uint8_t> With(std::vector<std::uint8_t> l, std::size_t symbol, int length) {
  l[symbol] = std::uint8_t(length);
  return l;
}
// The standard header with other literal/length, distance or code-length
// code lengths.
DynamicHeader Sets(std::vector<std::uint8_t> lit, std::vector<std::uint8_t> dist = StandardDist(),
                   std::vector<std::uint8_t> codeLengths = StandardCodeLengths()) {
  DynamicHeader h;
  h.lit = std::move(lit);
  h.dist = std::move(dist);
  h.codeLengths = std::move(codeLengths);
  return h;
}
DynamicHeader Distances(std::vector<std::uint8_t> dist) { return Sets(StandardLit(), dist); }

// Two codes of 2 bits and five of 3: the last, 258's, runs past 3 bits onto
// literal 0's code, so literal 0 is not written.
std::vector<std::uint8_t> OversubscribedLit() {
  return Lengths(259, {{0, 2}, {1, 2}, {2, 3}, {3, 3}, {256, 3}, {257, 3}, {258, 3}});
}
// Symbol 5, which no length written here needs, has the first code; the
// last, 7's, runs past 3 bits onto it.
std::vector<std::uint8_t> OversubscribedCodeLengths() {
  return Lengths(19, {{5, 2}, {0, 3}, {1, 3}, {2, 3}, {3, 3}, {4, 3}, {6, 3}, {7, 3}});
}

// A dynamic block with header `h`, holding the rest of the case's output:
// literals of `alphabet` and a match of 3 bytes with distance code `dist`
// (none: -1).
std::function<void(Deflate&)> Dynamic(DynamicHeader h, int dist = 0,
                                      std::vector<std::uint8_t> alphabet = {0, 1, 2, 3}) {
  return [h, dist, alphabet](Deflate& z) {
    z.alphabet = alphabet;
    z.Mark();
    const Codes c = z.Dynamic(h, z.final);
    z.Body(c.lit, dist >= 0 ? 3 : 0, [&] {
      if (dist >= 0) z.Match(c.lit, c.dist, 3, kDistBase[dist]);
    });
  };
}

// A fixed block holding the rest of the case's output around `item`.
std::function<void(Deflate&)> Fixed(std::size_t itemBytes, std::function<void(Deflate&)> item) {
  return [itemBytes, item](Deflate& z) {
    z.Header(z.final, 1);
    z.Body(FixedLit(), itemBytes, [&] {
      z.Mark();
      item(z);
    });
  };
}

// A dynamic block whose only distance code has one bit, for the match of
// 3 bytes `back(out at the match)` back, around it the rest of the case's
// output.
std::function<void(Deflate&)> DynamicMatch(std::size_t (*back)(std::size_t)) {
  return [back](Deflate& z) {
    const std::size_t at = z.place == Deflate::Place::kStreamEnd
                               ? z.out.size() + z.Left() - 3 - Deflate::kTail
                               : z.out.size();
    DynamicHeader h;
    h.dist.assign(std::size_t(DistSymbol(back(at))) + 1, 0);
    h.dist.back() = 1;
    const Codes c = z.Dynamic(h, z.final);
    z.Body(c.lit, 3, [&] {
      z.Mark();
      z.Match(c.lit, c.dist, 3, back(z.out.size()));
    });
  };
}

// Literal 3 and the end of block, one bit each, the lengths of literals 0-2
// written first as `first`.
DynamicHeader OnlyThree(Op first) {
  DynamicHeader h;
  h.lit.assign(257, 0);
  h.lit[3] = h.lit[256] = 1;
  h.dist = {1};
  h.ops = {first};
  const std::vector<Op> rest =
      Ops(Join(std::vector<std::uint8_t>(h.lit.begin() + 3, h.lit.end()), h.dist));
  h.ops.insert(h.ops.end(), rest.begin(), rest.end());
  return h;
}

// Standard literal lengths, then distance lengths written as `dist`,
// for `ndist` distance codes; the one code there is, 0, has one bit.
DynamicHeader DistanceOps(std::size_t ndist, std::vector<Op> dist) {
  DynamicHeader h;
  h.dist.assign(ndist, 0);
  h.dist[0] = 1;
  h.ops = Ops(h.lit);
  h.ops.insert(h.ops.end(), dist.begin(), dist.end());
  return h;
}

const char* const kSets = "invalid literal/lengths set";
const char* const kDistSets = "invalid distances set";
const char* const kCodeSets = "invalid code lengths set";
const char* const kTooMany = "too many length or distance symbols";
const char* const kRepeat = "invalid bit length repeat";
const char* const kLitCode = "invalid literal/length code";
const char* const kDistCode = "invalid distance code";
const char* const kTooFar = "invalid distance too far back";

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      // Code sets of a dynamic block.
      Case{"DynamicBlock", nullptr, Dynamic({})},
      Case{"LiteralSetIncomplete", kSets, Dynamic(Sets(With(StandardLit(), 268, 0)))},
      Case{"LiteralSetOversubscribed", kSets, Dynamic(Sets(OversubscribedLit()), 0, {1, 2, 3})},
      // zlib takes a lone end-of-block code of one bit: an empty block.
      Case{"LoneEndOfBlockCode", nullptr,
           [](Deflate& z) {
             z.Mark();
             z.End(z.Dynamic(Sets(Lengths(257, {{256, 1}}), {0}), false).lit);
             z.StoredRest();
           }},
      Case{"UnusedLiteralLengthCode", kLitCode,
           [](Deflate& z) {
             z.Dynamic(Sets(Lengths(257, {{256, 1}}), {0}), false);
             z.Mark();
             z.Raw(1, 1);  // the other one-bit pattern
             z.StoredRest();
           }},
      // zlib takes a lone distance code of one bit, and no distance codes
      // at all in a block without matches.
      Case{"LoneOneBitDistanceCode", nullptr, Dynamic(Distances({1}))},
      Case{"NoDistanceCodes", nullptr, Dynamic(Distances({0}), -1)},
      Case{"DistanceSetIncompleteLoneTwoBitCode", kDistSets, Dynamic(Distances({2}))},
      Case{"DistanceSetIncomplete", kDistSets, Dynamic(Distances({1, 2}))},
      // The third code runs past one bit onto code 0's, which is not written.
      Case{"DistanceSetOversubscribed", kDistSets, Dynamic(Distances({1, 1, 1}), 1)},
      Case{"UnusedDistanceCode", kDistCode,
           [](Deflate& z) {
             const Codes c = z.Dynamic(Distances({1}), z.final);
             z.Body(c.lit, 0, [&] {
               z.Mark();
               z.Symbol(c.lit, 257);
               z.Raw(1, 1);  // the other one-bit pattern
             });
           },
           Kind::kSymbol},
      Case{"MatchWithoutDistanceCodes", kDistCode,
           [](Deflate& z) {
             const Codes c = z.Dynamic(Distances({0}), z.final);
             z.Body(c.lit, 0, [&] {
               z.Mark();
               z.Symbol(c.lit, 257);
               z.Raw(0, 1);
             });
           },
           Kind::kSymbol},
      Case{"CodeLengthCodeIncomplete", kCodeSets,
           Dynamic(Sets(StandardLit(), StandardDist(), With(StandardCodeLengths(), 18, 0)))},
      Case{"CodeLengthCodeOversubscribed", kCodeSets,
           Dynamic(Sets(StandardLit(), {1}, OversubscribedCodeLengths()))},
      Case{"NoEndOfBlockCode", "invalid code -- missing end-of-block",
           [](Deflate& z) {
             z.Mark();
             const DynamicHeader h = Sets(Lengths(257, {{0, 2}, {1, 2}, {2, 2}, {3, 2}}), {1});
             z.Literals(z.Dynamic(h, z.final).lit, z.Left());
           }},

      // Counts and repeats of the code lengths.
      Case{"MostCodes", nullptr, Dynamic(Sets(StandardLit(286)))},
      Case{"LiteralLengthCodes287", kTooMany, Dynamic(Sets(StandardLit(287)))},
      Case{"LiteralLengthCodes288", kTooMany, Dynamic(Sets(StandardLit(288)))},
      Case{"DistanceCodes31", kTooMany, Dynamic(Distances(Join(StandardDist(), {0})))},
      Case{"DistanceCodes32", kTooMany, Dynamic(Distances(Join(StandardDist(), {0, 0})))},
      Case{"ZeroRunFirst", nullptr, Dynamic(OnlyThree({17, 0}), -1, {3})},
      Case{"RepeatWithoutPreviousLength", kRepeat, Dynamic(OnlyThree({16, 0}), -1, {3})},
      Case{"RepeatToTheLastLength", nullptr, Dynamic(DistanceOps(5, {{1}, {0}, {16, 0}}))},
      Case{"RepeatPastTheLastLength", kRepeat, Dynamic(DistanceOps(4, {{1}, {0}, {16, 0}}))},
      Case{"ZeroRunToTheLastLength", nullptr, Dynamic(DistanceOps(12, {{1}, {18, 0}}))},
      Case{"ZeroRunPastTheLastLength", kRepeat, Dynamic(DistanceOps(11, {{1}, {18, 0}}))},
      // One run of zeros from the literal/length lengths into the distances'.
      Case{"ZeroRunAcrossLiteralAndDistanceLengths", nullptr,
           Dynamic(Sets(StandardLit(286), Lengths(7, {{6, 1}})), 6)},

      // Fixed codes without a symbol.
      Case{"FixedLongestFarthestMatch", nullptr,
           Fixed(258,
                 [](Deflate& z) {
                   const std::size_t farthest = std::min<std::size_t>(z.out.size(), 32768);
                   z.Match(FixedLit(), FixedDist(), 258, farthest);
                 }),
           Kind::kSymbol},
      Case{"FixedLengthCode286", kLitCode, Fixed(0, [](Deflate& z) {
             z.Symbol(FixedLit(), 286);
             z.Raw(0, 5);
           }), Kind::kSymbol},
      Case{"FixedLengthCode287", kLitCode, Fixed(0, [](Deflate& z) {
             z.Symbol(FixedLit(), 287);
             z.Raw(0, 5);
           }), Kind::kSymbol},
      // Extra bits follow as if the code were 29's.
      Case{"FixedDistanceCode30", kDistCode, Fixed(0, [](Deflate& z) {
             z.Symbol(FixedLit(), 257);
             z.Symbol(FixedDist(), 30);
             z.Raw(0, 13);
           }), Kind::kSymbol},
      Case{"FixedDistanceCode31", kDistCode, Fixed(0, [](Deflate& z) {
             z.Symbol(FixedLit(), 257);
             z.Symbol(FixedDist(), 31);
             z.Raw(0, 13);
           }), Kind::kSymbol},

      // Distances back to the first byte of the data, and one further.
      Case{"FixedMatchFromTheFirstByte", nullptr,
           Fixed(3, [](Deflate& z) { z.Match(FixedLit(), FixedDist(), 3, z.out.size()); }),
           Kind::kNearStart},
      Case{"FixedDistanceTooFar", kTooFar,
           Fixed(3, [](Deflate& z) { z.Match(FixedLit(), FixedDist(), 3, z.out.size() + 1); }),
           Kind::kNearStart},
      Case{"DynamicMatchFromTheFirstByte", nullptr,
           DynamicMatch([](std::size_t out) { return out; }), Kind::kNearStart},
      Case{"DynamicDistanceTooFar", kTooFar,
           DynamicMatch([](std::size_t out) { return out + 1; }), Kind::kNearStart},

      // Block types and stored lengths.
      Case{"EmptyStoredBlock", nullptr,
           [](Deflate& z) {
             z.Mark();
             z.Stored(0, false);
             z.StoredRest();
           }},
      Case{"BlockType3", "invalid block type",
           [](Deflate& z) {
             z.Mark();
             z.Header(z.final, 3);
             z.Body(FixedLit(), 0, [] {});  // coded as a fixed block's would be
           }},
      Case{"StoredLengthsDisagree", "invalid stored block lengths",
           [](Deflate& z) {
             z.Mark();
             z.Stored(std::min<std::size_t>(z.Left(), 65535), false, 1);
             z.StoredRest();
           }},
  };
  return cases;
}

struct Image {
  std::uint32_t width, height;
  int colorType, channels;
  std::size_t chunk;  // IDAT data bytes a chunk
  std::size_t RowBytes() const { return std::size_t(width) * std::size_t(channels) + 1; }
  std::size_t Bytes() const { return RowBytes() * height; }
};

// Small enough to be inflated whole before the first row.
constexpr Image kSmall{32, 32, 0, 1, 100};
// Read through the ring, with the check's helpers (WithHelpers).
constexpr Image kLarge{320, 440, 6, 4, 32768};

// The check's helpers walk stretches of the stream from block starts they
// find, and the inflater joins what they inflated where the walk from the
// start confirms it, in place of ISA-L's output: there the walk's rules are
// the only ones applied. That takes the stretch to be walked when the walk
// from the start arrives, with ISA-L not yet past its start. WithHelpers
// places the stretches every kSpan bytes and keeps ISA-L close behind the
// check with a small ring; the stretch before the case's is made of tiny
// dynamic blocks, slow to walk, so that the case's is walked first. The
// case's block goes in the middle of its stretch, among coded blocks (a
// stored block ends what a helper keeps), with more of them to follow.
constexpr std::int64_t kFirstStretch = 16 << 10, kSpan = 40 << 10;
constexpr std::size_t kSlowAt = kFirstStretch + 2 * kSpan;
constexpr std::size_t kCaseAt = kSlowAt + kSpan + kSpan / 2;
constexpr std::size_t kCaseBytes = 40000;

std::vector<std::uint8_t> Png(const Image& image, const std::vector<std::uint8_t>& stream) {
  std::vector<std::uint8_t> f = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  const auto be32 = [&f](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) f.push_back(std::uint8_t(v >> shift));
  };
  const auto chunk = [&](const char* type, const std::uint8_t* data, std::size_t n) {
    be32(std::uint32_t(n));
    const std::size_t at = f.size();
    f.insert(f.end(), type, type + 4);
    f.insert(f.end(), data, data + n);
    be32(std::uint32_t(crc32(0, f.data() + at, uInt(n + 4))));
  };
  std::vector<std::uint8_t> ihdr;
  std::swap(f, ihdr);
  be32(image.width);
  be32(image.height);
  f.insert(f.end(), {8, std::uint8_t(image.colorType), 0, 0, 0});
  std::swap(f, ihdr);
  chunk("IHDR", ihdr.data(), ihdr.size());
  for (std::size_t at = 0; at < stream.size(); at += image.chunk)
    chunk("IDAT", stream.data() + at, std::min(image.chunk, stream.size() - at));
  chunk("IEND", f.data(), 0);
  return f;
}

// zlib's own inflate of the whole stream at once.
struct Inflated {
  int result = Z_OK;
  std::string message;
  std::vector<std::uint8_t> out;
};
Inflated InflateWithZlib(const std::vector<std::uint8_t>& stream, std::size_t room) {
  Inflated r;
  r.out.resize(room);
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return r;
  zs.next_in = const_cast<Bytef*>(stream.data());
  zs.avail_in = uInt(stream.size());
  zs.next_out = r.out.data();
  zs.avail_out = uInt(room);
  r.result = inflate(&zs, Z_FINISH);
  if (zs.msg) r.message = zs.msg;
  r.out.resize(zs.total_out);
  inflateEnd(&zs);
  return r;
}

// A valid start of the image data that ends mid-row, written once each:
// a few rows for the small image; in the large one the same (`nearStart`),
// or coded blocks up to kCaseAt of the stream.
const Deflate& Start(const Image& image, bool nearStart) {
  static std::map<std::pair<const Image*, bool>, Deflate> starts;
  const auto key = std::make_pair(&image, nearStart);
  auto it = starts.find(key);
  if (it != starts.end()) return it->second;
  Deflate z(image.Bytes());
  const std::size_t row = image.RowBytes();
  z.rowBytes = row;
  if (&image == &kSmall || nearStart) {
    z.Valid(4 * row + 8, Deflate::Blocks::kAll, (4 * row + 10) / 3);
  } else {
    z.Valid(12 << 10, Deflate::Blocks::kAll, 4096);
    while (z.StreamBytes() < kSlowAt) z.Valid(16 << 10, Deflate::Blocks::kCoded, 4096);
    while (z.StreamBytes() < kSlowAt + kSpan) z.Valid(100, Deflate::Blocks::kDynamic);
    while (z.StreamBytes() < kCaseAt) z.Valid(16 << 10, Deflate::Blocks::kCoded, 4096);
    z.Valid(row + row / 2 - z.out.size() % row, Deflate::Blocks::kCoded);
  }
  return starts.emplace(key, std::move(z)).first->second;
}

// Our reader through the ring, with helpers walking ahead whatever the
// machine, placed as kCaseAt expects; the ring is as small as lets the
// inflater join their stretches (32 KiB and two rows).
class WithHelpers : public zel::TLPngReadChannel {
 public:
  void OpenRead(const char* fileName, zel::png::HeaderRecord* header) {
    zel::png::ReadTuning tuning;
    tuning.inlineBytes = 0;
    tuning.ringBytes = 40 << 10;
    tuning.firstStretch = kFirstStretch;
    tuning.smallStretches = 0;
    tuning.span = kSpan;
    tuning.search = 8 << 10;
    tuning.helpers = 3;
    SetTuning(tuning);
    TLPngReadChannel::OpenRead(fileName, header);
  }
};

// Writes the case's file, checks that zlib and libpng read it or fail it as
// the case says, and returns the file and libpng's outcome. In the small
// image the case's blocks end the stream; in the large one they hold
// kCaseBytes (enough to reach a piece's end), and valid coded blocks follow.
std::pair<std::string, pngtest::Outcome> Write(const Case& c, const Image& image,
                                               Deflate::Place place) {
  const bool large = &image == &kLarge;
  Deflate z = Start(image, c.kind == Kind::kNearStart);
  z.place = place;
  if (large) {
    z.final = false;
    z.EndAt(z.out.size() + kCaseBytes);
  }
  c.write(z);
  if (large) {
    z.EndAt(image.Bytes());
    z.Valid(z.Left(), Deflate::Blocks::kCoded, 4096, true);
  }
  const std::vector<std::uint8_t> stream = z.Stream();
  if (large && c.kind != Kind::kNearStart) {
    EXPECT_GT(stream.size(), kCaseAt + kSpan / 2 + (16 << 10)) << "the case's stretch ends last";
  }
  const std::string path = zeltest::TempPath(std::string(c.name) + (large ? "-ring-" : "-inline-") +
                                             std::to_string(int(place)) + ".png");
  zeltest::WriteFile(path, Png(image, stream));

  const Inflated zlib = InflateWithZlib(stream, image.Bytes() + 1024);
  pngtest::Outcome libpng = pngtest::ReadWithLibpng(path);
  EXPECT_TRUE(libpng.opened);
  if (!c.zlib) {
    EXPECT_EQ(zlib.result, Z_STREAM_END) << zlib.message;
    EXPECT_TRUE(zlib.out == z.out) << "zlib's output differs from the writer's";
    EXPECT_EQ(z.out.size(), image.Bytes());
    EXPECT_EQ(libpng.failedAt, -1);
  } else {
    EXPECT_EQ(zlib.result, Z_DATA_ERROR);
    EXPECT_EQ(zlib.message, c.zlib);
    EXPECT_EQ(std::int64_t(zlib.out.size()), z.mark);
    EXPECT_TRUE(zlib.out.size() <= z.out.size() &&
                std::equal(zlib.out.begin(), zlib.out.end(), z.out.begin()));
    // Mid-row, so that libpng fails on the row that holds the mark.
    EXPECT_NE(z.mark % std::int64_t(image.RowBytes()), 0);
    EXPECT_EQ(libpng.failedAt, z.mark / std::int64_t(image.RowBytes()));
  }
  return {path, std::move(libpng)};
}

class PngWalkRules : public testing::TestWithParam<Case> {};

// Symbols are tried first in their block, where the walk decodes whole
// words, and where it decodes symbol by symbol.
TEST_P(PngWalkRules, Inline) {
  const Case& c = GetParam();
  for (const auto place : {Deflate::Place::kFirst, Deflate::Place::kStreamEnd}) {
    if (place != Deflate::Place::kFirst && c.kind == Kind::kHeader) continue;
    SCOPED_TRACE(Deflate::Name(place));
    const auto [path, libpng] = Write(c, kSmall, place);
    EXPECT_EQ(pngtest::Differences(libpng, pngtest::ReadWithOurs(path)), "");
  }
}

// A rule that ISA-L enforces too holds the fast path to it only where the
// inflater joins a helper's stretch: these rows fail only when the walk
// lets their block through there.
TEST_P(PngWalkRules, Ring) {
  const Case& c = GetParam();
  for (const auto place : {Deflate::Place::kFirst, Deflate::Place::kPieceEnd}) {
    if (place != Deflate::Place::kFirst && c.kind != Kind::kSymbol) continue;
    SCOPED_TRACE(Deflate::Name(place));
    const auto [path, libpng] = Write(c, kLarge, place);
    EXPECT_EQ(pngtest::Differences(libpng, pngtest::ReadAll<WithHelpers>(path, 1u << 26)), "");
  }
}

INSTANTIATE_TEST_SUITE_P(, PngWalkRules, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
