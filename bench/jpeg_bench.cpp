// JPEG decoding and encoding through the importer and exporter objects,
// 4096 × 4096 photo-like pixels (baseline 4:2:0 at quality 75, progressive,
// grey), beside a direct libjpeg-turbo loop over the same file with the same
// settings: stdio source or destination, 4-byte blue-green-red pixels, rows
// turned bottom-up, every row handed to the library in one call. The target:
// ours within 1.05 × the direct loop. The ratios are printed at the end.
//
//   build/bench/jpeg_bench --benchmark_repetitions=7
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
//
// The SideBySide pairs time both round by round, which a shared machine
// disturbs least; run them alone, without repetitions:
//
//   build/bench/jpeg_bench --benchmark_filter=SideBySide
//
// Pinning the process to one core (taskset -c 3 ...) takes the placement of
// the importer's worker thread out of the comparison, leaving the work alone.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "formats/jpeg/jpeg_export.h"
#include "formats/jpeg/jpeg_import.h"
#include "side_by_side.h"

namespace {

constexpr int kSide = 4096;
constexpr std::size_t kBytes = std::size_t(kSide) * kSide * 4;

enum Kind { kBaseline, kProgressive, kGrey };
const char* const kNames[] = {"baseline", "progressive", "grey"};

std::uint8_t* Buffer(int which) {
  static std::uint8_t* buffers[2] = {};
  if (!buffers[which]) {
    void* p = nullptr;
    if (posix_memalign(&p, 2 << 20, kBytes)) std::abort();
    madvise(p, kBytes, MADV_HUGEPAGE);
    std::memset(p, 1, kBytes);
    buffers[which] = static_cast<std::uint8_t*>(p);
  }
  return buffers[which];
}

// The caller's pixels (buffer 0): smooth gradients, texture and a little
// noise, like a photograph; buffer 1 is the decoding target.
const std::uint8_t* Source() {
  static bool filled = false;
  std::uint8_t* p = Buffer(0);
  if (!filled) {
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) {
        unsigned noise = (unsigned(x) * 2654435761u ^ unsigned(y) * 40503u) >> 28;
        std::uint8_t* q = p + (std::size_t(y) * kSide + x) * 4;
        q[0] = std::uint8_t((x / 16 + y / 24 + int(noise)) & 0xFF);
        q[1] = std::uint8_t(((x + y) / 32 + (x * y / 4096) % 32 + int(noise)) & 0xFF);
        q[2] = std::uint8_t((200 - y / 24 + ((x / 64) % 2) * 30 + int(noise)) & 0xFF);
        q[3] = 0;
      }
    filled = true;
  }
  return p;
}

// CPU time of the whole process, every thread: the objects decode and encode
// on their worker, which the benchmark's own CPU column does not see.
double ProcessCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
          double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3);
}

double MinorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_minflt);
}

// Starts counting process CPU time and page faults; Stop records them per
// iteration.
struct CpuCounter {
  double start = ProcessCpuMs();
  double faults = MinorFaults();
  void Stop(benchmark::State& state) const {
    if (state.iterations() == 0) return;
    state.counters["cpu_ms"] = (ProcessCpuMs() - start) / double(state.iterations());
    state.counters["faults"] = (MinorFaults() - faults) / double(state.iterations());
  }
};

std::string TempDir() {
  return std::filesystem::temp_directory_path() / ("zelimg-bench-" + std::to_string(::getpid()));
}

struct Error {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};
void Exit(j_common_ptr c) { std::longjmp(reinterpret_cast<Error*>(c->err)->jump, 1); }

// Row pointers of a buffer in the caller's layout, the picture's top first.
JSAMPARRAY TopFirstRows(const std::uint8_t* buffer) {
  static std::map<const std::uint8_t*, std::vector<JSAMPROW>> rows;
  auto& r = rows[buffer];
  if (r.empty())
    for (int i = 0; i < kSide; ++i)
      r.push_back(const_cast<JSAMPROW>(buffer + std::size_t(kSide - 1 - i) * kSide * 4));
  return r.data();
}

