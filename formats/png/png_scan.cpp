#include "formats/png/png_scan.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace zel::png {

namespace {

constexpr int kRootBits = 12;  // first-level table; longer codes decode bit by bit

// The image data as one bit stream, least significant bit first.
class Bits {
 public:
  friend class Walker;
  Bits(FileBytes& file, const IdatStart& start, const std::int64_t* out)
      : file_(file), left_(start.length), out_(out) {}
  // No more than the output so far when the last piece of data was taken in.
  std::int64_t OutAtLastPiece() const { return outAtPiece_; }
  std::uint64_t Pieces() const { return pieces_; }
  void SetOutAtLastPiece(std::int64_t out) { outAtPiece_ = out; }

  // Ensures at least 32 bits in the buffer unless the data ends; false when
  // fewer than `need` bits remain.
  [[gnu::always_inline]] bool Need(int need) { return count_ >= need || Load(need); }
  // At least 56 bits when 8 bytes of the piece remain (else false, nothing
  // changed); the bits above the count are the data's next ones.
  [[gnu::always_inline]] bool Top() {
    if (end_ - pos_ < 8) return false;
    std::uint64_t v;
    std::memcpy(&v, buffer_.data() + pos_, 8);
    buf_ |= v << count_;
    pos_ += std::size_t((63 - count_) >> 3);
    count_ |= 56;
    return true;
  }

  bool Load(int need) {
    while (count_ < need) {
      if (pos_ == end_ && !Refill()) return false;
      if (end_ - pos_ >= 8) {
        // Whole bytes up to 56 bits at once; the bits above count_ are the
        // data's next bits, loaded again later to the same value.
        std::uint64_t v;
        std::memcpy(&v, buffer_.data() + pos_, 8);
        buf_ |= v << count_;
        const int bytes = (63 - count_) >> 3;
        pos_ += std::size_t(bytes);
        count_ += bytes * 8;
      } else {
        buf_ |= std::uint64_t(buffer_[pos_++]) << count_;
        count_ += 8;
      }
    }
    return true;
  }
  std::uint32_t Peek(int n) const { return std::uint32_t(buf_ & ((std::uint64_t(1) << n) - 1)); }
  std::uint64_t Word() const { return buf_; }
  void Drop(int n) {
    buf_ >>= n;
    count_ -= n;
  }
  bool Take(int n, std::uint32_t* v) {
    if (!Need(n)) return false;
    *v = Peek(n);
    Drop(n);
    return true;
  }
  // With n bits buffered.
  std::uint32_t TakeFast(int n) {
    const std::uint32_t v = Peek(n);
    Drop(n);
    return v;
  }
  void AlignToByte() { Drop(count_ & 7); }
  // Whole bytes after alignment (stored blocks).
  bool SkipBytes(std::uint64_t n) {
    while (n > 0 && count_ >= 8) {
      Drop(8);
      --n;
    }
    if (n > 0) buf_ = 0;  // the bits loaded ahead are skipped too
    while (n > 0) {
      if (pos_ == end_ && !Refill()) return false;
      const std::size_t take = std::size_t(std::min<std::uint64_t>(n, end_ - pos_));
      pos_ += take;
      n -= take;
    }
    return true;
  }
  int Count() const { return count_; }

 private:
  // The next piece of IDAT data, cut as libpng cuts it (at most 8 KiB of a
  // chunk), so that where the data ends is known as libpng knows it. Chunk
  // checksums are the inflater's job.
  bool Refill() {
    if (ended_) return false;
    while (left_ == 0) {
      std::uint8_t crc[4];
      std::uint32_t length = 0, name = 0, c = 0;
      if (!file_.Read(crc, 4) || !ReadChunkHeader(file_, &length, &name, &c) || name != kIDAT) {
        ended_ = true;  // and stays so: what follows is no image data
        return false;
      }
      left_ = length;
    }
    const std::size_t want = std::min<std::size_t>(left_, 8192);
    buffer_.resize(want);
    if (!file_.Read(buffer_.data(), want)) {
      ended_ = true;
      return false;
    }
    left_ -= std::uint32_t(want);
    pos_ = 0;
    end_ = want;
    outAtPiece_ = *out_;
    ++pieces_;
    return true;
  }

