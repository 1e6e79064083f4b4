// The common exporter's contract, through the Targa exporter: states, result
// codes, progress, cancel, wait and release while the worker runs. The worker
// writes into a FIFO, so the tests decide how far it gets by draining it.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "formats/bitmap/bitmap_export.h"
#include "formats/jpeg/jpeg_export.h"
#include "formats/png/png_export.h"
#include "formats/targa/targa_export.h"
#include "formats/targa/targa_import.h"
#include "support/test_support.h"

namespace zel {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr HRESULT kCancelled = static_cast<HRESULT>(0x800704C7u);
constexpr HRESULT kAlreadyInitialised = static_cast<HRESULT>(0x800704DFu);

ComPtr<IZelImageExport> NewExporter() {
  ComPtr<IZelImageExport> p;
  EXPECT_EQ(CreateTargaExport(nullptr, IidOf<IZelImageExport>(), p.put_void()), S_OK);
  return p;
}

struct Status {
  HRESULT hr;
  std::int32_t state, filled;
  double percent;
};
Status StateOf(IZelImageExport* p) {
  Status s{E_UNEXPECTED, -1, -1, -1};
  s.hr = p->GetExportState(&s.state, &s.filled, &s.percent);
  return s;
}

std::uintmax_t SizeOf(const std::string& path) { return std::filesystem::file_size(path); }

// The reading end of a FIFO with a pipe of one row. Rows of 128 KiB go from
// the caller's buffer straight to the pipe, one per write (narrower rows are
// written in bands of several), so a row blocks until the test drains.
class Drain {
 public:
  static constexpr std::int32_t kWidth = 32768;  // 128 KiB rows at 32 bits
  static constexpr std::size_t kRow = kWidth * 4;

