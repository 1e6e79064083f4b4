// PNG decoding and encoding through the importer and exporter objects,
// 4096 × 4096 photo-like pixels, beside a direct libpng loop over the same
// file with the same transformations and zlib level (the target: ours within
// 1.05 × the direct loop).
//
//   build/bench/png_bench --benchmark_repetitions=7
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
//
// Interleave the runs: on a shared machine whichever runs first is favoured.
// The SideBySide pairs time both round by round, which a shared machine
// disturbs least; run them alone, without repetitions (ZEL_BENCH_ROUNDS sets
// the rounds):
//
//   build/bench/png_bench --benchmark_filter=SideBySide
//
// The CPU column counts the whole process, the importer's worker included.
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

#include "formats/png/png_export.h"
#include "formats/png/png_import.h"
#include "png_direct.h"
#include "side_by_side.h"

namespace {

using pngbench::ReadDirect;
using pngbench::WriteDirect;

constexpr int kSide = 4096;
constexpr std::size_t kPixels = std::size_t(kSide) * kSide * 4;

enum Kind { kRgb, kRgba, kRgbInterlaced, kRgbaInterlaced };
bool HasAlpha(Kind k) { return k == kRgba || k == kRgbaInterlaced; }
bool Interlaced(Kind k) { return k == kRgbInterlaced || k == kRgbaInterlaced; }

std::uint8_t Photo(int x, int y, int c) {
  // Smooth gradients with a little noise, like a photograph.
  unsigned noise = (unsigned(x) * 2654435761u ^ unsigned(y) * 40503u ^ unsigned(c) * 97u) >> 29;
  return std::uint8_t((x / 16 + y / 24 + c * 40 + int(noise)) & 0xFF);
}

std::uint8_t* Buffer(int which) {
  static std::uint8_t* buffers[3] = {};
  if (!buffers[which]) {
    void* p = nullptr;
    if (posix_memalign(&p, 2 << 20, kPixels)) std::abort();
    madvise(p, kPixels, MADV_HUGEPAGE);
    std::memset(p, 1, kPixels);
    buffers[which] = static_cast<std::uint8_t*>(p);
  }
  return buffers[which];
}

// The caller's BGRA pixels of a kind (buffer 0 RGB, 1 RGBA); buffer 2 is the
// decoding target.
const std::uint8_t* Source(Kind kind) {
  const int which = HasAlpha(kind) ? 1 : 0;
  static bool filled[2] = {};
  std::uint8_t* p = Buffer(which);
  if (!filled[which]) {
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x)
        for (int c = 0; c < 4; ++c)
          p[(std::size_t(y) * kSide + x) * 4 + c] =
              c == 3 && !HasAlpha(kind) ? 255 : Photo(x, y, c);
    filled[which] = true;
  }
  return p;
}

std::string TempDir() {
  return std::filesystem::temp_directory_path() / ("zelimg-bench-" + std::to_string(::getpid()));
}

const std::string& FileFor(Kind kind) {
  static std::map<Kind, std::string> files;
  auto it = files.find(kind);
  if (it != files.end()) return it->second;
  std::filesystem::create_directories(TempDir());
  std::string path = TempDir() + "/k" + std::to_string(int(kind)) + ".png";
  if (!WriteDirect(path, Source(kind), kSide,
                   HasAlpha(kind) ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                   Interlaced(kind) ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, 6))
    std::abort();
  return files[kind] = path;
}

// One decoding through the importer, into buffer 2.
bool DecodeObjects(const std::string& path, std::uint8_t* out) {
  ComPtr<IZelImageImport> p;
  zel::CreatePngImport(nullptr, IidOf<IZelImageImport>(), p.put_void());
  if (p->InitImport(path.c_str()) != S_OK || p->StartReading(out) != S_OK) return false;
  p->WaitReading(INFINITE, nullptr);
  std::int32_t s = 0;
  return p->GetImportState(&s, nullptr, nullptr) == S_OK && s == stateDone;
}

// One encoding through the exporter at its defaults (level 6, not interlaced).
bool EncodeObjects(const std::string& path, const std::uint8_t* in) {
  ComPtr<IZelImageExport> p;
  zel::CreatePngExport(nullptr, IidOf<IZelImageExport>(), p.put_void());
  if (p->InitExport(path.c_str()) != S_OK ||
      p->StartWriting(const_cast<std::uint8_t*>(in), kSide, kSide) != S_OK)
    return false;
  p->WaitWriting(INFINITE, nullptr);
  std::int32_t s = 0;
  return p->GetExportState(&s, nullptr, nullptr) == S_OK && s == stateDone;
}

