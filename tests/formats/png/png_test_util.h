// Helpers for the PNG tests: objects, files and their chunks.
#pragma once

#include <zelimgio/zelimgio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pngtest {

ComPtr<IZelImageImport> NewImporter();
ComPtr<IZelImageExport> NewExporter();

std::uint64_t Fnv1a64(const std::vector<std::uint8_t>& bytes);

struct Chunk {
  std::string type;
  std::vector<std::uint8_t> body;
};
// The chunks of a PNG file in order; empty when the signature is wrong.
std::vector<Chunk> Chunks(const std::vector<std::uint8_t>& file);
std::uint32_t Be32(const std::uint8_t* p);

// Photo-like BGRA pixels: smooth gradients with a little noise, alpha varying.
std::vector<std::uint8_t> PhotoPixels(std::int32_t width, std::int32_t height, bool alpha,
                                      std::uint32_t seed = 1);

// Runs a whole export of `pixels` to `path`; returns the final state's result.
struct ExportResult {
  HRESULT hr = E_FAIL;
  std::int32_t state = 0, filled = 0;
};
ExportResult Export(IZelImageExport* exporter, const std::string& path,
                    std::vector<std::uint8_t>& pixels, std::int32_t width, std::int32_t height);

}  // namespace pngtest
