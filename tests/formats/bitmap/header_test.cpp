// The parsed header every bitmap reader starts from, and zelimg's header facts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "formats/bitmap/bitmap_builder.h"
#include "formats/bitmap/bitmap_format.h"
#include "formats/bitmap/bitmap_probe.h"

namespace zel::bitmap {
namespace {

using zeltest::BmpSpec;
using zeltest::BuildBmp;
using zeltest::Le32;
using Bytes = std::vector<std::uint8_t>;

Facts FactsOf(const Bytes& file) { return HeaderFacts(file.data(), file.size()); }

Refusal Parse(const Bytes& file, Header* h) {
  return ParseHeader(file.data(), file.size(), file.size(), h);
}

// A V5 header with masks from offset 40, its colour space and profile fields.
BmpSpec V5(std::uint16_t bits, std::uint32_t compression, std::uint32_t alphaMask) {
  BmpSpec s;
  s.bits = bits;
  s.compression = compression;
  s.infoSize = 124;
  s.extra = Le32({0xFF0000, 0xFF00, 0xFF, alphaMask});
  s.pixels = Bytes(4, 0);
  return s;
}

TEST(BitmapHeaderTest, AlphaMaskCountsOnlyForMaskedPixels) {
  // ImageMagick writes 24-bit V4 and V5 headers with an alpha mask.
  EXPECT_EQ(FactsOf(BuildBmp(V5(24, 0, 0xFF000000))).colour, "RGB");
  EXPECT_EQ(FactsOf(BuildBmp(V5(32, 3, 0xFF000000))).colour, "RGBA");
  EXPECT_EQ(FactsOf(BuildBmp(V5(32, 3, 0))).colour, "RGB");
  EXPECT_EQ(FactsOf(BuildBmp(V5(8, 0, 0xFF000000))).colour, "palette");
}

TEST(BitmapHeaderTest, RefusalsNameWhatTheFileHolds) {
  BmpSpec s;
  s.pixels = Bytes(4, 0);
  s.magic = 0x4142;
  EXPECT_EQ(FactsOf(BuildBmp(s)).refused, "an OS/2 bitmap array");
  s.magic = 0x4D42;
  s.bits = 64;
  EXPECT_EQ(FactsOf(BuildBmp(s)).refused, "64 bits per pixel");
  s.bits = 24;
  s.compression = 4;
  s.infoSize = 64;  // OS/2 2.x: compression 4 is its 24-bit run length
  EXPECT_EQ(FactsOf(BuildBmp(s)).refused, "24-bit run-length compression");
  s.bits = 1;
  s.compression = 3;
  EXPECT_EQ(FactsOf(BuildBmp(s)).refused, "OS/2 Huffman 1D compression");
  // A wide mask is read, not refused.
  BmpSpec wide = V5(32, 3, 0xC0000000);
  wide.extra = Le32({0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000});
  EXPECT_EQ(FactsOf(BuildBmp(wide)).refused, "");
}

TEST(BitmapHeaderTest, ResolutionAndEmbeddedProfile) {
  BmpSpec s = V5(24, 0, 0);
  s.pixels = Bytes(4 + 32, 0);  // the row, then 32 bytes of profile
  Bytes file = BuildBmp(s);
  Put32(file.data() + 14 + kXPelsPerMeter, 2835);
  Put32(file.data() + 14 + kYPelsPerMeter, 5670);
  Put32(file.data() + 14 + kCsType, kProfileEmbedded);
  Put32(file.data() + 14 + kProfileData, 124 + 4);  // from the header's start
  Put32(file.data() + 14 + kProfileSize, 32);
  Header h;
  ASSERT_EQ(Parse(file, &h), Refusal::kNone);
  EXPECT_EQ(h.XPelsPerMeter(), 2835);
  EXPECT_EQ(h.YPelsPerMeter(), 5670);
  EXPECT_TRUE(h.HasProfile());
  EXPECT_EQ(h.ProfileOffset(), 14u + 124 + 4);
  EXPECT_EQ(h.ProfileSize(), 32u);
  // A profile past the end of the file, or of size 0, is none.
  Put32(file.data() + 14 + kProfileSize, 33);
  ASSERT_EQ(Parse(file, &h), Refusal::kNone);
  EXPECT_FALSE(h.HasProfile());
  Put32(file.data() + 14 + kProfileData, 0xFFFFFFF0u);
  Put32(file.data() + 14 + kProfileSize, 0x20);
  ASSERT_EQ(Parse(file, &h), Refusal::kNone);
  EXPECT_FALSE(h.HasProfile());
  // Another colour space: no profile whatever the fields hold.
  Put32(file.data() + 14 + kCsType, 0x73524742);  // 'sRGB'
  Put32(file.data() + 14 + kProfileData, 124 + 4);
  ASSERT_EQ(Parse(file, &h), Refusal::kNone);
  EXPECT_FALSE(h.HasProfile());
}

TEST(BitmapHeaderTest, OldHeadersInWindowsForm) {
  // OS/2 1.x: 16-bit sizes, 3-byte entries, as many as fit before the pixels.
  Bytes file = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 14 + 12 + 9, 0, 0,
                0,   12,  0, 0, 0, 3, 0, 2, 0, 1, 0,           8, 0};
  file.resize(file.size() + 9 + 8, 0);
  Header h;
  ASSERT_EQ(Parse(file, &h), Refusal::kNone);
  EXPECT_TRUE(h.os2);
  EXPECT_EQ(h.Width(), 3);
  EXPECT_EQ(h.Height(), 2);
  EXPECT_EQ(h.BitCount(), 8);
  EXPECT_EQ(h.paletteEntries, 3u);
  EXPECT_EQ(h.paletteEntryBytes, 3u);
  EXPECT_EQ(h.paletteOffset, 26u);

  // A top-down file: the height as a count of rows.
  BmpSpec s;
  s.height = -3;
  s.pixels = Bytes(12, 0);
  ASSERT_EQ(Parse(BuildBmp(s), &h), Refusal::kNone);
  EXPECT_TRUE(h.topDown);
  EXPECT_EQ(h.Height(), 3);

  // Headers that claim more than the file holds.
  s.height = 1;
  file = BuildBmp(s);
  EXPECT_EQ(ParseHeader(file.data(), file.size(), 40, &h), Refusal::kTruncated);
  EXPECT_EQ(ParseHeader(file.data(), 20, file.size(), &h), Refusal::kTruncated);
}

}  // namespace
}  // namespace zel::bitmap
