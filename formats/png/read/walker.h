// The stream check's walk: a pass over the zlib stream of the image data
// that checks it as zlib does (block headers, Huffman code sets, codes that
// no symbol has, distances before the start of the data) and writes
// nothing, or, for a stretch walked ahead, keeps the output as values
// (handoff.h, Inflated).
#pragma once

#include <cstdint>

#include "formats/png/read/bit_reader.h"
#include "formats/png/read/deflate_codes.h"
#include "formats/png/read/handoff.h"

namespace zel::png {

// Where the walk from the start may skip ahead: at each block start it asks
// whether a stretch walked ahead on another thread begins at that very bit.
// The stretch pool (stretch_pool.h) answers.
class BlockStartHook {
 public:
  // A stretch walked ahead, as the walk jumps over it.
  struct Jump {
    IdatChunk from;       // the chunk that holds the block start
    IdatChunk to;         // the chunk that holds endBit
    std::int64_t endBit;  // a block start, or the end of the final block
    std::int64_t made;    // output bytes between
    bool final;           // endBit ends the stream
  };
  // At block start `bit`, `out` bytes into the output: true, with `*s`,
  // when a stretch walked ahead begins there and may be taken.
  virtual bool Offer(std::int64_t bit, std::int64_t out, Jump* s) = 0;
  // The walk took the stretch last offered, which begins `out` bytes into
  // the output.
  virtual void Took(std::int64_t out) = 0;

 protected:
  ~BlockStartHook() = default;
};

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
  // Run's answers besides an output offset.
  static constexpr std::int64_t kSound = -1;    // the final block ended after the image
  static constexpr std::int64_t kStopped = -2;  // check.stop was set
  static constexpr std::int64_t kNoLimit = std::int64_t(1) << 62;
  // Room past an emit buffer's capacity for a match copied 8 values at a time.
  static constexpr std::int64_t kEmitSlack = 16;

  // Walks `bits`, counting the output in `*out`; `check` has the stop flag
  // and gets the walk from the start's progress; `hook`, when given, is asked
  // at each block start.
  Walker(Bits& bits, StreamCheck& check, std::int64_t* out, std::int64_t imageBytes = kNoLimit,
         BlockStartHook* hook = nullptr)
      : bits_(bits), check_(check), out_(*out), imageBytes_(imageBytes), hook_(hook) {}

  // The walk from the start of the stream (its header first). The output
  // offset from which the exact inflater must take over: where zlib refuses
  // the stream, or, when the data ends before the stream does, where zlib
  // begins on the last piece of data (libpng fails once that is used up);
  // kSound when the final block ends soundly after the image's `imageBytes`;
  // kStopped. Publishes its progress in check.checked as it goes.
  std::int64_t Run();

  // From a block start up to the first block start at or past `endBit`
  // (or the end of the final block, then `final`): the last block start
  // reached soundly and the output between. Distances are not checked
  // against the start of the data here; `out` must begin far enough from it.
  // With `emit`, the output goes there too, while it fits and until a
  // stored block; `emit->at` is null once it does not.
  void Stretch(std::int64_t endBit, std::int64_t* lastBit, std::int64_t* made, bool* final,
               Emit* emit = nullptr);

 private:
  // How a block, or the run of symbols in it, ended.
  enum class Outcome {
    kEnded,      // soundly, at its end-of-block code
    kDataEnded,  // the data ends first (or the walk was stopped)
    kRefused,    // zlib refuses it at out_
    kFull,       // the emit buffer is full (symbols only)
  };
  static Outcome Failed(int symbol) {
    return symbol == kDataEnded ? Outcome::kDataEnded : Outcome::kRefused;
  }

  Outcome Block(bool* final);
  Outcome Stored();
  Outcome Fixed();
  Outcome Dynamic();
  bool Emitting() const { return emit_ && emit_->at; }
  Outcome SymbolsEmitting(const Code& lit, const Code& dist, bool fixed);
  template <bool kEmit>
  Outcome Symbols(const Code& lit, const Code& dist, bool fixed);
  // The common case in registers: whole codes from the root tables, while 8
  // bytes of the piece remain. kMore: the plain loop takes the next symbol.
  enum class Fast { kMore, kEnded, kRefused };
  template <bool kEmit>
  Fast FastSymbols(const Code& lit, const Code& dist, bool fixed, std::int64_t& out,
                   std::uint32_t& n);

  // The stream has ended soundly. One that ends before the image fails in
  // libpng where zlib runs out of data, which only the exact inflater
  // knows: it takes over from the last piece.
  std::int64_t Ended() const { return out_ >= imageBytes_ ? kSound : bits_.OutAtLastPiece(); }
  // At a block start: takes the stretches walked ahead from this very bit
  // on. True when they reached the stream's end.
  bool SkipAhead();
  // Sound is only what comes before the piece in hand: it may be the last,
  // and libpng fails once it is used up.
  void Report() {
    check_.checked.store(bits_.OutAtLastPiece(), std::memory_order_release);
    check_.checked.notify_all();
  }
  bool Stopped() const { return check_.stop.load(std::memory_order_relaxed); }

  std::uint64_t lastPieces_ = ~std::uint64_t(0);
  Bits& bits_;
  StreamCheck& check_;
  std::int64_t& out_;
  std::int64_t imageBytes_;
  BlockStartHook* hook_;
  Emit* emit_ = nullptr;
  LengthCode codes_;
  Code lit_, dist_, fixedLit_, fixedDist_;
  bool fixedBuilt_ = false;
};

}  // namespace zel::png
