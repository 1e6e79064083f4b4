// What the threads of one PNG read share, and how they hand work on.
//
// Roles:
// - the consumer (the importer's worker, in TLPngReadChannel) unfilters and
//   converts rows as they become ready, and alone stops the others;
// - the inflater (inflate.h) fills the row ring: ISA-L (inflate_fast.cpp),
//   joined by stretches the helpers inflated, or zlib as libpng calls it
//   (inflate_exact.cpp) for whatever the fast path cannot vouch for;
// - the check (check.h) walks the stream from its start under zlib's rules
//   (walker.h); rows are handed to the consumer only once it has passed them;
// - helpers (stretch_pool.h) walk later stretches of a long stream ahead,
//   each from a block start found on its own; the first of them also builds
//   the IDAT chunk index they share. The check takes a stretch when it
//   arrives at its very first bit, and passes its output to the inflater.
// Every thread reads the one file the header reader opened (source.h), each
// through a buffer of its own.
//
// Shared state, its writer and readers:
// - RowRing::produced: the inflater stores rows made (release), with
//   kFinished at the end after `result` (relaxed); the consumer loads it
//   (acquire) and then `result`. The inflater wakes a waiting consumer every
//   kWakeEvery rows, before it waits itself, and at the end.
// - RowRing::released: the consumer stores rows done with (release); the
//   inflater loads it (acquire) before it reuses a slot. Wakes as above.
// - RowRing::stop: the consumer (release), once; the inflater (acquire).
// - StreamCheck::checked: the check stores how far the stream is sound
//   (release), with kDone added by its last store; the inflater loads it
//   (acquire) and waits on it. Helpers' walks have a StreamCheck of their own,
//   of which only `stop` is used.
// - StreamCheck::stop: the consumer (relaxed); the check and helpers poll it.
// - Relay: the check confirms stretches and the inflater takes them, under
//   the relay's mutex; `budget` is a relaxed count of the bytes they hold.
// - The pool's stretch states and chunk index: helpers store (release), the
//   check and other helpers load (acquire) and wait (stretch_pool.h).
//
// Stopping (TLPngReadChannel::StopInflating): the consumer sets check.stop,
// the file's stop, ring.stop and releases every slot, then joins the check
// (which stops and joins the helpers and stores its last word, waking an
// inflater that waits on it), then the inflater.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace zel::png {

// Where the filtered rows go: a ring of `slots` rows of `stride` bytes each,
// row g in slot g % slots. The consumer releases rows in order.
struct RowRing {
  // Each side wakes the other every kWakeEvery rows, and always before it
  // waits itself.
  static constexpr std::int64_t kWakeEvery = 8;
  // Added to `produced` when the inflater has ended.
  static constexpr std::int64_t kFinished = std::int64_t(1) << 62;
  // Stored into `released` by a consumer that stops: no slot is waited for.
  static constexpr std::int64_t kAllReleased = std::int64_t(1) << 61;
  // What `result` holds besides a row.
  static constexpr std::int64_t kReadable = -1, kStopped = -2, kOutOfMemory = -3;

  std::uint8_t* data = nullptr;
  std::size_t stride = 0;
  std::int64_t slots = 0;
  std::atomic<std::int64_t> produced{0};  // rows complete
  std::atomic<std::int64_t> released{0};  // rows the consumer is done with
  std::atomic<bool> stop{false};          // the consumer is gone
  // Set before `produced` gets kFinished: kReadable, the image reads
  // successfully; kStopped; kOutOfMemory, the inflater's memory ran out; or
  // the row at which the file fails as libpng fails it (the consumer fails
  // when it needs that row, or at the last row).
  std::atomic<std::int64_t> result{kStopped};
  std::uint8_t* Slot(std::int64_t row) const { return data + std::size_t(row % slots) * stride; }
};

// A stretch of the stream inflated on a helper thread as it checked it,
// from a block start. What copies from the 32 KiB before the stretch cannot
// be known there: such a value is kWindowMark with the position of the byte
// it copies in that window.
struct Inflated {
  static constexpr std::size_t kWindow = 32768;  // the farthest a match reaches back
  static constexpr std::uint16_t kWindowMark = 0x8000;
  static_assert(kWindow <= kWindowMark, "a mark holds a window position below it");
  struct Free {
    void operator()(std::uint16_t* p) const { std::free(p); }
  };
  using Values = std::unique_ptr<std::uint16_t[], Free>;
  Inflated(std::atomic<std::int64_t>& budget, std::int64_t made, std::int64_t endBit, Values values)
      : budget(budget), made(made), endBit(endBit), values(std::move(values)) {}
  ~Inflated() { budget.fetch_add(2 * made, std::memory_order_relaxed); }
  Inflated(const Inflated&) = delete;
  Inflated& operator=(const Inflated&) = delete;

