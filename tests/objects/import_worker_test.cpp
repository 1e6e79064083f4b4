// The common importer's contract, through the Targa importer: states, result
// codes, progress, cancel, wait and release while the worker runs. A FIFO
// feeds the file so the tests decide how far the worker can read.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "formats/jpeg/jpeg_export.h"
#include "formats/jpeg/jpeg_import.h"
#include "formats/targa/targa_builder.h"
#include "formats/targa/targa_import.h"
#include "support/test_support.h"

namespace zel {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr HRESULT kCancelled = static_cast<HRESULT>(0x800704C7u);
constexpr HRESULT kAlreadyInitialised = static_cast<HRESULT>(0x800704DFu);

ComPtr<IZelImageImport> NewImporter() {
  ComPtr<IZelImageImport> p;
  EXPECT_EQ(CreateTargaImport(nullptr, IidOf<IZelImageImport>(), p.put_void()), S_OK);
  return p;
}

// A 32-bit Targa of w × h: returns the header and the rows apart.
struct Picture {
  Bytes header;
  std::vector<Bytes> rows;
};
Picture MakePicture(std::uint16_t w, std::uint16_t h) {
  zeltest::TgaSpec s;
  s.width = w;
  s.height = h;
  Picture p;
  p.header = zeltest::BuildTga(s);
  for (int r = 0; r < h; ++r) p.rows.push_back(Bytes(std::size_t(w) * 4, std::uint8_t(r + 1)));
  return p;
}

// The writing end of a FIFO, opened first so the importer's open never blocks.
class Feeder {
 public:
  explicit Feeder(const std::string& name) : path_(zeltest::TempPath(name)) {
    ::unlink(path_.c_str());
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    fd_ = ::open(path_.c_str(), O_RDWR);
    EXPECT_GE(fd_, 0);
  }
  ~Feeder() { Close(); }
  void Feed(const Bytes& b) { Feed(b.data(), b.size()); }
  void Feed(const std::uint8_t* data, std::size_t size) {
    EXPECT_EQ(::write(fd_, data, size), ssize_t(size));
  }
  // Waits (bounded) until the reader has taken everything fed so far.
  bool WaitDrained() {
    for (int i = 0; i < 20000; ++i) {
      int queued = -1;
      if (::ioctl(fd_, FIONREAD, &queued) == 0 && queued == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
  int fd_ = -1;
};

std::int32_t Filled(IZelImageImport* p) {
  std::int32_t filled = -1;
  p->GetImportState(nullptr, &filled, nullptr);
  return filled;
}

// Waits (bounded) until the worker has stored `pixels`.
bool WaitForFilled(IZelImageImport* p, std::int32_t pixels) {
  for (int i = 0; i < 20000; ++i) {
    if (Filled(p) >= pixels) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(ImportWorkerTest, WrongStatesAndArguments) {
  auto p = NewImporter();
  BYTE buffer[64];
  std::int32_t w, bits, state = -1;
  ULONG waitRes = 77;
  EXPECT_EQ(p->StartReading(nullptr), E_INVALIDARG);
  EXPECT_EQ(p->StartReading(buffer), E_FAIL);
  EXPECT_EQ(p->GetImageDimensions(&w, &w), E_FAIL);
  EXPECT_EQ(p->GetAlphaDeep(&bits), E_FAIL);
  EXPECT_EQ(p->WaitReading(0, &waitRes), E_FAIL);
  EXPECT_EQ(waitRes, 77u);
  EXPECT_EQ(p->CancelReading(), E_FAIL);
  EXPECT_EQ(p->GetImportState(&state, nullptr, nullptr), S_OK);
  EXPECT_EQ(state, stateEmpty);

  std::string path = zeltest::DataPath("targa/pil_rgb24.tga");
  ASSERT_EQ(p->InitImport(path.c_str()), S_OK);
  EXPECT_EQ(p->InitImport(path.c_str()), kAlreadyInitialised);
  EXPECT_EQ(p->WaitReading(0, &waitRes), E_FAIL);
  EXPECT_EQ(p->StartReading(nullptr), E_INVALIDARG);
  std::vector<BYTE> pixels(7 * 5 * 4);
  ASSERT_EQ(p->StartReading(pixels.data()), S_OK);
  EXPECT_EQ(p->WaitReading(INFINITE, &waitRes), S_OK);
  EXPECT_EQ(waitRes, 0u);
  EXPECT_EQ(p->StartReading(pixels.data()), E_FAIL);
  waitRes = 77;
  EXPECT_EQ(p->WaitReading(0, &waitRes), S_OK);  // ended: answers at once
  EXPECT_EQ(waitRes, 0u);
  EXPECT_EQ(p->CancelReading(), E_FAIL);

  auto failed = NewImporter();
  EXPECT_NE(failed->InitImport(zeltest::TempPath("nothing.tga").c_str()), S_OK);
  EXPECT_EQ(failed->InitImport(path.c_str()), kAlreadyInitialised);
}

TEST(ImportWorkerTest, CancelBeforeStartEndsCancelled) {
  auto p = NewImporter();
  ASSERT_EQ(p->InitImport(zeltest::DataPath("targa/pil_rgb24.tga").c_str()), S_OK);
  EXPECT_EQ(p->CancelReading(), S_OK);
  std::int32_t state = -1, filled = -1;
  EXPECT_EQ(p->GetImportState(&state, nullptr, nullptr), S_OK);
  EXPECT_EQ(state, stateReady);
  std::vector<BYTE> pixels(7 * 5 * 4, zeltest::kCanary);
  ASSERT_EQ(p->StartReading(pixels.data()), S_OK);
  p->WaitReading(INFINITE, nullptr);
  EXPECT_EQ(p->GetImportState(&state, &filled, nullptr), kCancelled);
  EXPECT_EQ(state, stateCancelled);
  EXPECT_EQ(filled, 0);
  EXPECT_EQ(pixels[0], zeltest::kCanary);
}

TEST(ImportWorkerTest, ProgressWhileReading) {
  const struct { std::uint16_t w, h, rowsFirst; } cases[] = {{30, 10, 5}, {10, 30, 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
    Picture pic = MakePicture(c.w, c.h);
    Feeder feeder("progress.fifo");
    feeder.Feed(pic.header);
    auto p = NewImporter();
    ASSERT_EQ(p->InitImport(feeder.path()), S_OK);
    std::vector<BYTE> pixels(std::size_t(c.w) * c.h * 4);
    for (int r = 0; r < c.rowsFirst; ++r) feeder.Feed(pic.rows[r]);
    ASSERT_EQ(p->StartReading(pixels.data()), S_OK);
    ASSERT_TRUE(WaitForFilled(p.get(), 150));
    std::int32_t state = -1, filled = -1;
    double percent = -1;
    EXPECT_EQ(p->GetImportState(&state, &filled, &percent), S_OK);
    EXPECT_EQ(state, stateRunning);
    EXPECT_EQ(filled, 150);
    EXPECT_DOUBLE_EQ(percent, 50.0);
    ULONG waitRes = 0;
    EXPECT_EQ(p->WaitReading(0, &waitRes), S_OK);
    EXPECT_EQ(waitRes, WAIT_TIMEOUT);
    for (int r = c.rowsFirst; r < c.h; ++r) feeder.Feed(pic.rows[r]);
    EXPECT_EQ(p->WaitReading(INFINITE, &waitRes), S_OK);
    EXPECT_EQ(waitRes, 0u);
    EXPECT_EQ(p->GetImportState(&state, &filled, &percent), S_OK);
    EXPECT_EQ(state, stateDone);
    EXPECT_EQ(filled, 300);
    EXPECT_DOUBLE_EQ(percent, 100.0);
  }
}

TEST(ImportWorkerTest, CancelFromAnotherThreadStopsAtTheNextRow) {
  Picture pic = MakePicture(8, 6);
  Feeder feeder("cancel.fifo");
  feeder.Feed(pic.header);
  auto p = NewImporter();
  ASSERT_EQ(p->InitImport(feeder.path()), S_OK);
  std::vector<BYTE> pixels(8 * 6 * 4, zeltest::kCanary);
  feeder.Feed(pic.rows[0]);
  feeder.Feed(pic.rows[1]);
  ASSERT_EQ(p->StartReading(pixels.data()), S_OK);
  ASSERT_TRUE(WaitForFilled(p.get(), 16));
  // Half of the third row: once it is taken, the worker is inside that row.
  feeder.Feed(pic.rows[2].data(), 16);
  ASSERT_TRUE(feeder.WaitDrained());
  std::atomic<bool> returned{false};
  HRESULT cancelResult = E_UNEXPECTED;
  std::thread canceller([&] {
    cancelResult = p->CancelReading();
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(returned.load());  // the worker is inside a row
  feeder.Feed(pic.rows[2].data() + 16, pic.rows[2].size() - 16);
  canceller.join();
  EXPECT_EQ(cancelResult, S_OK);
  std::int32_t state = -1, filled = -1;
  EXPECT_EQ(p->GetImportState(&state, &filled, nullptr), kCancelled);
  EXPECT_EQ(state, stateCancelled);
  EXPECT_EQ(filled, 24);  // the row being read was finished first
  EXPECT_EQ(pixels[2 * 8 * 4], 3);
  EXPECT_EQ(pixels[3 * 8 * 4], zeltest::kCanary);
}

TEST(ImportWorkerTest, ReleaseWhileTheWorkerRunsWaitsForIt) {
  Picture pic = MakePicture(4, 4);
  Feeder feeder("release.fifo");
  feeder.Feed(pic.header);
  ComPtr<IZelImageImport> p = NewImporter();
  ASSERT_EQ(p->InitImport(feeder.path()), S_OK);
  std::vector<BYTE> pixels(4 * 4 * 4);
  feeder.Feed(pic.rows[0]);
  ASSERT_EQ(p->StartReading(pixels.data()), S_OK);
  ASSERT_TRUE(WaitForFilled(p.get(), 4));
  feeder.Feed(pic.rows[1].data(), 8);
  ASSERT_TRUE(feeder.WaitDrained());
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    p = nullptr;
    released = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(released.load());
  feeder.Feed(pic.rows[1].data() + 8, pic.rows[1].size() - 8);
  releaser.join();
  EXPECT_TRUE(released.load());
}

// A 128 × 128 noise picture through the JPEG exporter at full quality: large
// enough that the JPEG reader's 4 KiB reads can be left waiting.
Bytes NoiseJpeg() {
  ComPtr<IZelImageExport> e;
  EXPECT_EQ(CreateJpegExport(nullptr, IidOf<IZelImageExport>(), e.put_void()), S_OK);
  auto ctrl = e.try_query<IJpegExportCtrl>();
  EXPECT_TRUE(ctrl);
  if (!ctrl) return {};
  ctrl->put_Quality(100);
  std::string path = zeltest::TempPath("noise.jpg");
  Bytes pixels(128 * 128 * 4);
  std::uint32_t x = 12345;
  for (auto& b : pixels) b = std::uint8_t((x = x * 1103515245u + 12345u) >> 24);
  EXPECT_EQ(e->InitExport(path.c_str()), S_OK);
  EXPECT_EQ(e->StartWriting(pixels.data(), 128, 128), S_OK);
  EXPECT_EQ(e->WaitWriting(INFINITE, nullptr), S_OK);
  return zeltest::ReadFile(path);
}

// Every importer class, not only the one above: each is its own object type,
// and a hook its type does not find leaves the worker reading a freed object.
// The bitmap importer seeks to its pixel rows, a progressive JPEG is read whole
// at InitImport and the PNG importer reports no rows before its last, so none
// of them can be caught reading on a FIFO.
TEST(ImportWorkerTest, ReleaseWhileTheWorkerRunsWaitsForItEveryFormat) {
  const struct {
    const char* name;
    Bytes file;
    HRESULT (*create)(IUnknown*, REFIID, void**);
    std::size_t held;  // bytes kept back: the worker blocks before the last pixels
  } cases[] = {
      {"targa", zeltest::ReadFile(zeltest::DataPath("targa/pil_rgb24.tga")), CreateTargaImport,
       26 + 16},  // past the footer
      {"jpeg", NoiseJpeg(), CreateJpegImport, 8192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes& file = c.file;
    ASSERT_GT(file.size(), 2 * c.held);
    Feeder feeder("release_any.fifo");
    feeder.Feed(file.data(), file.size() - c.held);
    ComPtr<IZelImageImport> p;
    ASSERT_EQ(c.create(nullptr, IidOf<IZelImageImport>(), p.put_void()), S_OK);
    ASSERT_EQ(p->InitImport(feeder.path()), S_OK);
    std::int32_t w = 0, h = 0;
    ASSERT_EQ(p->GetImageDimensions(&w, &h), S_OK);
    std::vector<BYTE> pixels(std::size_t(w) * std::size_t(h) * 4);
    ASSERT_EQ(p->StartReading(pixels.data()), S_OK);
    ASSERT_TRUE(WaitForFilled(p.get(), 1));  // the worker runs
    std::atomic<bool> released{false};
    std::thread releaser([&] {
      p = nullptr;
      released = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(released.load());
    feeder.Feed(file.data() + file.size() - c.held, c.held);
    feeder.Close();
    releaser.join();
    EXPECT_TRUE(released.load());
  }
}

TEST(ImportWorkerTest, ConcurrencyManyImportersAtOnce) {
  const char* files[] = {"pil_rgba32.tga", "pil_rgb24_rle.tga", "pil_p8.tga",
                         "pil_la16_rle_top.tga"};
  const char* expected[] = {"expected_rgba.bgra", "expected_rgb.bgra", "expected_p.bgra",
                            "expected_la.bgra"};
  std::vector<Bytes> want;
  for (const char* e : expected)
    want.push_back(zeltest::ReadFile(zeltest::DataPath(std::string("targa/") + e)));
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        int k = (t + i) % 4;
        auto p = NewImporter();
        auto r = zeltest::Import(p.get(), zeltest::DataPath(std::string("targa/") + files[k]));
        if (r.hr != S_OK || r.pixels != want[k]) ++mismatches;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(ImportWorkerTest, AnswersItsInterfacesOnly) {
  auto p = NewImporter();
  EXPECT_TRUE(p.try_query<IZelImageImportOld>());
  EXPECT_TRUE(p.try_query<IMarshal>());
  EXPECT_TRUE(p.try_query<IUnknown>());
  EXPECT_FALSE(p.try_query<IZelImageExport>());
  EXPECT_FALSE(p.try_query<IPersistStream>());
  // The old interface shares the object's state.
  auto old = p.try_query<IZelImageImportOld>();
  ASSERT_EQ(old->InitImport(zeltest::DataPath("targa/pil_rgb24.tga").c_str()), S_OK);
  std::int32_t w = 0, h = 0;
  EXPECT_EQ(p->GetImageDimensions(&w, &h), S_OK);
  EXPECT_EQ(w, 7);
}

}  // namespace
}  // namespace zel
