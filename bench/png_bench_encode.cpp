// Part of png_bench: encoding 4096 × 4096 RGBA images through the exporter at levels 1, 6 and 9 on 1, 2, 4, 8 and 15 threads
// (ZELIMGIO_PNG_THREADS), beside the direct libpng loop at the same level.
//
//   build/bench/png_bench --benchmark_filter=EncodeThreads
//
// Each round runs the direct loop once and the exporter once per thread
// count, in an order turned by one every round. Counters: t1 ... t15, the
// median of the rounds' ratios exporter ÷ libpng; libpng_ms, its median
// time; size_t1 and size_bands, the exporter's file on one thread and on
// more (the same file for every count above one, which the run checks),
// divided by libpng's. ZEL_BENCH_ROUNDS sets the rounds (default 15).
#include <benchmark/benchmark.h>
#include <png.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "formats/png/png_encoder.h"
#include "formats/png/png_export.h"
#include "png_direct.h"
#include "side_by_side.h"

namespace {

using pngbench::WriteDirect;

constexpr int kSide = 4096;
constexpr std::size_t kBytes = std::size_t(kSide) * kSide * 4;
constexpr int kThreads[] = {1, 2, 4, 8, 15};

enum Image { kPhoto, kSmooth, kOpaque };

// kPhoto: gradients with noise in every sample, as a photograph's sensor
// leaves it, and a varying alpha. kSmooth: png_bench's decoding image, whose
// noise repeats along the rows, so it deflates some 900 to 1.
const std::uint8_t* Pixels(Image image) {
  static std::uint8_t* pixels[3] = {};
  if (pixels[image]) return pixels[image];
  void* p = nullptr;
  if (posix_memalign(&p, 2 << 20, kBytes)) std::abort();
  madvise(p, kBytes, MADV_HUGEPAGE);
  auto* b = static_cast<std::uint8_t*>(p);
  std::uint32_t state = 1;
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x)
      for (int c = 0; c < 4; ++c) {
        std::uint8_t& v = b[(std::size_t(y) * kSide + x) * 4 + c];
        if (image == kSmooth) {
          unsigned noise =
              (unsigned(x) * 2654435761u ^ unsigned(y) * 40503u ^ unsigned(c) * 97u) >> 29;
          v = std::uint8_t((x / 16 + y / 24 + c * 40 + int(noise)) & 0xFF);
        } else {
          state = state * 1664525u + 1013904223u;
          const int noise = int(state >> 29);  // 0..7
          const int base = c == 0 ? x / 16 : c == 1 ? y / 16 : c == 2 ? (x + y) / 24 : 255 - x / 32;
          v = std::uint8_t((base + noise + (c == 3 ? 0 : (x / 256) * (y / 256))) & 0xFF);
          if (image == kOpaque && c == 3) v = 255;
        }
      }
  return pixels[image] = b;
}

std::string OutPath(const char* name) {
  static const std::string dir = [] {
    std::string d =
        std::filesystem::temp_directory_path() / ("zelimg-bench-enc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                      ("zelimg-bench-enc-" + std::to_string(::getpid())),
                                  ec);
    });
    return d;
  }();
  return dir + "/" + name;
}

bool EncodeExporter(const std::string& path, Image image, int level, bool interlaced, int threads,
                    LONG colour) {
  setenv(zel::png::kThreadsVariable, std::to_string(threads).c_str(), 1);
  ComPtr<IZelImageExport> p;
  zel::CreatePngExport(nullptr, IidOf<IZelImageExport>(), p.put_void());
  ComPtr<IPngExportCtrl> ctrl;
  p->QueryInterface(IidOf<IPngExportCtrl>(), ctrl.put_void());
  ctrl->put_Compression(level);
  ctrl->put_Interlaced(interlaced ? 1 : 0);
  if (colour) {
    ComPtr<IPngExportColour> c;
    p->QueryInterface(IidOf<IPngExportColour>(), c.put_void());
    c->put_ColourType(colour);
  }
  if (p->InitExport(path.c_str()) != S_OK ||
      p->StartWriting(const_cast<std::uint8_t*>(Pixels(image)), kSide, kSide) != S_OK)
    return false;
  p->WaitWriting(INFINITE, nullptr);
  std::int32_t s = 0;
  const bool done = p->GetExportState(&s, nullptr, nullptr) == S_OK && s == stateDone;
  unsetenv(zel::png::kThreadsVariable);
  return done;
}

