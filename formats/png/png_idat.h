// The image data of a PNG file: the chain of IDAT chunks, and the inflation
// of their zlib stream into filtered rows.
//
// Two inflaters share one contract. The fast one runs ISA-L over whole
// chunks. Whatever it cannot vouch for (a damaged stream, a bad checksum, a
// stream that does not end right after the image) it hands to the exact one,
// which reads the chunks again as libpng does (8 KiB pieces, one zlib call
// per row, its checks at the same places) and so fails or succeeds where
// libpng would.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "formats/png/png_source.h"

namespace zel::png {

std::uint32_t Be32(const std::uint8_t* p);

// The sizes that decide which stages a read runs and how far apart they
// work. The defaults are what the importer uses; tests and the differential
// fuzz target choose small ones, so that every stage runs on small files.
struct ReadTuning {
  // Images with no more filtered bytes than this are inflated whole before
  // the first row; larger ones through a ring of ringBytes on a second thread.
  std::size_t inlineBytes = std::size_t(1) << 20;
  std::size_t ringBytes = std::size_t(2) << 20;
  // Stretches walked ahead: the first begins this far into the stream;
  // smallStretches of smallSpan bytes come first, so that together they soon
  // run ahead of the inflater, then stretches of span, to spend less on
  // their searches. Each searches `search` bytes for a block start.
  std::int64_t firstStretch = std::int64_t(64) << 10;
  std::size_t smallStretches = 16;
  std::int64_t smallSpan = std::int64_t(256) << 10;
  std::int64_t span = std::int64_t(1) << 20;
  std::int64_t search = std::int64_t(64) << 10;
  // Output of a stretch kept for the fast inflater, at most.
  std::int64_t keptPerStretch = std::int64_t(8) << 20;
  // Threads that walk stretches ahead; -1: as many as the CPUs leave
  // beside the consumer, the inflater and the check, at most 6.
  int helpers = -1;
};

inline constexpr std::uint32_t ChunkName(const char (&s)[5]) {
  return std::uint32_t(std::uint8_t(s[0])) << 24 | std::uint32_t(std::uint8_t(s[1])) << 16 |
         std::uint32_t(std::uint8_t(s[2])) << 8 | std::uint32_t(std::uint8_t(s[3]));
}
inline constexpr std::uint32_t kIDAT = ChunkName("IDAT");

// Reads a chunk's length and name: false for a short file, a length beyond
// 2^31 - 1 or a name of other than ASCII letters. `crc` starts over the name.
bool ReadChunkHeader(FileBytes& file, std::uint32_t* length, std::uint32_t* name,
                     std::uint32_t* crc);

// Where the filtered rows go: a ring of `slots` rows of `stride` bytes each,
// row g in slot g % slots. The consumer releases rows in order.
struct RowRing {
  // Each side wakes the other every kWakeEvery rows, and always before it
  // waits itself.
  static constexpr std::int64_t kWakeEvery = 8;
  std::uint8_t* data = nullptr;
  std::size_t stride = 0;
  std::int64_t slots = 0;
  std::atomic<std::int64_t> produced{0};  // rows complete
  std::atomic<std::int64_t> released{0};  // rows the consumer is done with
  std::atomic<bool> stop{false};          // the consumer is gone
  static constexpr std::int64_t kReadable = -1, kStopped = -2, kOutOfMemory = -3;
  // Stored into `released` by a consumer that stops: no slot is waited for.
  static constexpr std::int64_t kAllReleased = std::int64_t(1) << 61;
  // Set before `produced` gets kFinished: kReadable the image reads
  // successfully, kStopped, kOutOfMemory an inflater's memory ran out,
  // -2 stopped, otherwise the row at which the file fails as libpng fails
  // it (the consumer fails when it needs that row, or at the last row).
  std::atomic<std::int64_t> result{kStopped};
  std::uint8_t* Slot(std::int64_t row) const { return data + std::size_t(row % slots) * stride; }
};

// The sequence of filtered rows the image data holds: for each pass that has
// pixels, its rows in order, each a filter byte and `bytes` bytes.
struct RowPlan {
  std::vector<std::int64_t> passFirst;  // first global row of each of the 7 (or 1) passes
  std::vector<std::int32_t> passRows;   // rows of each pass (0 for an empty pass)
  std::vector<std::size_t> passBytes;   // bytes of one row of each pass, filter byte included
  std::int64_t rows = 0;
  std::size_t RowSize(std::int64_t g) const;
};

// Where the first IDAT chunk's data begins, as the header reader left it.
struct IdatStart {
  std::int64_t offset = 0;   // file offset of the first data byte
  std::uint32_t length = 0;  // the first chunk's length
};

inline constexpr std::int64_t kFinished = std::int64_t(1) << 62;  // in RowRing::produced

struct StreamCheck;

// Inflates the image data into `ring` on the calling thread, sets
// ring.result, then marks `produced` finished. Stops early once ring.stop is
// set. Without `waitForSpace` the ring must hold every row. With `fast`,
// ISA-L inflates and `check` (png_scan.h) walks the same stream: a row is
// published only once the stream is known sound past its end, and whatever
// ISA-L cannot vouch for the exact inflater reads again from `start`.
// Without it (a stream, which cannot be read twice) the exact inflater
// alone reads, from where `file` stands. Throws nothing.
void InflateRows(FileBytes& file, const IdatStart& start, const RowPlan& plan, RowRing& ring,
                 StreamCheck& check, bool waitForSpace, bool fast = true);

// The reader's threads, for tests that make one of them run out of memory.
enum class ReaderThread : unsigned { kCheck = 1, kHelper = 2, kInflater = 4 };
// Tests: the next thread of that kind to start fails its first allocation.
void FailNextAllocation(ReaderThread thread);
// Where each thread makes its first allocation: throws std::bad_alloc when a
// test asked for it.
void AllocationPoint(ReaderThread thread);

}  // namespace zel::png
