// zelimg info and convert on PNG files, run as a user runs them.
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <zelimgio/samples.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/png/png_import.h"
#include "formats/targa/targa_import.h"
#include "support/test_support.h"
#include "tools/cli_support.h"

namespace {

namespace fs = std::filesystem;

using zeltest::EmptyFolder;
using zeltest::Outcome;
using zeltest::Text;
using zeltest::Zel;

// Reads through the importer inside the test process, so zelimg's output is judged without running
// zelimg again.
zeltest::ImportResult ReadPng(const std::string& path) {
  ComPtr<IZelImageImport> p;
  zel::CreatePngImport(nullptr, IidOf<IZelImageImport>(), p.put_void());
  return zeltest::Import(p.get(), path);
}

zeltest::ImportResult ReadTarga(const std::string& path) {
  ComPtr<IZelImageImport> p;
  zel::CreateTargaImport(nullptr, IidOf<IZelImageImport>(), p.put_void());
  return zeltest::Import(p.get(), path);
}

// The importer's 16-bit samples of a file.
std::vector<std::uint16_t> Samples(const std::string& path) {
  ComPtr<IZelImageImport> p;
  zel::CreatePngImport(nullptr, IidOf<IZelImageImport>(), p.put_void());
  // Both interfaces come from one importer object: the samples buffer is set on one and the
  // reading started on the other.
  auto source = p.try_query<IZelImageSamplesSource>();
  std::int32_t w = 0, h = 0, bits = 0, channels = 0;
  if (!source || p->InitImport(path.c_str()) != S_OK || p->GetImageDimensions(&w, &h) != S_OK ||
      source->GetSampleFormat(&bits, &channels) != S_OK)
    return {};
  std::vector<std::uint16_t> samples(std::size_t(w) * std::size_t(h) * std::size_t(channels));
  std::vector<std::uint8_t> bgra(std::size_t(w) * std::size_t(h) * 4);
  ULONG res = 0;
  std::int32_t state = 0;
  // The samples buffer has to be set before StartReading, and its size is given in bytes, two for
  // each sample. The 8-bit BGRA buffer is needed all the same. Any failure returns an empty
  // vector, so a caller comparing two results must first check that one is not empty.
  if (source->SetSampleBuffer(samples.data(), samples.size() * 2) != S_OK ||
      p->StartReading(bgra.data()) != S_OK || p->WaitReading(INFINITE, &res) != S_OK ||
      p->GetImportState(&state, nullptr, nullptr) != S_OK || state != stateDone)
    return {};
  return samples;
}

std::uint8_t InterlaceByte(const std::string& path) {
  auto file = zeltest::ReadFile(path);
  // After the 8-byte signature and the chunk's 4-byte length and 4-byte type, IHDR's data starts
  // at 16. Its interlace byte is the thirteenth, at 16 + 12 = 28. A shorter file gives 0xFF, which
  // matches neither 0 nor 1.
  return file.size() > 28 ? file[28] : 0xFF;  // IHDR's last field
}

const std::string kRgba = zeltest::DataPath("png/pngsuite/basn6a08.png");
const std::string kPalette = zeltest::DataPath("png/pngsuite/tbbn3p08.png");

TEST(PngCli, InfoReportsSizeAndAlpha) {
  Outcome r = Zel({"info", kRgba, zeltest::DataPath("png/pngsuite/basn2c08.png")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kRgba + ": PNG, 32 x 32, alpha depth 8, 8-bit RGBA\n" +
                       zeltest::DataPath("png/pngsuite/basn2c08.png") +
                       ": PNG, 32 x 32, alpha depth 0, 8-bit RGB\n");
  // A file that is no PNG must leave stdout empty, so a script reading it gets no half-made line.
  Outcome bad = Zel({"info", zeltest::DataPath("png/broken/not_png.png")});
  EXPECT_NE(bad.status, 0);
  EXPECT_EQ(bad.out, "");
}

// PNG to PNG with both settings, and through Targa and back: the pixels stay.
TEST(PngCli, ConvertKeepsPixelsAndTakesSettings) {
  std::string dir = EmptyFolder("png-convert");
  // The palette picture has transparency, so the comparisons below cover alpha as well as colour.
  const auto source = ReadPng(kPalette);
  ASSERT_EQ(source.hr, S_OK);

  Outcome r =
      Zel({"convert", kPalette, dir + "/a.png", "--set", "compression=0", "--set", "interlaced=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(InterlaceByte(dir + "/a.png"), 1);
  EXPECT_EQ(ReadPng(dir + "/a.png").pixels, source.pixels);

  // Here --set stands before the file names, above after them: both orders must work. With
  // `interlaced` not given, the byte is expected to be 0.
  ASSERT_EQ(Zel({"convert", "--set", "compression=9", kPalette, dir + "/b.png"}).status, 0);
  EXPECT_EQ(InterlaceByte(dir + "/b.png"), 0);
  // Level 0 stores the data uncompressed, so level 9 has to come out smaller if the setting
  // reaches the encoder.
  EXPECT_LT(fs::file_size(dir + "/b.png"), fs::file_size(dir + "/a.png"));

  // The way back starts from the Targa file, so `d.png` can match only if alpha survives both
  // conversions.
  ASSERT_EQ(Zel({"convert", kPalette, dir + "/c.tga"}).status, 0);
  EXPECT_EQ(ReadTarga(dir + "/c.tga").pixels, source.pixels);
  ASSERT_EQ(Zel({"convert", dir + "/c.tga", dir + "/d.png"}).status, 0);
  EXPECT_EQ(ReadPng(dir + "/d.png").pixels, source.pixels);
}

// zelimg writes the smallest colour type that holds the picture unless
// --set colourtype=rgba asks for today's RGBA; the pixels stay either way.
TEST(PngCli, ConvertChoosesTheColourType) {
  const std::string dir = EmptyFolder("png-colour");
  const struct {
    const char* source;
    // Extra arguments put after the file names. Where there are any, sets[1] is the name=value
    // part shown in the trace.
    std::vector<std::string> sets;
    int colorType, bitDepth;
  } cases[] = {
      {"png/pngsuite/tbbn3p08.png", {}, 3, 8},  // palette with transparency
      {"png/pngsuite/basn0g01.png", {}, 0, 1},
      {"png/pngsuite/basn0g02.png", {}, 0, 2},
      {"png/pngsuite/basn4a08.png", {}, 4, 8},
      {"png/pngsuite/basn2c08.png", {}, 2, 8},
      {"png/pngsuite/basn6a08.png", {}, 6, 8},
      {"png/pngsuite/tbbn3p08.png", {"--set", "colourtype=rgba"}, 6, 8},
      {"png/pngsuite/basn0g01.png", {"--set", "colourtype=auto"}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + (c.sets.empty() ? "" : " " + c.sets[1]));
    const std::string source = zeltest::DataPath(c.source);
    std::vector<std::string> args = {"convert", source, dir + "/out.png"};
    args.insert(args.end(), c.sets.begin(), c.sets.end());
    Outcome r = Zel(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto file = zeltest::ReadFile(dir + "/out.png");
    // Guards the two reads below. With IHDR's data at 16, width and height take eight bytes, so
    // the bit depth is at 24 and the colour type at 25.
    ASSERT_GT(file.size(), 26u);
    EXPECT_EQ(file[24], c.bitDepth);
    EXPECT_EQ(file[25], c.colorType);
    // Both sides are read as 8-bit BGRA, which lets a palette or 1-bit grey file be compared with
    // an RGBA one.
    EXPECT_EQ(ReadPng(dir + "/out.png").pixels, ReadPng(source).pixels);
  }
  // An unknown value is a usage error with status 2, and the message lists the accepted ones.
  Outcome bad = Zel({"convert", kRgba, dir + "/x.png", "--set", "colourtype=grey"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("accepted: rgba, auto"), std::string::npos) << bad.err;
}

// A 16-bit PNG written as PNG stays 16-bit with the same samples (its tRNS
// colour kept as one); written as another format it is 8-bit as before.
TEST(PngCli, SixteenBitStaysSixteenBit) {
  const std::string dir = EmptyFolder("png-deep");
  const struct {
    const char* source;
    int colorType;
    // Whether the output must hold a tRNS chunk. For the last two sources the colour type also
    // stays 2 or 0: transparency turned into an alpha channel would give 6 or 4.
    bool trns;
  } cases[] = {{"basn0g16", 0, false}, {"basn2c16", 2, false}, {"basi4a16", 4, false},
               {"basn6a16", 6, false}, {"tbbn2c16", 2, true},  {"tbwn0g16", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string source = zeltest::DataPath(std::string("png/pngsuite/") + c.source + ".png");
    Outcome r = Zel({"convert", source, dir + "/out.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto file = zeltest::ReadFile(dir + "/out.png");
    ASSERT_GT(file.size(), 26u);
    EXPECT_EQ(file[24], 16);
    EXPECT_EQ(file[25], c.colorType);
    const std::string tag = "tRNS";
    EXPECT_EQ(std::search(file.begin(), file.end(), tag.begin(), tag.end()) != file.end(), c.trns);
    const auto samples = Samples(source);
    // Samples() returns an empty vector on failure, and two failures would compare equal, so the
    // source's samples are checked first.
    EXPECT_FALSE(samples.empty());
    EXPECT_EQ(Samples(dir + "/out.png"), samples);
    EXPECT_EQ(ReadPng(dir + "/out.png").pixels, ReadPng(source).pixels);
  }
  // Targa takes the 8-bit form, so the comparison uses the importer's BGRA pixels instead of its
  // 16-bit samples.
  ASSERT_EQ(
      Zel({"convert", zeltest::DataPath("png/pngsuite/basn6a16.png"), dir + "/out.tga"}).status, 0);
  EXPECT_EQ(ReadTarga(dir + "/out.tga").pixels,
            ReadPng(zeltest::DataPath("png/pngsuite/basn6a16.png")).pixels);
}

// Status 2 is for a setting that is out of range or unknown to PNG, status 1 for a source that
// cannot be read.
TEST(PngCli, RefusedValuesAndBrokenFilesWriteNothing) {
  std::string dir = EmptyFolder("png-refused");
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"convert", kRgba, dir + "/x.png", "--set", "compression=10"}, 2},
      {{"convert", kRgba, dir + "/x.png", "--set", "compression=-1"}, 2},
      {{"convert", kRgba, dir + "/x.png", "--set", "interlaced=2"}, 2},
      {{"convert", kRgba, dir + "/x.png", "--set", "quality=90"}, 2},
      {{"convert", zeltest::DataPath("png/broken/truncated_idat.png"), dir + "/x.png"}, 1},
      {{"convert", zeltest::DataPath("png/pngsuite/xc9n2c08.png"), dir + "/x.tga"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 1]);
    Outcome r = Zel(c.args);
    EXPECT_EQ(r.status, c.status);
    // A failure is one line; a usage error one line and the hint.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.status == 2 ? 2 : 1) << r.err;
    if (c.status == 2) {
      EXPECT_NE(r.err.find("\nRun 'zelimg convert --help'.\n"), std::string::npos);
    }
    // The cases share one folder, so nothing may be left behind, not even a partly written output.
    // A leftover would make the later cases fail too.
    EXPECT_TRUE(fs::is_empty(dir));
  }
}

}  // namespace
