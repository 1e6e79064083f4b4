// Files written by the bitmap exporter: header bytes, rows at 16, 24 and 32
// bits, round trips through the importer, size limits, cancel and failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "formats/bitmap/bitmap_export.h"
#include "formats/bitmap/bitmap_import.h"
#include "support/test_support.h"

namespace zel {
namespace {

using Bytes = std::vector<std::uint8_t>;
// The literals exceed the largest signed 32-bit value, so the cast to the signed HRESULT has to be
// explicit.
constexpr HRESULT kOpenFailed = static_cast<HRESULT>(0x8007006Eu);
constexpr HRESULT kCancelled = static_cast<HRESULT>(0x800704C7u);

// Uses EXPECT because ASSERT only works in functions returning void; a failed creation is recorded
// and the helper still goes on to the query.
ComPtr<IZelImageExport> NewExporter(std::uint8_t type = 32) {
  ComPtr<IZelImageExport> p;
  EXPECT_EQ(CreateBitmapExport(nullptr, IidOf<IZelImageExport>(), p.put_void()), S_OK);
  EXPECT_EQ(p.try_query<IBitmapExportCtrl>()->put_Type(type), S_OK);
  return p;
}

// The defaults mark steps that were not reached: after an early return from Export, result stays
// E_FAIL and state and filled stay -1.
struct Outcome {
  HRESULT init = E_FAIL, start = E_FAIL, result = E_FAIL;
  std::int32_t state = -1, filled = -1;
};

// Stops at the first call that fails. The wait comes before the state is read, so the result is
// the final one, and the caller's pixels stay alive until the writing has ended.
Outcome Export(IZelImageExport* p, const std::string& path, const Bytes& pixels, std::int32_t w,
               std::int32_t h) {
  Outcome o;
  o.init = p->InitExport(path.c_str());
  if (FAILED(o.init)) return o;
  o.start = p->StartWriting(const_cast<BYTE*>(pixels.data()), w, h);
  if (FAILED(o.start)) return o;
  p->WaitWriting(INFINITE, nullptr);
  o.result = p->GetExportState(&o.state, &o.filled, nullptr);
  return o;
}

Bytes ExportBytes(const Bytes& pixels, std::int32_t w, std::int32_t h, std::uint8_t type,
                  const std::string& name = "export.bmp") {
  std::string path = zeltest::TempPath(name);
  // The exporter is a temporary, so its reference is dropped at the end of this statement, before
  // the file is read back.
  Outcome o = Export(NewExporter(type).get(), path, pixels, w, h);
  EXPECT_EQ(o.result, S_OK);
  EXPECT_EQ(o.state, stateDone);
  EXPECT_EQ(o.filled, w * h);
  return zeltest::ReadFile(path);
}

// Little-endian read with no bounds check: at + 3 must lie inside f. Only the top byte needs the
// cast, since as a promoted int a value of 128 or more shifted by 24 would run into the sign bit.
std::uint32_t U32(const Bytes& f, std::size_t at) {
  return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | std::uint32_t(f[at + 3]) << 24;
}

// A picture with distinct pixels and alpha.
Bytes Picture(std::int32_t w, std::int32_t h) {
  // Four bytes per pixel, alpha last, rows without padding. The casts wrap modulo 256: at x = 7, y
  // = 0 the first byte is 259, stored as 3.
  Bytes p;
  for (std::int32_t y = 0; y < h; ++y)
    for (std::int32_t x = 0; x < w; ++x)
      p.insert(p.end(), {std::uint8_t(x * 37 + y * 11), std::uint8_t(x * 5 + y * 53),
                         std::uint8_t(255 - x * 29 - y * 7), std::uint8_t(x * 40 + y * 30)});
  return p;
}

// The two headers as the exporter writes them.
Bytes Headers(std::uint32_t w, std::uint32_t h, std::uint16_t bits, std::uint32_t imageBytes) {
  Bytes f = {'B', 'M'};
  auto put = [&f](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) f.push_back(std::uint8_t(v >> (8 * i)));
  };
  // 54 is the 14-byte file header plus the 40-byte info header. imageBytes must include row
  // padding: a 1 x 3 image at 24 bits has 12, giving a file size of 66.
  put(54 + imageBytes, 4), put(0, 4), put(54, 4);
  put(40, 4), put(w, 4), put(h, 4), put(1, 2), put(bits, 2), put(0, 4), put(imageBytes, 4);
  put(0, 8), put(0, 8);
  return f;
}

TEST(BitmapExportTest, SmallFilesByteForByte) {
  // 24 bits, width 1: 3 pixel bytes and a zero pad per row.
  Bytes file = ExportBytes(Picture(1, 3), 1, 3, 24);
  Bytes expected = Headers(1, 3, 24, 12);
  const Bytes in = Picture(1, 3);
  // Rows are expected in input order, with alpha dropped. Row 1 of the picture is 11, 53, 248, 30
  // and becomes 11, 53, 248, 0, where the last byte is padding.
  for (int y = 0; y < 3; ++y)
    expected.insert(expected.end(), {in[4 * y], in[4 * y + 1], in[4 * y + 2], 0});
  EXPECT_EQ(file, expected);

  // 32 bits, 2 × 2: the pixels as given, bfSize 70, biSizeImage 16.
  file = ExportBytes(Picture(2, 2), 2, 2, 32);
  expected = Headers(2, 2, 32, 16);
  const Bytes p22 = Picture(2, 2);
  expected.insert(expected.end(), p22.begin(), p22.end());
  EXPECT_EQ(file, expected);
  EXPECT_EQ(U32(file, 2), 70u);

  // 16 bits, width 3: 6 bytes and 2 zero pads per row.
  file = ExportBytes(Bytes(3 * 2 * 4, 255), 3, 2, 16);
  expected = Headers(3, 2, 16, 16);
  for (int y = 0; y < 2; ++y)
    expected.insert(expected.end(), {0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F, 0, 0});
  EXPECT_EQ(file, expected);
}

// The extremes must survive any offset from 0 to 7: black gives 7 >> 3 = 0, while white gives 262
// >> 3 = 32 and has to be held at 31. Alpha varies with i to show that it does not leak into the
// result.
TEST(BitmapExportTest, SixteenBitsWhiteAndBlackAtEveryPhase) {
  // 64 pixels cover every dither offset whatever phase the export starts at.
  Bytes pixels;
  for (int i = 0; i < 64; ++i) {
    std::uint8_t c = i % 2 ? 255 : 0;
    pixels.insert(pixels.end(), {c, c, c, std::uint8_t(i)});
  }
  Bytes file = ExportBytes(pixels, 64, 1, 16);
  ASSERT_EQ(file.size(), 54u + 128);
  for (int i = 0; i < 64; ++i)
    EXPECT_EQ(file[54 + 2 * i] | file[55 + 2 * i] << 8, i % 2 ? 0x7FFF : 0) << i;
}

TEST(BitmapExportTest, RoundTripsThroughTheImporter) {
  // 301 x 250 goes out in several bands of rows, the last one short.
  for (auto [w, h] : {std::pair<std::int32_t, std::int32_t>{13, 6}, {301, 250}})
    for (std::uint8_t type : {16, 24, 32}) {
      SCOPED_TRACE(testing::Message() << w << " x " << h << ", " << int(type) << " bits");
      const Bytes in = Picture(w, h);
      std::string path = zeltest::TempPath("round.bmp");
      Outcome o = Export(NewExporter(type).get(), path, in, w, h);
      ASSERT_EQ(o.result, S_OK);
      ComPtr<IZelImageImport> importer;
      ASSERT_EQ(CreateBitmapImport(nullptr, IidOf<IZelImageImport>(), importer.put_void()), S_OK);
      auto r = zeltest::Import(importer.get(), path);
      ASSERT_EQ(r.hr, S_OK);
      EXPECT_EQ(r.width, w);
      EXPECT_EQ(r.height, h);
      // Only 32-bit files bring alpha back; for the others the importer reports 0 alpha bits and
      // every pixel reads as opaque 255.
      EXPECT_EQ(r.alpha, type == 32 ? 8 : 0);
      // Must be an ASSERT, as the loop below indexes both buffers by the size of the input.
      ASSERT_EQ(r.pixels.size(), in.size());
      for (std::size_t i = 0; i < in.size(); ++i) {
        const unsigned c = in[i], out = r.pixels[i];
        if (i % 4 == 3) {
          EXPECT_EQ(out, type == 32 ? c : 255u) << i;
        } else if (type == 16) {
          // A dither offset of 0 to 7, then 5 bits, read back scaled to 0..255.
          auto scaled = [](unsigned v) { return (v * 255 + 15) / 31; };
          // An offset of at most 7 crosses at most one step of 8, so two results are possible. For
          // c = 100 the 5-bit value is 12 or 13, read back as 99 or 107.
          EXPECT_TRUE(out == scaled(c >> 3) || out == scaled(std::min(31u, (c + 7) >> 3)))
              << i << ": " << c << " -> " << out;
        } else {
          EXPECT_EQ(out, c) << i;
        }
      }
    }
}

TEST(BitmapExportTest, EmptyImagesAreHeadersOnly) {
  for (auto [w, h] : {std::pair{0, 3}, std::pair{3, 0}}) {
    // One spare pixel keeps the data pointer non-null, which an empty vector would not promise.
    Bytes file = ExportBytes(Bytes(4), w, h, 24);
    EXPECT_EQ(file, Headers(std::uint32_t(w), std::uint32_t(h), 24, 0));
  }
}

TEST(BitmapExportTest, SizesTheFileCannotHoldAreRefused) {
  // Two negative sides have a positive product, so each side needs its own check. 32768 x 32768 at
  // 32 bits is exactly 2^32 bytes; INT32_MAX at 16 bits reaches that only after row padding. In
  // the last case the file would fit, but the source row is 2^31 bytes, one more than INT32_MAX.
  const struct {
    std::uint8_t type;
    std::int32_t w, h;
  } cases[] = {
      {32, -1, 1},
      {32, 1, -1},
      {32, INT32_MIN, INT32_MIN},
      // Past the 32-bit size fields: 54 + row bytes × height.
      {32, 32768, 32768},
      {24, 40000, 40000},
      {16, 65536, 32768},
      {16, INT32_MAX, 1},
      // Rows of 4 × width bytes beyond 32 bits.
      {16, 1 << 29, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.type) << ": " << c.w << " x " << c.h);
    auto p = NewExporter(c.type);
    std::string path = zeltest::TempPath("huge.bmp");
    ASSERT_EQ(p->InitExport(path.c_str()), S_OK);
    // Only one pixel backs these huge sizes, so the refusal has to come before any pixel is read.
    BYTE pixel[4] = {};
    EXPECT_EQ(p->StartWriting(pixel, c.w, c.h), E_INVALIDARG);
    std::int32_t state = -1;
    EXPECT_EQ(p->GetExportState(&state, nullptr, nullptr), S_OK);
    EXPECT_EQ(state, stateReady);
    Bytes small = Picture(1, 1);
    EXPECT_EQ(p->StartWriting(small.data(), 1, 1), S_OK);  // still ready for a sound call
    p->WaitWriting(INFINITE, nullptr);
    p->GetExportState(&state, nullptr, nullptr);
    EXPECT_EQ(state, stateDone);
  }
  // The largest 32-bit image whose size fields hold: accepted, then cancelled.
  auto p = NewExporter(32);
  std::string path = zeltest::TempPath("edge.bmp");
  ASSERT_EQ(p->InitExport(path.c_str()), S_OK);
  // Cancelling has to come before StartWriting: the accepted size is about 4 GB, while the buffer
  // holds four bytes.
  ASSERT_EQ(p->CancelWriting(), S_OK);
  BYTE pixel[4] = {};
  // The height is 1073741810, so the file size would be 4294967240 + 54 = 4294967294, just inside
  // 32 bits.
  EXPECT_EQ(p->StartWriting(pixel, 1, (0xFFFFFFFFu - 54) / 4), S_OK);
  p->WaitWriting(INFINITE, nullptr);
  std::int32_t state = -1;
  EXPECT_EQ(p->GetExportState(&state, nullptr, nullptr), kCancelled);
  EXPECT_EQ(state, stateCancelled);
}

