// The sizes that decide which stages a PNG read runs and how far apart they
// work. The defaults are what the importer uses; tests and the differential
// fuzz target choose small ones, so that every stage runs on small files.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel::png {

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

}  // namespace zel::png
