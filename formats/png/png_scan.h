// A walk over the zlib stream of the image data that checks it as zlib does
// and writes nothing: block headers, Huffman code sets (zlib refuses
// incomplete and over-subscribed ones, which ISA-L takes), codes that no
// symbol has, distances before the start of the data. Its progress lets the
// fast inflater publish only rows that zlib would also produce.
#pragma once

#include <atomic>
#include <cstdint>

#include "formats/png/png_idat.h"

namespace zel::png {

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
};

// Walks the stream from `start` (the file is read on its own, from the same
// name) and fills `check`; the image takes `imageBytes` of it. A stream that
// declares a window below 32 KiB is left to the exact inflater and not
// walked (refusedAt 0). `helpers` more threads walk later stretches of a
// long stream ahead.
void CheckStream(const char* fileName, const IdatStart& start, std::int64_t imageBytes,
                 StreamCheck& check, int helpers = 0);

}  // namespace zel::png
