/*
 * Runs one decode of the image data and reduces its outcome, running out of memory included, to
 * one value left in the ring. If the fast inflater gives up, the exact one starts over from the
 * same point, told how many rows are already published.
 */
#include "formats/png/read/inflate.h"

#include <new>

#include "formats/png/read/faults.h"
#include "formats/png/read/inflate_exact.h"
#include "formats/png/read/inflate_fast.h"

namespace zel::png {

void InflateRows(FileBytes& file, const IdatStart& start, const RowPlan& plan, RowRing& ring,
                 StreamCheck& check, bool waitForSpace, bool fast) {
  IdatCursor in(file, true);
  bool stopped = false;
  std::int64_t result = RowRing::kStopped;
  try {
    AllocationPoint(ReaderThread::kInflater);
    if (!in.Restart(start)) {
      result = 0;
    } else if (!fast) {
      result = InflateExact(in, plan, ring, waitForSpace, 0, &stopped);
    } else {
      const std::int64_t rows = InflateFast(in, plan, ring, check, waitForSpace, &stopped);
      if (rows == RowRing::kReadable) {
        result = RowRing::kReadable;
      } else if (!stopped) {
        result =
            in.Restart(start) ? InflateExact(in, plan, ring, waitForSpace, rows, &stopped) : rows;
      }
    }
    if (stopped) result = RowRing::kStopped;
  } catch (const std::bad_alloc&) {
    result = RowRing::kOutOfMemory;
  }
  ring.result.store(result, std::memory_order_relaxed);
  // A thread that sees this bit with an acquire load also sees the relaxed store above, so the two
  // must keep this order.
  ring.produced.fetch_or(RowRing::kFinished, std::memory_order_release);
  ring.produced.notify_all();
}

}  // namespace zel::png
