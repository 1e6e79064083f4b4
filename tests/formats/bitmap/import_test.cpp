#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "formats/bitmap/bitmap_builder.h"
#include "formats/bitmap/bitmap_import.h"
#include "support/test_support.h"

namespace zel {
namespace {

using zeltest::BmpSpec;
using zeltest::BuildBmp;
using zeltest::Le32;
using Bytes = std::vector<std::uint8_t>;

ComPtr<IZelImageImport> NewImporter() {
  ComPtr<IZelImageImport> p;
  EXPECT_EQ(CreateBitmapImport(nullptr, IidOf<IZelImageImport>(), p.put_void()), S_OK);
  return p;
}

zeltest::ImportResult ImportBytes(const Bytes& file) {
  std::string path = zeltest::TempPath("t.bmp");
  zeltest::WriteFile(path, file);
  return zeltest::Import(NewImporter().get(), path);
}

HRESULT InitBytes(const Bytes& file) {
  std::string path = zeltest::TempPath("init.bmp");
  zeltest::WriteFile(path, file);
  return NewImporter()->InitImport(path.c_str());
}

Bytes Px(std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t a = 255) {
  return {b, g, r, a};
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A colour table whose entry i is (i, 255 - i, i / 2).
Bytes Table(int entries) {
  Bytes t;
  for (int i = 0; i < entries; ++i)
    t.insert(t.end(), {std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i / 2), 0x77});
  return t;
}
Bytes Entry(int i) { return Px(std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i / 2)); }

// Files written by Pillow and ImageMagick (make_fixtures.py), against the
// pixels they hold (<name>.bgra).
TEST(BitmapImportTest, PillowAndImageMagickFilesReadWithTheirPixels) {
  const struct {
    const char* name;
    std::int32_t alpha;
  } cases[] = {
      {"pil_1", 0},      {"pil_l8", 0},      {"pil_p8", 0},       {"pil_rgb24", 0},
      {"pil_rgba32", 8}, {"im_1", 0},        {"im_4", 0},         {"im_8", 0},
      {"im_rle8", 0},    {"im_rgb24", 0},    {"im_rgba32_v3", 8}, {"im_rgb555", 0},
      {"im_rgb565", 0},  {"im_argb1555", 1}, {"im_argb4444", 4},  {"im_rgba32", 8},
      {"im_os2", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = zeltest::Import(NewImporter().get(),
                             zeltest::DataPath(std::string("bitmap/") + c.name + ".bmp"));
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.state, stateDone);
    EXPECT_EQ(r.width, 7);
    EXPECT_EQ(r.height, 5);
    EXPECT_EQ(r.alpha, c.alpha);
    EXPECT_EQ(r.filled, 35);
    EXPECT_FALSE(r.overrun);
    EXPECT_EQ(r.pixels,
              zeltest::ReadFile(zeltest::DataPath(std::string("bitmap/") + c.name + ".bgra")));
  }
}

// What InitImport makes of each bit count and compression: decoded layouts
// open, a stored JPEG or PNG that is none fails, every other pairing is
// refused rather than read as plain rows.
TEST(BitmapImportTest, BitCountsAndCompressions) {
  const int counts[] = {0, 1, 2, 4, 8, 16, 24, 32, 64};
  for (int bits : counts) {
    for (std::uint32_t compression : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 99u}) {
      SCOPED_TRACE(testing::Message() << bits << " bits, compression " << compression);
      BmpSpec s;
      s.bits = std::uint16_t(bits);
      s.compression = compression;
      if (bits == 1 || bits == 4 || bits == 8) s.colourTable = Table(1 << bits);
      if (bits == 2) s.colourTable = Table(4);
      if (compression == 3)
        s.afterHeader = bits == 16 ? Le32({0x7C00, 0x3E0, 0x1F}) : Le32({0xFF0000, 0xFF00, 0xFF});
      if (compression == 6)
        s.afterHeader =
            bits == 16 ? Le32({0x7C00, 0x3E0, 0x1F, 0x8000}) : Le32({0xFF0000, 0xFF00, 0xFF, 0});
      s.pixels = compression == 1 || compression == 2 ? Bytes{1, 0, 0, 1} : Bytes(4, 0);
      const bool plain = bits >= 1 && bits <= 32 && bits != 64;
      const bool accepted = (plain && compression == 0) || (bits == 8 && compression == 1) ||
                            (bits == 4 && compression == 2) ||
                            ((bits == 16 || bits == 32) && (compression == 3 || compression == 6));
      const bool embedded = compression == 4 || compression == 5;
      auto r = ImportBytes(BuildBmp(s));
      EXPECT_EQ(r.hr, accepted ? S_OK : embedded ? E_FAIL : E_NOTIMPL);
      if (accepted) {
        EXPECT_EQ(r.state, stateDone);
      }
    }
  }
}