  FileBytes& file_;
  std::uint32_t left_;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0, end_ = 0;
  std::uint64_t buf_ = 0;
  int count_ = 0;
  const std::int64_t* out_;  // the walker's count, current outside its symbol loop
  std::int64_t outAtPiece_ = 0;
  std::uint64_t pieces_ = 0;
  bool ended_ = false;
};

// A canonical Huffman code as zlib builds it.
class Walker;

struct Code {
  std::uint16_t root[1 << kRootBits];  // symbol | bits << 9; 0 for longer or unused codes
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
    for (int b = 15; b >= 1; --b)
      if (count[b]) {
        maxBits = b;
        break;
      }
    std::memset(root, 0, sizeof root);
    if (maxBits == 0) return !codeLengths;
    int left = 1;
    for (int b = 1; b <= 15; ++b) {
      left <<= 1;
      left -= count[b];
      if (left < 0) return false;
    }
    if (left > 0 && (codeLengths || maxBits != 1)) return false;
    std::uint16_t offs[16];
    offs[1] = 0;
    for (int b = 1; b < 15; ++b) offs[b + 1] = std::uint16_t(offs[b] + count[b]);
    for (int s = 0; s < n; ++s)
      if (lengths[s]) symbols[offs[lengths[s]]++] = std::uint16_t(s);
    // Fill the root table with the bit-reversed codes of up to kRootBits.
    std::uint32_t code = 0;
    int index = 0;
    for (int b = 1; b <= 15; ++b) {
      for (int i = 0; i < count[b]; ++i, ++index, ++code) {
        if (b > kRootBits) continue;
        std::uint32_t rev = 0;
        for (int k = 0; k < b; ++k) rev |= ((code >> k) & 1u) << (b - 1 - k);
        for (std::uint32_t e = rev; e < (1u << kRootBits); e += 1u << b)
          root[e] = std::uint16_t(symbols[index] | b << 9);
      }
      code <<= 1;
    }
    return true;
  }

  // With at least 15 bits buffered.
  [[gnu::always_inline]] int DecodeFast(Bits& bits) const {
    const std::uint16_t e = root[bits.Word() & ((1u << kRootBits) - 1)];
    if (e != 0) {
      bits.Drop(e >> 9);
      return e & 511;
    }
    return Decode(bits);
  }

  // -1 for a bit pattern that no symbol has, -2 when the data ends first.
  int Decode(Bits& bits) const {
    if (!bits.Need(15) && bits.Count() == 0) return -2;
    const std::uint16_t e = root[bits.Peek(bits.Count() < kRootBits ? bits.Count() : kRootBits)];
    if (e != 0 && (e >> 9) <= bits.Count()) {
      bits.Drop(e >> 9);
      return e & 511;
    }
    // Longer codes: canonical decoding, one bit at a time.
    int code = 0, first = 0, index = 0;
    for (int b = 1; b <= 15; ++b) {
      std::uint32_t bit;
      if (!bits.Take(1, &bit)) return -2;
      code |= int(bit);
      const int n = count[b];
      if (code - first < n) return symbols[index + code - first];
      index += n;
      first = (first + n) << 1;
      code <<= 1;
    }
    return -1;
  }
};

const std::uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
const std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const std::uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                     33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                     1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const std::uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                     6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

class Walker {
 public:
  Walker(Bits& bits, StreamCheck& check, std::int64_t* out)
      : bits_(bits), check_(check), out_(*out) {}

  // The output offset from which the exact inflater must take over: where
  // zlib refuses the stream, or, when the data ends before the stream does,
  // where zlib begins on the last piece of data (libpng fails once that is
  // used up). -1 when the final block ends soundly, -2 when stopped.
  std::int64_t Run() {
    std::uint32_t head;
    if (!bits_.Take(16, &head)) return 0;
    for (;;) {
      if (check_.stop.load(std::memory_order_relaxed)) return -2;
      // Sound is only what comes before the piece in hand: it may be the
      // last, and libpng fails once it is used up.
      check_.checked.store(bits_.OutAtLastPiece(), std::memory_order_release);
      check_.checked.notify_all();
      std::uint32_t final = 0, type = 0;
      if (!bits_.Take(1, &final) || !bits_.Take(2, &type)) return bits_.OutAtLastPiece();
      int r = 0;
      if (type == 0) {
        r = Stored();
      } else if (type == 1) {
        r = Fixed();
      } else if (type == 2) {
        r = Dynamic();
      } else {
        return out_;
      }
      if (check_.stop.load(std::memory_order_relaxed)) return -2;
      if (r == 0) return bits_.OutAtLastPiece();
      if (r < 0) return out_;
      if (final) return -1;
    }
  }

 private:
  // 1 done, 0 data ended, -1 refused at out_.
  int Stored() {
    bits_.AlignToByte();
    std::uint32_t len, nlen;
    if (!bits_.Take(16, &len) || !bits_.Take(16, &nlen)) return 0;
    if (len != (~nlen & 0xFFFFu)) return -1;
    if (!bits_.SkipBytes(len)) return 0;
    out_ += len;
    return 1;
  }

