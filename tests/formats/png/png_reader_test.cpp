// The PNG reader as hosts drive it: the file it opened whatever happens to
// the name, pipes read once and cancelled at any moment, and memory running
// out on any of its threads.
#include <gtest/gtest.h>
#include <png.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

#include "formats/png/png_decoder.h"
#include "formats/png/read/faults.h"
#include "png_test_util.h"
#include "support/test_support.h"

namespace {

using zel::png::ReaderThread;

constexpr std::int32_t kWidth = 4096, kHeight = 1000;

// Stages placed close together, so that a small file runs all of them:
// the ring, the check, helpers on several stretches.
zel::png::ReadTuning SmallTuning() {
  zel::png::ReadTuning t;
  t.inlineBytes = 0;
  t.ringBytes = std::size_t(256) << 10;
  t.firstStretch = 16 << 10;
  t.smallStretches = 4;
  t.smallSpan = 32 << 10;
  t.span = 96 << 10;
  t.search = 8 << 10;
  t.helpers = 3;
  return t;
}

// A PNG as libpng writes it at level 1, in 8 KiB chunks: gradients with 3
// bits of noise in every sample, some 7 MiB of stream; `seed` makes the
// pixels differ. Written once per seed.
std::string WritePhoto(std::uint32_t first) {
  static std::map<std::uint32_t, std::string> written;
  if (const auto it = written.find(first); it != written.end()) return it->second;
  volatile std::uint32_t seed = first;  // kept across the jump of a libpng error
  const std::string path = zeltest::TempPath("photo-" + std::to_string(first) + ".png");
  FILE* f = std::fopen(path.c_str(), "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (!f || !png || !info || setjmp(png_jmpbuf(png))) {
    ADD_FAILURE() << "cannot write " << path;
    return path;
  }
  png_init_io(png, f);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, 0, 0);
  png_write_info(png, info);
  std::vector<png_byte> row(std::size_t(kWidth) * 4);
  for (std::int32_t y = 0; y < kHeight; ++y) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      seed = seed * 1103515245u + 12345u;
      row[i] = png_byte(i / 23 + std::size_t(y) / 3 + ((seed >> 16) & 7));
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  EXPECT_EQ(std::fclose(f), 0);
  return written[first] = path;
}

struct Read {
  bool ok = false;
  zel::Errors error = zel::Errors(0);
  std::vector<std::uint8_t> pixels;
};

// The channel's rows, top row first; `between` runs after OpenRead, before
// the first row.
template <class Between>
Read ReadWithChannel(const std::string& path, const zel::png::ReadTuning& tuning,
                     Between&& between) {
  Read r;
  zel::TLPngReadChannel channel;
  channel.SetTuning(tuning);
  zel::png::HeaderRecord header{};
  try {
    channel.OpenRead(path.c_str(), &header);
    between();
    const std::size_t row = std::size_t(header.width) * 4;
    r.pixels.resize(row * std::size_t(header.height));
    for (std::int32_t y = 0; y < header.height; ++y)
      channel.Read(r.pixels.data() + row * std::size_t(y), std::int32_t(row));
    channel.Close();
    r.ok = true;
  } catch (zel::Errors e) {
    r.error = e;
  }
  return r;
}
Read ReadWithChannel(const std::string& path, const zel::png::ReadTuning& tuning) {
  return ReadWithChannel(path, tuning, [] {});
}

