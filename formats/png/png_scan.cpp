#include "formats/png/png_scan.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace zel::png {

namespace {

constexpr int kRootBits = 12;  // first-level table; longer codes decode bit by bit

// Where one IDAT chunk's data lies in the file and in the stream.
struct IdatChunk {
  std::int64_t stream, file, length;
};

class Segments;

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
  // The stream bit the next Take reads.
  std::int64_t BitPos() const { return (pieceStream_ + std::int64_t(pos_)) * 8 - count_; }
  // Moves to stream bit `bit`, which lies in `chunk`, cutting pieces as
  // Refill does. False when that piece cannot be read.
  bool JumpTo(const IdatChunk& chunk, std::int64_t bit) {
    const std::int64_t into = (bit >> 3) - chunk.stream;
    const std::int64_t piece = into / kPiece * kPiece;
    if (into < 0 || into >= chunk.length || !file_.SeekTo(chunk.file + piece)) return false;
    left_ = std::uint32_t(chunk.length - piece);
    streamNext_ = chunk.stream + piece;
    ended_ = false;
    buf_ = 0;
    count_ = 0;
    if (!Refill()) return false;
    pos_ = std::size_t(into - piece);
    const int skip = int(bit & 7);
    if (!Need(skip)) return false;
    Drop(skip);
    return true;
  }

 private:
  static constexpr std::uint32_t kPiece = 8192;

