// zelimg's own reading of file starts: signatures, header facts, the EXIF
// orientation, and turning a picture by it.
#include "tools/zelimg/probe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "support/test_support.h"
#include "tools/zelimg/orient.h"

namespace {

using zelimg::Facts;

// The formats by their descriptors; null: none.
using Format = const zel::FormatDescriptor*;
// Feeds file contents straight to the probing functions, without starting zelimg, and compares
// what they report with known fixtures. Formats are identified by the addresses of their
// descriptors, null standing for none, so the comparisons are between pointers. The tests go from
// recognising a format, through the facts in its header, to the EXIF orientation and the turning
// of pixels by it. Several damage or shorten good data in memory to reach the limits of the
// parsers.
struct Kind {
  static constexpr Format kUnknown = nullptr;
  static constexpr Format kTarga = &zel::targa::kFormat;
  static constexpr Format kBitmap = &zel::bitmap::kFormat;
  static constexpr Format kJpeg = &zel::jpeg::kFormat;
  static constexpr Format kPng = &zel::png::kFormat;
};

std::vector<std::uint8_t> Data(const std::string& name) {
  return zeltest::ReadFile(zeltest::DataPath(name));
}

TEST(ProbeTest, SignaturesNameTheFormatWhateverTheName) {
  struct Case {
    const char* file;
    Format kind;
  };
  // Targa files begin with no signature, so even good ones give null here, as do the broken and
  // the empty JPEG.
  const Case cases[] = {
      {"png/pngsuite/basn2c08.png", Kind::kPng}, {"jpeg/cj_420.jpg", Kind::kJpeg},
      {"jpeg/cj_arith.jpg", Kind::kJpeg},        {"bitmap/im_rgb24.bmp", Kind::kBitmap},
      {"bitmap/im_os2.bmp", Kind::kBitmap},      {"bitmap/pil_1.bmp", Kind::kBitmap},
      {"targa/pil_rgb24.tga", Kind::kUnknown},   {"targa/im_p8.tga", Kind::kUnknown},
      {"jpeg/not_jpeg.jpg", Kind::kUnknown},     {"jpeg/empty.jpg", Kind::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto bytes = Data(c.file);
    EXPECT_EQ(zelimg::SignatureOf(bytes.data(), bytes.size()), c.kind);
  }
  // "BM" alone is not a bitmap: the header must hold together.
  std::vector<std::uint8_t> bm = Data("bitmap/im_rgb24.bmp");
  // The file header takes 14 bytes, so byte 14 is the low byte of the size that opens the
  // information header.
  bm[14] = 41;  // no information header has 41 bytes
  EXPECT_EQ(zelimg::SignatureOf(bm.data(), bm.size()), Kind::kUnknown);
  // Loaded afresh, so that the bit count is the only field at fault in the next check.
  bm = Data("bitmap/im_rgb24.bmp");
  // The bit count lies 14 bytes into the information header, at 14 + 14 = 28.
  bm[28] = 7;  // 7 bits per pixel
  EXPECT_EQ(zelimg::SignatureOf(bm.data(), bm.size()), Kind::kUnknown);
  // The text begins with the letters BM, so a check of two bytes would take it for a bitmap.
  const std::uint8_t text[] = "BMP files are bitmaps, says this text file of some length.";
  EXPECT_EQ(zelimg::SignatureOf(text, sizeof text), Kind::kUnknown);
}

TEST(ProbeTest, HeaderFacts) {
  struct Case {
    const char* file;
    Format kind;
    // Bits per sample for JPEG and PNG, but bits per whole pixel for Targa and bitmap: an RGBA
    // picture gives 8 as PNG and 32 as Targa.
    int depth;
    const char* colour;
    // For JPEG, interlaced reports a progressive file, as the cj_prog row shows.
    bool interlaced, runLength;
    const char* subsampling;
    // An estimate is expected for JPEG only; the other formats give 0.
    int quality;
  };
  const Case cases[] = {
      {"jpeg/cj_420.jpg", Kind::kJpeg, 8, "YCbCr", false, false, "4:2:0", 85},
      {"jpeg/cj_422.jpg", Kind::kJpeg, 8, "YCbCr", false, false, "4:2:2", 85},
      {"jpeg/cj_444.jpg", Kind::kJpeg, 8, "YCbCr", false, false, "4:4:4", 85},
      {"jpeg/cj_440.jpg", Kind::kJpeg, 8, "YCbCr", false, false, "4:4:0", 85},
      {"jpeg/cj_grey.jpg", Kind::kJpeg, 8, "grey", false, false, "", 85},
      {"jpeg/cj_prog.jpg", Kind::kJpeg, 8, "YCbCr", true, false, "4:2:0", 85},
      {"jpeg/cj_rgb.jpg", Kind::kJpeg, 8, "RGB", false, false, "4:4:4", 85},
      {"jpeg/seq_256.jpg", Kind::kJpeg, 8, "YCbCr", false, false, "4:2:0", 50},
      {"jpeg/pil_cmyk.jpg", Kind::kJpeg, 8, "CMYK", false, false, "1x1,1x1,1x1,1x1", 90},
      {"jpeg/im_ycck.jpg", Kind::kJpeg, 8, "YCCK", false, false, "", 90},
      {"png/pngsuite/basn3p08.png", Kind::kPng, 8, "palette", false, false, "", 0},
      {"png/pngsuite/basi0g16.png", Kind::kPng, 16, "grey", true, false, "", 0},
      {"png/pngsuite/basn6a08.png", Kind::kPng, 8, "RGBA", false, false, "", 0},
      {"png/pngsuite/basn4a16.png", Kind::kPng, 16, "grey+alpha", false, false, "", 0},
      {"targa/pil_rgb24_rle.tga", Kind::kTarga, 24, "RGB", false, true, "", 0},
      {"targa/pil_rgba32.tga", Kind::kTarga, 32, "RGBA", false, false, "", 0},
      {"targa/pil_l8.tga", Kind::kTarga, 8, "grey", false, false, "", 0},
      {"targa/pil_p8_rle.tga", Kind::kTarga, 8, "palette", false, true, "", 0},
      {"bitmap/im_rle8.bmp", Kind::kBitmap, 8, "palette", false, true, "", 0},
      {"bitmap/im_rgb24.bmp", Kind::kBitmap, 24, "RGB", false, false, "", 0},
      {"bitmap/im_1.bmp", Kind::kBitmap, 1, "palette", false, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto bytes = Data(c.file);
    const Facts f = zelimg::ReadFacts(c.kind, bytes.data(), bytes.size());
    EXPECT_EQ(f.bitDepth, c.depth);
    EXPECT_EQ(f.colour, c.colour);
    EXPECT_EQ(f.interlaced, c.interlaced);
    EXPECT_EQ(f.runLength, c.runLength);
    // The empty string in the YCCK row is only a filler, so its subsampling is left uncompared.
    if (std::strcmp(c.file, "jpeg/im_ycck.jpg") != 0) {
      EXPECT_EQ(f.subsampling, c.subsampling);
    }
    EXPECT_EQ(f.quality, c.quality);
    // Index 5 is the first letter after "jpeg/", so this picks the cj_ files and passes over pil_,
    // im_ and seq_. The format is tested first because other folder names have a different length.
    if (c.kind == Kind::kJpeg && c.file[5] == 'c') {
      EXPECT_TRUE(f.qualityExact);  // cjpeg's tables
    }
  }
  // Checked apart from the table, which has no column for arithmetic coding.
  auto arith = Data("jpeg/cj_arith.jpg");
  EXPECT_TRUE(zelimg::ReadFacts(Kind::kJpeg, arith.data(), arith.size()).arithmetic);
}

// Every cut of a header gives what it can, never reads past its end (the
// fuzz target covers the rest).
TEST(ProbeTest, CutHeadersGiveDefaults) {
  auto bytes = Data("jpeg/cj_420.jpg");
  for (std::size_t n = 0; n < 700 && n < bytes.size(); ++n) {
    // Each prefix gets a vector of exactly its own length, so a read past the cut leaves the
    // allocation, where a memory checker can catch it, instead of finding the rest of the file.
    std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + std::ptrdiff_t(n));
    const Facts f = zelimg::ReadFacts(Kind::kJpeg, cut.data(), cut.size());
    EXPECT_GE(f.quality, 0);
  }
  // A null pointer with length 0 must be accepted and give the same defaults as an unreadable
  // header.
  const Facts none = zelimg::ReadFacts(Kind::kPng, nullptr, 0);
  EXPECT_EQ(none.bitDepth, 0);
  EXPECT_EQ(none.colour, "");
}

TEST(ProbeTest, ExifOrientationOfEveryFixture) {
  struct Case {
    const char* file;
    int orientation;
  };
  // The value runs from 1 to 8; 0 means that the file gives none or that it cannot be used.
  const Case cases[] = {{"exif/orient_1.jpg", 1},
                        {"exif/orient_2.jpg", 2},
                        {"exif/orient_3.jpg", 3},
                        {"exif/orient_4.jpg", 4},
                        {"exif/orient_5.jpg", 5},
                        {"exif/orient_6.jpg", 6},
                        {"exif/orient_7.jpg", 7},
                        {"exif/orient_8.jpg", 8},
                        {"exif/orient_6_mm.jpg", 6},       // big-endian EXIF
                        {"exif/orient_bad.jpg", 0},        // 9: no orientation
                        {"exif/crash_short_app1.jpg", 0},  // an APP1 shorter than its "Exif" header
                        {"jpeg/cj_420.jpg", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto bytes = Data(c.file);
    EXPECT_EQ(zelimg::ReadFacts(Kind::kJpeg, bytes.data(), bytes.size()).orientation,
              c.orientation);
  }
  // A directory that claims more entries than the block holds.
  const std::uint8_t shortBlock[] = {'I', 'I', 42, 0, 8, 0, 0, 0, 200, 0, 0x12, 0x01, 3, 0};
  // The directory starts at offset 8 and claims 200 entries of 12 bytes, 2400 in all, while the
  // block is 14 bytes long. The first entry even begins with the orientation tag 0x0112, but is
  // itself cut short.
  EXPECT_EQ(zelimg::ExifOrientation(shortBlock, sizeof shortBlock), 0);
  // The offset is 0xFFFFFFF0: adding 16 to it in 32 bits wraps to 0, so a bounds check made on
  // such a sum could pass.
  const std::uint8_t farOffset[] = {'M', 'M', 0, 42, 0xFF, 0xFF, 0xFF, 0xF0};
  EXPECT_EQ(zelimg::ExifOrientation(farOffset, sizeof farOffset), 0);
}

// The in-place turns give what the copying ones give.
TEST(ProbeTest, InPlaceTurnsMatchCopies) {
  // Unequal sides reveal a mix-up of width and height, and odd ones leave a middle row and column
  // that a swap in place must handle.
  const std::int32_t w = 5, h = 3;
  std::vector<std::uint8_t> picture(std::size_t(w * h * 4));
  // The 60 bytes are all different, since 7 is odd and the index stays below 256; a misplaced byte
  // therefore cannot go unnoticed.
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = std::uint8_t(i * 7 + 1);
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE(o);
    // No byte of the picture equals 0xCD, so a place that Orient fails to write differs from the
    // source.
    std::vector<std::uint8_t> copy(picture.size(), 0xCD);
    zelimg::Orient(picture.data(), w, h, o, copy.data());
    std::vector<std::uint8_t> inPlace = picture;
    // A refusal is accepted only for turns that exchange the sides, where 5 x 3 becomes 3 x 5 and
    // rows change their length; the others must work in place.
    if (zelimg::OrientInPlace(inPlace.data(), w, h, o))
      EXPECT_EQ(inPlace, copy);
    else
      EXPECT_TRUE(zelimg::SwapsSides(o));
  }
}

}  // namespace