// An editor that saves by rename replaces the name, not the file: a read
// begun on the old file reads the old file to its end, on every thread,
// whether the name changes before the first row or while rows are read.
TEST(PngReader, ReadsTheFileItOpenedWhenTheNameIsReplaced) {
  const std::string first = WritePhoto(1);
  const std::string second = WritePhoto(2);
  const std::string path = zeltest::TempPath("named.png");
  const auto rename = [&] {
    const std::string incoming = zeltest::TempPath("incoming.png");
    zeltest::WriteFile(incoming, zeltest::ReadFile(second));
    ASSERT_EQ(std::rename(incoming.c_str(), path.c_str()), 0);
  };
  const auto restore = [&] { zeltest::WriteFile(path, zeltest::ReadFile(first)); };

  restore();
  const Read expected = ReadWithChannel(path, SmallTuning());
  ASSERT_TRUE(expected.ok);
  ASSERT_FALSE(ReadWithChannel(second, SmallTuning()).pixels == expected.pixels);

  // The channel with helpers on whatever the machine.
  restore();
  const Read channel = ReadWithChannel(path, SmallTuning(), rename);
  EXPECT_TRUE(channel.ok);
  EXPECT_TRUE(channel.pixels == expected.pixels);

  // The importer as hosts drive it, with the default stages.
  for (const bool whileReading : {false, true}) {
    SCOPED_TRACE(whileReading ? "renamed while reading" : "renamed before StartReading");
    restore();
    auto importer = pngtest::NewImporter();
    ASSERT_EQ(importer->InitImport(path.c_str()), S_OK);
    std::vector<std::uint8_t> pixels(expected.pixels.size());
    if (!whileReading) rename();
    ASSERT_EQ(importer->StartReading(pixels.data()), S_OK);
    if (whileReading) rename();
    importer->WaitReading(INFINITE, nullptr);
    std::int32_t state = 0;
    EXPECT_EQ(importer->GetImportState(&state, nullptr, nullptr), S_OK);
    EXPECT_EQ(state, stateDone);
    // The importer's buffer is bottom row first.
    const std::size_t row = std::size_t(kWidth) * 4;
    bool same = true;
    for (std::int32_t y = 0; y < kHeight; ++y)
      same = same && std::equal(pixels.begin() + long(row * std::size_t(kHeight - 1 - y)),
                                pixels.begin() + long(row * std::size_t(kHeight - y)),
                                expected.pixels.begin() + long(row * std::size_t(y)));
    EXPECT_TRUE(same);
  }
}

// On one processor a file is read as a stream is, once, by the exact
// inflater with no check beside it: the same rows, and the same failure for a
// damaged stream. The threads the channel starts inherit the affinity.
TEST(PngReader, OnOneProcessorAFileIsReadOnceWithTheSameOutcome) {
  const std::string path = WritePhoto(3);
  std::vector<std::uint8_t> bytes = zeltest::ReadFile(path);
  bytes[bytes.size() / 2] ^= 0x55;
  const std::string damaged = zeltest::TempPath("photo-damaged.png");
  zeltest::WriteFile(damaged, bytes);
  const Read all = ReadWithChannel(path, zel::png::ReadTuning{});
  const Read damagedAll = ReadWithChannel(damaged, zel::png::ReadTuning{});

  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const Read single = ReadWithChannel(path, zel::png::ReadTuning{});
  const Read damagedSingle = ReadWithChannel(damaged, zel::png::ReadTuning{});
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);

  ASSERT_TRUE(all.ok);
  EXPECT_TRUE(single.ok);
  EXPECT_TRUE(single.pixels == all.pixels);
  EXPECT_FALSE(damagedAll.ok);
  EXPECT_FALSE(damagedSingle.ok);
  EXPECT_EQ(damagedSingle.error, damagedAll.error);
}

// A FIFO's writer runs on its own thread; the read end is the reader's.
class Fifo {
 public:
  explicit Fifo(const std::string& name) : path_(zeltest::TempPath(name)) {
    ::unlink(path_.c_str());
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  }
  ~Fifo() {
    release_.store(true);
    if (writer_.joinable()) writer_.join();
    ::unlink(path_.c_str());
  }
  const std::string& Path() const { return path_; }
  // Writes `bytes` then, with `hold`, keeps the pipe open without writing
  // until the Fifo goes.
  void Write(std::vector<std::uint8_t> bytes, bool hold) {
    writer_ = std::thread([this, bytes = std::move(bytes), hold] {
      const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      for (std::size_t at = 0; at < bytes.size();) {
        const ::ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) break;
        at += std::size_t(n);
      }
      while (hold && !release_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ::close(fd);
    });
  }

 private:
  std::string path_;
  std::atomic<bool> release_{false};
  std::thread writer_;
};