TEST(BitmapImportTest, RefusedHeaders) {
  BmpSpec good;
  good.pixels = {1, 2, 3, 0};
  const Bytes file = BuildBmp(good);
  ASSERT_EQ(InitBytes(file), S_OK);

  auto with = [&](auto change) {
    BmpSpec s = good;
    change(s);
    return BuildBmp(s);
  };
  const struct {
    const char* what;
    Bytes file;
    HRESULT hr;
  } cases[] = {
      {"empty", {}, E_FAIL},
      {"inside the file header", Bytes(file.begin(), file.begin() + 13), E_FAIL},
      {"inside the information header", Bytes(file.begin(), file.begin() + 53), E_FAIL},
      {"not BM", with([](BmpSpec& s) { s.magic = 0x4D41; }), E_FAIL},
      {"header size 15", with([](BmpSpec& s) { s.infoSize = 15; }), E_NOTIMPL},
      {"OS/2 bitmap array", with([](BmpSpec& s) { s.magic = 0x4142; }), E_NOTIMPL},
      {"64 bits per pixel", with([](BmpSpec& s) { s.bits = 64; }), E_NOTIMPL},
      {"run length top-down", with([](BmpSpec& s) {
         s.bits = 8;
         s.compression = 1;
         s.height = -1;
         s.colourTable = Table(256);
       }),
       E_NOTIMPL},
      {"OS/2 Huffman 1D", with([](BmpSpec& s) {
         s.infoSize = 64;
         s.bits = 1;
         s.compression = 3;
         s.colourTable = Table(2);
       }),
       E_NOTIMPL},
      {"OS/2 24-bit run length", with([](BmpSpec& s) {
         s.infoSize = 64;
         s.compression = 4;
       }),
       E_NOTIMPL},
      {"run length at 16 bits", with([](BmpSpec& s) {
         s.bits = 16;
         s.compression = 1;
       }),
       E_NOTIMPL},
      // Sizes beyond 32-bit counts: 4 × width, pixels, pixel data bytes.
      {"4 x width over 32 bits", with([](BmpSpec& s) {
         s.width = 1 << 29;
         s.bits = 1;
       }),
       E_FAIL},
      {"pixel count over 32 bits", with([](BmpSpec& s) {
         s.width = 65536;
         s.height = 32768;
         s.bits = 1;
       }),
       E_FAIL},
      {"pixel data over 32 bits", with([](BmpSpec& s) {
         s.width = 40000;
         s.height = 40000;
       }),
       E_FAIL},
      {"header size beyond any file", with([](BmpSpec& s) {
         s.infoSize = 0xFFFFFF00u;
         s.bits = 8;
         s.colourTable = Table(256);
       }),
       E_FAIL},
      {"pixel offset beyond any file", with([](BmpSpec& s) { s.offBits = 0x80000000u; }), E_FAIL},
      {"colour table cut short", with([](BmpSpec& s) {
         s.bits = 8;
         s.colourTable = Table(255);
         s.pixels = {};
       }),
       E_FAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto importer = NewImporter();
    std::string path = zeltest::TempPath("refused.bmp");
    zeltest::WriteFile(path, c.file);
    EXPECT_EQ(importer->InitImport(path.c_str()), c.hr);
    std::int32_t state = 0;
    importer->GetImportState(&state, nullptr, nullptr);
    EXPECT_EQ(state, stateFailed);
    BYTE buffer[16];
    EXPECT_EQ(importer->StartReading(buffer), E_FAIL);
  }
}

TEST(BitmapImportTest, LargestSizesOpen) {
  // Just inside the limits: nothing is allocated before the rows are read.
  BmpSpec s;
  s.bits = 1;
  s.width = (1 << 29) - 1;
  s.height = 1;
  s.colourTable = Table(2);
  EXPECT_EQ(InitBytes(BuildBmp(s)), S_OK);
  s.bits = 32;
  s.width = 32768;
  s.height = 32767;  // 4 GiB less 128 KiB of pixel data
  s.colourTable = {};
  EXPECT_EQ(InitBytes(BuildBmp(s)), S_OK);
}

TEST(BitmapImportTest, IndexedRows) {
  // 1 bit, most significant first: a 1-pixel row 0x80 is entry 1.
  BmpSpec s;
  s.bits = 1;
  s.colourTable = Table(2);
  s.pixels = {0x80, 0, 0, 0};
  auto r = ImportBytes(BuildBmp(s));
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.pixels, Entry(1));

  // 1 bit across byte ends, 10 pixels: 1011 0001 | 11.
  s.width = 10;
  s.pixels = {0xB1, 0xC0, 0, 0};
  r = ImportBytes(BuildBmp(s));
  ASSERT_EQ(r.hr, S_OK);
  Bytes expected;
  for (int bit : {1, 0, 1, 1, 0, 0, 0, 1, 1, 1}) expected = Cat({expected, Entry(bit)});
  EXPECT_EQ(r.pixels, expected);

  // 4 bits, high nibble first, 3 pixels; index 15 lies past a 12-entry
  // table and is opaque black.
  s = {};
  s.bits = 4;
  s.width = 3;
  s.clrUsed = 12;
  s.colourTable = Table(12);
  s.pixels = {0x3F, 0xB0, 0, 0};
  r = ImportBytes(BuildBmp(s));
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.pixels, Cat({Entry(3), Px(0, 0, 0), Entry(11)}));

  // 8 bits, two rows of 5 (padded to 8), table of 2 entries: 2 and 255 are black.
  s = {};
  s.bits = 8;
  s.width = 5;
  s.height = 2;
  s.clrUsed = 2;
  s.colourTable = Table(2);
  s.pixels = {0, 1, 2, 255, 1, 9, 9, 9, 1, 1, 0, 0, 1, 9, 9, 9};
  r = ImportBytes(BuildBmp(s));
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.pixels, Cat({Entry(0), Entry(1), Px(0, 0, 0), Px(0, 0, 0), Entry(1), Entry(1),
                           Entry(1), Entry(0), Entry(0), Entry(1)}));
}

