// A PNG file through the importer, end to end: InitImport, StartReading into
// a buffer of the reported size, wait.
//
// Under libFuzzer the mutator mends the chunk checksums after each mutation,
// so that mutated chunks reach the decoder instead of its checksum test.
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "formats/png/png_import.h"
#include "fuzz/memory_file.h"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max)
    __attribute__((weak));

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max, unsigned int seed) {
  if (!LLVMFuzzerMutate) return 0;
  size = LLVMFuzzerMutate(data, size, max);
  if (seed % 8 == 0) return size;  // now and then leave a checksum broken
  std::size_t pos = 8;
  while (pos + 12 <= size) {
    const std::uint64_t length = std::uint64_t(data[pos]) << 24 |
                                 std::uint64_t(data[pos + 1]) << 16 |
                                 std::uint64_t(data[pos + 2]) << 8 | data[pos + 3];
    if (pos + 12 + length > size) break;
    const uLong crc = crc32(0, data + pos + 4, uInt(length + 4));
    std::uint8_t* out = data + pos + 8 + length;
    out[0] = std::uint8_t(crc >> 24);
    out[1] = std::uint8_t(crc >> 16);
    out[2] = std::uint8_t(crc >> 8);
    out[3] = std::uint8_t(crc);
    pos += 12 + length;
  }
  return size;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static zelfuzz::MemoryFile file;
  if (!file.Write(data, size)) return 0;
  ComPtr<IZelImageImport> importer;
  if (FAILED(zel::CreatePngImport(nullptr, IidOf<IZelImageImport>(), importer.put_void())))
    return 0;
  if (FAILED(importer->InitImport(file.path()))) return 0;
  std::int32_t w = 0, h = 0, alpha = 0;
  importer->GetImageDimensions(&w, &h);
  importer->GetAlphaDeep(&alpha);
  if (alpha != 0 && alpha != 8) __builtin_trap();
  std::uint64_t bytes = std::uint64_t(w) * std::uint64_t(h) * 4;
  if (bytes == 0 || bytes > (std::uint64_t(1) << 26)) return 0;  // the caller's limit
  std::vector<BYTE> buffer(bytes);
  if (FAILED(importer->StartReading(buffer.data()))) return 0;
  ULONG waitRes = 0;
  importer->WaitReading(INFINITE, &waitRes);
  std::int32_t state = 0, filled = 0;
  double percent = 0;
  importer->GetImportState(&state, &filled, &percent);
  if (state != stateDone && state != stateFailed) __builtin_trap();
  if (filled < 0 || std::uint64_t(filled) > bytes / 4) __builtin_trap();
  return 0;
}