// The direct loop, writing, with the exporter's settings for `kind`.
bool WriteDirect(const std::string& path, const std::uint8_t* bgrx, Kind kind) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  jpeg_compress_struct c;
  Error e;
  c.err = jpeg_std_error(&e.pub);
  e.pub.error_exit = Exit;
  if (setjmp(e.jump)) {
    jpeg_destroy_compress(&c);
    std::fclose(f);
    return false;
  }
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = kSide;
  c.image_height = kSide;
  c.input_components = 4;
  c.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 75, TRUE);
  if (kind == kGrey) jpeg_set_colorspace(&c, JCS_GRAYSCALE);
  if (kind == kProgressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  JSAMPARRAY rows = TopFirstRows(bgrx);
  while (c.next_scanline < c.image_height)
    jpeg_write_scanlines(&c, rows + c.next_scanline, c.image_height - c.next_scanline);
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return std::fclose(f) == 0;
}

const std::string& FileFor(Kind kind) {
  static std::map<Kind, std::string> files;
  auto it = files.find(kind);
  if (it != files.end()) return it->second;
  std::filesystem::create_directories(TempDir());
  std::string path = TempDir() + "/" + kNames[kind] + ".jpg";
  if (!WriteDirect(path, Source(), kind)) std::abort();
  return files[kind] = path;
}

// The direct loop, reading: the importer's output layout, straight into the
// buffer with the bottom row last.
bool ReadDirect(const std::string& path, std::uint8_t* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  jpeg_decompress_struct c;
  Error e;
  c.err = jpeg_std_error(&e.pub);
  e.pub.error_exit = Exit;
  if (setjmp(e.jump)) {
    jpeg_destroy_decompress(&c);
    std::fclose(f);
    return false;
  }
  jpeg_create_decompress(&c);
  jpeg_stdio_src(&c, f);
  jpeg_read_header(&c, TRUE);
  c.out_color_space = JCS_EXT_BGRA;
  jpeg_start_decompress(&c);
  JSAMPARRAY rows = TopFirstRows(out);
  while (c.output_scanline < c.output_height)
    jpeg_read_scanlines(&c, rows + c.output_scanline, c.output_height - c.output_scanline);
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  std::fclose(f);
  return true;
}

// One decoding through the importer, into buffer 1.
bool DecodeObjects(const std::string& path, std::uint8_t* out) {
  ComPtr<IZelImageImport> p;
  zel::CreateJpegImport(nullptr, IidOf<IZelImageImport>(), p.put_void());
  if (p->InitImport(path.c_str()) != S_OK || p->StartReading(out) != S_OK) return false;
  p->WaitReading(INFINITE, nullptr);
  std::int32_t s = 0;
  return p->GetImportState(&s, nullptr, nullptr) == S_OK && s == stateDone;
}

// One encoding through the exporter with the settings for `kind`.
bool EncodeObjects(const std::string& path, const std::uint8_t* in, Kind kind) {
  ComPtr<IZelImageExport> p;
  zel::CreateJpegExport(nullptr, IidOf<IZelImageExport>(), p.put_void());
  auto ctrl = p.try_query<IJpegExportCtrl>();
  ctrl->put_Grayscale(kind == kGrey);
  ctrl->put_Progressive(kind == kProgressive);
  if (p->InitExport(path.c_str()) != S_OK ||
      p->StartWriting(const_cast<std::uint8_t*>(in), kSide, kSide) != S_OK)
    return false;
  p->WaitWriting(INFINITE, nullptr);
  std::int32_t s = 0;
  return p->GetExportState(&s, nullptr, nullptr) == S_OK && s == stateDone;
}

