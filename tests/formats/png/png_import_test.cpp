#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "formats/png/png_import.h"
#include "png_test_util.h"
#include "support/test_support.h"

namespace {

using pngtest::NewImporter;

struct Expected {
  std::string name;
  bool fails = false;
  std::int32_t width = 0, height = 0, alpha = 0, passes = 0;
  std::uint64_t hash = 0;
};

// <folder>_expected.txt comes from reference.py, a decoder of its own.
std::vector<Expected> LoadExpected(const std::string& folder) {
  std::ifstream in(zeltest::DataPath("png/" + folder + "_expected.txt"));
  std::vector<Expected> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Expected e;
    std::string second;
    fields >> e.name >> second;
    if (second == "fail") {
      e.fails = true;
    } else {
      e.width = std::stoi(second);
      fields >> e.height >> e.alpha >> e.passes >> std::hex >> e.hash;
    }
    out.push_back(e);
  }
  return out;
}

void CheckAgainstReference(const std::string& folder, std::size_t count) {
  auto expected = LoadExpected(folder);
  ASSERT_EQ(expected.size(), count);
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    auto importer = NewImporter();
    auto r = zeltest::Import(importer.get(), zeltest::DataPath("png/" + folder + "/" + e.name));
    if (e.fails) {
      EXPECT_TRUE(FAILED(r.hr));
      if (SUCCEEDED(r.hr)) {
        EXPECT_EQ(r.state, stateFailed);
      }
      continue;
    }
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.state, stateDone);
    EXPECT_EQ(r.width, e.width);
    EXPECT_EQ(r.height, e.height);
    EXPECT_EQ(r.alpha, e.alpha);
    EXPECT_EQ(r.filled, e.passes * (e.width / e.passes) * e.height);
    EXPECT_EQ(pngtest::Fnv1a64(r.pixels), e.hash);
  }
}

// Every file of the conformance suite: the damaged ones refused, every other
// one decoded to exactly the reference pixels, with its alpha depth and the
// filled count of its interlace method.
TEST(PngImport, ConformanceSuiteMatchesReferenceDecoder) { CheckAgainstReference("pngsuite", 175); }

// Every colour type and bit depth as Pillow and ImageMagick write them, with
// the ancillary chunks they add.
TEST(PngImport, PillowAndImageMagickFilesMatchReferenceDecoder) {
  CheckAgainstReference("tools", 25);
}

// Named cases of the transformations, pixel by pixel (BGRA, buffer row 0 at
// the bottom, so the file's top-left pixel is at (height - 1) × width).
struct PixelCase {
  const char* file;
  std::int32_t x, y;  // from the top left, as in the file
  std::uint8_t b, g, r, a;
};

TEST(PngImport, TransformationsGiveBgraBytes) {
  const PixelCase cases[] = {
      {"basn0g01.png", 0, 0, 255, 255, 255, 255},   // 1-bit grey: 1 -> 255
      {"basn0g02.png", 0, 0, 0, 0, 0, 255},         // 2-bit grey 0
      {"basn0g04.png", 31, 0, 119, 119, 119, 255},  // 4-bit grey 7 -> 119
      {"basn0g16.png", 0, 0, 0, 0, 0, 255},         // 16-bit grey: high byte
      {"basn2c08.png", 31, 0, 224, 255, 255, 255},  // RGB (255, 255, 224): blue first
      {"basn2c16.png", 31, 0, 0, 255, 0, 255},      // 16-bit RGB: high bytes
      {"basn6a08.png", 31, 0, 8, 0, 255, 255},      // RGBA, not premultiplied
      {"basn6a08.png", 0, 31, 255, 32, 0, 0},       // colour kept under alpha 0
      {"basn4a08.png", 0, 0, 255, 255, 255, 0},     // grey + alpha: alpha kept
      {"basn3p04.png", 15, 0, 0, 255, 221, 255},    // palette, no tRNS: alpha 255
      {"tbbn3p08.png", 0, 0, 255, 255, 255, 0},     // palette entry made transparent by tRNS
      {"tbrn2c08.png", 0, 0, 255, 255, 255, 0},     // RGB with tRNS: the transparent colour
      {"tbwn0g16.png", 0, 0, 255, 255, 255, 0},     // 16-bit grey with tRNS
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = zeltest::Import(NewImporter().get(),
                             zeltest::DataPath(std::string("png/pngsuite/") + c.file));
    ASSERT_EQ(r.hr, S_OK);
    std::size_t at =
        (std::size_t(r.height - 1 - c.y) * std::size_t(r.width) + std::size_t(c.x)) * 4;
    EXPECT_EQ(r.pixels[at + 0], c.b);
    EXPECT_EQ(r.pixels[at + 1], c.g);
    EXPECT_EQ(r.pixels[at + 2], c.r);
    EXPECT_EQ(r.pixels[at + 3], c.a);
  }
}

