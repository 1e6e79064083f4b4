// The PNG channels over libpng: the exporter's writer (TLPngChannel) and the
// tests' reader (pngtest::LibpngReader), against which our reader is held.
#include <gtest/gtest.h>

#include "formats/png/png_channel.h"
#include "libpng_reader.h"
#include "png_test_util.h"
#include "support/test_support.h"

namespace zel {
namespace {

std::string Suite(const char* name) {
  return zeltest::DataPath(std::string("png/pngsuite/") + name);
}

// Runs `f` and returns the Errors value it threw, or Errors(0) if it returned normally. An
// exception of another type passes through and fails the test.
template <class F>
Errors Thrown(F&& f) {
  try {
    f();
  } catch (Errors e) {
    return e;
  }
  return Errors(0);
}

TEST(LibpngReader, HeaderRecordHoldsTheFilesOwnValues) {
  pngtest::LibpngReader channel;
  png::HeaderRecord header{};
  channel.OpenRead(Suite("basi0g16.png").c_str(), &header);
  EXPECT_EQ(header.width, 32);
  EXPECT_EQ(header.height, 32);
  EXPECT_EQ(header.colorType, 0);
  // The depth stored in the file, although the reader sets the library to deliver 8-bit samples.
  EXPECT_EQ(header.bitDepth, 16);
  EXPECT_EQ(header.interlace, 1);
  EXPECT_EQ(header.compression, 0);
  EXPECT_EQ(header.filter, 0);
  // An interlaced PNG is read in seven passes, and the reader expects passes × height calls to
  // Read: 7 × 32 = 224 here.
  EXPECT_EQ(header.passes, 7);
  EXPECT_EQ(channel.AlphaDepth(), 0);
}

// One pass puts only its own pixels, at their final places; the rest of the
// buffer keeps what it held until its pass comes.
TEST(LibpngReader, InterlacePassesCollectInTheBuffer) {
  // The finished picture from a complete import, used as the expected value for both the first
  // pass and the final buffer.
  auto full = zeltest::Import(pngtest::NewImporter().get(), Suite("basi2c08.png"));
  ASSERT_EQ(full.hr, S_OK);
  const std::int32_t w = full.width, h = full.height;

  pngtest::LibpngReader channel;
  png::HeaderRecord header{};
  channel.OpenRead(Suite("basi2c08.png").c_str(), &header);
  ASSERT_EQ(header.passes, 7);
  // The canary fill makes untouched pixels recognisable after the first pass.
  std::vector<std::uint8_t> buffer(full.pixels.size(), zeltest::kCanary);
  // Maps image row `i`, counted from the top, to its place in a buffer that holds the bottom row
  // first, the layout of `full.pixels`.
  auto row = [&](std::int32_t i) { return buffer.data() + std::size_t(h - 1 - i) * w * 4; };
  for (std::int32_t i = 0; i < h; ++i) ASSERT_EQ(channel.Read(row(i), w * 4), w * 4);
  for (std::int32_t y = 0; y < h; ++y) {
    for (std::int32_t x = 0; x < w; ++x) {
      std::size_t at = (std::size_t(h - 1 - y) * w + x) * 4;
      // The first pass carries the pixels whose column and row are both multiples of 8: (0, 0),
      // (8, 0), (0, 8) and so on, one in 64.
      bool firstPass = x % 8 == 0 && y % 8 == 0;
      std::vector<std::uint8_t> got(buffer.begin() + at, buffer.begin() + at + 4);
      std::vector<std::uint8_t> want(full.pixels.begin() + at, full.pixels.begin() + at + 4);
      if (firstPass) {
        EXPECT_EQ(got, want) << x << "," << y;
      } else {
        EXPECT_EQ(got, std::vector<std::uint8_t>(4, zeltest::kCanary)) << x << "," << y;
      }
    }
  }
  // The other six passes must go into the same buffer, since each adds only its own pixels.
  for (std::int32_t pass = 1; pass < 7; ++pass)
    for (std::int32_t i = 0; i < h; ++i) ASSERT_EQ(channel.Read(row(i), w * 4), w * 4);
  EXPECT_EQ(buffer, full.pixels);
  EXPECT_EQ(Thrown([&] { channel.Read(row(0), w * 4); }), errRead);  // no row is left
  EXPECT_EQ(channel.Close(), 0);
}

TEST(LibpngReader, RefusesCallsOutOfPlace) {
  pngtest::LibpngReader reader;
  std::uint8_t row[32 * 4] = {};
  EXPECT_EQ(Thrown([&] { reader.Read(row, 4); }), errWrongMode);  // not open
  EXPECT_EQ(reader.Close(), 0);
  png::HeaderRecord header{};
  // Both null arguments are refused before a file is opened, which is why the same reader can
  // still open one below.
  EXPECT_EQ(Thrown([&] { reader.OpenRead(nullptr, &header); }), errBadParameter);
  EXPECT_EQ(Thrown([&] { reader.OpenRead(Suite("basn2c08.png").c_str(), nullptr); }),
            errBadParameter);
  reader.OpenRead(Suite("basn2c08.png").c_str(), &header);
  // One pixel short of the 32 × 4 = 128 bytes of a row. The length is checked before the library
  // is called, so no row is used up.
  EXPECT_EQ(Thrown([&] { reader.Read(row, 31 * 4); }), errBadParameter);
  EXPECT_EQ(Thrown([&] { reader.Write(row, 32 * 4); }), errWrongMode);
  EXPECT_EQ(Thrown([&] { reader.Seek(0, seekBegin); }), errNotSupported);
  // The first file is still open, and the refusal leaves it so; the destructor closes it.
  EXPECT_EQ(Thrown([&] { reader.OpenRead(Suite("basn2c08.png").c_str(), &header); }), errWrongMode);
}

TEST(PngChannel, RefusesCallsOutOfPlace) {
  std::uint8_t row[32 * 4] = {};
  png::SettingsRecord settings{};
  TLPngChannel writer;
  EXPECT_EQ(Thrown([&] { writer.BeginWrite(&settings); }), errWrongMode);  // not open
  EXPECT_EQ(writer.Close(), 0);
  EXPECT_EQ(Thrown([&] { writer.OpenWrite(nullptr); }), errBadParameter);
  // Relies on there being no directory `no-dir` under the temporary path.
  EXPECT_EQ(Thrown([&] { writer.OpenWrite(zeltest::TempPath("no-dir/x.png").c_str()); }), errOpen);
  TLPngChannel second;
  second.OpenWrite(zeltest::TempPath("channel.png").c_str());
  // Between OpenWrite and BeginWrite a row is expected to be refused as a bad parameter, not as a
  // wrong mode.
  EXPECT_EQ(Thrown([&] { second.Write(row, 4); }), errBadParameter);  // not begun
  EXPECT_EQ(Thrown([&] { second.BeginWrite(nullptr); }), errBadParameter);
  EXPECT_EQ(Thrown([&] { second.Read(row, 4); }), errWrongMode);
  settings = {1, 1, 6, 8, 0, 0, 0, 0, 6};
  second.BeginWrite(&settings);
  EXPECT_EQ(settings.passes, 1);
  // The refused null row must not count as written: the valid row after it still has to be
  // accepted, and Close has to succeed.
  EXPECT_EQ(Thrown([&] { second.Write(nullptr, 4); }), errBadParameter);
  EXPECT_EQ(second.Write(row, 4), 4);
  EXPECT_EQ(second.Close(), 0);
}

// Closing a writer before the image is complete is a failure; the file and
// the library are released all the same.
TEST(PngChannel, CloseOfIncompleteImageFails) {
  TLPngChannel channel;
  channel.OpenWrite(zeltest::TempPath("incomplete.png").c_str());
  png::SettingsRecord settings{4, 4, 6, 8, 0, 0, 0, 0, 6};
  channel.BeginWrite(&settings);
  std::uint8_t row[16] = {};
  // One row of 4 × 4 = 16 bytes out of four, so the image is still three rows short at Close.
  channel.Write(row, 16);
  EXPECT_EQ(Thrown([&] { channel.Close(); }), errWrite);
  EXPECT_EQ(channel.Close(), 0);  // nothing left open
}

// A reader released in the middle of an image (a cancel) stops there.
TEST(PngImportCancel, CancelWhileReadingStopsAtARow) {
  const std::int32_t w = 512, h = 512;
  auto pixels = pngtest::PhotoPixels(w, h, true);
  std::string path = zeltest::TempPath("cancel.png");
  auto written = pngtest::Export(pngtest::NewExporter().get(), path, pixels, w, h);
  // Stops here if the export failed, so that the rounds below always have a complete file to read.
  ASSERT_EQ(written.state, stateDone);
  // The cancel races with the reading, so a round may end either way. Several rounds give it more
  // chances to land in the middle, but none is required to.
  for (int round = 0; round < 4; ++round) {
    auto importer = pngtest::NewImporter();
    ASSERT_EQ(importer->InitImport(path.c_str()), S_OK);
    std::vector<std::uint8_t> buffer(pixels.size());
    ASSERT_EQ(importer->StartReading(buffer.data()), S_OK);
    EXPECT_EQ(importer->CancelReading(), S_OK);
    std::int32_t state = 0, filled = 0;
    HRESULT hr = importer->GetImportState(&state, &filled, nullptr);
    if (state == stateCancelled) {
      EXPECT_EQ(hr, HRESULT(0x800704C7));
      // `filled` is held against the pixel count, 512 × 512 = 262144. Only the upper bound is
      // checked, as the row where the reading stops is not predictable.
      EXPECT_LE(filled, w * h);
    } else {
      EXPECT_EQ(state, stateDone);
    }
  }
}

}  // namespace
}  // namespace zel
