/*
 * Keeps one bit per thread kind: a request sets it, and the one thread that clears it throws.
 */
#include "formats/png/read/faults.h"

#include <atomic>
#include <new>

namespace zel::png {

namespace {
std::atomic<unsigned> failNext{0};
}  // namespace

void FailNextAllocation(ReaderThread thread) {
  failNext.fetch_or(unsigned(thread), std::memory_order_relaxed);
}

void AllocationPoint(ReaderThread thread) {
  const auto bit = unsigned(thread);
  // The plain load spares unarmed calls the atomic write.
  if ((failNext.load(std::memory_order_relaxed) & bit) != 0 &&
      (failNext.fetch_and(~bit, std::memory_order_relaxed) & bit) != 0)
    throw std::bad_alloc();
}

}  // namespace zel::png
