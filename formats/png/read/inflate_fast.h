// The fast inflater: ISA-L over whole chunks, joined by the stretches the
// check's helpers inflated ahead, publishing rows only as far as the check
// has found the stream sound.
#pragma once

#include <cstddef>
#include <cstdint>

#include "formats/png/read/chunks.h"
#include "formats/png/read/handoff.h"
#include "formats/png/read/row_plan.h"

namespace zel::png {

// Inflates from the chain's first data byte into `ring`. RowRing::kReadable
// when the image and the stream end soundly; otherwise the rows published,
// and the exact inflater takes over (`*stopped`: because the consumer has
// gone). Without `wait` the ring holds every row. Throws std::bad_alloc.
std::int64_t InflateFast(IdatCursor& in, const RowPlan& plan, RowRing& ring, StreamCheck& check,
                         bool wait, bool* stopped);

// The bytes of the values a helper inflated: a value below 256 is itself;
// kWindowMark | i is byte i of the 32 KiB of output before the stretch.
class WindowTable {
 public:
  WindowTable();  // throws std::bad_alloc
  // The window's bytes, Inflated::kWindow of them.
  std::uint8_t* Window() { return table_.get() + Inflated::kWindowMark; }
  void Resolve(std::uint8_t* to, const std::uint16_t* values, std::size_t n) const;

 private:
  std::unique_ptr<std::uint8_t[]> table_;  // by value
};

}  // namespace zel::png
