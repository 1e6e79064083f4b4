// Targa encoding of a 4096 × 4096 buffer through the exporter, at 32, 24 and
// 16 bits with and without run-length coding, in bytes of input pixels per
// second, beside a baseline that writes the same buffer to a file once.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "formats/targa/targa_export.h"
#include "formats/targa/targa_rider.h"

namespace {

constexpr std::int32_t kSide = 4096;
constexpr std::size_t kBytes = std::size_t(kSide) * kSide * 4;

std::string OutputPath() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/zelimgio-targa-bench.tga";
}

// A picture like a photograph with flat areas: smooth noisy gradients, where
// neighbours mostly differ, and every eighth band of rows flat.
const std::vector<std::uint8_t>& Picture() {
  static const std::vector<std::uint8_t> pixels = [] {
    std::vector<std::uint8_t> p(kBytes);
    madvise(p.data(), p.size(), MADV_HUGEPAGE);
    std::uint32_t seed = 1;
    for (std::int32_t y = 0; y < kSide; ++y)
      for (std::int32_t x = 0; x < kSide; ++x) {
        std::uint8_t* px = &p[(std::size_t(y) * kSide + std::size_t(x)) * 4];
        if ((y / 64) % 8 == 0) {
          px[0] = 200, px[1] = 180, px[2] = 160, px[3] = 255;
          continue;
        }
        seed = seed * 1664525u + 1013904223u;
        const unsigned noise = seed >> 29;
        px[0] = std::uint8_t(x / 16 + noise);
        px[1] = std::uint8_t(y / 16 + noise);
        px[2] = std::uint8_t((x + y) / 32 + noise);
        px[3] = 255;
      }
    return p;
  }();
  return pixels;
}

// Removes the last run's file outside the timing: cutting a large file that
// the kernel still writes back costs more than writing it.
void FreshFile(benchmark::State& state, const std::string& path) {
  state.PauseTiming();
  ::unlink(path.c_str());
  state.ResumeTiming();
}

void BM_WriteBufferOnce(benchmark::State& state) {
  const auto& pixels = Picture();
  const std::string path = OutputPath();
  for (auto _ : state) {
    FreshFile(state, path);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::size_t done = 0;
    while (done < pixels.size()) {
      ssize_t n = ::write(fd, pixels.data() + done, pixels.size() - done);
      if (n <= 0) break;
      done += std::size_t(n);
    }
    ::close(fd);
    if (done != pixels.size()) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kBytes));
}
BENCHMARK(BM_WriteBufferOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TargaExport(benchmark::State& state) {
  const auto type = static_cast<std::int32_t>(state.range(0));
  const auto rle = static_cast<LONG>(state.range(1));
  std::vector<std::uint8_t> pixels = Picture();
  const std::string path = OutputPath();
  for (auto _ : state) {
    FreshFile(state, path);
    ComPtr<IZelImageExport> p;
    zel::CreateTargaExport(nullptr, IidOf<IZelImageExport>(), p.put_void());
    auto ctrl = p.try_query<ITargaExportCtrl>();
    ctrl->put_Type(type);
    ctrl->put_RLE(rle);
    if (p->InitExport(path.c_str()) != S_OK ||
        p->StartWriting(pixels.data(), kSide, kSide) != S_OK) {
      state.SkipWithError("export failed to start");
      break;
    }
    p->WaitWriting(INFINITE, nullptr);
    std::int32_t done = 0;
    if (p->GetExportState(&done, nullptr, nullptr) != S_OK || done != stateDone) {
      state.SkipWithError("export failed");
      break;
    }
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kBytes));
  state.SetLabel(std::to_string(type) + " bits" + (rle ? ", run-length" : ""));
}
BENCHMARK(BM_TargaExport)
    ->ArgsProduct({{32, 24, 16}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The encoding alone: rows through the rider (and run-length channel) into a
// channel that only counts, so the figure leaves the file system out.
class Discard : public zel::TLChannel {
 public:
  std::int32_t Write(const void*, std::int32_t count) override {
    bytes += std::uint64_t(count);
    return count;
  }
  std::uint64_t bytes = 0;
};

void BM_TargaEncodeRows(benchmark::State& state) {
  const auto type = static_cast<std::uint8_t>(state.range(0));
  const bool rle = state.range(1) != 0;
  const auto& pixels = Picture();
  zel::targa::Header h;
  h.bytes[zel::targa::kImageType] = rle ? 10 : 2;
  h.SetWord(zel::targa::kWidth, kSide);
  h.SetWord(zel::targa::kHeight, kSide);
  h.bytes[zel::targa::kPixelDepth] = type;
  std::uint64_t out = 0;
  for (auto _ : state) {
    zel::TLTargaRider rider;
    rider.Setup(h, nullptr);
    Discard discard;
    zel::TLTargaRLEChannel coder;
    coder.SetPixelSize(type / 8);
    auto owned = std::make_unique<Discard>();
    Discard* sink = owned.get();
    (void)coder.Attach(std::move(owned));
    rider.SetChannel(rle ? static_cast<zel::TLChannel*>(&coder) : &discard);
    for (std::int32_t y = 0; y < kSide; ++y)
      rider.Write(pixels.data() + std::size_t(y) * kSide * 4, kSide * 4);
    out = rle ? sink->bytes : discard.bytes;
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kBytes));
  state.counters["ratio"] = double(out) / double(kBytes);
}
BENCHMARK(BM_TargaEncodeRows)->ArgsProduct({{32, 24, 16}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
