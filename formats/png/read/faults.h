// Memory that runs out on one of the reader's threads, made to happen where
// tests ask: each thread passes an allocation point before it allocates.
#pragma once

namespace zel::png {

enum class ReaderThread : unsigned { kCheck = 1, kHelper = 2, kInflater = 4 };
// Tests: the next thread of that kind to start fails its first allocation.
void FailNextAllocation(ReaderThread thread);
// Where each thread makes its first allocation: throws std::bad_alloc when a
// test asked for it.
void AllocationPoint(ReaderThread thread);

}  // namespace zel::png