  explicit Drain(const std::string& name) : path_(zeltest::TempPath(name)) {
    ::unlink(path_.c_str());
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    fd_ = ::open(path_.c_str(), O_RDWR);  // never blocks; the exporter's open neither
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::fcntl(fd_, F_SETPIPE_SZ, int(kRow)), int(kRow));
  }
  ~Drain() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Reads exactly `bytes` from the pipe.
  void Take(std::size_t bytes) {
    std::vector<char> chunk(65536);
    while (bytes) {
      ssize_t n = ::read(fd_, chunk.data(), std::min(bytes, chunk.size()));
      ASSERT_GT(n, 0);
      bytes -= std::size_t(n);
    }
  }
  // Waits (bounded) until more than `bytes` wait in the pipe. With the pipe
  // drained to half a row, more than half a row queued means the writer has
  // gone past its cancel checks into the next row, which it cannot finish.
  bool WaitQueuedOver(std::size_t bytes) {
    for (int i = 0; i < 20000; ++i) {
      int queued = 0;
      if (::ioctl(fd_, FIONREAD, &queued) == 0 && std::size_t(queued) > bytes) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Reads until `stop` says the writer has finished (bounded).
  template <class Stop>
  void TakeUntil(Stop stop) {
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    char chunk[65536];
    for (int i = 0; i < 20000 && !stop(); ++i) {
      if (::read(fd_, chunk, sizeof chunk) <= 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Reads what waits in the pipe now, without blocking.
  void Empty() {
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    char chunk[65536];
    while (::read(fd_, chunk, sizeof chunk) > 0) {
    }
  }
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(ExportWorkerTest, WrongStatesAndArguments) {
  auto p = NewExporter();
  Bytes pixels(30 * 10 * 4, 0x11);
  ULONG waitRes = 77;
  EXPECT_EQ(p->StartWriting(nullptr, 30, 10), E_INVALIDARG);
  EXPECT_EQ(p->StartWriting(pixels.data(), 30, 10), E_FAIL);
  EXPECT_EQ(p->WaitWriting(0, &waitRes), E_FAIL);
  EXPECT_EQ(waitRes, 77u);
  EXPECT_EQ(p->CancelWriting(), E_FAIL);
  EXPECT_EQ(p->InitExport(nullptr), E_INVALIDARG);
  Status s = StateOf(p.get());
  EXPECT_EQ(s.hr, S_OK);
  EXPECT_EQ(s.state, stateEmpty);
  EXPECT_EQ(s.filled, 0);
  EXPECT_EQ(s.percent, -1);  // no size yet: percent is left alone

  std::string path = zeltest::TempPath("states.tga");
  ASSERT_EQ(p->InitExport(path.c_str()), S_OK);
  EXPECT_EQ(p->InitExport(path.c_str()), kAlreadyInitialised);
  EXPECT_EQ(StateOf(p.get()).state, stateReady);
  EXPECT_EQ(p->WaitWriting(0, &waitRes), E_FAIL);
  EXPECT_EQ(p->StartWriting(nullptr, 30, 10), E_INVALIDARG);
  ASSERT_EQ(p->StartWriting(pixels.data(), 30, 10), S_OK);
  EXPECT_EQ(p->WaitWriting(INFINITE, &waitRes), S_OK);
  EXPECT_EQ(waitRes, 0u);
  s = StateOf(p.get());
  EXPECT_EQ(s.hr, S_OK);
  EXPECT_EQ(s.state, stateDone);
  EXPECT_EQ(s.filled, 300);
  EXPECT_DOUBLE_EQ(s.percent, 100.0);
  EXPECT_EQ(p->StartWriting(pixels.data(), 30, 10), E_FAIL);
  waitRes = 77;
  EXPECT_EQ(p->WaitWriting(0, &waitRes), S_OK);  // ended: answers at once
  EXPECT_EQ(waitRes, 0u);
  EXPECT_EQ(p->CancelWriting(), E_FAIL);
  EXPECT_EQ(SizeOf(path), 18u + 300u * 4u);

  // A failed InitExport is final too.
  auto failed = NewExporter();
  EXPECT_NE(failed->InitExport(zeltest::TempPath("none/x.tga").c_str()), S_OK);
  EXPECT_EQ(failed->InitExport(path.c_str()), kAlreadyInitialised);
  EXPECT_EQ(failed->CancelWriting(), E_FAIL);
}

TEST(ExportWorkerTest, CancelBeforeStartLeavesAnEmptyFile) {
  std::string path = zeltest::TempPath("cancelled.tga");
  auto p = NewExporter();
  ASSERT_EQ(p->InitExport(path.c_str()), S_OK);
  EXPECT_EQ(p->CancelWriting(), S_OK);
  EXPECT_EQ(StateOf(p.get()).state, stateReady);
  Bytes pixels(16);
  ASSERT_EQ(p->StartWriting(pixels.data(), 2, 2), S_OK);
  p->WaitWriting(INFINITE, nullptr);
  Status s = StateOf(p.get());
  EXPECT_EQ(s.hr, kCancelled);
  EXPECT_EQ(s.state, stateCancelled);
  EXPECT_EQ(s.filled, 0);
  p = nullptr;
  EXPECT_EQ(SizeOf(path), 0u);
}

TEST(ExportWorkerTest, ReleaseAfterInitExportLeavesAnEmptyFile) {
  std::string path = zeltest::TempPath("released.tga");
  zeltest::WriteFile(path, Bytes(100, 1));
  NewExporter()->InitExport(path.c_str());
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(SizeOf(path), 0u);
}

TEST(ExportWorkerTest, ProgressWhileWriting) {
  Drain drain("progress.fifo");
  auto p = NewExporter();
  ASSERT_EQ(p->InitExport(drain.path()), S_OK);
  Bytes pixels(Drain::kRow * 4, 0x5A);
  ASSERT_EQ(p->StartWriting(pixels.data(), Drain::kWidth, 4), S_OK);
  // Header and one and a half rows out: rows 0 and 1 are done, row 2 blocks.
  drain.Take(18 + Drain::kRow + Drain::kRow / 2);
  ASSERT_TRUE(drain.WaitQueuedOver(Drain::kRow / 2));
  Status s = StateOf(p.get());
  EXPECT_EQ(s.hr, S_OK);
  EXPECT_EQ(s.state, stateRunning);
  EXPECT_EQ(s.filled, 2 * Drain::kWidth);
  EXPECT_DOUBLE_EQ(s.percent, 50.0);
  ULONG waitRes = 0;
  EXPECT_EQ(p->WaitWriting(10, &waitRes), S_OK);
  EXPECT_EQ(waitRes, WAIT_TIMEOUT);
  drain.Take(Drain::kRow * 2 + Drain::kRow / 2);
  EXPECT_EQ(p->WaitWriting(INFINITE, &waitRes), S_OK);
  EXPECT_EQ(waitRes, 0u);
  s = StateOf(p.get());
  EXPECT_EQ(s.state, stateDone);
  EXPECT_EQ(s.filled, 4 * Drain::kWidth);
  EXPECT_DOUBLE_EQ(s.percent, 100.0);
}

TEST(ExportWorkerTest, CancelFromAnotherThreadStopsAfterTheRow) {
  Drain drain("cancel.fifo");
  auto p = NewExporter();
  ASSERT_EQ(p->InitExport(drain.path()), S_OK);
  Bytes pixels(Drain::kRow * 6, 0x33);
  ASSERT_EQ(p->StartWriting(pixels.data(), Drain::kWidth, 6), S_OK);
  drain.Take(18 + Drain::kRow + Drain::kRow / 2);
  ASSERT_TRUE(drain.WaitQueuedOver(Drain::kRow / 2));  // inside row 2
  EXPECT_EQ(StateOf(p.get()).filled, 2 * Drain::kWidth);
  std::atomic<bool> returned{false};
  HRESULT cancelResult = E_UNEXPECTED;
  std::thread canceller([&] {
    cancelResult = p->CancelWriting();
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(returned.load());  // the worker is inside row 2
  drain.TakeUntil([&] { return returned.load(); });
  canceller.join();
  EXPECT_EQ(cancelResult, S_OK);
  Status s = StateOf(p.get());
  EXPECT_EQ(s.hr, kCancelled);
  EXPECT_EQ(s.state, stateCancelled);
  EXPECT_EQ(s.filled, 3 * Drain::kWidth);  // the row being written was finished first
  EXPECT_EQ(p->CancelWriting(), E_FAIL);
}

// Rows narrower than a band go to the rider 65 at a time (500 pixels, 2000
// bytes a row); the Targa rider tells of each row it hands on, so progress
// and cancel move per row inside the band. The file's 1 MiB buffer takes the
// header and 524 rows; handing on row 524 flushes it into the FIFO, which
// blocks there, inside the band of rows 520 to 584.
TEST(ExportWorkerTest, CancelInsideABandStopsAfterTheRow) {
  constexpr std::int32_t kWidth = 500, kHeight = 700;
  constexpr std::int32_t kBuffered = ((1 << 20) - 18) / (kWidth * 4);  // 524 rows
  Drain drain("band.fifo");
  auto p = NewExporter();
  ASSERT_EQ(p->InitExport(drain.path()), S_OK);
  Bytes pixels(std::size_t(kWidth) * kHeight * 4, 0x42);
  ASSERT_EQ(p->StartWriting(pixels.data(), kWidth, kHeight), S_OK);
  ASSERT_TRUE(drain.WaitQueuedOver(0));
  EXPECT_EQ(StateOf(p.get()).filled, kBuffered * kWidth);  // not the band's start, 520
  std::atomic<bool> returned{false};
  std::thread canceller([&] {
    p->CancelWriting();
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  drain.TakeUntil([&] { return returned.load(); });
  canceller.join();
  Status s = StateOf(p.get());
  EXPECT_EQ(s.state, stateCancelled);
  EXPECT_EQ(s.filled, (kBuffered + 1) * kWidth);  // the row handed on, not the band's 585
  drain.Empty();  // room for the row still buffered, which the release writes
  p = nullptr;
}

TEST(ExportWorkerTest, ReleaseWhileTheWorkerRunsWaitsForIt) {
  Drain drain("release.fifo");
  ComPtr<IZelImageExport> p = NewExporter();
  ASSERT_EQ(p->InitExport(drain.path()), S_OK);
  Bytes pixels(Drain::kRow * 4);
  ASSERT_EQ(p->StartWriting(pixels.data(), Drain::kWidth, 4), S_OK);
  drain.Take(18 + Drain::kRow / 2);
  ASSERT_TRUE(drain.WaitQueuedOver(Drain::kRow / 2));  // inside row 1
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    p = nullptr;
    released = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(released.load());
  drain.TakeUntil([&] { return released.load(); });
  releaser.join();
  EXPECT_TRUE(released.load());
}

TEST(ExportWorkerTest, ConcurrencyManyExportersAtOnce) {
  const std::int32_t w = 61, h = 17;
  Bytes picture(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < picture.size(); ++i)
    picture[i] = std::uint8_t((i / 4) % 7 * 30 + i % 4);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        ComPtr<IZelImageExport> p;
        CreateTargaExport(nullptr, IidOf<IZelImageExport>(), p.put_void());
        auto ctrl = p.try_query<ITargaExportCtrl>();
        ctrl->put_Type((t + i) % 2 ? 32 : 24);
        ctrl->put_RLE(i % 3 == 0);
        std::string path = zeltest::TempPath("many-" + std::to_string(t) + ".tga");
        Bytes buffer = picture;
        if (p->InitExport(path.c_str()) != S_OK || p->StartWriting(buffer.data(), w, h) != S_OK) {
          ++mismatches;
          continue;
        }
        p->WaitWriting(INFINITE, nullptr);
        std::int32_t state = 0;
        if (p->GetExportState(&state, nullptr, nullptr) != S_OK || state != stateDone) ++mismatches;
        ComPtr<IZelImageImport> reader;
        CreateTargaImport(nullptr, IidOf<IZelImageImport>(), reader.put_void());
        auto r = zeltest::Import(reader.get(), path);
        Bytes want = picture;
        if ((t + i) % 2 == 0)
          for (std::size_t k = 3; k < want.size(); k += 4) want[k] = 255;
        if (r.hr != S_OK || r.pixels != want) ++mismatches;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// A setter that passed its state test before InitExport may store while the
// worker reads the settings; the file must still be whole and consistent.
TEST(ExportWorkerTest, ConcurrencySettersRacingTheWorker) {
  for (int round = 0; round < 20; ++round) {
    ComPtr<IZelImageExport> p = NewExporter();
    auto ctrl = p.try_query<ITargaExportCtrl>();
    std::atomic<bool> stop{false};
    std::thread setter([&] {
      for (int i = 0; !stop; ++i) {
        ctrl->put_Type(i % 2 ? 16 : 24);
        BYTE t;
        ctrl->get_Type(&t);
      }
    });
    std::string path = zeltest::TempPath("race.tga");
    Bytes pixels(8 * 8 * 4, 0x80);
    ASSERT_EQ(p->InitExport(path.c_str()), S_OK);
    ASSERT_EQ(p->StartWriting(pixels.data(), 8, 8), S_OK);
    p->WaitWriting(INFINITE, nullptr);
    stop = true;
    setter.join();
    Bytes file = zeltest::ReadFile(path);
    ASSERT_GE(file.size(), 18u);
    const std::size_t depth = file[16];
    EXPECT_TRUE(depth == 16 || depth == 24 || depth == 32);
    EXPECT_EQ(file.size(), 18u + 64u * depth / 8);
  }
}

// Every exporter refuses sizes whose pixel count or row bytes overflow the
// 32-bit counters, before anything is written; the Targa and JPEG headers
// alone would take 46341 × 46341.
TEST(ExportWorkerTest, SizesBeyondTheCountersAreRefusedAtStart) {
  using Create = HRESULT (*)(IUnknown*, REFIID, void**);
  const Create creators[] = {CreateTargaExport, CreateBitmapExport, CreateJpegExport,
                             CreatePngExport};
  const struct {
    std::int32_t width, height;
  } sizes[] = {{46341, 46341}, {0x20000000, 1}, {0x20000000, 0}};
  for (Create create : creators) {
    for (const auto& size : sizes) {
      ComPtr<IZelImageExport> p;
      ASSERT_EQ(create(nullptr, IidOf<IZelImageExport>(), p.put_void()), S_OK);
      std::string path = zeltest::TempPath("huge.out");
      ASSERT_EQ(p->InitExport(path.c_str()), S_OK);
      BYTE pixel[4] = {};
      EXPECT_EQ(p->StartWriting(pixel, size.width, size.height), E_INVALIDARG)
          << size.width << " x " << size.height;
      EXPECT_EQ(StateOf(p.get()).state, stateReady);
    }
  }
}

}  // namespace
}  // namespace zel
