// The image data of the PNG files the exporter writes, on zlib: rows filtered
// with libpng's adaptive heuristic, so the filtered bytes are libpng's, then
// deflated either as one stream, as libpng does it, or in bands of rows on
// several threads, joined into one zlib stream. IDAT chunks are written in
// order as the data is ready.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>

namespace zel::png {

struct ColourChoice;

struct EncodeImage {
  const std::uint8_t* pixels = nullptr;  // BGRA, 4 × width bytes a row, bottom row first
  std::int32_t width = 0;                // both > 0
  std::int32_t height = 0;
  bool interlaced = false;  // Adam7
  std::int32_t level = 6;   // zlib's level: 0..9, or -1 for its default
  // What the rows of the file hold, PNG's colour type and bit depth: 8-bit
  // RGBA, or another type of 8 bits or fewer made from the BGRA pixels (a
  // grey level is the blue byte scaled down to the depth, a palette index is
  // looked up in `colours`), or 16 bits a sample taken from `samples`.
  std::int32_t colorType = 6;
  std::int32_t bitDepth = 8;
  const ColourChoice* colours = nullptr;  // colour type 3: the palette
  // 16-bit samples in the file's channel order, top row first, width ×
  // channels a row; `pixels` is then not read.
  const std::uint16_t* samples = nullptr;
  std::int32_t sampleChannels =
      0;  // values a pixel in `samples`: the file's, or one more (alpha left out)
};

// Both may be called from any of the encoder's threads at once.
struct EncodeHooks {
  std::function<void()> checkCancel;            // throws errCancelled to stop
  std::function<void(std::int32_t)> addFilled;  // pixels done, once per row
};

// The environment variable that lowers the threads of an export.
inline constexpr const char* kThreadsVariable = "ZELIMGIO_PNG_THREADS";

// One thread per CPU this process may run on, or fewer when
// ZELIMGIO_PNG_THREADS holds a smaller positive number.
int EncodeThreads();

// Writes the IDAT chunks of `image` to `file`. With one thread, or an image
// of a single band, the zlib stream is byte for byte libpng's; otherwise the
// bands are cut where the image decides, so every thread count above one
// writes the same file. Throws errWrite (zlib refuses the level, the file
// refuses the data), errCancelled or errOutOfMemory; what was written stays.
void WriteImageData(std::FILE* file, const EncodeImage& image, int threads,
                    const EncodeHooks& hooks);

// Writes one chunk: length, type, data, CRC. Throws errWrite.
void WriteChunk(std::FILE* file, const char (&type)[5], const std::uint8_t* data, std::size_t size);

}  // namespace zel::png