  // The next piece of IDAT data, cut as libpng cuts it (at most 8 KiB of a
  // chunk), so that where the data ends is known as libpng knows it. Whole
  // chunks that follow are gathered into the same piece while they fit: the
  // walk then counts the piece as taken in at the first of them, earlier
  // than libpng, which only holds back what it calls sound. A piece the file
  // cuts short is not taken. Chunk checksums are the inflater's job.
  bool Refill() {
    if (ended_) return false;
    buffer_.resize(kPiece);
    std::size_t have = 0;
    for (;;) {
      if (left_ == 0 && !NextChunk()) {
        ended_ = true;  // and stays so: what follows is no image data
        break;
      }
      if (have > 0 && left_ > kPiece - have) break;
      const std::size_t want = std::min<std::size_t>(left_, kPiece - have);
      if (!file_.Read(buffer_.data() + have, want)) {
        ended_ = true;
        break;
      }
      left_ -= std::uint32_t(want);
      have += want;
      if (left_ > 0 || have == kPiece) break;
    }
    if (have == 0) return false;
    pieceStream_ = streamNext_;
    streamNext_ += std::int64_t(have);
    pos_ = 0;
    end_ = have;
    outAtPiece_ = *out_;
    ++pieces_;
    return true;
  }
  // Past the checksum to the next chunk's data; false when it is no IDAT.
  bool NextChunk() {
    std::uint8_t crc[4];
    std::uint32_t length = 0, name = 0, c = 0;
    if (!file_.Read(crc, 4) || !ReadChunkHeader(file_, &length, &name, &c) || name != kIDAT)
      return false;
    left_ = length;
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
  std::int64_t pieceStream_ = 0, streamNext_ = 0;  // stream offsets of buffer_[0] and what follows
  bool ended_ = false;
};

// Bits from memory, for trying whether a block header starts at a bit.
class MemoryBits {
 public:
  MemoryBits(const std::uint8_t* data, std::size_t size, std::int64_t bit)
      : data_(data), size_(size), next_(std::size_t(bit >> 3)) {
    Need(int(bit & 7));
    Drop(int(bit & 7));
  }
  bool Need(int need) {
    while (count_ < need) {
      if (next_ == size_) return false;
      buf_ |= std::uint64_t(data_[next_++]) << count_;
      count_ += 8;
    }
    return true;
  }
  std::uint32_t Peek(int n) const { return std::uint32_t(buf_ & ((std::uint64_t(1) << n) - 1)); }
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
  int Count() const { return count_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_, next_;
  std::uint64_t buf_ = 0;
  int count_ = 0;
};

// A canonical Huffman code as zlib builds it.
class Walker;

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
    for (int b = 15; b >= 1; --b)
      if (count[b]) {
        maxBits = b;
        break;
      }
    if (maxBits == 0) {
      std::memset(root, 0, sizeof root);
      return !codeLengths;
    }
    int left = 1;
    for (int b = 1; b <= 15; ++b) {
      left <<= 1;
      left -= count[b];
      if (left < 0) return false;
    }
    if (left > 0 && (codeLengths || maxBits != 1)) return false;
    std::memset(root, 0, sizeof root);
    std::uint16_t offs[16];
    offs[1] = 0;
    for (int b = 1; b < 15; ++b) offs[b + 1] = std::uint16_t(offs[b] + count[b]);
    for (int s = 0; s < n; ++s)
      if (lengths[s]) symbols[offs[lengths[s]]++] = std::uint16_t(s);
    // Fill the root table with the bit-reversed codes of up to RootBits.
    std::uint32_t code = 0;
    int index = 0;
    for (int b = 1; b <= 15; ++b) {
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

  // With at least 15 bits buffered.
  [[gnu::always_inline]] int DecodeFast(Bits& bits) const {
    const std::uint16_t e = root[bits.Word() & ((1u << RootBits) - 1)];
    if (e != 0) {
      bits.Drop(e >> 9);
      return e & 511;
    }
    return Decode(bits);
  }

  // -1 for a bit pattern that no symbol has, -2 when the data ends first.
  template <class B>
  int Decode(B& bits) const {
    if (!bits.Need(15) && bits.Count() == 0) return -2;
    const std::uint16_t e = root[bits.Peek(bits.Count() < RootBits ? bits.Count() : RootBits)];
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

using Code = HuffmanCode<kRootBits>;
// Code-length codes have at most 7 bits: a table of 128.
using LengthCode = HuffmanCode<7>;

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

// A dynamic block's header after its type bits, under zlib's rules: 1 read
// (lit and dist hold its codes), 0 the data ends first, -1 refused.
template <class B>
int ReadDynamicHeader(B& bits, LengthCode& codes, Code& lit, Code& dist) {
  std::uint32_t hlit, hdist, hclen;
  if (!bits.Take(5, &hlit) || !bits.Take(5, &hdist) || !bits.Take(4, &hclen)) return 0;
  const int nlen = int(hlit) + 257, ndist = int(hdist) + 1, ncode = int(hclen) + 4;
  if (nlen > 286 || ndist > 30) return -1;
  static const std::uint8_t order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                         11, 4,  12, 3, 13, 2, 14, 1, 15};
  std::uint8_t cl[19] = {};
  for (int i = 0; i < ncode; ++i) {
    std::uint32_t v;
    if (!bits.Take(3, &v)) return 0;
    cl[order[i]] = std::uint8_t(v);
  }
  if (!codes.Build(cl, 19, true)) return -1;
  std::uint8_t lengths[320] = {};
  int have = 0;
  while (have < nlen + ndist) {
    const int sym = codes.Decode(bits);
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
      if (!bits.Take(2, &extra)) return 0;
      value = lengths[have - 1];
      repeat = 3 + int(extra);
    } else if (sym == 17) {
      if (!bits.Take(3, &extra)) return 0;
      repeat = 3 + int(extra);
    } else {
      if (!bits.Take(7, &extra)) return 0;
      repeat = 11 + int(extra);
    }
    if (have + repeat > nlen + ndist) return -1;
    while (repeat--) lengths[have++] = value;
  }
  if (lengths[256] == 0) return -1;
  if (!lit.Build(lengths, nlen, false) || !dist.Build(lengths + nlen, ndist, false)) return -1;
  return 1;
}

// Output of a stretch walked on a helper: a byte, or kWindowMark with the
// position of the byte it copies in the 32 KiB before the stretch, which the
// values before `at` stand for.
struct Emit {
  std::uint16_t* at = nullptr;
  std::int64_t first = 0;  // the walk's output offset at at[0]
  std::int64_t cap = 0;    // values `at` has room for
};

class Walker {
 public:
  Walker(Bits& bits, StreamCheck& check, std::int64_t* out, std::int64_t imageBytes = kNoLimit,
         Segments* segments = nullptr)
      : bits_(bits), check_(check), out_(*out), imageBytes_(imageBytes), segments_(segments) {}

