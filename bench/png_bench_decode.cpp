// Part of png_bench: decoding 4096 × 4096 files through the importer beside
// the direct libpng loop (the importer's transformations, one png_read_row
// per image row and pass, straight into a BGRA buffer). Files written by
// libpng at level 6: photo-like RGBA and RGB (gradients with 2 bits of noise
// in every sample), noise-heavy RGBA (5 bits of noise), photo-like RGBA in Adam7, an
// 8-bit palette with tRNS, photo-like 16-bit RGBA, and smooth RGBA (no noise:
// libpng filters nine rows in ten with Paeth); and photo-like RGBA with a
// tEXt chunk after the image data, as ImageMagick writes one, and in IDAT
// chunks of 16 bytes.
//
//   build/bench/png_bench --benchmark_filter='DecodeVsLibpng|InflateVsLibpng'
//
// InflateVsLibpng sets ISA-L's inflate of the same image data alone, from
// memory into one buffer, beside the same loop.
//
// Counters as in side_by_side.h: ratio is the median of the rounds' ratios
// importer ÷ libpng. ZEL_BENCH_ROUNDS sets the rounds (default 15).
#include <benchmark/benchmark.h>
#include <png.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <isa-l/igzip_lib.h>

#include "formats/png/png_import.h"
#include "formats/png/read/chunks.h"
#include "png_direct.h"
#include "side_by_side.h"

