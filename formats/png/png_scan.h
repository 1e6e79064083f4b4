// A walk over the zlib stream of the image data that checks it as zlib does
// and writes nothing: block headers, Huffman code sets (zlib refuses
// incomplete and over-subscribed ones, which ISA-L takes), codes that no
// symbol has, distances before the start of the data. Its progress lets the
// fast inflater publish only rows that zlib would also produce.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "formats/png/png_idat.h"

namespace zel::png {

// A stretch of the stream inflated on a helper thread as it checked it,
// from a block start. What copies from the 32 KiB before the stretch cannot
// be known there: such a value is kWindowMark with the position of the byte
// it copies in that window.
struct Inflated {
  static constexpr std::size_t kWindow = 32768;  // the farthest a match reaches back
  static constexpr std::uint16_t kWindowMark = 0x8000;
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
  // The output offset at which zlib refuses the stream, or -1. Set before
  // `checked` stops there.
  std::atomic<std::int64_t> refusedAt{-1};
  std::atomic<bool> stop{false};
  Relay relay;
};

// Walks the stream from `start` (read from `source` with a reader of its
// own) and fills `check`; the image takes `imageBytes` of it. A stream that
// declares a window below 32 KiB is left to the exact inflater and not
// walked (refusedAt 0). In a file read at offsets, `helpers` more threads
// walk later stretches of a long stream ahead, where `tuning` places them.
// Throws nothing: out of memory, the walk ends where it is and the exact
// inflater decides the rest.
void CheckStream(Source& source, const IdatStart& start, std::int64_t imageBytes,
                 StreamCheck& check, int helpers = 0, const ReadTuning& tuning = {});

}  // namespace zel::png
