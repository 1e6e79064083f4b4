// Bitmap decoding through the importer at 1, 4, 8, 8 run-length, 16, 24 and
// 32 bits, and encoding through the exporter at 16, 24 and 32 bits, of
// 4096 × 4096 pixels, in bytes of caller pixels per second, beside two
// baselines: reading the 32-bit file into memory and copying it once, and
// writing the buffer to a file once; and row encoding alone, without the file.
//
//   build/bench/bitmap_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "formats/bitmap/bitmap_export.h"
#include "formats/bitmap/bitmap_import.h"
#include "formats/bitmap/bitmap_rider.h"

namespace {

// Measures how fast the bitmap importer and exporter move a 64 MiB picture. FileFor builds an
// input file when a kind is first asked for and remembers its path, while PixelBuffer hands out
// one buffer for the whole process. Import decodes into that buffer and Export encodes from it, so
// an export that runs after an import writes whatever that import left there. Both make a new
// object per iteration, start it, wait for it and check its final state. The temporary files must
// last until main deletes their directory.
constexpr int kSide = 4096;
constexpr std::size_t kOutput = std::size_t(kSide) * kSide * 4;

enum Kind { k1, k4, k8, kRle8, k16, k24, k32 };

// The shift by 29 keeps the top three bits, so the noise is 0 to 7. For x = 160, y = 48, c = 1 the
// gradient is 10 + 2 + 40 = 52, and the result lies between 52 and 59. Sums above 255 wrap.
std::uint8_t Photo(int x, int y, int c) {
  // Smooth gradients with a little noise, like a photograph: few long runs.
  unsigned noise = (unsigned(x) * 2654435761u ^ unsigned(y) * 40503u ^ unsigned(c) * 97u) >> 29;
  return std::uint8_t((x / 16 + y / 24 + c * 40 + int(noise)) & 0xFF);
}

// Appends the low bytes of v, lowest first, as bitmap headers need: 0x4D42 in two bytes becomes 42
// 4D, the letters BM.
void Put(std::vector<std::uint8_t>& f, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) f.push_back(std::uint8_t(v >> (8 * i)));
}

std::vector<std::uint8_t> MakeFile(Kind kind) {
  const int bits = kind == k1    ? 1
                   : kind == k4  ? 4
                   : kind == k16 ? 16
                   : kind == k24 ? 24
                   : kind == k32 ? 32
                                 : 8;
  // Only depths up to 8 bits carry a palette, with one 4-byte entry per possible pixel value: 2,
  // 16 or 256 entries.
  const int entries = bits <= 8 ? 1 << bits : 0;
  // Rows are padded to a multiple of 4 bytes. At 1 bit, (4096 + 31) / 32 * 4 gives 512 bytes.
  const std::size_t rowBytes = (std::size_t(bits) * kSide + 31) / 32 * 4;
  std::vector<std::uint8_t> f;
  // The extra 64 bytes per row cover the run-length overhead: a literal row takes 17 count pairs
  // and an end mark, 36 bytes beyond its 4096 pixels.
  f.reserve(54 + 4 * entries + rowBytes * kSide + kSide * 64);
  // The pixels start after the 14-byte file header, the 40-byte info header and the palette, so at
  // 54 + 4 * 256 = 1078 for 8 bits.
  Put(f, 0x4D42, 2), Put(f, 0, 4), Put(f, 0, 4), Put(f, 54 + 4 * entries, 4);
  // A positive height means that the bottom row is stored first.
  Put(f, 40, 4), Put(f, kSide, 4), Put(f, kSide, 4), Put(f, 1, 2), Put(f, bits, 2);
  Put(f, kind == kRle8 ? 1 : 0, 4), Put(f, 0, 4), Put(f, 0, 4), Put(f, 0, 4), Put(f, 0, 4),
      Put(f, 0, 4);
  for (int i = 0; i < entries; ++i) Put(f, std::uint32_t(i * 0x010203) | 0u, 4);
  for (int y = 0; y < kSide; ++y) {
    if (kind == kRle8) {
      // Half the rows flat runs of 64, half literal runs of 254 noisy bytes.
      for (int x = 0; x < kSide;) {
        if (y % 2 == 0) {
          f.push_back(64), f.push_back(std::uint8_t(x / 64 + y));
          x += 64;
        } else {
          // A row splits into sixteen literals of 254 and one of 32. Both counts are even, so no
          // padding byte is needed after a literal, and both exceed 2, below which the count would
          // be read as an escape code. Another kSide has to keep this true.
          int n = std::min(254, kSide - x);
          f.push_back(0), f.push_back(std::uint8_t(n));
          for (int i = 0; i < n; ++i) f.push_back(Photo(x + i, y, 0));
          x += n;
        }
      }
      // The pair 0, 0 marks the end of a row.
      f.push_back(0), f.push_back(0);
      continue;
    }
    for (std::size_t i = 0; i < rowBytes; ++i) f.push_back(Photo(int(i), y, int(i % 3)));
  }
  return f;
}