  // The output offset from which the exact inflater must take over: where
  // zlib refuses the stream, or, when the data ends before the stream does,
  // where zlib begins on the last piece of data (libpng fails once that is
  // used up). -1 when the final block ends soundly after the image's
  // `imageBytes`, -2 when stopped.
  std::int64_t Run() {
    std::uint32_t head;
    if (!bits_.Take(16, &head)) return 0;
    for (;;) {
      if (check_.stop.load(std::memory_order_relaxed)) return -2;
      if (segments_ && Follow()) return Ended();
      // Sound is only what comes before the piece in hand: it may be the
      // last, and libpng fails once it is used up.
      check_.checked.store(bits_.OutAtLastPiece(), std::memory_order_release);
      check_.checked.notify_all();
      bool final = false;
      const int r = Block(&final);
      if (check_.stop.load(std::memory_order_relaxed)) return -2;
      if (r == 0) return bits_.OutAtLastPiece();
      if (r < 0) return out_;
      if (final) return Ended();
    }
  }

  // From a block start up to the first block start at or past `endBit`
  // (or the end of the final block, then `final`): the last block start
  // reached soundly and the output between. Distances are not checked
  // against the start of the data here; `out_` must begin far enough from it.
  // With `emit`, the output goes there too, while it fits and until a
  // stored block; `emit->at` is null once it does not.
  void Stretch(std::int64_t endBit, std::int64_t* lastBit, std::int64_t* made, bool* final,
               Emit* emit = nullptr) {
    const std::int64_t first = out_;
    emit_ = emit;
    if (emit_) emit_->first = first;
    *lastBit = bits_.BitPos();
    *made = 0;
    *final = false;
    for (;;) {
      if (check_.stop.load(std::memory_order_relaxed)) return;
      bool last = false;
      if (Block(&last) != 1) return;
      *lastBit = bits_.BitPos();
      *made = out_ - first;
      *final = last;
      if (last || *lastBit >= endBit) return;
    }
  }

  static constexpr std::int64_t kNoLimit = std::int64_t(1) << 62;
  // Room past an emit buffer's capacity for a match copied 8 values at a time.
  static constexpr std::int64_t kEmitSlack = 16;

 private:
  // One block from its header: 1 ended soundly (`final` says whether it was
  // the last), 0 the data ended first, -1 refused at out_.
  int Block(bool* final) {
    std::uint32_t last = 0, type = 0;
    if (!bits_.Take(1, &last) || !bits_.Take(2, &type)) return 0;
    *final = last != 0;
    if (type == 0) {
      if (emit_) emit_->at = nullptr;
      return Stored();
    }
    if (type == 1) return Fixed();
    if (type == 2) return Dynamic();
    return -1;
  }

  // The stream has ended soundly. One that ends before the image fails in
  // libpng where zlib runs out of data, which only the exact inflater
  // knows: it takes over from the last piece.
  std::int64_t Ended() const { return out_ >= imageBytes_ ? -1 : bits_.OutAtLastPiece(); }

  // At a block start: where another thread has walked on from this very bit,
  // takes its result and moves on. True when that reached the stream's end.
  bool Follow();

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
    return Emitting() ? SymbolsEmitting(fixedLit_, fixedDist_, true)
                      : Symbols<false>(fixedLit_, fixedDist_, true);
  }

  int Dynamic() {
    const int r = ReadDynamicHeader(bits_, codes_, lit_, dist_);
    if (r != 1) return r;
    return Emitting() ? SymbolsEmitting(lit_, dist_, false) : Symbols<false>(lit_, dist_, false);
  }

  bool Emitting() const { return emit_ && emit_->at; }
  // Symbols with output while it fits, then without.
  int SymbolsEmitting(const Code& lit, const Code& dist, bool fixed) {
    const int r = Symbols<true>(lit, dist, fixed);
    if (r != kFull) return r;
    emit_->at = nullptr;
    return Symbols<false>(lit, dist, fixed);
  }
  static constexpr int kFull = 5;  // the emit buffer is full

  // `length` values from `distance` back, as a match copies them.
  [[gnu::always_inline]] static void Copy(std::uint16_t* to, std::int64_t distance,
                                          std::uint32_t length) {
    const std::uint16_t* from = to - distance;
    if (distance >= 8) {
      for (std::uint32_t i = 0; i < length; i += 8) std::memcpy(to + i, from + i, 16);
    } else {
      for (std::uint32_t i = 0; i < length; ++i) to[i] = from[i];
    }
  }