void Decode(benchmark::State& state, Kind kind) {
  const std::string& path = FileFor(kind);
  std::uint8_t* out = Buffer(1);
  CpuCounter cpu;
  for (auto _ : state) {
    if (!DecodeObjects(path, out)) {
      state.SkipWithError("import failed");
      return;
    }
    benchmark::DoNotOptimize(out[0]);
  }
  cpu.Stop(state);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kBytes));
}

void DecodeDirect(benchmark::State& state, Kind kind) {
  const std::string& path = FileFor(kind);
  std::uint8_t* out = Buffer(1);
  CpuCounter cpu;
  for (auto _ : state) {
    if (!ReadDirect(path, out)) {
      state.SkipWithError("libjpeg read failed");
      return;
    }
    benchmark::DoNotOptimize(out[0]);
  }
  cpu.Stop(state);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kBytes));
}

void Encode(benchmark::State& state, Kind kind) {
  const std::uint8_t* in = Source();
  std::filesystem::create_directories(TempDir());
  const std::string path = TempDir() + "/out.jpg";
  CpuCounter cpu;
  for (auto _ : state) {
    if (!EncodeObjects(path, in, kind)) {
      state.SkipWithError("export failed");
      return;
    }
  }
  cpu.Stop(state);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kBytes));
}

void EncodeDirect(benchmark::State& state, Kind kind) {
  const std::uint8_t* in = Source();
  std::filesystem::create_directories(TempDir());
  const std::string path = TempDir() + "/direct.jpg";
  CpuCounter cpu;
  for (auto _ : state) {
    if (!WriteDirect(path, in, kind)) {
      state.SkipWithError("libjpeg write failed");
      return;
    }
  }
  cpu.Stop(state);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kBytes));
}

double Fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// With repetitions, the fastest run is reported beside the median: on a shared
// machine it is the steadier measure of the work itself.
#define ZEL_JPEG_BENCH(fn, name, kind) \
  BENCHMARK_CAPTURE(fn, name, kind)    \
      ->Unit(benchmark::kMillisecond)  \
      ->UseRealTime()                  \
      ->ComputeStatistics("min", Fastest)

ZEL_JPEG_BENCH(DecodeDirect, libjpeg_baseline, kBaseline);
ZEL_JPEG_BENCH(Decode, baseline, kBaseline);
ZEL_JPEG_BENCH(DecodeDirect, libjpeg_progressive, kProgressive);
ZEL_JPEG_BENCH(Decode, progressive, kProgressive);
ZEL_JPEG_BENCH(DecodeDirect, libjpeg_grey, kGrey);
ZEL_JPEG_BENCH(Decode, grey, kGrey);
ZEL_JPEG_BENCH(EncodeDirect, libjpeg_baseline, kBaseline);
ZEL_JPEG_BENCH(Encode, baseline, kBaseline);
ZEL_JPEG_BENCH(EncodeDirect, libjpeg_progressive, kProgressive);
ZEL_JPEG_BENCH(Encode, progressive, kProgressive);
ZEL_JPEG_BENCH(EncodeDirect, libjpeg_grey, kGrey);
ZEL_JPEG_BENCH(Encode, grey, kGrey);

// The same pairs timed round by round (see side_by_side.h).
template <Kind kind>
bool PairDecodeDirect() {
  return ReadDirect(FileFor(kind), Buffer(1));
}
template <Kind kind>
bool PairDecodeObjects() {
  return DecodeObjects(FileFor(kind), Buffer(1));
}
template <Kind kind>
bool PairEncodeDirect() {
  std::filesystem::create_directories(TempDir());
  return WriteDirect(TempDir() + "/direct.jpg", Source(), kind);
}
template <Kind kind>
bool PairEncodeObjects() {
  std::filesystem::create_directories(TempDir());
  return EncodeObjects(TempDir() + "/out.jpg", Source(), kind);
}