// The process id keeps benchmarks that run at the same time out of each other's files.
std::string Dir() {
  return std::filesystem::temp_directory_path() /
         ("zelimg-bitmap-bench-" + std::to_string(::getpid()));
}

// The returned reference stays valid while other kinds are added, because std::map does not move
// its elements.
const std::string& FileFor(Kind kind) {
  static std::map<Kind, std::string> files;
  auto it = files.find(kind);
  if (it != files.end()) return it->second;
  std::filesystem::create_directories(Dir());
  std::string path = Dir() + "/k" + std::to_string(int(kind)) + ".bmp";
  auto bytes = MakeFile(kind);
  FILE* out = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);
  return files[kind] = path;
}

// A pixel buffer faulted in once, outside the timed loop.
std::uint8_t* PixelBuffer() {
  static std::uint8_t* buffer = [] {
    void* p = nullptr;
    // Aligned to 2 MiB, the usual huge page size on x86-64, so that the advice below can apply
    // from the first byte.
    if (posix_memalign(&p, 2 << 20, kOutput)) std::abort();
    madvise(p, kOutput, MADV_HUGEPAGE);
    // Writing every byte after madvise brings the pages in before timing begins. Index 16390 is
    // pixel 4097, so x = 1, y = 1, c = 2.
    for (std::size_t i = 0; i < kOutput; ++i)
      static_cast<std::uint8_t*>(p)[i] = Photo(int(i / 4 % kSide), int(i / 4 / kSide), int(i % 4));
    return static_cast<std::uint8_t*>(p);
  }();
  return buffer;
}

void Import(benchmark::State& state, Kind kind) {
  const std::string& path = FileFor(kind);
  std::uint8_t* out = PixelBuffer();
  for (auto _ : state) {
    ComPtr<IZelImageImport> p;
    // Creating and releasing the importer is part of the measured time.
    zel::CreateBitmapImport(nullptr, IidOf<IZelImageImport>(), p.put_void());
    if (p->InitImport(path.c_str()) != S_OK || p->StartReading(out) != S_OK) {
      state.SkipWithError("import failed");
      return;
    }
    // The wait's own result is not used; the state read below decides whether the decoding
    // succeeded.
    p->WaitReading(INFINITE, nullptr);
    std::int32_t s = 0;
    if (p->GetImportState(&s, nullptr, nullptr) != S_OK || s != stateDone) {
      state.SkipWithError("import failed");
      return;
    }
    benchmark::DoNotOptimize(out[0]);
  }
  // Counts the 4-byte output pixels whatever the file's depth, so the rates of all kinds can be
  // compared directly.
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kOutput));
}

// The physical limit of reading: the file into memory, copied once.
void ReadBaseline(benchmark::State& state, Kind kind) {
  const std::string& path = FileFor(kind);
  std::uint8_t* out = PixelBuffer();
  std::size_t size = std::filesystem::file_size(path);
  static std::vector<std::uint8_t> staging;
  // Resizing fills the vector with zeros, which touches its memory before the timed loop.
  staging.resize(size);
  for (auto _ : state) {
    FILE* in = std::fopen(path.c_str(), "rb");
    std::size_t got = std::fread(staging.data(), 1, size, in);
    std::fclose(in);
    // The 32-bit file is 54 header bytes longer than the pixel buffer, so the copy is capped at
    // kOutput.
    std::memcpy(out, staging.data(), std::min(got, kOutput));
    benchmark::DoNotOptimize(out[0]);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kOutput));
}