namespace {

using pngbench::ReadDirect;

constexpr std::uint32_t kSide = 4096;
constexpr std::size_t kBytes = std::size_t(kSide) * kSide * 4;

enum Case {
  kPhotoRgba,
  kPhotoRgb,
  kNoiseRgba,
  kPhotoAdam7,
  kPalette,
  kPhotoRgba16,
  kSmoothRgba,
  kPhotoTextAfter,
  kPhotoTinyChunks
};

struct Shape {
  int type, depth, interlace, noiseBits;
  bool textAfter = false;
  std::size_t chunkBytes = 8192;
};
Shape ShapeOf(Case c) {
  switch (c) {
    case kPhotoRgba: return {PNG_COLOR_TYPE_RGB_ALPHA, 8, PNG_INTERLACE_NONE, 2};
    case kPhotoRgb: return {PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_NONE, 2};
    case kNoiseRgba: return {PNG_COLOR_TYPE_RGB_ALPHA, 8, PNG_INTERLACE_NONE, 5};
    case kPhotoAdam7: return {PNG_COLOR_TYPE_RGB_ALPHA, 8, PNG_INTERLACE_ADAM7, 2};
    case kPalette: return {PNG_COLOR_TYPE_PALETTE, 8, PNG_INTERLACE_NONE, 2};
    case kPhotoRgba16: return {PNG_COLOR_TYPE_RGB_ALPHA, 16, PNG_INTERLACE_NONE, 2};
    case kSmoothRgba: return {PNG_COLOR_TYPE_RGB_ALPHA, 8, PNG_INTERLACE_NONE, 0};
    case kPhotoTextAfter: return {PNG_COLOR_TYPE_RGB_ALPHA, 8, PNG_INTERLACE_NONE, 2, true};
    case kPhotoTinyChunks: return {PNG_COLOR_TYPE_RGB_ALPHA, 8, PNG_INTERLACE_NONE, 2, false, 16};
  }
  return {};
}

std::string Dir() {
  return std::filesystem::temp_directory_path() /
         ("zelimg-bench-decode-" + std::to_string(::getpid()));
}

// Smooth gradients plus `noiseBits` of noise in every sample.
void FillRow(std::vector<png_byte>& row, std::uint32_t y, const Shape& s, std::uint32_t& seed) {
  const int channels = s.type == PNG_COLOR_TYPE_PALETTE ? 1 : s.type == PNG_COLOR_TYPE_RGB ? 3 : 4;
  const std::uint32_t mask = (1u << s.noiseBits) - 1;
  for (std::uint32_t x = 0; x < kSide; ++x)
    for (int c = 0; c < channels; ++c) {
      seed = seed * 1664525u + 1013904223u;
      const std::uint32_t smooth = (x / 9 + y / 13 + std::uint32_t(c) * 50 + (x * y >> 16)) & 0xFF;
      const std::uint32_t v = (smooth + ((seed >> 20) & mask)) & 0xFF;
      const std::size_t i = std::size_t(x) * std::size_t(channels) + std::size_t(c);
      if (s.depth == 16) {
        row[2 * i] = png_byte(v);
        row[2 * i + 1] = png_byte(seed >> 8);
      } else {
        row[i] = png_byte(v);
      }
    }
}

const std::string& FileFor(Case c) {
  static std::map<Case, std::string> files;
  if (auto it = files.find(c); it != files.end()) return it->second;
  std::filesystem::create_directories(Dir());
  const std::string path = Dir() + "/d" + std::to_string(int(c)) + ".png";
  const Shape s = ShapeOf(c);
  FILE* f = std::fopen(path.c_str(), "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (!f || setjmp(png_jmpbuf(png))) std::abort();
  png_init_io(png, f);
  png_set_IHDR(png, info, kSide, kSide, s.depth, s.type, s.interlace, 0, 0);
  png_set_compression_level(png, 6);
  png_set_compression_buffer_size(png, s.chunkBytes);
  if (s.type == PNG_COLOR_TYPE_PALETTE) {
    png_color palette[256];
    png_byte alpha[256];
    for (int i = 0; i < 256; ++i) {
      palette[i] = {png_byte(i), png_byte(255 - i), png_byte(i * 3)};
      alpha[i] = png_byte(255 - i / 4);
    }
    png_set_PLTE(png, info, palette, 256);
    png_set_tRNS(png, info, alpha, 256, nullptr);
  }
  png_write_info(png, info);
  std::vector<png_byte> row(png_get_rowbytes(png, info));
  const int passes = s.interlace ? png_set_interlace_handling(png) : 1;
  for (int pass = 0; pass < passes; ++pass) {
    std::uint32_t seed = 12345;
    for (std::uint32_t y = 0; y < kSide; ++y) {
      FillRow(row, y, s, seed);
      png_write_row(png, row.data());
    }
  }
  if (s.textAfter) {
    // Set after the header chunks were written: png_write_end writes it.
    png_text text{};
    text.compression = PNG_TEXT_COMPRESSION_NONE;
    text.key = const_cast<char*>("Comment");
    text.text = const_cast<char*>("written after the image data");
    png_set_text(png, info, &text, 1);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  if (std::fclose(f) != 0) std::abort();
  return files[c] = path;
}

std::uint8_t* Target() {
  static std::uint8_t* p = [] {
    void* q = nullptr;
    if (posix_memalign(&q, 2 << 20, kBytes)) std::abort();
    madvise(q, kBytes, MADV_HUGEPAGE);
    std::memset(q, 1, kBytes);
    return static_cast<std::uint8_t*>(q);
  }();
  return p;
}

bool ReadObjects(const std::string& path, std::uint8_t* out) {
  ComPtr<IZelImageImport> p;
  zel::CreatePngImport(nullptr, IidOf<IZelImageImport>(), p.put_void());
  if (p->InitImport(path.c_str()) != S_OK || p->StartReading(out) != S_OK) return false;
  p->WaitReading(INFINITE, nullptr);
  std::int32_t s = 0;
  return p->GetImportState(&s, nullptr, nullptr) == S_OK && s == stateDone;
}

template <Case c>
bool Direct() {
  return ReadDirect(FileFor(c), Target());
}
template <Case c>
bool Objects() {
  return ReadObjects(FileFor(c), Target());
}

struct Cleanup {
  // ZEL_BENCH_KEEP leaves the files for inspection.
  ~Cleanup() {
    if (!std::getenv("ZEL_BENCH_KEEP")) std::filesystem::remove_all(Dir());
  }
} cleanup;

}  // namespace

// ISA-L's inflate of a file's image data alone, from memory into one
// buffer: the part of decoding that the other stages run beside.
std::vector<std::uint8_t> ImageData(const std::string& path) {
  std::vector<std::uint8_t> file(std::filesystem::file_size(path)), data;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f || std::fread(file.data(), 1, file.size(), f) != file.size()) std::abort();
  std::fclose(f);
  for (std::size_t pos = 8; pos + 12 <= file.size();) {
    const std::size_t n = zel::png::Be32(&file[pos]);
    if (std::memcmp(&file[pos + 4], "IDAT", 4) == 0)
      data.insert(data.end(), file.begin() + long(pos + 8), file.begin() + long(pos + 8 + n));
    pos += 12 + n;
  }
  return data;
}

template <Case c>
bool InflateAlone() {
  static std::vector<std::uint8_t> stream = ImageData(FileFor(c));
  // Room for the filtered rows of the largest case, 16-bit RGBA.
  static std::vector<std::uint8_t> out(2 * kBytes + (std::size_t(1) << 20), 1);
  inflate_state state;
  isal_inflate_init(&state);
  state.crc_flag = ISAL_ZLIB;
  state.next_in = stream.data();
  state.avail_in = std::uint32_t(stream.size());
  state.next_out = out.data();
  state.avail_out = std::uint32_t(out.size());
  return isal_inflate(&state) == ISAL_DECOMP_OK && state.block_state == ISAL_BLOCK_FINISH;
}

#define ZEL_DECODE_CASE(name, c)                                  \
  ZEL_SIDE_BY_SIDE(DecodeVsLibpng_##name, Direct<c>, Objects<c>); \
  ZEL_SIDE_BY_SIDE(InflateVsLibpng_##name, Direct<c>, InflateAlone<c>)
ZEL_DECODE_CASE(photo_rgba, kPhotoRgba);
ZEL_DECODE_CASE(photo_rgb, kPhotoRgb);
ZEL_DECODE_CASE(noise_rgba, kNoiseRgba);
ZEL_DECODE_CASE(photo_rgba_adam7, kPhotoAdam7);
ZEL_DECODE_CASE(palette8, kPalette);
ZEL_DECODE_CASE(photo_rgba16, kPhotoRgba16);
ZEL_DECODE_CASE(smooth_rgba, kSmoothRgba);
ZEL_DECODE_CASE(photo_rgba_text_after, kPhotoTextAfter);
ZEL_DECODE_CASE(photo_rgba_16_byte_chunks, kPhotoTinyChunks);