ZEL_SIDE_BY_SIDE(decode_baseline, PairDecodeDirect<kBaseline>, PairDecodeObjects<kBaseline>);
ZEL_SIDE_BY_SIDE(decode_progressive, PairDecodeDirect<kProgressive>,
                 PairDecodeObjects<kProgressive>);
ZEL_SIDE_BY_SIDE(decode_grey, PairDecodeDirect<kGrey>, PairDecodeObjects<kGrey>);
ZEL_SIDE_BY_SIDE(encode_baseline, PairEncodeDirect<kBaseline>, PairEncodeObjects<kBaseline>);
ZEL_SIDE_BY_SIDE(encode_progressive, PairEncodeDirect<kProgressive>,
                 PairEncodeObjects<kProgressive>);
ZEL_SIDE_BY_SIDE(encode_grey, PairEncodeDirect<kGrey>, PairEncodeObjects<kGrey>);

// Prints as usual, and keeps each benchmark's time for the ratios: the median
// and the fastest of repeated runs, or the one run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      std::string name = r.run_name.str();
      if (name.rfind("SideBySide/", 0) == 0) {
        name = name.substr(11, name.find('/', 11) - 11);
        paired_[name] = {r.counters.at("ratio").value, r.counters.at("ratio_fastest").value,
                         r.counters.at("ours_ms").value, r.counters.at("direct_ms").value};
        continue;
      }
      if (auto cut = name.find("/real_time"); cut != std::string::npos) name.erase(cut);
      const double t = r.GetAdjustedRealTime();
      auto c = r.counters.find("cpu_ms");
      const double cpu = c == r.counters.end() ? 0 : c->second.value;
      if (r.run_type != Run::RT_Aggregate) {
        single_[name] = t;
        cpu_[name] = cpu;
      } else if (r.aggregate_name == "median") {
        median_[name] = t;
        cpu_[name] = cpu;
      } else if (r.aggregate_name == "min") {
        fastest_[name] = t;
      }
    }
  }
  void PrintRatios() const {
    if (!paired_.empty()) {
      std::printf(
          "\nobjects / direct libjpeg-turbo, timed round by round (target at most 1.05):\n");
      for (const auto& [name, p] : paired_)
        std::printf("  %-20s median ratio %.3f   fastest %.3f   (%.2f / %.2f ms)\n", name.c_str(),
                    p.ratio, p.fastest, p.ours, p.direct);
    }
    if (single_.empty() && median_.empty()) return;
    const bool repeated = !median_.empty();
    std::printf("\nobjects / direct libjpeg-turbo, %s (target at most 1.05):\n",
                repeated ? "median and fastest run" : "one run");
    for (const char* op : {"Decode", "Encode"})
      for (const char* kind : kNames) {
        const std::string ours = std::string(op) + "/" + kind;
        const std::string direct = std::string(op) + "Direct/libjpeg_" + kind;
        if (repeated) {
          if (!median_.count(ours) || !median_.count(direct)) continue;
          std::printf(
              "  %s %-12s median %7.2f / %7.2f ms = %.3f   fastest %7.2f / %7.2f ms = %.3f"
              "   cpu %7.2f / %7.2f ms = %.3f\n",
              op, kind, median_.at(ours), median_.at(direct), median_.at(ours) / median_.at(direct),
              fastest_.at(ours), fastest_.at(direct), fastest_.at(ours) / fastest_.at(direct),
              cpu_.at(ours), cpu_.at(direct), cpu_.at(ours) / cpu_.at(direct));
        } else if (single_.count(ours) && single_.count(direct)) {
          std::printf("  %s %-12s %7.2f / %7.2f ms = %.3f\n", op, kind, single_.at(ours),
                      single_.at(direct), single_.at(ours) / single_.at(direct));
        }
      }
  }

 private:
  struct Paired {
    double ratio, fastest, ours, direct;
  };
  std::map<std::string, double> single_, median_, fastest_, cpu_;
  std::map<std::string, Paired> paired_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  std::filesystem::remove_all(TempDir());
}