TEST(BitmapImportTest, ColourTableSizes) {
  // 0 entries means 256; the table is read in full.
  BmpSpec s;
  s.bits = 8;
  s.width = 4;
  s.colourTable = Table(256);
  s.pixels = {0, 128, 200, 255};
  auto r = ImportBytes(BuildBmp(s));
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.pixels, Cat({Entry(0), Entry(128), Entry(200), Entry(255)}));

  // More entries than 8 bits reach: only 256 are read (300 would run past the file).
  s.clrUsed = 300;
  r = ImportBytes(BuildBmp(s));
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.pixels, Cat({Entry(0), Entry(128), Entry(200), Entry(255)}));

  // A 1-bit file claiming 16 entries reads 2.
  s = {};
  s.bits = 1;
  s.clrUsed = 16;
  s.width = 2;
  s.colourTable = Table(2);
  s.pixels = {0x40, 0, 0, 0};
  r = ImportBytes(BuildBmp(s));
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.pixels, Cat({Entry(0), Entry(1)}));
}

TEST(BitmapImportTest, ColourTableFollowsLongerHeaders) {
  for (std::uint32_t size : {52u, 56u, 64u, 108u, 124u}) {
    SCOPED_TRACE(size);
    BmpSpec s;
    s.bits = 8;
    s.infoSize = size;
    s.extra = Bytes(size - 40, 0xEE);  // read as colours from offset 54, this would show
    s.clrUsed = 4;
    s.colourTable = Table(4);
    s.width = 4;
    s.pixels = {3, 2, 1, 0};
    auto r = ImportBytes(BuildBmp(s));
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.pixels, Cat({Entry(3), Entry(2), Entry(1), Entry(0)}));
  }
}