// Reading never goes past the buffer: an interlaced file 6 pixels wide grows
// by 6 / 7 = 0 per row and still ends done.
TEST(PngImport, InterlacedNarrowFileKeepsFilledAtZero) {
  auto r = zeltest::Import(NewImporter().get(), zeltest::DataPath("png/pngsuite/s06i3p02.png"));
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.width, 6);
  EXPECT_EQ(r.state, stateDone);
  EXPECT_EQ(r.filled, 0);
}

TEST(PngImport, RefusesWhatIsNoPng) {
  auto importer = NewImporter();
  EXPECT_EQ(importer->InitImport(zeltest::DataPath("png/broken/not_png.png").c_str()),
            zel::HResultFromError(zel::errRead));
  std::int32_t state = -1;
  EXPECT_EQ(importer->GetImportState(&state, nullptr, nullptr),
            zel::HResultFromError(zel::errRead));
  EXPECT_EQ(state, stateFailed);

  auto missing = NewImporter();
  EXPECT_EQ(missing->InitImport(zeltest::TempPath("no-such-file.png").c_str()),
            zel::HResultFromError(zel::errOpen));
}

// Hand-made damage: sizes no buffer can hold and chunks that claim gigabytes
// are refused while the header is read; damaged image data fails the worker.
TEST(PngImport, DamagedFilesFailCleanly) {
  struct Case {
    const char* file;
    bool initFails;
  };
  const Case cases[] = {
      {"huge_side.png", true},  {"huge_area.png", true},       {"zero_width.png", true},
      {"huge_chunk.png", true}, {"no_ihdr.png", true},         {"signature_only.png", true},
      {"empty.png", true},      {"palette_missing.png", true}, {"palette_too_big.png", true},
      {"huge_idat.png", false}, {"truncated_idat.png", false}, {"short_stream.png", false},
      {"bad_zlib.png", false},  {"bad_filter.png", false},     {"interlaced_truncated.png", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = zeltest::Import(NewImporter().get(),
                             zeltest::DataPath(std::string("png/broken/") + c.file));
    if (c.initFails) {
      EXPECT_EQ(r.hr, zel::HResultFromError(zel::errRead));
      EXPECT_EQ(r.state, 0);  // never started
    } else {
      EXPECT_EQ(r.hr, zel::HResultFromError(zel::errRead));
      EXPECT_EQ(r.state, stateFailed);
      EXPECT_LT(r.filled, r.width * r.height);
    }
  }
}

// Damage after complete image data does not undo the image.
TEST(PngImport, DamagedTrailingChunksStillImport) {
  auto good = zeltest::Import(NewImporter().get(), zeltest::DataPath("png/pngsuite/basn2c08.png"));
  ASSERT_EQ(good.hr, S_OK);
  for (const char* file : {"tail_bad_iend_crc.png", "tail_no_iend.png"}) {
    SCOPED_TRACE(file);
    auto r =
        zeltest::Import(NewImporter().get(), zeltest::DataPath(std::string("png/broken/") + file));
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.state, stateDone);
    EXPECT_EQ(r.pixels, good.pixels);
  }
}

TEST(PngImport, AnswersBothImportInterfaces) {
  auto importer = NewImporter();
  EXPECT_TRUE(importer.try_query<IZelImageImportOld>());
  EXPECT_TRUE(importer.try_query<IMarshal>());
  std::int32_t bits = -1;
  EXPECT_EQ(importer->GetAlphaDeep(&bits), E_FAIL);  // nothing read yet
}

}  // namespace
