// Our PNG reader against libpng's on mutated files: both must open or refuse
// the same files, fail at the same row, and give the same pixels.
//
// Under libFuzzer the mutator mends the chunk checksums after most
// mutations, so that mutated chunks reach the decoders.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/memory_file.h"
#include "tests/formats/png/png_oracle.h"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max)
    __attribute__((weak));

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max, unsigned int seed) {
  if (!LLVMFuzzerMutate) return 0;
  size = LLVMFuzzerMutate(data, size, max);
  if (seed % 8 == 0) return size;  // now and then leave a checksum broken
  for (std::size_t pos = 8; pos + 12 <= size;) {
    const std::uint64_t length = std::uint64_t(data[pos]) << 24 |
                                 std::uint64_t(data[pos + 1]) << 16 |
                                 std::uint64_t(data[pos + 2]) << 8 | data[pos + 3];
    if (pos + 12 + length > size) break;
    const uLong crc = crc32(0, data + pos + 4, uInt(length + 4));
    for (int i = 0; i < 4; ++i)
      data[pos + 8 + length + std::size_t(i)] = std::uint8_t(crc >> (24 - 8 * i));
    pos += 12 + length;
  }
  return size;
}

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