TEST(BitmapImportTest, SixteenBitWords) {
  BmpSpec s;
  s.bits = 16;
  s.width = 6;
  s.pixels = Bytes{0xFF, 0x7F, 0xFF, 0xFF, 0x00, 0x80, 0x1F, 0x00, 0xE0, 0x03, 0x00, 0x7C};
  auto r = ImportBytes(BuildBmp(s));
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.alpha, 0);
  // 0x7FFF, 0xFFFF: white (bit 15 ignored); 0x8000: black; then blue, green, red.
  EXPECT_EQ(r.pixels, Cat({Px(255, 255, 255), Px(255, 255, 255), Px(0, 0, 0), Px(255, 0, 0),
                           Px(0, 255, 0), Px(0, 0, 255)}));

  // Width 1: the row is padded to 4 bytes.
  s.width = 1;
  s.height = 2;
  s.pixels = {0x21, 0x04, 0xAA, 0xAA, 0x42, 0x08, 0xAA, 0xAA};
  r = ImportBytes(BuildBmp(s));
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.pixels, Cat({Px(8, 8, 8), Px(16, 16, 16)}));
}

TEST(BitmapImportTest, TwentyFourAndThirtyTwoBits) {
  BmpSpec s;
  s.bits = 24;
  s.width = 2;
  s.height = 2;
  s.pixels = {1, 2, 3, 4, 5, 6, 0xAA, 0xAA, 7, 8, 9, 10, 11, 12, 0xAA, 0xAA};
  auto r = ImportBytes(BuildBmp(s));
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.alpha, 0);
  EXPECT_EQ(r.pixels, Cat({Px(1, 2, 3), Px(4, 5, 6), Px(7, 8, 9), Px(10, 11, 12)}));

  // The fourth byte is the alpha, 0 included.
  s.bits = 32;
  s.pixels = {1, 2, 3, 0, 4, 5, 6, 128, 7, 8, 9, 255, 10, 11, 12, 1};
  r = ImportBytes(BuildBmp(s));
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.alpha, 8);
  EXPECT_EQ(r.pixels, s.pixels);

  // ... unless every fourth byte is 0, as other programs leave them: opaque,
  // also with the standard masks and no alpha mask.
  for (std::uint32_t compression : {0u, 3u}) {
    SCOPED_TRACE(compression);
    s.compression = compression;
    if (compression == 3) s.afterHeader = Le32({0xFF0000, 0xFF00, 0xFF});
    s.pixels = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0};
    r = ImportBytes(BuildBmp(s));
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.alpha, 0);
    EXPECT_EQ(r.pixels, Cat({Px(1, 2, 3), Px(4, 5, 6), Px(7, 8, 9), Px(10, 11, 12)}));
    // One byte not 0, in the last pixel: alpha as stored.
    s.pixels[15] = 1;
    r = ImportBytes(BuildBmp(s));
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.alpha, 8);
    EXPECT_EQ(r.pixels, s.pixels);
  }
}