  int Fixed() {
    if (!fixedBuilt_) {
      std::uint8_t l[288];
      for (int i = 0; i < 144; ++i) l[i] = 8;
      for (int i = 144; i < 256; ++i) l[i] = 9;
      for (int i = 256; i < 280; ++i) l[i] = 7;
      for (int i = 280; i < 288; ++i) l[i] = 8;
      fixedLit_.Build(l, 288, false);
      std::uint8_t d[32];
      std::memset(d, 5, sizeof d);
      fixedDist_.Build(d, 32, false);
      fixedBuilt_ = true;
    }
    // In the fixed code 286 and 287 and distances 30 and 31 have codes that
    // stand for nothing.
    return Symbols(fixedLit_, fixedDist_, true);
  }

  int Dynamic() {
    std::uint32_t hlit, hdist, hclen;
    if (!bits_.Take(5, &hlit) || !bits_.Take(5, &hdist) || !bits_.Take(4, &hclen)) return 0;
    const int nlen = int(hlit) + 257, ndist = int(hdist) + 1, ncode = int(hclen) + 4;
    if (nlen > 286 || ndist > 30) return -1;
    static const std::uint8_t order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                           11, 4,  12, 3, 13, 2, 14, 1, 15};
    std::uint8_t cl[19] = {};
    for (int i = 0; i < ncode; ++i) {
      std::uint32_t v;
      if (!bits_.Take(3, &v)) return 0;
      cl[order[i]] = std::uint8_t(v);
    }
    if (!codes_.Build(cl, 19, true)) return -1;
    std::uint8_t lengths[320] = {};
    int have = 0;
    while (have < nlen + ndist) {
      const int sym = codes_.Decode(bits_);
      if (sym < 0) return sym == -2 ? 0 : -1;
      if (sym < 16) {
        lengths[have++] = std::uint8_t(sym);
        continue;
      }
      std::uint32_t extra;
      int repeat = 0;
      std::uint8_t value = 0;
      if (sym == 16) {
        if (have == 0) return -1;
        if (!bits_.Take(2, &extra)) return 0;
        value = lengths[have - 1];
        repeat = 3 + int(extra);
      } else if (sym == 17) {
        if (!bits_.Take(3, &extra)) return 0;
        repeat = 3 + int(extra);
      } else {
        if (!bits_.Take(7, &extra)) return 0;
        repeat = 11 + int(extra);
      }
      if (have + repeat > nlen + ndist) return -1;
      while (repeat--) lengths[have++] = value;
    }
    if (lengths[256] == 0) return -1;
    if (!lit_.Build(lengths, nlen, false) || !dist_.Build(lengths + nlen, ndist, false)) return -1;
    return Symbols(lit_, dist_, false);
  }

  int Symbols(const Code& lit, const Code& dist, bool fixed) {
    // The count lives in a register here and goes back to out_ on the way out.
    struct Sync {
      std::int64_t& to;
      std::int64_t out;
      ~Sync() { to = out; }
    } sync{out_, out_};
    std::int64_t& out = sync.out;
    std::uint64_t pieces = bits_.Pieces();
    std::int64_t symbolStart = out;
    for (std::uint32_t n = 0;; ++n) {
      // The common case in registers: whole codes from the root tables,
      // while 8 bytes of the piece remain.
      if (int r = FastSymbols(lit, dist, fixed, out, n); r != 2) return r;
      symbolStart = out;
      if ((n & 0xFFFF) == 0xFFFF) {
        if (check_.stop.load(std::memory_order_relaxed)) return 0;
        out_ = out;
        check_.checked.store(bits_.OutAtLastPiece(), std::memory_order_release);
        check_.checked.notify_all();
      }
      // 48 bits hold a whole length and distance with their extra bits.
      const bool fast = bits_.Count() >= 48 || bits_.Top() || bits_.Need(48);
      // A piece taken in since the last symbol began: it came after that
      // symbol's start at the latest.
      if (bits_.Pieces() != pieces) {
        pieces = bits_.Pieces();
        bits_.SetOutAtLastPiece(symbolStart);
      }
      lastPieces_ = pieces;
      symbolStart = out;
      int sym = fast ? lit.DecodeFast(bits_) : lit.Decode(bits_);
      if (sym < 0) return sym == -2 ? 0 : -1;
      if (sym < 256) {
        ++out;
        // Most symbols are literals: one more while the bits last.
        if (!fast || bits_.Count() < 15) continue;
        sym = lit.DecodeFast(bits_);
        if (sym < 0) return sym == -2 ? 0 : -1;
        if (sym < 256) {
          ++out;
          continue;
        }
      }
      if (sym == 256) return 1;
      if (fixed && sym > 285) return -1;
      std::uint32_t extra = 0;
      int d = 0;
      if (bits_.Count() >= 48) {
        extra = bits_.TakeFast(kLengthExtra[sym - 257]);
      } else if (!bits_.Take(kLengthExtra[sym - 257], &extra)) {
        return 0;
      }
      const std::uint32_t length = kLengthBase[sym - 257] + extra;
      d = bits_.Count() >= 15 ? dist.DecodeFast(bits_) : dist.Decode(bits_);
      if (d < 0) return d == -2 ? 0 : -1;
      if (d > 29) return -1;
      if (bits_.Count() >= 13) {
        extra = bits_.TakeFast(kDistExtra[d]);
      } else if (!bits_.Take(kDistExtra[d], &extra)) {
        return 0;
      }
      const std::int64_t distance = kDistBase[d] + extra;
      if (distance > out) return -1;
      out += length;
    }
  }

  // 1 end of block, -1 refused, 2 when the plain loop must take the next
  // symbol (a long code, the end of a piece, time to report).
  int FastSymbols(const Code& lit, const Code& dist, bool fixed, std::int64_t& out,
                  std::uint32_t& n) {
    Bits& b = bits_;
    if (b.pieces_ != lastPieces_) return 2;
    std::uint64_t buf = b.buf_;
    int count = b.count_;
    const std::uint8_t* data = b.buffer_.data();
    std::size_t pos = b.pos_;
    const std::size_t end = b.end_;
    int result = 2;
    // One symbol from the buffered bits: 0 go on, 1 end of block, -1
    // refused, 3 leave it to the plain loop. At most 42 bits.
    auto step = [&]() -> int {
      const std::uint16_t e = lit.root[buf & ((1u << kRootBits) - 1)];
      if (e == 0) return 3;
      const int sym = e & 511;
      if (sym < 256) {
        buf >>= e >> 9;
        count -= e >> 9;
        ++out;
        ++n;
        return 0;
      }
      if (sym == 256) {
        buf >>= e >> 9;
        count -= e >> 9;
        return 1;
      }
      if (fixed && sym > 285) return -1;
      const int lenBits = e >> 9, lenExtra = kLengthExtra[sym - 257];
      const std::uint32_t length =
          kLengthBase[sym - 257] + std::uint32_t((buf >> lenBits) & ((1u << lenExtra) - 1));
      const std::uint16_t de = dist.root[(buf >> (lenBits + lenExtra)) & ((1u << kRootBits) - 1)];
      if (de == 0) return 3;  // the plain loop decodes this symbol again
      const int d = de & 511;
      if (d > 29) return -1;
      const int distBits = de >> 9, distExtra = kDistExtra[d];
      const int used = lenBits + lenExtra + distBits;
      const std::int64_t distance =
          kDistBase[d] + std::int64_t((buf >> used) & ((1u << distExtra) - 1));
      if (distance > out) return -1;
      buf >>= used + distExtra;
      count -= used + distExtra;
      out += length;
      ++n;
      return 0;
    };
    while (pos + 8 <= end && (n & 0xFFFF) < 0xFFFE) {
      std::uint64_t v;
      std::memcpy(&v, data + pos, 8);
      buf |= v << count;
      pos += std::size_t((63 - count) >> 3);
      count |= 56;
      int r = step();
      if (r == 0 && count >= 42) r = step();
      if (r == 0) continue;
      if (r != 3) result = r;
      break;
    }
    b.buf_ = buf;
    b.count_ = count;
    b.pos_ = pos;
    return result;
  }

  std::uint64_t lastPieces_ = ~std::uint64_t(0);
  Bits& bits_;
  StreamCheck& check_;
  std::int64_t& out_;
  Code codes_, lit_, dist_, fixedLit_, fixedDist_;
  bool fixedBuilt_ = false;
};

}  // namespace

void CheckStream(const char* fileName, const IdatStart& start, StreamCheck& check) {
  std::int64_t refused = 0;
  std::int64_t walkerOut = 0;
  FileBytes file;
  if (file.Open(fileName) && file.SeekTo(start.offset)) {
    Bits bits(file, start, &walkerOut);
    std::uint32_t cmf = 0;
    if (bits.Need(8)) cmf = bits.Peek(8);
    if (start.length == 0 || (cmf >> 4) != 7) {
      refused = 0;  // small windows and odd starts: the exact inflater decides
    } else {
      Walker walker(bits, check, &walkerOut);
      refused = walker.Run();
    }
  }
  if (refused >= 0) check.refusedAt.store(refused, std::memory_order_relaxed);
  check.checked.store((refused >= 0 ? refused : StreamCheck::kClean) | StreamCheck::kDone,
                      std::memory_order_release);
  check.checked.notify_all();
}

}  // namespace zel::png
