// The PNG fuzz targets' mutator: libFuzzer's mutation, then the chunk
// checksums mended (but for one mutation in eight), so that mutated chunks
// reach the decoders instead of their checksum test. Included by one source
// of each target, which it gives LLVMFuzzerCustomMutator.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>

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