void Decode(benchmark::State& state, Kind kind) {
  const std::string& path = FileFor(kind);
  std::uint8_t* out = Buffer(2);
  for (auto _ : state) {
    if (!DecodeObjects(path, out)) {
      state.SkipWithError("import failed");
      return;
    }
    benchmark::DoNotOptimize(out[0]);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kPixels));
}

void DecodeDirect(benchmark::State& state, Kind kind) {
  const std::string& path = FileFor(kind);
  std::uint8_t* out = Buffer(2);
  for (auto _ : state) {
    if (!ReadDirect(path, out)) {
      state.SkipWithError("libpng read failed");
      return;
    }
    benchmark::DoNotOptimize(out[0]);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kPixels));
}

void Encode(benchmark::State& state, Kind kind) {
  const std::uint8_t* in = Source(kind);
  std::filesystem::create_directories(TempDir());
  const std::string path = TempDir() + "/out.png";
  for (auto _ : state) {
    if (!EncodeObjects(path, in)) {
      state.SkipWithError("export failed");
      return;
    }
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kPixels));
}

// The exporter always writes RGBA at 8 bits; so does the direct loop.
void EncodeDirect(benchmark::State& state, Kind kind) {
  const std::uint8_t* in = Source(kind);
  std::filesystem::create_directories(TempDir());
  const std::string path = TempDir() + "/direct.png";
  for (auto _ : state) {
    if (!WriteDirect(path, in, kSide, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, 6)) {
      state.SkipWithError("libpng write failed");
      return;
    }
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kPixels));
}

// The same pairs timed round by round (see side_by_side.h).
template <Kind kind>
bool PairDecodeDirect() {
  return ReadDirect(FileFor(kind), Buffer(2));
}
template <Kind kind>
bool PairDecodeObjects() {
  return DecodeObjects(FileFor(kind), Buffer(2));
}
template <Kind kind>
bool PairEncodeDirect() {
  std::filesystem::create_directories(TempDir());
  return WriteDirect(TempDir() + "/direct.png", Source(kind), kSide, PNG_COLOR_TYPE_RGB_ALPHA,
                     PNG_INTERLACE_NONE, 6);
}
template <Kind kind>
bool PairEncodeObjects() {
  std::filesystem::create_directories(TempDir());
  return EncodeObjects(TempDir() + "/out.png", Source(kind));
}

}  // namespace

#define ZEL_PNG_BENCH(fn, name, kind) \
  BENCHMARK_CAPTURE(fn, name, kind)   \
      ->Unit(benchmark::kMillisecond) \
      ->MeasureProcessCPUTime()       \
      ->UseRealTime()
ZEL_PNG_BENCH(DecodeDirect, libpng_rgb, kRgb);
ZEL_PNG_BENCH(Decode, rgb, kRgb);
ZEL_PNG_BENCH(DecodeDirect, libpng_rgba, kRgba);
ZEL_PNG_BENCH(Decode, rgba, kRgba);
ZEL_PNG_BENCH(DecodeDirect, libpng_rgb_interlaced, kRgbInterlaced);
ZEL_PNG_BENCH(Decode, rgb_interlaced, kRgbInterlaced);
ZEL_PNG_BENCH(DecodeDirect, libpng_rgba_interlaced, kRgbaInterlaced);
ZEL_PNG_BENCH(Decode, rgba_interlaced, kRgbaInterlaced);
ZEL_PNG_BENCH(EncodeDirect, libpng_rgb, kRgb);
ZEL_PNG_BENCH(Encode, rgb, kRgb);
ZEL_PNG_BENCH(EncodeDirect, libpng_rgba, kRgba);
ZEL_PNG_BENCH(Encode, rgba, kRgba);

ZEL_SIDE_BY_SIDE(decode_rgb, PairDecodeDirect<kRgb>, PairDecodeObjects<kRgb>);
ZEL_SIDE_BY_SIDE(decode_rgba, PairDecodeDirect<kRgba>, PairDecodeObjects<kRgba>);
ZEL_SIDE_BY_SIDE(decode_rgb_interlaced, PairDecodeDirect<kRgbInterlaced>,
                 PairDecodeObjects<kRgbInterlaced>);
ZEL_SIDE_BY_SIDE(decode_rgba_interlaced, PairDecodeDirect<kRgbaInterlaced>,
                 PairDecodeObjects<kRgbaInterlaced>);
ZEL_SIDE_BY_SIDE(encode_rgb, PairEncodeDirect<kRgb>, PairEncodeObjects<kRgb>);
ZEL_SIDE_BY_SIDE(encode_rgba, PairEncodeDirect<kRgba>, PairEncodeObjects<kRgba>);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(TempDir());
}