  std::atomic<std::int64_t>& budget;  // gets the values' bytes back
  const std::int64_t made;            // output bytes
  const std::int64_t endBit;          // stream bit where the stretch ends, a block start
  // The window's kWindow marks, then `made` values of output.
  const Values values;
};

// The stretches inflated ahead that the walk from the start has confirmed,
// in stream order, for the fast inflater.
class Relay {
 public:
  // Bytes held by stretches inflated ahead, at most; past it the fast
  // inflater inflates them itself.
  static constexpr std::int64_t kBudget = std::int64_t(64) << 20;

  // Throws std::bad_alloc.
  void Confirm(std::int64_t out, std::shared_ptr<Inflated> stretch) {
    const std::lock_guard lock(mutex_);
    if (!closed_.load(std::memory_order_relaxed)) queue_.emplace_back(out, std::move(stretch));
  }
  // Takes the first confirmed stretch that begins at or past output offset
  // `out`, with its offset there, or none; stretches before it are dropped.
  std::shared_ptr<Inflated> Take(std::int64_t out, std::int64_t* begin) {
    const std::lock_guard lock(mutex_);
    while (!queue_.empty() && queue_.front().first < out) queue_.pop_front();
    if (queue_.empty()) return nullptr;
    *begin = queue_.front().first;
    std::shared_ptr<Inflated> stretch = std::move(queue_.front().second);
    queue_.pop_front();
    return stretch;
  }
  // The fast inflater takes no more: what is held goes, and nothing more is kept.
  void Close() {
    const std::lock_guard lock(mutex_);
    closed_.store(true, std::memory_order_relaxed);
    queue_.clear();
  }
  bool Closed() const { return closed_.load(std::memory_order_relaxed); }

  std::atomic<std::int64_t> budget{kBudget};
  std::atomic<std::int64_t> joined{0};  // output taken from stretches inflated ahead

 private:
  std::mutex mutex_;
  std::atomic<bool> closed_{false};
  std::deque<std::pair<std::int64_t, std::shared_ptr<Inflated>>> queue_;
};

struct StreamCheck {
  static constexpr std::int64_t kDone = std::int64_t(1) << 62;  // set with the last word
  static constexpr std::int64_t kClean = kDone - 1;
  // Every item of the stream that starts before this output offset is sound
  // (kClean: the whole stream); kDone is added when the walk has ended, so
  // the last word always changes the value and wakes a waiter.
  std::atomic<std::int64_t> checked{0};
  std::atomic<bool> stop{false};
  Relay relay;

  // How far the stream is sound, without kDone.
  std::int64_t Sound() const { return checked.load(std::memory_order_acquire) & ~kDone; }
};

// The inflater's side of the ring and the check.

// Waits until row g has a free slot; false once the consumer has stopped.
// The consumer is told of every row before this thread sleeps.
inline bool WaitForSlot(RowRing& ring, std::int64_t g) {
  for (bool told = false;;) {
    if (ring.stop.load(std::memory_order_acquire)) return false;
    const std::int64_t released = ring.released.load(std::memory_order_acquire);
    if (g - released < ring.slots) return true;
    if (!told) {
      ring.produced.notify_one();
      told = true;
      continue;
    }
    ring.released.wait(released, std::memory_order_acquire);
  }
}

// Rows become visible at once; a waiting consumer is woken every few rows
// (and before this thread waits, and at the end), not for each.
inline void Publish(RowRing& ring, std::int64_t rows, std::int64_t before) {
  ring.produced.store(rows, std::memory_order_release);
  if (rows / RowRing::kWakeEvery != before / RowRing::kWakeEvery) ring.produced.notify_one();
}
inline void Publish(RowRing& ring, std::int64_t rows) { Publish(ring, rows, rows - 1); }

// Waits until the stream is known sound past output offset `end`; false
// when zlib refuses it before (or the consumer has stopped).
inline bool WaitForCheck(StreamCheck& check, RowRing& ring, std::int64_t end) {
  for (;;) {
    const std::int64_t checked = check.checked.load(std::memory_order_acquire);
    if ((checked & ~StreamCheck::kDone) > end) return true;
    if ((checked & StreamCheck::kDone) || ring.stop.load(std::memory_order_acquire)) return false;
    check.checked.wait(checked, std::memory_order_acquire);
  }
}

}  // namespace zel::png
