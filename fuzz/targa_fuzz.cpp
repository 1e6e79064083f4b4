// A Targa file through the importer, end to end: InitImport, StartReading into
// a buffer of the reported size, wait. Seeds in tests/data/targa hold rows
// stored right to left and true-colour files with a colour map they do not use.

#include <cstdint>
#include <vector>

#include "formats/targa/targa_import.h"
#include "fuzz/memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static zelfuzz::MemoryFile file;
  if (!file.Write(data, size)) return 0;
  ComPtr<IZelImageImport> importer;
  if (FAILED(zel::CreateTargaImport(nullptr, IidOf<IZelImageImport>(), importer.put_void())))
    return 0;
  if (FAILED(importer->InitImport(file.path()))) return 0;
  std::int32_t w = 0, h = 0, alpha = 0;
  importer->GetImageDimensions(&w, &h);
  importer->GetAlphaDeep(&alpha);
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
  return 0;
}