TEST(BitmapExportTest, CancelBeforeWritingLeavesAnEmptyFile) {
  auto p = NewExporter(24);
  std::string path = zeltest::TempPath("cancel.bmp");
  ASSERT_EQ(p->InitExport(path.c_str()), S_OK);
  EXPECT_EQ(p->CancelWriting(), S_OK);
  Bytes pixels = Picture(4, 4);
  // The start still succeeds after a cancel; the cancellation shows only in GetExportState.
  ASSERT_EQ(p->StartWriting(pixels.data(), 4, 4), S_OK);
  p->WaitWriting(INFINITE, nullptr);
  std::int32_t state = -1, filled = -1;
  EXPECT_EQ(p->GetExportState(&state, &filled, nullptr), kCancelled);
  EXPECT_EQ(state, stateCancelled);
  EXPECT_EQ(filled, 0);
  // Releases the exporter before measuring, so that anything written on release would count in the
  // size.
  p = nullptr;
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(BitmapExportTest, FileFailures) {
  auto p = NewExporter();
  std::string missing = zeltest::TempPath("no-such-folder/x.bmp");
  EXPECT_EQ(p->InitExport(missing.c_str()), kOpenFailed);
  std::int32_t state = -1;
  // The open error stays readable through the state, while a later StartWriting gives the general
  // E_FAIL.
  EXPECT_EQ(p->GetExportState(&state, nullptr, nullptr), kOpenFailed);
  EXPECT_EQ(state, stateFailed);
  Bytes small(16);
  EXPECT_EQ(p->StartWriting(small.data(), 2, 2), E_FAIL);

  // A full disk: a small image fails when the file is closed, a large one in a row.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // Writes to /dev/full fail for lack of space. Side 2 makes 70 bytes in all, side 300 about 270
  // KB, which reaches the two failure points. Where the device is missing, the checks above have
  // already run.
  for (std::int32_t side : {2, 300}) {
    SCOPED_TRACE(side);
    Bytes pixels = Picture(side, side);
    Outcome o = Export(NewExporter(24).get(), "/dev/full", pixels, side, side);
    EXPECT_EQ(o.init, S_OK);
    EXPECT_EQ(o.result, E_FAIL);
    EXPECT_EQ(o.state, stateFailed);
  }
}

TEST(BitmapExportTest, ExistingFileIsCutAtInitExport) {
  std::string path = zeltest::TempPath("cut.bmp");
  zeltest::WriteFile(path, Bytes(1000, 7));
  auto p = NewExporter();
  ASSERT_EQ(p->InitExport(path.c_str()), S_OK);
  // The old 1000 bytes are gone before StartWriting, so an export that is set up but never started
  // still loses the previous file.
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

}  // namespace
}  // namespace zel