TEST(BitmapImportTest, BitFieldMasks) {
  const struct {
    const char* what;
    std::uint16_t bits;
    std::uint32_t infoSize;
    Bytes masks;  // the bytes from header offset 40 on
    Bytes pixels;
    Bytes expected;
    std::int32_t alpha;
  } cases[] = {
      // 5-6-5: every channel scaled to 0..255 (v × 255 / max, rounded).
      {"565",
       16,
       40,
       Le32({0xF800, 0x7E0, 0x1F}),
       {0xFF, 0xFF, 0x20, 0x00, 0x1F, 0xF8},
       Cat({Px(255, 255, 255), Px(0, 4, 0), Px(255, 0, 255)}),
       0},
      // Standard 5-5-5 masks give the fixed layout's values.
      {"555 masks",
       16,
       40,
       Le32({0x7C00, 0x3E0, 0x1F}),
       {0xFF, 0xFF, 0x00, 0x80, 0x1F, 0x00},
       Cat({Px(255, 255, 255), Px(0, 0, 0), Px(255, 0, 0)}),
       0},
      // 1-5-5-5 with an alpha mask in a V4 header: alpha 0 or 255.
      {"1555 alpha",
       16,
       108,
       Le32({0x7C00, 0x3E0, 0x1F, 0x8000}),
       {0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00},
       Cat({Px(255, 255, 255, 255), Px(255, 255, 255, 0), Px(0, 0, 0, 0)}),
       1},
      // 4-4-4-4: colours and alpha × 17.
      {"4444",
       16,
       124,
       Le32({0xF00, 0xF0, 0xF, 0xF000}),
       {0x21, 0x43, 0xFF, 0xFF, 0x00, 0x80},
       Cat({Px(17, 34, 51, 68), Px(255, 255, 255, 255), Px(0, 0, 0, 136)}),
       4},
      // Channels wider than a byte: 10-10-10-2, rounded to 8 bits.
      {"1010102", 32, 124, Le32({0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000}),
       Le32({0xFFFFFFFF, 0x40000200, 0x00100000}),
       Cat({Px(255, 255, 255, 255), Px(128, 0, 0, 85), Px(0, 0, 0, 0)}), 2},
      // 16 bits a channel in the top half of a 32-bit pixel, alpha of the same width.
      {"16-bit channels", 32, 124, Le32({0xFFFF0000, 0xFF00, 0xFF, 0}),
       Le32({0x80000102, 0xFFFF0000, 0x00FF0000}), Cat({Px(2, 1, 128), Px(0, 0, 255), Px(0, 0, 1)}),
       0},
      // Standard 32-bit masks after a 40-byte header: the bytes as stored.
      {"32 standard",
       32,
       40,
       Le32({0xFF0000, 0xFF00, 0xFF}),
       {1, 2, 3, 0, 4, 5, 6, 200, 7, 8, 9, 255},
       {1, 2, 3, 0, 4, 5, 6, 200, 7, 8, 9, 255},
       8},
      // Standard colours, V5 alpha mask elsewhere than the fourth byte is not
      // possible; an alpha mask of the fourth byte is the same thing.
      {"32 standard V5",
       32,
       124,
       Le32({0xFF0000, 0xFF00, 0xFF, 0xFF000000}),
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       8},
      // Red, green, blue, alpha in memory order: channels move, alpha from its mask.
      {"32 RGBA order",
       32,
       108,
       Le32({0xFF, 0xFF00, 0xFF0000, 0xFF000000}),
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       {3, 2, 1, 4, 7, 6, 5, 8, 11, 10, 9, 12},
       8},
      // Other colour masks and no alpha mask: opaque.
      {"32 shifted, no alpha",
       32,
       56,
       Le32({0xFF000000, 0xFF0000, 0xFF00, 0}),
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       {2, 3, 4, 255, 6, 7, 8, 255, 10, 11, 12, 255},
       0},
      // A header of 44 bytes, known to no writer: the masks follow it.
      {"after 44 bytes",
       16,
       44,
       Cat({Bytes(4, 0xEE), Le32({0xF800, 0x7E0, 0x1F})}),
       {0xFF, 0xFF, 0x20, 0x00, 0x1F, 0xF8},
       Cat({Px(255, 255, 255), Px(0, 4, 0), Px(255, 0, 255)}),
       0},
      // A V2 header (52 bytes) holds three masks; the fourth word is not read.
      {"32 V2",
       32,
       52,
       Le32({0xFF00, 0xFF0000, 0xFF000000}),
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       {4, 3, 2, 255, 8, 7, 6, 255, 12, 11, 10, 255},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BmpSpec s;
    s.bits = c.bits;
    s.compression = 3;
    s.width = 3;
    s.infoSize = c.infoSize;
    // Bytes past 40 go into the header as far as it reaches, the rest after it.
    const std::size_t inHeader = c.infoSize >= 52 ? c.masks.size() : c.infoSize - 40;
    s.extra.assign(c.masks.begin(), c.masks.begin() + std::ptrdiff_t(inHeader));
    s.afterHeader.assign(c.masks.begin() + std::ptrdiff_t(inHeader), c.masks.end());
    s.pixels = c.pixels;
    if (c.bits == 16) s.pixels.resize(8, 0xAA);
    auto r = ImportBytes(BuildBmp(s));
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.state, stateDone);
    EXPECT_EQ(r.alpha, c.alpha);
    EXPECT_EQ(r.pixels, c.expected);
  }
}

