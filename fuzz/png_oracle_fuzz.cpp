// Our PNG reader against libpng's on mutated files: both must open or refuse
// the same files, fail at the same row, and give the same pixels.
//
// Under libFuzzer the mutator mends the chunk checksums after most
// mutations, so that mutated chunks reach the decoders.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/memory_file.h"
#include "fuzz/png_mutator.h"
#include "tests/formats/png/png_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zelfuzz::MemoryFile file;
  if (!file.Write(data, size)) return 0;
  // Larger pictures are only opened: the rows of a few million pixels tell
  // as much, sooner.
  constexpr std::uint64_t kMaxPixels = std::uint64_t(1) << 22;
  const std::string differences =
      pngtest::Differences(pngtest::ReadWithLibpng(file.path(), kMaxPixels),
                           pngtest::ReadWithOurs(file.path(), kMaxPixels));
  if (!differences.empty()) {
    std::fprintf(stderr, "libpng and ours differ: %s\n", differences.c_str());
    __builtin_trap();
  }
  return 0;
}
