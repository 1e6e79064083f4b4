/*
 * Feeds Targa files to the importer and checks the decoded pixels, the reported shape and the
 * failure states. Tests on made-up files fill a TgaSpec, let BuildTga turn it into bytes, and pass
 * those to ImportBytes, which stores them in a temporary file and runs a fresh importer on it;
 * fixture files go to the importer straight from the data folder. Decoded pixels are four bytes in
 * the order blue, green, red, alpha, with the bottom row first. Where an encoding is under test,
 * the same picture is often imported in two forms and the results compared. The tests of refused
 * headers and failed opens call InitImport directly, so they see its own return value.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "formats/targa/targa_builder.h"
#include "formats/targa/targa_import.h"
#include "support/test_support.h"

namespace zel {
namespace {

using zeltest::BuildTga;
using zeltest::TgaSpec;

using Bytes = std::vector<std::uint8_t>;

// Uses EXPECT rather than ASSERT because the fatal form needs a function returning void; if
// creation fails, the caller still receives the pointer as it stands.
ComPtr<IZelImageImport> NewImporter() {
  ComPtr<IZelImageImport> p;
  EXPECT_EQ(CreateTargaImport(nullptr, IidOf<IZelImageImport>(), p.put_void()), S_OK);
  return p;
}

// Each call gets its own importer, so no state passes from one file to the next. The temporary
// ComPtr lives until the end of the full expression, which keeps the raw pointer valid throughout
// Import.
zeltest::ImportResult ImportBytes(const Bytes& file, const std::string& name = "t.tga") {
  std::string path = zeltest::TempPath(name);
  zeltest::WriteFile(path, file);
  return zeltest::Import(NewImporter().get(), path);
}

// Takes its arguments in buffer order, blue first, so pure blue at full strength from a 16-bit
// word is Pixel(248, 0, 0, 255).
Bytes Pixel(std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t a) { return {b, g, r, a}; }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Fixtures written by Pillow, compared with the pixels Pillow shows
// (expected_*.bgra: blue, green, red, alpha, bottom row first).
TEST(TargaImportTest, PillowFilesReadAsPillowShowsThem) {
  const struct {
    const char* file;
    const char* expected;
    // Bits of alpha the importer should report, not an alpha value: 8 where the file carries
    // alpha, 0 where it does not. The pixel comparison still covers the alpha bytes in both cases.
    std::int32_t alpha;
  } cases[] = {
      {"pil_rgba32.tga", "expected_rgba.bgra", 8},
      {"pil_rgba32_rle.tga", "expected_rgba.bgra", 8},
      {"pil_rgba32_top.tga", "expected_rgba.bgra", 8},
      {"pil_rgb24.tga", "expected_rgb.bgra", 0},
      {"pil_rgb24_rle.tga", "expected_rgb.bgra", 0},
      {"pil_rgb24_top.tga", "expected_rgb.bgra", 0},
      {"pil_l8.tga", "expected_l.bgra", 0},
      {"pil_l8_rle.tga", "expected_l.bgra", 0},
      {"pil_p8.tga", "expected_p.bgra", 0},
      {"pil_p8_rle.tga", "expected_p.bgra", 0},
      // Grey with alpha: a grey byte and an alpha byte per pixel.
      {"pil_la16.tga", "expected_la.bgra", 8},
      {"pil_la16_rle.tga", "expected_la.bgra", 8},
      {"pil_la16_top.tga", "expected_la.bgra", 8},
      {"pil_la16_rle_top.tga", "expected_la.bgra", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto r =
        zeltest::Import(NewImporter().get(), zeltest::DataPath(std::string("targa/") + c.file));
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.state, stateDone);
    EXPECT_EQ(r.width, 7);
    EXPECT_EQ(r.height, 5);
    EXPECT_EQ(r.alpha, c.alpha);
    // The filled count is in pixels, not rows or bytes: 7 × 5 = 35.
    EXPECT_EQ(r.filled, 35);
    EXPECT_FALSE(r.overrun);
    EXPECT_EQ(r.pixels, zeltest::ReadFile(zeltest::DataPath(std::string("targa/") + c.expected)));
  }
}

// Checks size and alpha depth only; the pixel values of these fixtures are not compared.
TEST(TargaImportTest, ImageMagickFilesReportTheirShape) {
  const struct {
    const char* file;
    std::int32_t alpha;
  } cases[] = {{"im_rgba32.tga", 8},
               {"im_rgb24.tga", 0},
               {"im_rgb24_rle.tga", 0},
               {"im_grey8.tga", 0},
               {"im_p8.tga", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto r =
        zeltest::Import(NewImporter().get(), zeltest::DataPath(std::string("targa/") + c.file));
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.width, 7);
    EXPECT_EQ(r.height, 5);
    EXPECT_EQ(r.alpha, c.alpha);
  }
}

TEST(TargaImportTest, SixteenBitWords) {
  TgaSpec s;
  s.depth = 16;
  s.width = 4;
  // Words are stored low byte first, five bits per colour with blue lowest. A full channel gives
  // 31 × 8 = 248, not 255. The top bit works inverted as alpha: 0x8000 has it set and reads as
  // alpha 0, while 0x7FFF has it clear and reads as 255.
  s.pixels = {0xFF, 0x7F, 0x00, 0x80, 0xE0, 0x03, 0x1F, 0x00};  // 0x7FFF 0x8000 0x03E0 0x001F
  auto r = ImportBytes(BuildTga(s));
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.alpha, 0);  // the alpha bit of 16-bit true colour is not counted
  Bytes expected;
  for (const Bytes& p :
       {Pixel(248, 248, 248, 255), Pixel(0, 0, 0, 0), Pixel(0, 248, 0, 255), Pixel(248, 0, 0, 255)})
    expected.insert(expected.end(), p.begin(), p.end());
  EXPECT_EQ(r.pixels, expected);
}

// The single grey byte is copied to blue, green and red, and alpha is filled with 255: 128 becomes
// 128, 128, 128, 255.
TEST(TargaImportTest, GreyWithoutColourMap) {
  TgaSpec s;
  s.imageType = 3;
  s.depth = 8;
  s.width = 3;
  s.pixels = {0, 128, 255};
  auto r = ImportBytes(BuildTga(s));
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.pixels, (Bytes{0, 0, 0, 255, 128, 128, 128, 255, 255, 255, 255, 255}));
}

// Runs each entry size with both 8-bit and 16-bit indices, since the width of an index is
// independent of the width of a map entry.
TEST(TargaImportTest, ColourMapEntrySizesAndFirstIndex) {
  const struct {
    std::uint8_t entrySize;
    // The 15 and 16 cases share the stored word 0x801F on purpose: at 15 bits its top bit is
    // ignored and alpha is 255, at 16 bits the set bit gives alpha 0.
    Bytes entry0, entry1;  // stored entries
    Bytes pixel0, pixel1;  // what they read as
  } cases[] = {
      {15, {0x1F, 0x80}, {0xE0, 0x03}, Pixel(248, 0, 0, 255), Pixel(0, 248, 0, 255)},
      {16, {0x1F, 0x80}, {0xE0, 0x03}, Pixel(248, 0, 0, 0), Pixel(0, 248, 0, 255)},
      {24, {1, 2, 3}, {4, 5, 6}, Pixel(1, 2, 3, 255), Pixel(4, 5, 6, 255)},
      {32, {1, 2, 3, 4}, {5, 6, 7, 8}, Pixel(1, 2, 3, 4), Pixel(5, 6, 7, 8)},
  };
  for (const auto& c : cases) {
    for (std::uint8_t depth : {8, 16}) {
      SCOPED_TRACE(testing::Message()
                   << "entry size " << int(c.entrySize) << " depth " << int(depth));
      TgaSpec s;
      s.imageType = 1;
      s.depth = depth;
      s.colorMapType = 1;
      // Pixel indices count from this value, so the stored position is index − 16. With two
      // entries only 16 and 17 are valid; 15 tests the lower bound and 18 the upper one.
      s.firstEntry = 16;
      s.mapLength = 2;
      s.entrySize = c.entrySize;
      s.colorMap = c.entry0;
      s.colorMap.insert(s.colorMap.end(), c.entry1.begin(), c.entry1.end());
      s.width = 4;
      // Index 16 is the first stored entry; 15 and 18 have no entry: black.
      const std::uint16_t indices[] = {16, 17, 15, 18};
      for (std::uint16_t i : indices) {
        // Low byte first. All four indices are below 256, so the 8-bit form loses nothing and both
        // depths expect the same pixels.
        s.pixels.push_back(std::uint8_t(i));
        if (depth == 16) s.pixels.push_back(std::uint8_t(i >> 8));
      }
      auto r = ImportBytes(BuildTga(s));
      ASSERT_EQ(r.hr, S_OK);
      EXPECT_EQ(r.state, stateDone);
      EXPECT_FALSE(r.overrun);
      Bytes expected = c.pixel0;
      for (const Bytes& p : {c.pixel1, Pixel(0, 0, 0, 255), Pixel(0, 0, 0, 255)})
        expected.insert(expected.end(), p.begin(), p.end());
      EXPECT_EQ(r.pixels, expected);
    }
  }
}

TEST(TargaImportTest, ColourMapWithFirstEntryZeroAndHighIndex) {
  TgaSpec s;
  s.imageType = 1;
  s.depth = 8;
  s.colorMapType = 1;
  s.mapLength = 3;
  s.entrySize = 24;
  s.colorMap = {10, 11, 12, 20, 21, 22, 30, 31, 32};
  s.width = 4;
  // Indices are out of order so that reading entries in sequence would fail: 2 picks 30, 31, 32
  // before 1 picks 20, 21, 22. 255 lies far past the three entries and reads as opaque black.
  s.pixels = {0, 2, 1, 255};
  auto r = ImportBytes(BuildTga(s));
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.pixels, (Bytes{10, 11, 12, 255, 30, 31, 32, 255, 20, 21, 22, 255, 0, 0, 0, 255}));
}

TEST(TargaImportTest, RunLengthPacketsCrossingRowsEqualRaw) {
  // 3 × 2 pixels of 24 bits: a run of 4 crosses the first row's end, a raw
  // packet of 2 finishes the second row.
  TgaSpec raw;
  raw.depth = 24;
  raw.width = 3;
  raw.height = 2;
  raw.pixels = {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 7, 8, 9, 4, 5, 6};
  TgaSpec rle = raw;
  rle.imageType = 10;
  // In a packet's first byte the top bit marks a run and the low seven bits hold the count less
  // one: 0x83 is a run of 3 + 1 = 4, and 0x01 is a raw packet of 2. Together they give the six
  // pixels.
  rle.pixels = {0x83, 1, 2, 3, 0x01, 7, 8, 9, 4, 5, 6};
  auto a = ImportBytes(BuildTga(raw), "raw.tga");
  auto b = ImportBytes(BuildTga(rle), "rle.tga");
  ASSERT_EQ(a.hr, S_OK);
  ASSERT_EQ(b.hr, S_OK);
  EXPECT_EQ(a.pixels, b.pixels);

  // One packet of 128 covering several rows, at every pixel size.
  for (std::uint8_t depth : {8, 16, 24, 32}) {
    SCOPED_TRACE(int(depth));
    TgaSpec r;
    r.imageType = 10;
    r.depth = depth;
    r.width = 16;
    r.height = 8;
    // 0xFF is the longest run, 0x7F + 1 = 128 pixels, which is exactly 16 × 8. The decoder must
    // carry the rest of the run over seven row ends.
    r.pixels = {0xFF};
    for (int i = 0; i < depth / 8; ++i) r.pixels.push_back(std::uint8_t(0x10 + i));
    TgaSpec u = r;
    // Same depth and size as the run, but type 2 stores the 128 pixels in full. Only the two
    // results are compared, so no expected colours are needed for the different depths.
    u.imageType = 2;
    u.pixels.clear();
    for (int p = 0; p < 128; ++p)
      for (int i = 0; i < depth / 8; ++i) u.pixels.push_back(std::uint8_t(0x10 + i));
    auto x = ImportBytes(BuildTga(r), "run.tga");
    auto y = ImportBytes(BuildTga(u), "flat.tga");
    ASSERT_EQ(x.hr, S_OK);
    EXPECT_EQ(x.pixels, y.pixels);
  }
}

TEST(TargaImportTest, TopLeftEqualsBottomLeft) {
  TgaSpec bottom;
  bottom.width = 2;
  bottom.height = 3;
  for (int row = 0; row < 3; ++row)  // file rows bottom first
    for (int x = 0; x < 2; ++x) {
      // Blue holds the row and green the column, so swapped rows or columns would show up as
      // different pixels.
      Bytes p = Pixel(std::uint8_t(row), std::uint8_t(x), 9, 255);
      bottom.pixels.insert(bottom.pixels.end(), p.begin(), p.end());
    }
  TgaSpec top = bottom;
  // Descriptor bit 5 says the top row is stored first. The rows are therefore written from 2 down
  // to 0, while the columns keep their order.
  top.descriptor = 0x20;
  top.pixels.clear();
  for (int row = 2; row >= 0; --row)
    for (int x = 0; x < 2; ++x) {
      Bytes p = Pixel(std::uint8_t(row), std::uint8_t(x), 9, 255);
      top.pixels.insert(top.pixels.end(), p.begin(), p.end());
    }
  auto a = ImportBytes(BuildTga(bottom), "bottom.tga");
  auto b = ImportBytes(BuildTga(top), "top.tga");
  ASSERT_EQ(a.hr, S_OK);
  ASSERT_EQ(b.hr, S_OK);
  EXPECT_EQ(a.pixels, b.pixels);
  EXPECT_EQ(a.pixels[0], 0);          // buffer row 0 is the bottom row
  // Offset of row 2: 2 rows × 4 bytes × 2 pixels = 16, the blue byte of its first pixel.
  EXPECT_EQ(a.pixels[2 * 4 * 2], 2);  // buffer row 2 the top
}

// Descriptor bit 4: each stored row runs right to left, raw and run-length,
// at every depth.
TEST(TargaImportTest, RightToLeftRowsAreTurnedRound) {
  for (std::uint8_t depth : {8, 16, 24, 32})
    for (bool rle : {false, true}) {
      SCOPED_TRACE(testing::Message() << int(depth) << (rle ? " run-length" : " raw"));
      TgaSpec left;
      // Plain 8-bit pixels use the grey type 3 and the deeper ones type 2; adding 8 later gives
      // the run-length types 11 and 10.
      left.imageType = depth == 8 ? 3 : 2;
      left.depth = depth;
      left.width = 3;
      left.height = 2;
      for (int i = 0; i < 6; ++i)
        for (int b = 0; b < depth / 8; ++b) left.pixels.push_back(std::uint8_t(16 * i + b + 1));
      TgaSpec right = left;
      right.descriptor = 0x10;
      right.pixels.clear();
      const std::size_t size = depth / 8;
      for (int row = 0; row < 2; ++row)
        for (int x = 2; x >= 0; --x) {
          // Whole pixels are copied in reverse column order; the bytes inside a pixel keep their
          // order, as turning a row round must not swap its colours.
          auto at = left.pixels.begin() + std::ptrdiff_t((row * 3 + x) * size);
          right.pixels.insert(right.pixels.end(), at, at + std::ptrdiff_t(size));
        }
      if (rle) {
        // One raw packet of 4 crossing the row end, then a raw packet of 2.
        Bytes packed = {0x03};
        // The first packet takes the three pixels of row 0 and one of row 1. Turning has to happen
        // by row after decoding, as reversing inside a packet would mix the two rows.
        packed.insert(packed.end(), right.pixels.begin(), right.pixels.begin() + 4 * size);
        packed.push_back(0x01);
        packed.insert(packed.end(), right.pixels.begin() + 4 * size, right.pixels.end());
        right.pixels = packed;
        right.imageType += 8;
      }
      auto a = ImportBytes(BuildTga(left), "left.tga");
      auto b = ImportBytes(BuildTga(right), "right.tga");
      ASSERT_EQ(a.hr, S_OK);
      ASSERT_EQ(b.hr, S_OK);
      EXPECT_EQ(b.pixels, a.pixels);
    }
}

// A true-colour file may carry a colour map its pixels do not use: skipped,
// the pixels read as direct colour, plain and run-length.
TEST(TargaImportTest, UnusedColourMapOfTrueColourIsSkipped) {
  for (std::uint8_t type : {2, 10}) {
    SCOPED_TRACE(int(type));
    TgaSpec s;
    s.imageType = type;
    s.depth = 16;
    s.width = 2;
    s.colorMapType = 1;
    s.mapLength = 3;
    s.entrySize = 24;
    // The filler has to be skipped by its full size, 3 entries × 3 bytes = 9. Otherwise 0x55 bytes
    // would be read as pixels, or as a packet header in the run-length case.
    s.colorMap = Bytes(9, 0x55);
    s.pixels = {0x1F, 0x80, 0xE0, 0x03};
    if (type == 10) s.pixels.insert(s.pixels.begin(), 0x01);
    auto r = ImportBytes(BuildTga(s));
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.pixels, Cat({Pixel(248, 0, 0, 0), Pixel(0, 248, 0, 255)}));
  }
  // Its entry size need not be one that colour-mapped files may use.
  TgaSpec odd;
  odd.depth = 24;
  odd.colorMapType = 1;
  odd.mapLength = 2;
  // Two one-byte entries take up 2 bytes. The same entry size makes a colour-mapped image fail,
  // but here it only determines how far to skip.
  odd.entrySize = 8;
  odd.colorMap = {1, 2};
  odd.pixels = {7, 8, 9};
  auto r = ImportBytes(BuildTga(odd));
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.pixels, Pixel(7, 8, 9, 255));
}

TEST(TargaImportTest, ImageIdIsSkipped) {
  TgaSpec s;
  s.depth = 24;
  s.width = 2;
  s.pixels = {1, 2, 3, 4, 5, 6};
  auto plain = ImportBytes(BuildTga(s), "plain.tga");
  // Ten bytes between header and pixel data. If they were not skipped, the first pixel would read
  // as 0xEE in each colour.
  s.id = Bytes(10, 0xEE);
  auto withId = ImportBytes(BuildTga(s), "id.tga");
  ASSERT_EQ(withId.hr, S_OK);
  EXPECT_EQ(plain.pixels, withId.pixels);
}

TEST(TargaImportTest, RefusedHeaders) {
  const struct {
    const char* what;
    std::uint8_t type, depth, descriptor, mapType;
    HRESULT expected;
  } cases[] = {
      {"image type 0", 0, 32, 0, 0, E_FAIL},        {"image type 4", 4, 32, 0, 0, E_FAIL},
      {"image type 12", 12, 32, 0, 0, E_FAIL},      {"pixel depth 15", 2, 15, 0, 0, E_FAIL},
      {"pixel depth 1", 3, 1, 0, 0, E_FAIL},        {"descriptor bit 6", 2, 32, 0x40, 0, E_FAIL},
      {"descriptor bit 7", 2, 32, 0x80, 0, E_FAIL}, {"colour-map type 2", 2, 32, 0, 2, E_FAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TgaSpec s;
    s.imageType = c.type;
    s.depth = c.depth;
    s.descriptor = c.descriptor;
    s.colorMapType = c.mapType;
    // Enough bytes for the single pixel even at 32 bits, so a refusal comes from the header field
    // under test and not from a short file.
    s.pixels = Bytes(8, 0);
    auto importer = NewImporter();
    std::string path = zeltest::TempPath("refused.tga");
    zeltest::WriteFile(path, BuildTga(s));
    // The refusal must come from InitImport itself, and GetImportState must then repeat the same
    // code along with the failed state.
    EXPECT_EQ(importer->InitImport(path.c_str()), c.expected);
    std::int32_t state = -1;
    EXPECT_EQ(importer->GetImportState(&state, nullptr, nullptr), c.expected);
    EXPECT_EQ(state, stateFailed);
  }
}

TEST(TargaImportTest, ShortFiles) {
  TgaSpec s;
  s.depth = 32;
  s.width = 4;
  s.height = 2;
  s.pixels = Bytes(4 * 4 * 2, 7);
  Bytes whole = BuildTga(s);

  // One byte short of the 18-byte header.
  Bytes header17(whole.begin(), whole.begin() + 17);
  EXPECT_EQ(ImportBytes(header17).hr, E_FAIL);
  EXPECT_EQ(ImportBytes(Bytes{}).hr, E_FAIL);

  // Pixel data ends inside the second row: the worker fails, the first row stays.
  Bytes cut(whole.begin(), whole.end() - 3);
  auto r = ImportBytes(cut);
  EXPECT_EQ(r.hr, E_FAIL);
  EXPECT_EQ(r.state, stateFailed);
  EXPECT_EQ(r.filled, 4);
  EXPECT_EQ(r.pixels[0], 7);

  // Run-length data ending inside a packet, or before a packet's value.
  TgaSpec rle = s;
  rle.imageType = 10;
  // A run of 8 whose 32-bit value has only two of its four bytes.
  rle.pixels = {0x87, 1, 2};
  EXPECT_EQ(ImportBytes(BuildTga(rle)).state, stateFailed);
  // A raw packet of 4 needs 16 bytes of pixels but is followed by five.
  rle.pixels = {0x03, 1, 2, 3, 4, 5};
  EXPECT_EQ(ImportBytes(BuildTga(rle)).state, stateFailed);

  // A colour map that the file does not hold whole.
  TgaSpec mapped;
  mapped.imageType = 1;
  mapped.depth = 8;
  mapped.colorMapType = 1;
  // 300 entries × 3 bytes need 900 bytes, and the file holds 10.
  mapped.mapLength = 300;
  mapped.entrySize = 24;
  mapped.colorMap = Bytes(10, 0);
  EXPECT_EQ(ImportBytes(BuildTga(mapped)).hr, E_FAIL);
}

// Here the pixels are indices and cannot be shown without the map, so 8-bit entries fail the
// import with no pixel counted as filled.
TEST(TargaImportTest, UnsupportedEntrySizeFailsInTheWorker) {
  TgaSpec s;
  s.imageType = 1;
  s.depth = 8;
  s.colorMapType = 1;
  s.mapLength = 2;
  s.entrySize = 8;
  s.colorMap = {1, 2};
  s.pixels = {0};
  auto r = ImportBytes(BuildTga(s));
  EXPECT_EQ(r.hr, E_FAIL);
  EXPECT_EQ(r.state, stateFailed);
  EXPECT_EQ(r.filled, 0);
}

// A colour-mapped image without stored entries is not an error: index 5 has no entry and gets the
// same opaque black as any index outside the map.
TEST(TargaImportTest, EmptyColourMapReadsBlack) {
  TgaSpec s;
  s.imageType = 1;
  s.depth = 8;
  s.colorMapType = 1;
  s.entrySize = 24;
  s.pixels = {5};
  auto r = ImportBytes(BuildTga(s));
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.pixels, (Bytes{0, 0, 0, 255}));
}

TEST(TargaImportTest, OpenFailures) {
  auto importer = NewImporter();
  EXPECT_EQ(importer->InitImport(zeltest::TempPath("missing.tga").c_str()),
            static_cast<HRESULT>(0x8007006Eu));
  std::int32_t state = -1;
  EXPECT_EQ(importer->GetImportState(&state, nullptr, nullptr), static_cast<HRESULT>(0x8007006Eu));
  EXPECT_EQ(state, stateFailed);
  // Starting from −1 shows that the call really writes the sizes: after a failed open it still
  // succeeds and gives 0 × 0.
  std::int32_t w = -1, h = -1;
  EXPECT_EQ(importer->GetImageDimensions(&w, &h), S_OK);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);

  // A null name changes nothing: the object can still be initialised.
  auto other = NewImporter();
  // Unlike a failed open, a null name is reported only by the return value. The state stays empty
  // with S_OK, which is why the next InitImport on the same object can succeed.
  EXPECT_EQ(other->InitImport(nullptr), E_INVALIDARG);
  EXPECT_EQ(other->GetImportState(&state, nullptr, nullptr), S_OK);
  EXPECT_EQ(state, stateEmpty);
  EXPECT_EQ(other->InitImport(zeltest::DataPath("targa/pil_rgb24.tga").c_str()), S_OK);
}

}  // namespace
}  // namespace zel
