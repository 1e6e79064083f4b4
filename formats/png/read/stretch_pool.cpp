#include "formats/png/read/stretch_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "formats/png/read/block_finder.h"
#include "formats/png/read/faults.h"

namespace zel::png {

namespace {

class Pool final : public StretchPool {
 public:
  static constexpr std::size_t kMaxChunks = std::size_t(1) << 20;
  static constexpr std::int64_t kWindow = std::int64_t(Inflated::kWindow);

  Pool(Source& source, const IdatStart& start, int threads, StreamCheck& check,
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
  ~Pool() override {
    for (auto& c : checks_) c->stop.store(true, std::memory_order_relaxed);
    for (auto& t : threads_) t.join();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  bool Offer(std::int64_t here, std::int64_t out, BlockStartHook::Jump* offer) override {
    // Taken or not, an offered stretch's output is no longer held here.
    offered_.reset();
    while (follow_ < count_) {
      Stretch& s = stretches_[follow_];
      // The stretch begins at the first block start past its offset (or at
      // a false one before it): once the walk is past the offset, its
      // search decides whether this block is where it begins.
      if (here < StretchStart(follow_) * 8) return false;
      WaitWhile(s, kPending);
      if (s.begin > here) return false;
      ++follow_;
      if (s.begin < here) continue;  // none found, or a false start passed by
      WaitUntil(s, kWalked);
      offered_ = std::move(s.inflated);
      // Distances reach at most 32 KiB back: from here on none can reach
      // before the start of the data, which the stretch did not check.
      const Index index = Published();
      const IdatChunk* to = index.At(s.end >> 3);
      const IdatChunk* from = index.At(here >> 3);
      if (s.end <= s.begin || out < kWindow || !to || !from || index.InLastPiece(*to, s.end >> 3))
        return false;
      *offer = {*from, *to, s.end, s.made, s.final};
      return true;
    }
    return false;
  }
  void Took(std::int64_t out) override {
    if (offered_) check_.relay.Confirm(out, std::move(offered_));
  }

 private:
  // A stretch's state: its search has not ended, it has, its walk has.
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
  static void WaitWhile(Stretch& s, int state) {
    int now;
    while ((now = s.state.load(std::memory_order_acquire)) == state)
      s.state.wait(now, std::memory_order_acquire);
  }
  static void WaitUntil(Stretch& s, int state) {
    int now;
    while ((now = s.state.load(std::memory_order_acquire)) != state)
      s.state.wait(now, std::memory_order_acquire);
  }
  static void Set(Stretch& s, int state) {
    s.state.store(state, std::memory_order_release);
    s.state.notify_all();
  }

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
      const std::int64_t piece = c.stream + (byte - c.stream) / kPiece * kPiece;
      return &c == chunks + count - 1 && (!done || piece + kPiece >= c.stream + c.length);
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
    try {
      AllocationPoint(ReaderThread::kHelper);
    } catch (const std::bad_alloc&) {
      usable = false;
    }
    Inflated::Values values;  // the next stretch's output
    for (;;) {
      const std::size_t k = claim_.fetch_add(1, std::memory_order_relaxed);
      if (k >= count_) return;
      Stretch& s = stretches_[k];
      try {
        if (usable) Walk(k, s, own, file, data, values);
      } catch (const std::bad_alloc&) {
        usable = false;
        s.end = s.begin;  // nothing of it is taken
        s.inflated.reset();
      }
      if (s.state.load(std::memory_order_relaxed) == kPending) Set(s, kSearched);
      Set(s, kWalked);
    }
  }

  // Searches stretch k for its first block start and walks it from there.
  // Throws std::bad_alloc.
  void Walk(std::size_t k, Stretch& s, StreamCheck& own, FileBytes& file,
            std::vector<std::uint8_t>& data, Inflated::Values& values) {
    const std::int64_t from = StretchStart(k);
    const Index index = WaitForIndex(from + tuning_.search + 64);
    if (!own.stop.load(std::memory_order_relaxed) &&
        Load(file, index, from, tuning_.search + 64, data)) {
      const std::size_t bytes = data.size();
      data.resize(bytes + kFinderPadding, 0);
      const std::int64_t bit = FindDynamicBlock(data.data(), bytes, tuning_.search * 8);
      s.begin = bit < 0 ? -1 : from * 8 + bit;
      s.end = s.begin;
    }
    Set(s, kSearched);
    if (s.begin < 0 || own.stop.load(std::memory_order_relaxed)) return;
    const IdatChunk* chunk = index.At(s.begin >> 3);
    std::int64_t out = kDetachedOut;
    Bits bits(file, &out);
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
  // published every kPublishEvery stream bytes. Headers are read through a
  // small buffer, so that small chunks cost no read each and a large
  // chunk's neighbour costs one small read.
  void BuildIndex() {
    constexpr std::int64_t kPublishEvery = std::int64_t(128) << 10;
    constexpr std::size_t kIndexBuffer = std::size_t(16) << 10;
    std::size_t n = 0;
    FileBytes file;
    IdatCursor chain(file, false);
    if (file.Open(source_, start_.offset, kIndexBuffer) && chain.Restart(start_)) {
      std::int64_t stream = 0, published = 0;
      while (n < capacity_ && !checks_[0]->stop.load(std::memory_order_relaxed)) {
        const IdatChunk c{stream, file.Offset(), chain.Left()};
        if (c.file + c.length > fileSize_) break;
        if (c.length > 0) chunks_[n++] = c;
        stream += c.length;
        if (stream - published >= kPublishEvery) {
          Publish(n);
          published = stream;
        }
        if (!chain.EndChunk() || !chain.NextChunk()) break;
      }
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

  // Up to `n` stream bytes from `from`, through the index. Throws
  // std::bad_alloc.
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
  // The walk from the start's own: the next stretch to offer, and the
  // output of the one offered last.
  std::size_t follow_ = 0;
  std::shared_ptr<Inflated> offered_;
  std::vector<std::unique_ptr<StreamCheck>> checks_;
  std::vector<std::thread> threads_;
};

}  // namespace

std::unique_ptr<StretchPool> StretchPool::Start(Source& source, const IdatStart& start, int threads,
                                                StreamCheck& check, const ReadTuning& tuning) {
  return std::make_unique<Pool>(source, start, threads, check, tuning);
}

}  // namespace zel::png
