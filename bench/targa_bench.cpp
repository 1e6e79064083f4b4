// Targa decoding through the importer object, 4096 × 4096 pixels, in bytes of
// output pixels per second, beside the physical limit: reading the same file
// into memory and copying it once.
//
//   build/bench/targa_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "formats/targa/targa_import.h"

namespace {

constexpr int kSide = 4096;
constexpr std::size_t kOutput = std::size_t(kSide) * kSide * 4;

// The numeric value goes into the file name and is the key of the path cache, so two kinds must
// not share one.
enum Kind { k32, k24, k16, k8, kMapped, kRlePhoto, kRleFlat };

// The product wraps in 32 bits and the shift by 29 keeps its top three bits, so noise is 0 to 7
// and depends only on position and channel. At x = 160, y = 240, c = 1 the sum is 10 + 10 + 40,
// giving 60 to 67.
std::uint8_t Photo(int x, int y, int c) {
  // Smooth gradients with a little noise, like a photograph: few long runs.
  unsigned noise = (unsigned(x) * 2654435761u ^ unsigned(y) * 40503u ^ unsigned(c) * 97u) >> 29;
  return std::uint8_t((x / 16 + y / 24 + c * 40 + int(noise)) & 0xFF);
}

std::vector<std::uint8_t> MakeFile(Kind kind) {
  std::uint8_t depth = kind == k24                       ? 24
                       : kind == k16                     ? 16
                       : (kind == k8 || kind == kMapped) ? 8
                                                         : 32;
  // Targa image types: 1 is colour-mapped, 2 raw true colour, 3 raw grey and 10 run-length encoded
  // true colour.
  std::uint8_t type = kind == kMapped                           ? 1
                      : kind == k8                              ? 3
                      : (kind == kRlePhoto || kind == kRleFlat) ? 10
                                                                : 2;
  // The 18-byte Targa header, with 16-bit fields low byte first. The map length bytes 0, 1
  // therefore mean 256 entries, and a side of 4096 is stored as 0x00, 0x10.
  std::vector<std::uint8_t> f = {0,
                                 std::uint8_t(kind == kMapped),
                                 type,
                                 0,
                                 0,
                                 std::uint8_t(kind == kMapped ? 0 : 0),
                                 std::uint8_t(kind == kMapped ? 1 : 0),
                                 std::uint8_t(kind == kMapped ? 24 : 0),
                                 0,
                                 0,
                                 0,
                                 0,
                                 std::uint8_t(kSide & 0xFF),
                                 std::uint8_t(kSide >> 8),
                                 std::uint8_t(kSide & 0xFF),
                                 std::uint8_t(kSide >> 8),
                                 depth,
                                 8};
  // The colour map sits between header and pixels, three bytes per entry in blue, green, red
  // order; entry 200 is 200, 55, 100.
  if (kind == kMapped)
    for (int i = 0; i < 256; ++i)
      f.insert(f.end(), {std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i / 2)});
  // Raw packets are the largest case: one header byte per 128 pixels, or 512 bytes, adds kOutput /
  // 512. The spare kOutput / 64 covers that, so the appends below never reallocate.
  f.reserve(f.size() + kOutput + kOutput / 64);
  const int bytes = depth / 8;
  for (int y = 0; y < kSide; ++y) {
    if (kind == kRlePhoto || kind == kRleFlat) {
      for (int x = 0; x < kSide;) {
        if (kind == kRleFlat) {  // long runs of one colour
          // A packet holds at most 128 pixels because its count is stored as n - 1 in seven bits.
          // Packets start afresh on each row, so none crosses a row end; 4096 pixels make 32
          // packets.
          int n = std::min(128, kSide - x);
          // The top bit marks a run: 128 pixels give 0xFF, followed by a single pixel value.
          f.push_back(std::uint8_t(0x80 | (n - 1)));
          for (int c = 0; c < 4; ++c) f.push_back(std::uint8_t((y / 64 + c * 50) & 0xFF));
          x += n;
        } else {  // raw packets of 128 pixels
          int n = std::min(128, kSide - x);
          // With the top bit clear the packet is raw: 127 announces 128 literal pixels.
          f.push_back(std::uint8_t(n - 1));
          for (int i = 0; i < n; ++i)
            for (int c = 0; c < 4; ++c) f.push_back(Photo(x + i, y, c));
          x += n;
        }
      }
    } else {
      for (int x = 0; x < kSide; ++x)
        for (int c = 0; c < bytes; ++c) f.push_back(Photo(x, y, c));
    }
  }
  return f;
}

