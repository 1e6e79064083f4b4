/*
 * Creates importers and exporters through the library's factory functions, makes repeatable test
 * pixels, runs an export to its end and takes the written file apart for inspection. A typical
 * path goes from generated pixels through an export to a file, whose bytes are then split into
 * chunks or hashed. The helpers share no state.
 */
#include "png_test_util.h"

#include <algorithm>

#include "formats/png/png_export.h"
#include "formats/png/png_import.h"

namespace pngtest {

ComPtr<IZelImageImport> NewImporter() {
  ComPtr<IZelImageImport> p;
  zel::CreatePngImport(nullptr, IidOf<IZelImageImport>(), p.put_void());
  return p;
}

ComPtr<IZelImageExport> NewExporter() {
  ComPtr<IZelImageExport> p;
  zel::CreatePngExport(nullptr, IidOf<IZelImageExport>(), p.put_void());
  return p;
}

std::uint64_t Fnv1a64(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001B3ull;
  return h;
}

// Each byte is widened before its shift, since a promoted int would overflow on a first byte of
// 0x80 or more. Bytes 0, 0, 1, 0 give 256.
std::uint32_t Be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

std::vector<Chunk> Chunks(const std::vector<std::uint8_t>& file) {
  static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<Chunk> out;
  if (file.size() < 8 || !std::equal(kSignature, kSignature + 8, file.begin())) return out;
  std::size_t pos = 8;
  while (pos + 12 <= file.size()) {
    std::uint32_t length = Be32(&file[pos]);
    // A chunk cut short ends the walk; the complete ones before it are still returned. CRCs are
    // not checked.
    if (pos + 12 + length > file.size()) break;
    Chunk c;
    c.type.assign(reinterpret_cast<const char*>(&file[pos + 4]), 4);
    c.body.assign(file.begin() + std::ptrdiff_t(pos + 8),
                  file.begin() + std::ptrdiff_t(pos + 8 + length));
    out.push_back(std::move(c));
    // Length, type and CRC take 12 bytes beside the body: a 13-byte IHDR at 8 puts the next chunk
    // at 33.
    pos += 12 + length;
  }
  return out;
}

std::vector<std::uint8_t> PhotoPixels(std::int32_t width, std::int32_t height, bool alpha,
                                      std::uint32_t seed) {
  std::vector<std::uint8_t> pixels(std::size_t(width) * std::size_t(height) * 4);
  std::uint32_t state = seed * 2654435761u + 1;
  std::size_t i = 0;
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      state = state * 1664525u + 1013904223u;
      // The top bits are used because the low bits of such a generator repeat after a few steps.
      const int noise = int(state >> 29);  // 0..7
      // The divisor is at least 1, so a one-pixel width doesn't divide by zero. Noise can wrap at
      // the bright end: 255 + 7 is stored as 6.
      pixels[i++] = std::uint8_t((x * 255 / (width > 1 ? width - 1 : 1) + noise) & 255);
      pixels[i++] = std::uint8_t((y * 255 / (height > 1 ? height - 1 : 1) + noise) & 255);
      pixels[i++] = std::uint8_t(((x + y) * 3 + (noise >> 1)) & 255);
      pixels[i++] = alpha ? std::uint8_t((x * 7 + y * 13) & 255) : 255;
    }
  }
  return pixels;
}

ExportResult Export(IZelImageExport* exporter, const std::string& path,
                    std::vector<std::uint8_t>& pixels, std::int32_t width, std::int32_t height) {
  ExportResult r;
  r.hr = exporter->InitExport(path.c_str());
  if (FAILED(r.hr)) return r;
  r.hr = exporter->StartWriting(pixels.data(), width, height);
  if (FAILED(r.hr)) return r;
  ULONG waitRes = 1;
  // Waits without a time limit, as the exporter was handed the caller's buffer; the outcome is
  // taken from the state query below.
  exporter->WaitWriting(INFINITE, &waitRes);
  double percent = 0;
  r.hr = exporter->GetExportState(&r.state, &r.filled, &percent);
  return r;
}

}  // namespace pngtest