double FileSize(const std::string& path) { return double(std::filesystem::file_size(path)); }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void EncodeThreads(benchmark::State& state, Image image, int level, bool interlaced,
                   LONG colour = 0) {
  using Clock = std::chrono::steady_clock;
  constexpr int kRuns = int(std::size(kThreads)) + 1;  // run 0: libpng
  std::vector<double> ratios[kRuns];
  std::vector<double> direct;
  std::size_t round = 0;
  for (auto _ : state) {
    double ms[kRuns] = {};
    for (int k = 0; k < kRuns; ++k) {
      const int run = int((std::size_t(k) + round) % kRuns);
      const auto start = Clock::now();
      const bool ok =
          run == 0
              ? WriteDirect(OutPath("libpng.png"), Pixels(image), kSide, PNG_COLOR_TYPE_RGB_ALPHA,
                            interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, level)
              : EncodeExporter(OutPath(("t" + std::to_string(kThreads[run - 1]) + ".png").c_str()),
                               image, level, interlaced, kThreads[run - 1], colour);
      ms[run] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (!ok) {
        state.SkipWithError("an encode failed");
        return;
      }
    }
    ++round;
    direct.push_back(ms[0]);
    for (int run = 1; run < kRuns; ++run) ratios[run].push_back(ms[run] / ms[0]);
  }
  for (int run = 1; run < kRuns; ++run)
    state.counters["t" + std::to_string(kThreads[run - 1])] = zelbench::Median(ratios[run]);
  state.counters["libpng_ms"] = zelbench::Median(direct);
  const double reference = FileSize(OutPath("libpng.png"));
  state.counters["size_t1"] = FileSize(OutPath("t1.png")) / reference;
  state.counters["size_bands"] = FileSize(OutPath("t15.png")) / reference;
  const auto file = [](int threads) {
    return ReadAll(OutPath(("t" + std::to_string(threads) + ".png").c_str()));
  };
  const std::string bands = file(2);
  for (int threads : kThreads)
    if (threads > 1 && file(threads) != bands)
      state.SkipWithError("thread counts wrote different files");
}

}  // namespace

#define ZEL_ENCODE_THREADS(name, image, level, interlaced)         \
  BENCHMARK_CAPTURE(EncodeThreads, name, image, level, interlaced) \
      ->Iterations(zelbench::Rounds())                             \
      ->Unit(benchmark::kMillisecond)
ZEL_ENCODE_THREADS(photo_level1, kPhoto, 1, false);
ZEL_ENCODE_THREADS(photo_level6, kPhoto, 6, false);
ZEL_ENCODE_THREADS(photo_level9, kPhoto, 9, false);
ZEL_ENCODE_THREADS(photo_level6_adam7, kPhoto, 6, true);
ZEL_ENCODE_THREADS(smooth_level1, kSmooth, 1, false);
ZEL_ENCODE_THREADS(smooth_level6, kSmooth, 6, false);
ZEL_ENCODE_THREADS(smooth_level9, kSmooth, 9, false);
// The colour type chosen from the picture: the photo's alpha varies (the
// look ends in its first pixels, RGBA as above); the opaque photo is looked
// at whole and written as RGB, against libpng's RGBA of the same pixels.
BENCHMARK_CAPTURE(EncodeThreads, photo_level6_chosen, kPhoto, 6, false, pngColourFromPicture)
    ->Iterations(zelbench::Rounds())
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(EncodeThreads, opaque_level6_chosen, kOpaque, 6, false, pngColourFromPicture)
    ->Iterations(zelbench::Rounds())
    ->Unit(benchmark::kMillisecond);
