#include "formats/png/read/inflate_fast.h"

#include <isa-l/igzip_lib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "formats/png/read/isal_stream.h"

namespace zel::png {

WindowTable::WindowTable() : table_(std::make_unique<std::uint8_t[]>(std::size_t(1) << 16)) {
  for (std::size_t v = 0; v < 256; ++v) table_[v] = std::uint8_t(v);
}

void WindowTable::Resolve(std::uint8_t* to, const std::uint16_t* values, std::size_t n) const {
  const std::uint8_t* table = table_.get();
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i + 8));
    // The high bytes' top bits are the marks.
    if (_mm_movemask_epi8(_mm_or_si128(a, b)) & 0xAAAA) {
      for (std::size_t k = i; k < i + 16; ++k) to[k] = table[values[k]];
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_packus_epi16(a, b));
    }
  }
#endif
  for (; i < n; ++i) to[i] = table[values[i]];
}

namespace {

constexpr std::size_t kWindow = Inflated::kWindow;
// The most of a chunk handed to ISA-L at once.
constexpr std::size_t kFileBlock = FileBytes::kBufferBytes;
// Chunks shorter than this are gathered whole, so that ISA-L is not started
// again for every few bytes.
constexpr std::uint32_t kGatherBelow = 4096;
constexpr std::size_t kStagingBytes = std::size_t(64) << 10;

class FastInflater {
 public:
  FastInflater(IdatCursor& in, const RowPlan& plan, RowRing& ring, StreamCheck& check, bool wait,
               bool* stopped)
      : in_(in),
        file_(in.File()),
        plan_(plan),
        ring_(ring),
        check_(check),
        wait_(wait),
        stopped_(*stopped),
        ends_(std::size_t(std::max<std::int64_t>(ring.slots, 1))),
        rowSize_(plan.rows > 0 ? plan.RowSize(0) : 0),
        imageBytes_(plan.Bytes()) {}
  // Once it has ended, stretches inflated ahead are of no use.
  ~FastInflater() { check_.relay.Close(); }

  std::int64_t Run();

 private:
  bool Header();
  bool Refill();
  bool Publish(bool all);
  bool Room();
  void RowDone();
  bool Gather();
  bool Advance(std::int64_t byte);
  bool Resume(std::int64_t bit);
  bool Join(const Inflated& s);
  bool Finish();
  std::int64_t& EndOf(std::int64_t row) { return ends_[std::size_t(row % ring_.slots)]; }
  // Output offset of the next byte.
  std::int64_t Position() const { return rowEnd_ + std::int64_t(filled_); }

  IdatCursor& in_;
  FileBytes& file_;
  const RowPlan& plan_;
  RowRing& ring_;
  StreamCheck& check_;
  const bool wait_;
  bool& stopped_;
  IsalStream isal_;
  std::vector<std::uint8_t> staging_;  // gathered small chunks
  std::int64_t fed_ = 0;               // stream bytes taken from the chunks
  bool inputEnded_ = false;
  std::uint32_t adler_ = 1;  // kept here: stretches inflated ahead join the output
  // Rows are inflated ahead of the check as far as the ring allows, and
  // handed on once the check has passed them.
  std::int64_t g_ = 0;              // rows inflated
  std::int64_t published_ = 0;      // rows handed to the consumer
  std::int64_t rowEnd_ = 0;         // output offset just past row g_ - 1
  std::vector<std::int64_t> ends_;  // each row's end offset, by slot
  std::size_t filled_ = 0;          // bytes of row g_ so far
  std::size_t rowSize_;
  const std::int64_t imageBytes_;
  std::unique_ptr<WindowTable> table_;  // while stretches join
};

// ISA-L takes a 64 KiB window and a preset dictionary that zlib refuses:
// such headers, and a header split across chunks, go to the exact path.
bool FastInflater::Header() {
  if (in_.Left() < 2 || file_.Fill(2) < 2) return false;
  const std::uint8_t cmf = file_.Data()[0], flg = file_.Data()[1];
  if ((cmf & 15) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20))
    return false;
  // ISA-L inflates the raw stream after it.
  in_.Take(2);
  fed_ = 2;
  return true;
}