// A pipe is read once, in order, by one reader: a file far larger than the
// pipe's buffer reads as the same file from the disk does.
TEST(PngReader, ReadsAFifoOnceInOrder) {
  const std::string path = WritePhoto(1);
  const Read fromDisk = ReadWithChannel(path, SmallTuning());
  ASSERT_TRUE(fromDisk.ok);
  for (const bool ring : {false, true}) {
    SCOPED_TRACE(ring ? "through the ring" : "inflated whole");
    Fifo fifo("piped.fifo");
    fifo.Write(zeltest::ReadFile(path), false);
    zel::png::ReadTuning tuning = SmallTuning();
    if (!ring) tuning.inlineBytes = std::size_t(64) << 20;
    const Read piped = ReadWithChannel(fifo.Path(), tuning);
    EXPECT_TRUE(piped.ok);
    EXPECT_TRUE(piped.pixels == fromDisk.pixels);
  }
}

// A pipe whose writer stops writing but keeps it open: the import waits,
// and CancelReading and Release end it (the test's time limit catches a hang).
TEST(PngReader, CancelEndsAnImportWaitingOnAFifo) {
  const std::vector<std::uint8_t> file = zeltest::ReadFile(WritePhoto(1));
  for (const std::size_t sent : {std::size_t(200), std::size_t(40000)}) {
    SCOPED_TRACE(sent);
    Fifo fifo("stalled.fifo");
    fifo.Write(std::vector<std::uint8_t>(file.begin(), file.begin() + long(sent)), true);
    auto importer = pngtest::NewImporter();
    ASSERT_EQ(importer->InitImport(fifo.Path().c_str()), S_OK);
    std::vector<std::uint8_t> pixels(std::size_t(kWidth) * kHeight * 4);
    ASSERT_EQ(importer->StartReading(pixels.data()), S_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(importer->CancelReading(), S_OK);
    std::int32_t state = 0;
    importer->GetImportState(&state, nullptr, nullptr);
    EXPECT_EQ(state, stateCancelled);
    importer = nullptr;  // Release with the writer still holding the pipe
  }
  // Released while reading, without a cancel first.
  Fifo fifo("released.fifo");
  fifo.Write(std::vector<std::uint8_t>(file.begin(), file.begin() + 40000), true);
  auto importer = pngtest::NewImporter();
  ASSERT_EQ(importer->InitImport(fifo.Path().c_str()), S_OK);
  std::vector<std::uint8_t> pixels(std::size_t(kWidth) * kHeight * 4);
  ASSERT_EQ(importer->StartReading(pixels.data()), S_OK);
  importer = nullptr;
}

// Memory that runs out on one of the reader's threads ends no process: on
// the check or a helper the exact path reads on, to the same pixels; on the
// inflater the read fails with errOutOfMemory, and the importer with
// E_OUTOFMEMORY.
TEST(PngReader, AllocationFailureOnAnyThreadIsAnOutcome) {
  const std::string path = WritePhoto(1);
  const Read expected = ReadWithChannel(path, SmallTuning());
  ASSERT_TRUE(expected.ok);
  for (const ReaderThread thread : {ReaderThread::kCheck, ReaderThread::kHelper}) {
    SCOPED_TRACE(int(thread));
    zel::png::FailNextAllocation(thread);
    const Read r = ReadWithChannel(path, SmallTuning());
    EXPECT_NO_THROW(zel::png::AllocationPoint(thread));  // the failure was met
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.pixels == expected.pixels);
  }
  zel::png::FailNextAllocation(ReaderThread::kInflater);
  const Read r = ReadWithChannel(path, SmallTuning());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, zel::errOutOfMemory);

  zel::png::FailNextAllocation(ReaderThread::kInflater);
  auto importer = pngtest::NewImporter();
  auto result = zeltest::Import(importer.get(), path);
  EXPECT_EQ(result.state, stateFailed);
  EXPECT_EQ(result.hr, E_OUTOFMEMORY);
  EXPECT_NO_THROW(zel::png::AllocationPoint(ReaderThread::kInflater));
}

}  // namespace