TEST(BitmapImportTest, UnusableMasksAreRefused) {
  const struct {
    const char* what;
    std::uint16_t bits;
    Bytes masks;
  } cases[] = {
      {"no green", 16, Le32({0x7C00, 0, 0x1F, 0})},
      {"all empty", 32, Le32({0, 0, 0, 0})},
      {"red and green overlap", 16, Le32({0xFC00, 0x7E0, 0x1F, 0})},
      {"alpha overlaps blue", 32, Le32({0xFF0000, 0xFF00, 0xFF, 0x1FF})},
      {"gap in a mask", 16, Le32({0x7C00, 0x3E0, 0x15, 0})},
      {"beyond 16 bits", 16, Le32({0x7C00, 0x3E0, 0x1F, 0x10000})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BmpSpec s;
    s.bits = c.bits;
    s.compression = 3;
    s.infoSize = 108;
    s.extra = c.masks;
    s.pixels = Bytes(4, 0);
    EXPECT_EQ(InitBytes(BuildBmp(s)), E_FAIL);
  }
  // Masks cut short by the end of the file.
  BmpSpec s;
  s.bits = 16;
  s.compression = 3;
  Bytes file = BuildBmp(s);
  file.resize(54 + 8);
  EXPECT_EQ(InitBytes(file), E_FAIL);
}

TEST(BitmapImportTest, EmptyImagesReadWithoutTouchingTheBuffer) {
  for (auto [w, h] : {std::pair{0, 5}, std::pair{5, 0}, std::pair{0, 0}}) {
    for (std::uint16_t bits : {1, 8, 9, 24, 32}) {  // 9: 8 bits, run-length
      SCOPED_TRACE(testing::Message() << w << " x " << h << " at " << bits);
      BmpSpec s;
      s.bits = bits == 9 ? 8 : bits;
      s.compression = bits == 9 ? 1 : 0;
      s.width = w;
      s.height = h;
      if (bits <= 9) s.colourTable = Table(2), s.clrUsed = 2;
      auto importer = NewImporter();
      std::string path = zeltest::TempPath("empty.bmp");
      zeltest::WriteFile(path, BuildBmp(s));
      ASSERT_EQ(importer->InitImport(path.c_str()), S_OK);
      BYTE buffer[8];
      std::memset(buffer, zeltest::kCanary, sizeof buffer);
      ASSERT_EQ(importer->StartReading(buffer), S_OK);
      importer->WaitReading(INFINITE, nullptr);
      std::int32_t state = 0, filled = -1;
      EXPECT_EQ(importer->GetImportState(&state, &filled, nullptr), S_OK);
      EXPECT_EQ(state, stateDone);
      EXPECT_EQ(filled, 0);
      for (BYTE b : buffer) EXPECT_EQ(b, zeltest::kCanary);
    }
  }
}

TEST(BitmapImportTest, NegativeWidthFailsAtTheFirstRow) {
  BmpSpec s;
  s.width = -3;
  s.pixels = Bytes(12, 0);
  auto importer = NewImporter();
  std::string path = zeltest::TempPath("negative.bmp");
  zeltest::WriteFile(path, BuildBmp(s));
  ASSERT_EQ(importer->InitImport(path.c_str()), S_OK);
  std::int32_t w = 0, h = 0;
  importer->GetImageDimensions(&w, &h);
  EXPECT_EQ(w, -3);
  BYTE buffer[16];
  std::memset(buffer, zeltest::kCanary, sizeof buffer);
  ASSERT_EQ(importer->StartReading(buffer), S_OK);
  importer->WaitReading(INFINITE, nullptr);
  std::int32_t state = 0, filled = -1;
  EXPECT_EQ(importer->GetImportState(&state, &filled, nullptr), E_INVALIDARG);
  EXPECT_EQ(state, stateFailed);
  EXPECT_EQ(filled, 0);
  for (BYTE b : buffer) EXPECT_EQ(b, zeltest::kCanary);
}

// Found by fuzzing: a huge row size times the height overflowed the size check.
TEST(BitmapImportTest, RowSizeTimesHeightBeyond64BitsIsRefused) {
  auto importer = NewImporter();
  EXPECT_EQ(importer->InitImport(zeltest::DataPath("bitmap/crash_row_size_overflow.bmp").c_str()),
            HResultFromError(errBadFormat));
  std::int32_t state = -1;
  importer->GetImportState(&state, nullptr, nullptr);
  EXPECT_EQ(state, stateFailed);
}

// Found by fuzzing: a large negative width and no rows once overflowed the row size.
TEST(BitmapImportTest, NegativeWidthWithoutRowsReadsNothing) {
  auto importer = NewImporter();
  ASSERT_EQ(
      importer->InitImport(zeltest::DataPath("bitmap/crash_negative_width_no_rows.bmp").c_str()),
      S_OK);
  std::int32_t w = 0, h = -1;
  importer->GetImageDimensions(&w, &h);
  EXPECT_LT(w, -(1 << 29));
  EXPECT_EQ(h, 0);
  BYTE buffer[16];
  std::memset(buffer, zeltest::kCanary, sizeof buffer);
  ASSERT_EQ(importer->StartReading(buffer), S_OK);
  importer->WaitReading(INFINITE, nullptr);
  std::int32_t state = 0, filled = -1;
  EXPECT_EQ(importer->GetImportState(&state, &filled, nullptr), S_OK);
  EXPECT_EQ(state, stateDone);
  EXPECT_EQ(filled, 0);
  for (BYTE b : buffer) EXPECT_EQ(b, zeltest::kCanary);
}

TEST(BitmapImportTest, PixelDataCutShortFailsAfterTheWholeRows) {
  BmpSpec s;
  s.bits = 24;
  s.width = 2;
  s.height = 3;
  s.pixels = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0, 13, 14};
  auto r = ImportBytes(BuildBmp(s));
  EXPECT_EQ(r.hr, E_FAIL);
  EXPECT_EQ(r.state, stateFailed);
  EXPECT_EQ(r.filled, 4);
  EXPECT_EQ(Bytes(r.pixels.begin(), r.pixels.begin() + 16),
            Cat({Px(1, 2, 3), Px(4, 5, 6), Px(7, 8, 9), Px(10, 11, 12)}));
}