// Hands ISA-L the next piece of image data; false when there is none or a
// chunk boundary is not as it should be.
bool FastInflater::Refill() {
  if (in_.Left() == 0 && !in_.NextChunk()) return false;
  if (in_.Left() < kGatherBelow) {
    // Small chunks, each CRC checked before the next chunk's data is taken.
    if (staging_.empty()) staging_.resize(kStagingBytes);
    std::size_t have = 0;
    while (have + in_.Left() <= staging_.size()) {
      const std::size_t take = in_.Left();
      // A chunk the file cuts short is not taken (below).
      if (file_.Fill(take) < take) break;
      std::memcpy(staging_.data() + have, file_.Data(), take);
      in_.Take(take);
      have += take;
      // The chain's end or a bad CRC: the next refill finds it again.
      if (!in_.NextChunk() || in_.Left() >= kGatherBelow) break;
    }
    if (have == 0) return false;
    isal_.Input(staging_.data(), std::uint32_t(have));
    fed_ += std::int64_t(have);
    return true;
  }
  // A chunk the file cuts short fails in libpng as soon as its piece is
  // read: none of it is inflated here.
  const std::size_t take = std::min<std::size_t>(in_.Left(), kFileBlock);
  if (file_.Fill(take) < take) return false;
  isal_.Input(file_.Data(), std::uint32_t(take));
  in_.Take(take);
  fed_ += std::int64_t(take);
  return true;
}

// Hands on the inflated rows the check has passed; with `all`, waits for it
// to pass every one. False when it stops short or the consumer has gone.
// The last row waits for the end of the stream: libpng reads that within
// the last row, and fails there if it is wrong.
bool FastInflater::Publish(bool all) {
  const std::int64_t before = published_;
  bool ok = true;
  while (published_ < std::min(g_, plan_.rows - 1)) {
    const std::int64_t end = EndOf(published_);
    if (check_.Sound() > end) {
      ++published_;
    } else if (!all) {
      break;
    } else if (!WaitForCheck(check_, ring_, end)) {
      ok = false;
      break;
    }
  }
  if (published_ != before) png::Publish(ring_, published_, before);
  return ok;
}

// Before anything goes into row g: room for it in the ring.
bool FastInflater::Room() {
  if (filled_ > 0 || !wait_) return true;
  if (g_ - ring_.released.load(std::memory_order_acquire) >= ring_.slots && !Publish(true)) {
    stopped_ = ring_.stop.load(std::memory_order_acquire);
    return false;
  }
  if (!WaitForSlot(ring_, g_)) {
    stopped_ = true;
    return false;
  }
  return true;
}

void FastInflater::RowDone() {
  adler_ = isal_adler32(adler_, ring_.Slot(g_), rowSize_);
  rowEnd_ += std::int64_t(rowSize_);
  EndOf(g_) = rowEnd_;
  ++g_;
  filled_ = 0;
  if (g_ < plan_.rows) rowSize_ = plan_.RowSize(g_);
  Publish(false);
}

// The 32 KiB of output before the current point, from the ring.
bool FastInflater::Gather() {
  std::uint8_t* window = table_->Window();
  std::size_t need = kWindow, take = std::min(filled_, need);
  std::memcpy(window + need - take, ring_.Slot(g_) + filled_ - take, take);
  need -= take;
  for (std::int64_t r = g_ - 1; need > 0; --r) {
    if (r < 0 || g_ - r >= ring_.slots - 1) return false;
    const std::size_t size = plan_.RowSize(r);
    take = std::min(size, need);
    std::memcpy(window + need - take, ring_.Slot(r) + size - take, take);
    need -= take;
  }
  return true;
}

// Takes the data up to stream byte `byte` from the chunks as ISA-L would
// have, checking each chunk's CRC when passing its end, so that no row is
// published that libpng would fail before. The last piece stays in hand.
bool FastInflater::Advance(std::int64_t byte) {
  while (fed_ < byte) {
    isal_.Input(nullptr, 0);
    if (!Refill()) return false;
  }
  return true;
}

// ISA-L again from stream bit `bit`, after the window.
bool FastInflater::Resume(std::int64_t bit) {
  const std::int64_t byte = bit >> 3;
  if (!Advance(byte) || !Gather()) return false;
  const std::int64_t at = fed_ - std::int64_t(isal_.AvailIn());
  if (byte < at) return false;
  isal_.Input(isal_.NextIn() + (byte - at), std::uint32_t(fed_ - byte));
  if (!isal_.Restart(table_->Window(), kWindow)) return false;
  const int shift = int(bit & 7);
  if (shift && isal_.AvailIn() == 0 && !Refill()) return false;
  return isal_.SkipBits(shift);
}

