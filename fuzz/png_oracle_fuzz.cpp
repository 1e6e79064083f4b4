// Our PNG reader against libpng's on mutated files: both must open or refuse
// the same files, fail at the same row, and give the same pixels.
//
// Ours reads each file twice: with the importer's tuning, and with the stages
// placed close together (SmallTuning), so that files of a few tens of KB run
// every one of them.
//
// Under libFuzzer the mutator mends the chunk checksums after most
// mutations, so that mutated chunks reach the decoders.
#include <cstdint>
#include <cstdio>
#include <string>

#include "formats/png/read/tuning.h"
#include "fuzz/memory_file.h"
#include "fuzz/png_mutator.h"
#include "tests/formats/png/png_oracle.h"

namespace {

// The ring and the inflater thread for every image; helpers from the first
// KiB or two of the stream on, on stretches of a few KiB, of which the seeds
// in tests/data/png/seeds run several past the first 32 KiB of output. The
// input's length picks among them, so that a mutation in place keeps an
// input's tuning and one that adds or takes bytes tries another:
// - a ring of 64 or 128 KiB, which holds the inflater within a ring of the
//   check, so that the stretches the check takes further on come before the
//   inflater does; or of 512 KiB, in which 32 KiB of Adam7's narrowest pass
//   fit, which a stretch joining there needs;
// - block searches of 1 KiB, which find a block start in some stretches
//   only, or of 4 KiB;
// - a stretch's output kept up to 256 KiB, which holds it all, or up to
//   16 KiB, so that most stretches are taken by the walk but never joined;
// - two or three helpers.
zel::png::ReadTuning SmallTuning(std::size_t pick) {
  constexpr std::size_t kRings[] = {std::size_t(64) << 10, std::size_t(128) << 10,
                                    std::size_t(512) << 10};
  zel::png::ReadTuning t;
  t.inlineBytes = 0;
  t.ringBytes = kRings[pick % 3];
  pick /= 3;
  t.firstStretch = pick % 2 ? 1024 : 2048;
  pick /= 2;
  t.smallStretches = pick % 2 ? 2 : 4;
  t.smallSpan = pick % 2 ? 2048 : 4096;
  pick /= 2;
  t.span = 8192;
  t.search = pick % 2 ? 1024 : 4096;
  pick /= 2;
  t.keptPerStretch = pick % 2 ? std::int64_t(16) << 10 : std::int64_t(256) << 10;
  pick /= 2;
  t.helpers = pick % 2 ? 2 : 3;
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zelfuzz::MemoryFile file;
  if (!file.Write(data, size)) return 0;
  // Larger pictures are only opened: the rows of a few million pixels tell
  // as much, sooner.
  constexpr std::uint64_t kMaxPixels = std::uint64_t(1) << 22;
  const pngtest::Outcome libpng = pngtest::ReadWithLibpng(file.path(), kMaxPixels);
  const zel::png::ReadTuning tunings[] = {zel::png::ReadTuning{}, SmallTuning(size)};
  for (const zel::png::ReadTuning& tuning : tunings) {
    const std::string differences =
        pngtest::Differences(libpng, pngtest::ReadWithOurs(file.path(), tuning, kMaxPixels));
    if (!differences.empty()) {
      std::fprintf(stderr, "libpng and ours (%s tuning) differ: %s\n",
                   &tuning == tunings ? "the importer's" : "a small", differences.c_str());
      __builtin_trap();
    }
  }
  return 0;
}