TEST(BitmapImportTest, PixelsStartAtTheirOffset) {
  BmpSpec s;
  s.bits = 24;
  s.afterHeader = Bytes(10, 0xEE);  // a gap before the pixels, named by bfOffBits
  s.pixels = {1, 2, 3, 0};
  auto r = ImportBytes(BuildBmp(s));
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.pixels, Px(1, 2, 3));
}

// Run-length rows through the importer. The table maps index i to Entry(i).
zeltest::ImportResult ImportRle(std::int32_t width, std::int32_t height, const Bytes& data) {
  BmpSpec s;
  s.bits = 8;
  s.compression = 1;
  s.width = width;
  s.height = height;
  s.colourTable = Table(256);
  s.pixels = data;
  return ImportBytes(BuildBmp(s));
}

Bytes Entries(std::initializer_list<int> indices) {
  Bytes out;
  for (int i : indices) out = Cat({out, Entry(i)});
  return out;
}

TEST(BitmapImportTest, RunLengthRows) {
  // Width 6 (padded to 8): a run and a literal, then end of line with 2 left.
  auto r = ImportRle(6, 2, {3, 7, 0, 3, 1, 2, 3, 0, 0, 0, 6, 9, 0, 1});
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.state, stateDone);
  EXPECT_EQ(r.pixels, Entries({7, 7, 7, 1, 2, 3, 9, 9, 9, 9, 9, 9}));

  // Width 8 filled exactly, with no end of line: the next code begins the next row.
  r = ImportRle(8, 2, {8, 5, 0, 4, 1, 2, 3, 4, 4, 6, 0, 1});
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.pixels, Entries({5, 5, 5, 5, 5, 5, 5, 5, 1, 2, 3, 4, 6, 6, 6, 6}));

  // A run and a literal past the row's padded end are cut there.
  r = ImportRle(4, 2, {6, 1, 0, 0, 0, 5, 1, 2, 3, 4, 5, 0, 0, 1});
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.pixels, Entries({1, 1, 1, 1, 1, 2, 3, 4}));
}

