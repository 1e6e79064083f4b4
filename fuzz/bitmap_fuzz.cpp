// A bitmap file through the importer, end to end: InitImport, StartReading
// into a buffer of the reported size, wait. Covers every header (OS/2 1.x
// and 2.x, Windows up to V5), every depth, 8- and 4-bit run-length rows with
// deltas, bit-field masks of any width, and a stored JPEG or PNG (seeded by
// tests/data/bitmap/suite).

#include <cstdint>
#include <vector>

#include "formats/bitmap/bitmap_import.h"
#include "fuzz/memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static zelfuzz::MemoryFile file;
  if (!file.Write(data, size)) return 0;
  ComPtr<IZelImageImport> importer;
  if (FAILED(zel::CreateBitmapImport(nullptr, IidOf<IZelImageImport>(), importer.put_void())))
    return 0;
  if (FAILED(importer->InitImport(file.path()))) return 0;
  std::int32_t w = 0, h = 0, alpha = 0;
  importer->GetImageDimensions(&w, &h);
  importer->GetAlphaDeep(&alpha);
  if (alpha < 0 || alpha > 8) __builtin_trap();
  // A negative width is refused by the first row; give it a buffer of one row's worth.
  std::uint64_t bytes = w < 0 ? 16 : std::uint64_t(w) * std::uint64_t(h) * 4;
  if (bytes == 0 || bytes > (std::uint64_t(1) << 26)) return 0;  // the caller's limit
  std::vector<BYTE> buffer(bytes);
  if (FAILED(importer->StartReading(buffer.data()))) return 0;
  ULONG waitRes = 0;
  importer->WaitReading(INFINITE, &waitRes);
  std::int32_t state = 0, filled = 0;
  double percent = 0;
  importer->GetImportState(&state, &filled, &percent);
  if (state != stateDone && state != stateFailed) __builtin_trap();
  if (state == stateDone && std::int64_t(filled) != std::int64_t(w) * h) __builtin_trap();
  return 0;
}
