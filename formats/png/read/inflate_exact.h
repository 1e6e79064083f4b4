// The exact inflater: libpng's own reading, step for step, so that a file
// reads or fails exactly where libpng reads or fails it.
#pragma once

#include <cstdint>

#include "formats/png/read/chunks.h"
#include "formats/png/read/handoff.h"
#include "formats/png/read/row_plan.h"

namespace zel::png {

// Pieces of at most kPiece bytes of the current chunk, one zlib call
// sequence per row, and after the last row the check for the end of the
// stream. Rows before `from` were delivered already and are decoded only to
// reach the rest. RowRing::kReadable, or the row at which libpng fails
// (`*stopped`: the consumer has gone). Throws std::bad_alloc.
std::int64_t InflateExact(IdatCursor& in, const RowPlan& plan, RowRing& ring, bool wait,
                          std::int64_t from, bool* stopped);

}  // namespace zel::png