// Pixels that the data passes over (early end of line, delta, early end of
// bitmap) are transparent black, as the BMP Suite's first renderings show them.
TEST(BitmapImportTest, RunLengthSkippedPixelsAreTransparent) {
  const Bytes clear(4, 0);
  auto r = ImportRle(8, 3, {5, 4, 0, 0, 8, 9, 0, 0, 5, 6, 0, 0});
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.alpha, 0);
  EXPECT_EQ(r.pixels,
            Cat({Entries({4, 4, 4, 4, 4}), clear, clear, clear, Entries({9, 9, 9, 9, 9, 9, 9, 9}),
                 Entries({6, 6, 6, 6, 6}), clear, clear, clear}));
  // Delta right 1 and up 1, then an end of bitmap.
  r = ImportRle(4, 3, {2, 1, 0, 2, 1, 1, 2, 3, 0, 1});
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.pixels, Cat({Entries({1, 1}), clear, clear, clear, clear, clear, Entries({3}), clear,
                           clear, clear, clear}));
  // An end of bitmap right after a full row.
  r = ImportRle(4, 2, {2, 1, 2, 2, 0, 1, 4, 3, 0, 0});
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.pixels, Cat({Entries({1, 1, 2, 2}), clear, clear, clear, clear}));
}

TEST(BitmapImportTest, RunLengthErrors) {
  const struct {
    const char* what;
    std::int32_t width;
    Bytes data;
    HRESULT hr;
    std::int32_t filled;
  } cases[] = {
      {"cut in a code", 4, {4, 1, 0, 0, 4}, E_FAIL, 4},
      {"cut in a literal", 4, {0, 4, 1, 2}, E_FAIL, 0},
      {"cut before the odd literal's pad", 4, {0, 3, 1, 2, 3}, E_FAIL, 0},
      {"cut in a delta", 4, {0, 2, 1}, E_FAIL, 0},
      {"no escape after a full row", 4, {4, 1}, E_FAIL, 0},
      {"empty", 4, {}, E_FAIL, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = ImportRle(c.width, 2, c.data);
    EXPECT_EQ(r.hr, c.hr);
    EXPECT_EQ(r.state, stateFailed);
    EXPECT_EQ(r.filled, c.filled);
  }
}

}  // namespace
}  // namespace zel
