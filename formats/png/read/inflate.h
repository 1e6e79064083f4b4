// The inflater thread's work: the image data into the row ring, by the fast
// inflater where the check vouches for it and the exact one elsewhere.
#pragma once

#include "formats/png/read/chunks.h"
#include "formats/png/read/handoff.h"
#include "formats/png/read/row_plan.h"

namespace zel::png {

// Inflates the image data into `ring` on the calling thread, sets
// ring.result, then marks `produced` finished. Stops early once ring.stop is
// set. Without `waitForSpace` the ring must hold every row. With `fast`,
// ISA-L inflates (inflate_fast.h) while `check` walks the same stream; what
// it cannot vouch for the exact inflater (inflate_exact.h) reads again from
// `start`. Without it (a stream, which cannot be read twice) the exact
// inflater alone reads, from where `file` stands at `start`. Throws nothing.
void InflateRows(FileBytes& file, const IdatStart& start, const RowPlan& plan, RowRing& ring,
                 StreamCheck& check, bool waitForSpace, bool fast = true);

}  // namespace zel::png
