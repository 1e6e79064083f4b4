#include "formats/png/read/walker.h"

#include <cstring>

namespace zel::png {

namespace {

// Bits the fast loop's step takes at most: a root-table literal/length code
// with its extra bits, a root-table distance code with its extra bits. The
// loop refills to 56 bits and takes a second step while 42 remain.
constexpr int kStepBits = kRootBits + kMaxLengthExtra + kRootBits + kMaxDistanceExtra;
static_assert(kStepBits == 42 && kStepBits <= 56);
// Bits the plain loop needs for a whole length and distance with their
// extra bits, codes of any length.
constexpr int kSymbolBits = kMaxCodeBits + kMaxLengthExtra + kMaxCodeBits + kMaxDistanceExtra;
static_assert(kSymbolBits == 48 && kSymbolBits <= 56);

// The longest match, and the symbols between reports of progress.
constexpr std::int64_t kMaxMatch = 258;
constexpr std::uint32_t kReportEvery = 0x10000;

// `length` values from `distance` back, as a match copies them.
[[gnu::always_inline]] inline void Copy(std::uint16_t* to, std::int64_t distance,
                                        std::uint32_t length) {
  const std::uint16_t* from = to - distance;
  if (distance >= 8) {
    for (std::uint32_t i = 0; i < length; i += 8) std::memcpy(to + i, from + i, 16);
  } else {
    for (std::uint32_t i = 0; i < length; ++i) to[i] = from[i];
  }
}

}  // namespace

std::int64_t Walker::Run() {
  std::uint32_t head;
  if (!bits_.Take(16, &head)) return 0;
  for (;;) {
    if (Stopped()) return kStopped;
    if (hook_ && SkipAhead()) return Ended();
    Report();
    bool final = false;
    const Outcome r = Block(&final);
    if (Stopped()) return kStopped;
    if (r == Outcome::kDataEnded) return bits_.OutAtLastPiece();
    if (r == Outcome::kRefused) return out_;
    if (final) return Ended();
  }
}

bool Walker::SkipAhead() {
  for (;;) {
    const std::int64_t here = bits_.BitPos();
    BlockStartHook::Jump s;
    if (!hook_->Offer(here, out_, &s)) return false;
    if (!bits_.JumpTo(s.to, s.endBit)) {
      bits_.JumpTo(s.from, here);
      return false;
    }
    hook_->Took(out_);
    out_ += s.made;
    if (s.final) return true;
    Report();
  }
}

void Walker::Stretch(std::int64_t endBit, std::int64_t* lastBit, std::int64_t* made, bool* final,
                     Emit* emit) {
  const std::int64_t first = out_;
  emit_ = emit;
  if (emit_) emit_->first = first;
  *lastBit = bits_.BitPos();
  *made = 0;
  *final = false;
  for (;;) {
    if (Stopped()) return;
    bool last = false;
    if (Block(&last) != Outcome::kEnded) return;
    *lastBit = bits_.BitPos();
    *made = out_ - first;
    *final = last;
    if (last || *lastBit >= endBit) return;
  }
}

// One block from its header; `final` says whether it is the last.
Walker::Outcome Walker::Block(bool* final) {
  std::uint32_t last = 0, type = 0;
  if (!bits_.Take(1, &last) || !bits_.Take(2, &type)) return Outcome::kDataEnded;
  *final = last != 0;
  switch (type) {
    case 0:
      if (emit_) emit_->at = nullptr;
      return Stored();
    case 1: return Fixed();
    case 2: return Dynamic();
    default: return Outcome::kRefused;
  }
}

Walker::Outcome Walker::Stored() {
  bits_.AlignToByte();
  std::uint32_t len, nlen;
  if (!bits_.Take(16, &len) || !bits_.Take(16, &nlen)) return Outcome::kDataEnded;
  if (len != (~nlen & 0xFFFFu)) return Outcome::kRefused;
  if (!bits_.SkipBytes(len)) return Outcome::kDataEnded;
  out_ += len;
  return Outcome::kEnded;
}

Walker::Outcome Walker::Fixed() {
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

Walker::Outcome Walker::Dynamic() {
  switch (ReadDynamicHeader(bits_, codes_, lit_, dist_)) {
    case Header::kRead: break;
    case Header::kDataEnded: return Outcome::kDataEnded;
    case Header::kRefused: return Outcome::kRefused;
  }
  return Emitting() ? SymbolsEmitting(lit_, dist_, false) : Symbols<false>(lit_, dist_, false);
}

// Symbols with output while it fits, then without.
Walker::Outcome Walker::SymbolsEmitting(const Code& lit, const Code& dist, bool fixed) {
  const Outcome r = Symbols<true>(lit, dist, fixed);
  if (r != Outcome::kFull) return r;
  emit_->at = nullptr;
  return Symbols<false>(lit, dist, fixed);
}

template <bool kEmit>
Walker::Outcome Walker::Symbols(const Code& lit, const Code& dist, bool fixed) {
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
    switch (FastSymbols<kEmit>(lit, dist, fixed, out, n)) {
      case Fast::kMore: break;
      case Fast::kEnded: return Outcome::kEnded;
      case Fast::kRefused: return Outcome::kRefused;
    }
    symbolStart = out;
    if (n % kReportEvery == kReportEvery - 1) {
      if (Stopped()) return Outcome::kDataEnded;
      out_ = out;
      Report();
    }
    const bool fast = bits_.Count() >= kSymbolBits || bits_.Top() || bits_.Need(kSymbolBits);
    // A piece taken in since the last symbol began: it came after that
    // symbol's start at the latest.
    if (bits_.Pieces() != pieces) {
      pieces = bits_.Pieces();
      bits_.SetOutAtLastPiece(symbolStart);
    }
    lastPieces_ = pieces;
    symbolStart = out;
    // A literal and a match may follow.
    if (kEmit && out - emit_->first + 1 + kMaxMatch > emit_->cap) return Outcome::kFull;
    int sym = fast ? lit.DecodeFast(bits_) : lit.Decode(bits_);
    if (sym < 0) return Failed(sym);
    if (sym < kEndOfBlock) {
      if constexpr (kEmit) emit_->at[out - emit_->first] = std::uint16_t(sym);
      ++out;
      // Most symbols are literals: one more while the bits last.
      if (!fast || bits_.Count() < kMaxCodeBits) continue;
      sym = lit.DecodeFast(bits_);
      if (sym < 0) return Failed(sym);
      if (sym < kEndOfBlock) {
        if constexpr (kEmit) emit_->at[out - emit_->first] = std::uint16_t(sym);
        ++out;
        continue;
      }
    }
    if (sym == kEndOfBlock) return Outcome::kEnded;
    if (fixed && sym > kLastLengthSymbol) return Outcome::kRefused;
    std::uint32_t extra = 0;
    if (bits_.Count() >= kSymbolBits) {
      extra = bits_.TakeFast(kLengthExtra[sym - 257]);
    } else if (!bits_.Take(kLengthExtra[sym - 257], &extra)) {
      return Outcome::kDataEnded;
    }
    const std::uint32_t length = kLengthBase[sym - 257] + extra;
    const int d = bits_.Count() >= kMaxCodeBits ? dist.DecodeFast(bits_) : dist.Decode(bits_);
    if (d < 0) return Failed(d);
    if (d > kLastDistance) return Outcome::kRefused;
    if (bits_.Count() >= kMaxDistanceExtra) {
      extra = bits_.TakeFast(kDistExtra[d]);
    } else if (!bits_.Take(kDistExtra[d], &extra)) {
      return Outcome::kDataEnded;
    }
    const std::int64_t distance = kDistBase[d] + extra;
    if (distance > out) return Outcome::kRefused;
    if constexpr (kEmit) Copy(emit_->at + (out - emit_->first), distance, length);
    out += length;
  }
}

template <bool kEmit>
Walker::Fast Walker::FastSymbols(const Code& lit, const Code& dist, bool fixed, std::int64_t& out,
                                 std::uint32_t& n) {
  Bits& b = bits_;
  if (b.pieces_ != lastPieces_) return Fast::kMore;
  std::uint64_t buf = b.buf_;
  int count = b.count_;
  const std::uint8_t* data = b.buffer_.data();
  std::size_t pos = b.pos_;
  const std::size_t end = b.end_;
  Fast result = Fast::kMore;
  std::uint16_t* const emitAt = kEmit ? emit_->at : nullptr;
  const std::int64_t emitFirst = kEmit ? emit_->first : 0;
  // Two symbols of at most kMaxMatch values each fit below this output offset.
  const std::int64_t emitLimit = kEmit ? emit_->first + emit_->cap - 2 * kMaxMatch : 0;
  // One symbol from the buffered bits, at most kStepBits of them.
  enum class Step { kNext, kEnded, kRefused, kSlow };  // kSlow: for the plain loop
  auto step = [&]() __attribute__((always_inline))->Step {
    const std::uint16_t e = lit.root[buf & ((1u << kRootBits) - 1)];
    if (e == 0) return Step::kSlow;
    const int sym = e & 511;
    if (sym < kEndOfBlock) {
      buf >>= e >> 9;
      count -= e >> 9;
      if constexpr (kEmit) emitAt[out - emitFirst] = std::uint16_t(sym);
      ++out;
      ++n;
      return Step::kNext;
    }
    if (sym == kEndOfBlock) {
      buf >>= e >> 9;
      count -= e >> 9;
      return Step::kEnded;
    }
    if (fixed && sym > kLastLengthSymbol) return Step::kRefused;
    const int lenBits = e >> 9, lenExtra = kLengthExtra[sym - 257];
    const std::uint32_t length =
        kLengthBase[sym - 257] + std::uint32_t((buf >> lenBits) & ((1u << lenExtra) - 1));
    const std::uint16_t de = dist.root[(buf >> (lenBits + lenExtra)) & ((1u << kRootBits) - 1)];
    if (de == 0) return Step::kSlow;  // the plain loop decodes this symbol again
    const int d = de & 511;
    if (d > kLastDistance) return Step::kRefused;
    const int distBits = de >> 9, distExtra = kDistExtra[d];
    const int used = lenBits + lenExtra + distBits;
    const std::int64_t distance =
        kDistBase[d] + std::int64_t((buf >> used) & ((1u << distExtra) - 1));
    if (distance > out) return Step::kRefused;
    buf >>= used + distExtra;
    count -= used + distExtra;
    if constexpr (kEmit) Copy(emitAt + (out - emitFirst), distance, length);
    out += length;
    ++n;
    return Step::kNext;
  };
  // Leaves before the symbol that makes the plain loop report.
  while (pos + 8 <= end && n % kReportEvery < kReportEvery - 2 && (!kEmit || out <= emitLimit)) {
    std::uint64_t v;
    std::memcpy(&v, data + pos, 8);
    buf |= v << count;
    pos += std::size_t((63 - count) >> 3);
    count |= 56;
    Step r = step();
    if (r == Step::kNext && count >= kStepBits) r = step();
    if (r == Step::kNext) continue;
    if (r == Step::kEnded) result = Fast::kEnded;
    if (r == Step::kRefused) result = Fast::kRefused;
    break;
  }
  b.buf_ = buf;
  b.count_ = count;
  b.pos_ = pos;
  return result;
}

}  // namespace zel::png