void Export(benchmark::State& state, int type) {
  std::uint8_t* pixels = PixelBuffer();
  std::filesystem::create_directories(Dir());
  const std::string path = Dir() + "/out.bmp";
  for (auto _ : state) {
    ComPtr<IZelImageExport> p;
    zel::CreateBitmapExport(nullptr, IidOf<IZelImageExport>(), p.put_void());
    // Here type is the bit depth, set before InitExport opens the export.
    p.try_query<IBitmapExportCtrl>()->put_Type(BYTE(type));
    if (p->InitExport(path.c_str()) != S_OK || p->StartWriting(pixels, kSide, kSide) != S_OK) {
      state.SkipWithError("export failed to start");
      return;
    }
    p->WaitWriting(INFINITE, nullptr);
    std::int32_t s = 0;
    if (p->GetExportState(&s, nullptr, nullptr) != S_OK || s != stateDone) {
      state.SkipWithError("export failed");
      return;
    }
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kOutput));
}

// The physical limit of writing: the buffer written to a file once.
void WriteBaseline(benchmark::State& state) {
  std::uint8_t* pixels = PixelBuffer();
  std::filesystem::create_directories(Dir());
  const std::string path = Dir() + "/out.raw";
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. A failed
    // open also ends here, as write then returns -1 and done stays 0.
    while (done < kOutput) {
      ssize_t n = ::write(fd, pixels + done, kOutput - done);
      if (n <= 0) break;
      done += std::size_t(n);
    }
    ::close(fd);
    if (done != kOutput) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kOutput));
}

// Row encoding alone, into a channel that takes the bytes and keeps none: what
// the exporter costs beyond the file system's write path.
class DiscardChannel : public zel::TLChannel {
 public:
  // Reporting the full count tells the caller that every byte was taken.
  std::int32_t Write(const void*, std::int32_t count) override { return count; }
};

void EncodeRows(benchmark::State& state, int type) {
  std::uint8_t* pixels = PixelBuffer();
  zel::bitmap::InfoHeader header;
  zel::bitmap::Put32(header.bytes + zel::bitmap::kSize, 40);
  zel::bitmap::Put32(header.bytes + zel::bitmap::kWidth, kSide);
  zel::bitmap::Put32(header.bytes + zel::bitmap::kHeight, kSide);
  zel::bitmap::Put16(header.bytes + zel::bitmap::kBitCount, std::uint16_t(type));
  DiscardChannel channel;
  zel::TLBitmapRider rider;
  // The rider gets its size and depth from the header, so the fields are filled in first.
  rider.Setup(header, nullptr);
  rider.SetChannel(&channel);
  for (auto _ : state)
    for (int y = 0; y < kSide; ++y) rider.Write(pixels + std::size_t(y) * kSide * 4, kSide * 4);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kOutput));
}

}  // namespace

// Wall time is used here and for the importer and exporter, because time spent waiting for files
// or for another thread does not show in the calling thread's CPU time.
BENCHMARK_CAPTURE(ReadBaseline, read_and_copy_32, k32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Import, read_32, k32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Import, read_24, k24)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Import, read_16, k16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Import, read_8, k8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Import, read_8_rle, kRle8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Import, read_4, k4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Import, read_1, k1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(WriteBaseline)->Name("write_buffer_once")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Export, write_32, 32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Export, write_24, 24)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Export, write_16, 16)->Unit(benchmark::kMillisecond)->UseRealTime();
// Without UseRealTime the rate is based on CPU time, which suits a loop that touches no file.
BENCHMARK_CAPTURE(EncodeRows, rows_only_24, 24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(EncodeRows, rows_only_16, 16)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Comes last because FileFor's cached paths are used by benchmarks throughout the run.
  std::filesystem::remove_all(Dir());
}