  template <bool kEmit>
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
      if (int r = FastSymbols<kEmit>(lit, dist, fixed, out, n); r != 2) return r;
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
      // A literal and a match may follow.
      if (kEmit && out - emit_->first + 1 + 258 > emit_->cap) return kFull;
      int sym = fast ? lit.DecodeFast(bits_) : lit.Decode(bits_);
      if (sym < 0) return sym == -2 ? 0 : -1;
      if (sym < 256) {
        if constexpr (kEmit) emit_->at[out - emit_->first] = std::uint16_t(sym);
        ++out;
        // Most symbols are literals: one more while the bits last.
        if (!fast || bits_.Count() < 15) continue;
        sym = lit.DecodeFast(bits_);
        if (sym < 0) return sym == -2 ? 0 : -1;
        if (sym < 256) {
          if constexpr (kEmit) emit_->at[out - emit_->first] = std::uint16_t(sym);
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
      if constexpr (kEmit) Copy(emit_->at + (out - emit_->first), distance, length);
      out += length;
    }
  }

  // 1 end of block, -1 refused, 2 when the plain loop must take the next
  // symbol (a long code, the end of a piece, time to report).
  template <bool kEmit>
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
    std::uint16_t* const emitAt = kEmit ? emit_->at : nullptr;
    const std::int64_t emitFirst = kEmit ? emit_->first : 0;
    // Two symbols of at most 258 values each fit below this output offset.
    const std::int64_t emitLimit = kEmit ? emit_->first + emit_->cap - 2 * 258 : 0;
    // One symbol from the buffered bits: 0 go on, 1 end of block, -1
    // refused, 3 leave it to the plain loop. At most 42 bits.
    auto step = [&]() __attribute__((always_inline))->int {
      const std::uint16_t e = lit.root[buf & ((1u << kRootBits) - 1)];
      if (e == 0) return 3;
      const int sym = e & 511;
      if (sym < 256) {
        buf >>= e >> 9;
        count -= e >> 9;
        if constexpr (kEmit) emitAt[out - emitFirst] = std::uint16_t(sym);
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
      if constexpr (kEmit) Copy(emitAt + (out - emitFirst), distance, length);
      out += length;
      ++n;
      return 0;
    };
    while (pos + 8 <= end && (n & 0xFFFF) < 0xFFFE && (!kEmit || out <= emitLimit)) {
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
  std::int64_t imageBytes_;
  Segments* segments_;
  Emit* emit_ = nullptr;
  LengthCode codes_;
  Code lit_, dist_, fixedLit_, fixedDist_;
  bool fixedBuilt_ = false;
};

// Stretches of the stream walked ahead on other threads. Each begins at the
// first bit past its offset where a dynamic block header that zlib takes
// starts: a guess, which the walk from the start confirms by arriving at
// that very bit. From a true block start the walk is the same whoever makes
// it, so a confirmed stretch is taken as if walked.
class Segments {
 public:
  // Where the stretches lie and how much of each is kept: ReadTuning.
  static constexpr std::size_t kMaxChunks = std::size_t(1) << 20;
  static constexpr std::int64_t kWindow = std::int64_t(Inflated::kWindow);

  // Throws std::bad_alloc.
  Segments(Source& source, const IdatStart& start, int threads, StreamCheck& check,
           const ReadTuning& tuning)
      : source_(source), start_(start), check_(check), tuning_(tuning) {
    if (!source.Seekable() || source.Size() <= start.offset) return;
    fileSize_ = source.Size();
    // Every chunk takes at least 13 bytes of the file; the array is touched
    // only as far as it is filled.
    capacity_ = std::min<std::size_t>(kMaxChunks, std::size_t(fileSize_ - start.offset) / 13 + 1);
    chunks_ = std::make_unique_for_overwrite<IdatChunk[]>(capacity_);
    while (StretchStart(count_) + tuning_.search < fileSize_ - start.offset) ++count_;
    stretches_ = std::make_unique<Stretch[]>(count_);
    for (int i = 0; i < threads; ++i) checks_.push_back(std::make_unique<StreamCheck>());
    threads_.reserve(std::size_t(threads));  // no allocation once threads run
    try {
      for (int i = 0; i < threads; ++i) threads_.emplace_back([this, i] { Work(i); });
    } catch (const std::system_error&) {
      // Without a thread no stretch is ever searched: the walk goes alone.
      if (threads_.empty()) count_ = 0;
    }
  }
  ~Segments() {
    for (auto& c : checks_) c->stop.store(true, std::memory_order_relaxed);
    for (auto& t : threads_) t.join();
  }
  Segments(const Segments&) = delete;
  Segments& operator=(const Segments&) = delete;

  enum Followed { kStayed, kMoved, kEnded };
  // At a block start of the walk from the start, `out` bytes into the
  // output: takes the stretch that begins at this bit, if one does; kEnded
  // when it went to the end of the final block.
  Followed Follow(Bits& bits, std::int64_t& out) {
    while (follow_ < count_) {
      Stretch& s = stretches_[follow_];
      const std::int64_t here = bits.BitPos();
      // The stretch begins at the first block start past its offset (or at
      // a false one before it): once the walk is past the offset, its
      // search decides whether this block is where it begins.
      if (here < StretchStart(follow_) * 8) return kStayed;
      int state;
      while ((state = s.state.load(std::memory_order_acquire)) == kPending)
        s.state.wait(state, std::memory_order_acquire);
      if (s.begin > here) return kStayed;
      ++follow_;
      if (s.begin < here) continue;  // none found, or a false start passed by
      while ((state = s.state.load(std::memory_order_acquire)) != kWalked)
        s.state.wait(state, std::memory_order_acquire);
      // Taken or not, the stretch's output is no longer held here.
      std::shared_ptr<Inflated> inflated = std::move(s.inflated);
      // Distances reach at most 32 KiB back: from here on none can reach
      // before the start of the data, which the stretch did not check.
      const Index index = Published();
      const IdatChunk* chunk = index.At(s.end >> 3);
      if (s.end <= s.begin || out < kWindow || !chunk || index.InLastPiece(*chunk, s.end >> 3))
        return kStayed;
      const std::int64_t before = out;
      out += s.made;
      if (bits.JumpTo(*chunk, s.end)) {
        if (inflated) check_.relay.Confirm(before, std::move(inflated));
        return s.final ? kEnded : kMoved;
      }
      out = before;
      if (const IdatChunk* back = index.At(here >> 3)) bits.JumpTo(*back, here);
      return kStayed;
    }
    return kStayed;
  }

 private:
  enum : int { kPending, kSearched, kWalked };
  // A stretch's walk counts its output from here: far enough from 0 that no
  // distance reaches before it, which the walk from the start checks instead.
  static constexpr std::int64_t kDetachedOut = std::int64_t(1) << 40;
  static constexpr std::uint64_t kIndexDone = std::uint64_t(1) << 63;
  struct Stretch {
    std::atomic<int> state{kPending};
    std::int64_t begin = -1, end = -1, made = 0;  // stream bits; output bytes
    bool final = false;                           // `end` is where the stream ends
    std::shared_ptr<Inflated> inflated;           // its output, when kept
  };

  // The chunks published so far: `count` of them, all of them when `done`.
  struct Index {
    const IdatChunk* chunks;
    std::size_t count;
    bool done;
    const IdatChunk* At(std::int64_t byte) const {
      const IdatChunk* it =
          std::upper_bound(chunks, chunks + count, byte,
                           [](std::int64_t b, const IdatChunk& c) { return b < c.stream; });
      if (it == chunks) return nullptr;
      --it;
      return byte < it->stream + it->length ? it : nullptr;
    }
    // The piece holding `byte` may be the last the walk reads: a stream cut
    // there fails where zlib began on that piece, which a jump does not know.
    bool InLastPiece(const IdatChunk& c, std::int64_t byte) const {
      const std::int64_t piece = c.stream + (byte - c.stream) / 8192 * 8192;
      return &c == chunks + count - 1 && (!done || piece + 8192 >= c.stream + c.length);
    }
    // Known to reach `byte` of the stream, or to be all there is.
    bool Covers(std::int64_t byte) const {
      return done || (count > 0 && chunks[count - 1].stream + chunks[count - 1].length > byte);
    }
  };
  Index Published() const {
    const std::uint64_t v = index_.load(std::memory_order_acquire);
    return Index{chunks_.get(), std::size_t(v & ~kIndexDone), (v & kIndexDone) != 0};
  }
  Index WaitForIndex(std::int64_t byte) const {
    for (;;) {
      const std::uint64_t v = index_.load(std::memory_order_acquire);
      const Index index{chunks_.get(), std::size_t(v & ~kIndexDone), (v & kIndexDone) != 0};
      if (index.Covers(byte)) return index;
      index_.wait(v, std::memory_order_acquire);
    }
  }

  void Work(int i) {
    if (i == 0) BuildIndex();
    StreamCheck& own = *checks_[std::size_t(i)];
    // Every stretch claimed ends walked, found or not, or the walk from the
    // start would wait for it. A helper that runs out of memory walks no
    // more: it marks the stretches it takes as walked, and the walk from the
    // start goes on alone.
    FileBytes file;
    bool usable = file.Open(source_);
    std::vector<std::uint8_t> data;
    std::unique_ptr<LengthCode> lengths;
    std::unique_ptr<Code[]> codes;
    try {
      AllocationPoint(ReaderThread::kHelper);
      lengths = std::make_unique<LengthCode>();
      codes = std::make_unique<Code[]>(2);
    } catch (const std::bad_alloc&) {
      usable = false;
    }
    Inflated::Values values;  // the next stretch's output
    for (;;) {
      const std::size_t k = claim_.fetch_add(1, std::memory_order_relaxed);
      if (k >= count_) return;
      Stretch& s = stretches_[k];
      try {
        if (usable) Walk(k, s, own, file, data, *lengths, codes.get(), values);
      } catch (const std::bad_alloc&) {
        usable = false;
        s.end = s.begin;  // nothing of it is taken
        s.inflated.reset();
      }
      if (s.state.load(std::memory_order_relaxed) == kPending) {
        s.state.store(kSearched, std::memory_order_release);
        s.state.notify_all();
      }
      s.state.store(kWalked, std::memory_order_release);
      s.state.notify_all();
    }
  }

  // Searches stretch k for its first block start and walks it from there.
  // Throws std::bad_alloc.
  void Walk(std::size_t k, Stretch& s, StreamCheck& own, FileBytes& file,
            std::vector<std::uint8_t>& data, LengthCode& lengths, Code* codes,
            Inflated::Values& values) {
    const Index index = WaitForIndex(StretchStart(k) + tuning_.search + 64);
    if (!own.stop.load(std::memory_order_relaxed)) {
      s.begin = Search(file, index, k, data, lengths, codes);
      s.end = s.begin;
    }
    s.state.store(kSearched, std::memory_order_release);
    s.state.notify_all();
    if (s.begin < 0 || own.stop.load(std::memory_order_relaxed)) return;
    const IdatChunk* chunk = index.At(s.begin >> 3);
    std::int64_t out = kDetachedOut;
    Bits bits(file, IdatStart{}, &out);
    if (!chunk || !bits.JumpTo(*chunk, s.begin)) return;
    Walker walker(bits, own, &out);
    if (!values) values = NewOutput();
    Emit emit{values ? values.get() + kWindow : nullptr, 0, tuning_.keptPerStretch};
    walker.Stretch(StretchStart(k + 1) * 8, &s.end, &s.made, &s.final, &emit);
    if (emit.at) s.inflated = Keep(s, values);
  }

  // Fresh room for a stretch's output, its window marks in place, or null.
  // In huge pages where the system gives them: the helpers fill some MiB of
  // it for each stretch.
  Inflated::Values NewOutput() const {
    constexpr std::size_t kHuge = std::size_t(2) << 20;
    const std::size_t bytes =
        (std::size_t(kWindow + tuning_.keptPerStretch + Walker::kEmitSlack) * 2 + kHuge - 1) /
        kHuge * kHuge;
    void* p = nullptr;
    if (::posix_memalign(&p, kHuge, bytes) != 0) return nullptr;
    ::madvise(p, bytes, MADV_HUGEPAGE);
    Inflated::Values values(static_cast<std::uint16_t*>(p));
    for (std::size_t j = 0; j < Inflated::kWindow; ++j)
      values[j] = std::uint16_t(Inflated::kWindowMark | j);
    return values;
  }

  // A walked stretch whose whole output was kept, within the budget, for
  // the fast inflater; the last, which holds the end of the stream, is left
  // to it.
  std::shared_ptr<Inflated> Keep(const Stretch& s, Inflated::Values& values) {
    if (s.end <= s.begin || s.final || s.made <= 0 || check_.relay.Closed()) return nullptr;
    std::atomic<std::int64_t>& budget = check_.relay.budget;
    const std::int64_t held = 2 * s.made;
    if (budget.fetch_sub(held, std::memory_order_relaxed) < held) {
      budget.fetch_add(held, std::memory_order_relaxed);
      return nullptr;
    }
    try {
      return std::make_shared<Inflated>(budget, s.made, s.end, std::move(values));
    } catch (const std::bad_alloc&) {
      budget.fetch_add(held, std::memory_order_relaxed);
      return nullptr;
    }
  }

  // The IDAT chain as the walk reads it, each chunk whole in the file,
  // published as it grows.
  void BuildIndex() {
    std::size_t n = 0;
    IdatChunk c{0, start_.offset, start_.length};
    // Chunk headers are read through a window of the file, so that small
    // chunks cost no read each; the helpers hear of the index every
    // kPublishEvery stream bytes.
    constexpr std::int64_t kPublishEvery = std::int64_t(128) << 10;
    std::array<std::uint8_t, 16384> window;
    std::int64_t windowAt = 0, windowEnd = 0, published = 0;
    while (c.file + c.length <= fileSize_ && n < capacity_ &&
           !checks_[0]->stop.load(std::memory_order_relaxed)) {
      if (c.length > 0) {
        chunks_[n++] = c;
        if (c.stream + c.length - published >= kPublishEvery) {
          Publish(n);
          published = c.stream + c.length;
        }
      }
      // The checksum, then the next chunk's length and name.
      const std::int64_t at = c.file + c.length;
      if (at < windowAt || at + 12 > windowEnd) {
        // A large chunk's neighbour is far: only its header is read.
        const std::size_t want = c.length < 4096 ? window.size() : 12;
        const std::int64_t got = source_.ReadAt(window.data(), want, at);
        if (got < 12) break;
        windowAt = at;
        windowEnd = at + got;
      }
      const std::uint8_t* head = window.data() + (at - windowAt);
      const std::uint32_t length = Be32(head + 4);
      if (length > 0x7FFFFFFFu || Be32(head + 8) != kIDAT) break;
      c = IdatChunk{c.stream + c.length, at + 12, length};
    }
    Publish(n | kIndexDone);
  }
  void Publish(std::uint64_t v) {
    index_.store(v, std::memory_order_release);
    index_.notify_all();
  }

  // Where stretch k searches for its first block, in stream bytes.
  std::int64_t StretchStart(std::size_t k) const {
    const std::int64_t small = std::int64_t(std::min(k, tuning_.smallStretches));
    return tuning_.firstStretch + small * tuning_.smallSpan +
           std::int64_t(k - std::size_t(small)) * tuning_.span;
  }

  // The first bit of stretch k's search range where a dynamic block header
  // that zlib takes begins, or -1.
  std::int64_t Search(FileBytes& file, const Index& index, std::size_t k,
                      std::vector<std::uint8_t>& data, LengthCode& lengths, Code* codes) const {
    const std::int64_t from = StretchStart(k);
    const std::int64_t search = tuning_.search;
    if (!Load(file, index, from, search + 64, data)) return -1;
    const std::size_t bytes = data.size();
    data.resize(bytes + 24, 0);
    const std::int64_t limit = std::min(std::int64_t(bytes), search) * 8;
    for (std::int64_t q = 0; q < limit; q += 64) {
      // For 64 bits at once: a dynamic block type, at most 286 and 30
      // codes. Most bits fail here.
      std::uint64_t w0, w1;
      std::memcpy(&w0, data.data() + (q >> 3), 8);
      std::memcpy(&w1, data.data() + (q >> 3) + 8, 8);
      const auto at = [w0, w1](int k) { return (w0 >> k) | (w1 << (64 - k)); };
      std::uint64_t found =
          ~at(1) & at(2) & ~(at(4) & at(5) & at(6) & at(7)) & ~(at(9) & at(10) & at(11) & at(12));
      for (; found; found &= found - 1) {
        const std::int64_t p = q + std::countr_zero(found);
        if (p >= limit) break;
        // The code lengths' code must be complete: 3 bits a length from
        // bit 17 (bit 53 on in `hi`).
        const std::uint64_t lo = Word(data.data(), p), hi = Word(data.data(), p + 53);
        const int ncode = int((lo >> 13) & 15) + 4;
        const std::uint64_t l = (((lo >> 17) & ((std::uint64_t(1) << 36) - 1)) | hi << 36) &
                                ((std::uint64_t(1) << (3 * ncode)) - 1);
        const int kraft = kKraft[l & 0xFFF] + kKraft[(l >> 12) & 0xFFF] +
                          kKraft[(l >> 24) & 0xFFF] + kKraft[(l >> 36) & 0xFFF] +
                          kKraft[(l >> 48) & 0xFFF];
        if (kraft != 128) continue;
        MemoryBits bits(data.data(), bytes, p + 3);
        if (ReadDynamicHeader(bits, lengths, codes[0], codes[1]) == 1) return from * 8 + p;
      }
    }
    return -1;
  }

  // 57 bits or more from bit `p` of `data`.
  static std::uint64_t Word(const std::uint8_t* data, std::int64_t p) {
    std::uint64_t w;
    std::memcpy(&w, data + (p >> 3), 8);
    return w >> (p & 7);
  }

  // Kraft sums, in 128ths, of four 3-bit code lengths.
  static constexpr auto kKraft = [] {
    std::array<std::uint16_t, 4096> t{};
    for (std::uint32_t v = 0; v < 4096; ++v) {
      int sum = 0;
      for (int i = 0; i < 4; ++i)
        if (const std::uint32_t len = (v >> (3 * i)) & 7) sum += 128 >> len;
      t[v] = std::uint16_t(sum);
    }
    return t;
  }();

  // Up to `n` stream bytes from `from`, through the index.
  static bool Load(FileBytes& file, const Index& index, std::int64_t from, std::int64_t n,
                   std::vector<std::uint8_t>& out) {
    out.clear();
    const IdatChunk* end = index.chunks + index.count;
    for (const IdatChunk* c = index.At(from); c && c != end && n > 0; ++c) {
      const std::int64_t into = std::max<std::int64_t>(0, from - c->stream);
      const std::int64_t take = std::min(n, c->length - into);
      const std::size_t at = out.size();
      out.resize(at + std::size_t(take));
      if (!file.SeekTo(c->file + into) || !file.Read(out.data() + at, std::size_t(take)))
        return false;
      n -= take;
    }
    return !out.empty();
  }

  Source& source_;
  IdatStart start_;
  StreamCheck& check_;
  const ReadTuning tuning_;
  std::int64_t fileSize_ = 0;
  std::unique_ptr<IdatChunk[]> chunks_;
  std::size_t capacity_ = 0;
  std::atomic<std::uint64_t> index_{0};  // chunks published, | kIndexDone at the end
  std::unique_ptr<Stretch[]> stretches_;
  std::size_t count_ = 0;
  std::atomic<std::size_t> claim_{0};
  std::size_t follow_ = 0;  // the walk from the start's own
  std::vector<std::unique_ptr<StreamCheck>> checks_;
  std::vector<std::thread> threads_;
};

bool Walker::Follow() {
  for (;;) {
    const Segments::Followed f = segments_->Follow(bits_, out_);
    if (f != Segments::kMoved) return f == Segments::kEnded;
    check_.checked.store(bits_.OutAtLastPiece(), std::memory_order_release);
    check_.checked.notify_all();
  }
}

}  // namespace

void CheckStream(Source& source, const IdatStart& start, std::int64_t imageBytes,
                 StreamCheck& check, int helpers, const ReadTuning& tuning) {
  std::int64_t refused = 0;
  std::int64_t walkerOut = 0;
  try {
    AllocationPoint(ReaderThread::kCheck);
    FileBytes file;
    if (file.Open(source, start.offset)) {
      Bits bits(file, start, &walkerOut);
      std::uint32_t cmf = 0;
      if (bits.Need(8)) cmf = bits.Peek(8);
      if (start.length == 0 || (cmf >> 4) != 7) {
        refused = 0;  // small windows and odd starts: the exact inflater decides
      } else {
        std::unique_ptr<Segments> segments;
        try {
          // Only a file read at offsets has stretches to walk ahead.
          if (helpers > 0 && source.Seekable())
            segments = std::make_unique<Segments>(source, start, helpers, check, tuning);
        } catch (const std::bad_alloc&) {
          segments.reset();  // the walk goes alone
        }
        Walker walker(bits, check, &walkerOut, imageBytes, segments.get());
        refused = walker.Run();
      }
    }
  } catch (const std::bad_alloc&) {
    // What the walk has passed stays sound; the exact inflater decides the rest.
    refused = check.checked.load(std::memory_order_relaxed) & ~StreamCheck::kDone;
  }
  if (refused >= 0) check.refusedAt.store(refused, std::memory_order_relaxed);
  check.checked.store((refused >= 0 ? refused : StreamCheck::kClean) | StreamCheck::kDone,
                      std::memory_order_release);
  check.checked.notify_all();
}

}  // namespace zel::png