// Output of a stretch inflated ahead, its window bytes filled in.
bool FastInflater::Join(const Inflated& s) {
  if (!Advance((s.endBit + 7) >> 3)) return false;
  check_.relay.joined.fetch_add(s.made, std::memory_order_relaxed);
  const std::uint16_t* values = s.values.get() + kWindow;
  for (std::int64_t off = 0; off < s.made;) {
    if (!Room()) return false;
    const auto take =
        std::size_t(std::min<std::int64_t>(std::int64_t(rowSize_ - filled_), s.made - off));
    table_->Resolve(ring_.Slot(g_) + filled_, values + off, take);
    filled_ += take;
    off += std::int64_t(take);
    if (filled_ == rowSize_) RowDone();
  }
  return true;
}

std::int64_t FastInflater::Run() {
  if (!Header()) return 0;
  // Stretches inflated ahead join where the walk confirmed them, when the
  // ring still holds the 32 KiB of output before any point.
  std::size_t smallest = SIZE_MAX;
  for (std::size_t p = 0; p < plan_.passBytes.size(); ++p)
    if (plan_.passRows[p] > 0) smallest = std::min(smallest, plan_.passBytes[p]);
  const bool joins = ring_.slots > 2 && (std::uint64_t(ring_.slots) - 2) * smallest >= kWindow;
  if (joins) {
    table_ = std::make_unique<WindowTable>();
  } else {
    check_.relay.Close();
  }

  std::shared_ptr<Inflated> ahead;  // the next confirmed stretch
  std::int64_t aheadAt = 0;         // its output offset
  std::int64_t resumeAt = -1;       // when >= 0, ISA-L must start again at this stream bit
  while (g_ < plan_.rows) {
    const std::int64_t pos = Position();
    if (joins && !ahead) ahead = check_.relay.Take(pos, &aheadAt);
    if (ahead && aheadAt == pos) {
      const std::shared_ptr<Inflated> s = std::move(ahead);
      if (pos + s->made <= imageBytes_ && Gather()) {
        if (!Join(*s)) return published_;
        resumeAt = s->endBit;
        continue;
      }
    }
    if (resumeAt >= 0) {
      if (!Resume(resumeAt)) return published_;
      resumeAt = -1;
    }
    if (!Room()) return published_;
    if (isal_.AvailIn() == 0 && !inputEnded_ && !Refill()) inputEnded_ = true;
    std::size_t want = rowSize_ - filled_;
    if (ahead) want = std::size_t(std::min<std::int64_t>(std::int64_t(want), aheadAt - pos));
    const std::uint32_t inBefore = isal_.AvailIn();
    const std::int64_t made = isal_.Inflate(ring_.Slot(g_) + filled_, std::uint32_t(want));
    if (made < 0) return published_;
    filled_ += std::size_t(made);
    if (filled_ == rowSize_) {
      RowDone();
      continue;
    }
    if (isal_.Finished()) return published_;  // ended before the image
    // No more data, or no progress on what there is.
    if (made == 0 && isal_.AvailIn() == inBefore && (inputEnded_ || inBefore > 0))
      return published_;
  }
  if (!Publish(true)) {
    stopped_ = ring_.stop.load(std::memory_order_acquire);
    return published_;
  }
  if (resumeAt >= 0 && !Resume(resumeAt)) return published_;
  if (!Finish()) return published_;
  png::Publish(ring_, plan_.rows, published_);
  return RowRing::kReadable;
}

// The image is complete. What follows must be only the end of the stream
// and its Adler-32, within the image data; then the rest of the chunk and
// its CRC, as libpng reads them; and zlib must take the whole stream.
bool FastInflater::Finish() {
  std::uint8_t scratch[4096];
  while (!isal_.Finished()) {
    if (isal_.AvailIn() == 0 && !inputEnded_ && !Refill()) inputEnded_ = true;
    const std::uint32_t inBefore = isal_.AvailIn();
    if (isal_.Inflate(scratch, sizeof scratch) != 0) return false;
    if (!isal_.Finished() && isal_.AvailIn() == inBefore && (inputEnded_ || inBefore > 0))
      return false;
  }
  // The Adler-32 begins at the byte after the final block.
  std::uint8_t trailer[4];
  for (std::uint8_t& b : trailer)
    while (!isal_.NextByte(&b))
      if (inputEnded_ || !Refill()) return false;
  if (Be32(trailer) != adler_) return false;
  if (!WaitForCheck(check_, ring_, StreamCheck::kClean - 1)) {
    stopped_ = ring_.stop.load(std::memory_order_acquire);
    return false;
  }
  return in_.EndChunk();
}

}  // namespace

std::int64_t InflateFast(IdatCursor& in, const RowPlan& plan, RowRing& ring, StreamCheck& check,
                         bool wait, bool* stopped) {
  return FastInflater(in, plan, ring, check, wait, stopped).Run();
}

}  // namespace zel::png