// Writes each kind's file on first use and returns the cached path afterwards, so repeated calls
// of a benchmark reuse it. References to map values stay valid when other kinds are added.
const std::string& FileFor(Kind kind) {
  static std::map<Kind, std::string> files;
  auto it = files.find(kind);
  if (it != files.end()) return it->second;
  std::string dir =
      std::filesystem::temp_directory_path() / ("zelimg-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = dir + "/k" + std::to_string(int(kind)) + ".tga";
  auto bytes = MakeFile(kind);
  FILE* out = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);
  return files[kind] = path;
}

// A pixel buffer faulted in once, outside the timed loop.
std::uint8_t* OutputBuffer() {
  static std::uint8_t* buffer = [] {
    void* p = nullptr;
    if (posix_memalign(&p, 2 << 20, kOutput)) std::abort();
    // The advice has to come before the memset, whose first touch faults the pages in; the 2 MiB
    // alignment lets huge pages start at the buffer's beginning.
    madvise(p, kOutput, MADV_HUGEPAGE);
    std::memset(p, 1, kOutput);
    return static_cast<std::uint8_t*>(p);
  }();
  return buffer;
}

// Every iteration makes a new importer, so creation, opening and decoding are all timed, while
// writing the file and preparing the buffer happen before the loop.
void Import(benchmark::State& state, Kind kind) {
  const std::string& path = FileFor(kind);
  std::uint8_t* out = OutputBuffer();
  for (auto _ : state) {
    ComPtr<IZelImageImport> p;
    zel::CreateTargaImport(nullptr, IidOf<IZelImageImport>(), p.put_void());
    if (p->InitImport(path.c_str()) != S_OK || p->StartReading(out) != S_OK) {
      state.SkipWithError("import failed");
      return;
    }
    // StartReading may return before the pixels are complete, so the state is checked only after
    // this wait.
    p->WaitReading(INFINITE, nullptr);
    std::int32_t s = 0;
    if (p->GetImportState(&s, nullptr, nullptr) != S_OK || s != stateDone) {
      state.SkipWithError("import failed");
      return;
    }
    benchmark::DoNotOptimize(out[0]);
  }
  // Counts output pixels rather than file bytes, so all kinds compare directly: the 8-bit grey
  // file holds 16 MiB of samples but counts as 64 MiB.
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kOutput));
}

// The physical limit: read the file into memory, copy it once.
void Baseline(benchmark::State& state, Kind kind) {
  const std::string& path = FileFor(kind);
  std::uint8_t* out = OutputBuffer();
  std::size_t size = std::filesystem::file_size(path);
  static std::vector<std::uint8_t> staging;
  // Sized before the loop, so allocation and first touch stay out of the timing.
  staging.resize(size);
  for (auto _ : state) {
    FILE* in = std::fopen(path.c_str(), "rb");
    std::size_t got = std::fread(staging.data(), 1, size, in);
    std::fclose(in);
    // The 32-bit file is 18 header bytes longer than the output buffer, so the copy must be capped
    // at kOutput.
    std::memcpy(out, staging.data(), std::min(got, kOutput));
    benchmark::DoNotOptimize(out[0]);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kOutput));
}

}  // namespace

// Wall-clock time is used because the benchmark thread's CPU time would leave out time spent
// blocked in reads or waits.
BENCHMARK_CAPTURE(Baseline, read_and_copy_32, k32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Import, raw_32, k32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Import, raw_24, k24)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Import, raw_16, k16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Import, grey_8, k8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Import, mapped_8, kMapped)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Import, rle_32_photo, kRlePhoto)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Import, rle_32_flat, kRleFlat)->Unit(benchmark::kMillisecond)->UseRealTime();

// A hand-written main allows the temporary directory to be removed after the last benchmark. The
// path must match the one FileFor builds; if no file was written, remove_all finds nothing and
// does nothing.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                              ("zelimg-bench-" + std::to_string(::getpid())));
}
