// zelimg info and convert on Windows bitmap files, run as a user runs them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/bitmap/bitmap_import.h"
#include "formats/targa/targa_import.h"
#include "support/test_support.h"
#include "tools/cli_support.h"

namespace {

namespace fs = std::filesystem;

using zeltest::EmptyFolder;
using zeltest::Outcome;
using zeltest::Text;
using zeltest::Zel;

zeltest::ImportResult Read(const std::string& path) {
  ComPtr<IZelImageImport> p;
  if (path.ends_with(".tga"))
    zel::CreateTargaImport(nullptr, IidOf<IZelImageImport>(), p.put_void());
  else
    zel::CreateBitmapImport(nullptr, IidOf<IZelImageImport>(), p.put_void());
  return zeltest::Import(p.get(), path);
}

// Reads the bits per pixel from the header, stored at offset 28 as two little-endian bytes: 0x18,
// 0x00 gives 24. A file too short to hold both gives 0, which equals none of the expected types.
std::uint16_t BitCount(const std::string& path) {
  auto f = zeltest::ReadFile(path);
  return f.size() > 29 ? std::uint16_t(f[28] | f[29] << 8) : 0;
}

const std::string kRgba = zeltest::DataPath("bitmap/pil_rgba32.bmp");
const std::string kRle = zeltest::DataPath("bitmap/im_rle8.bmp");

TEST(BitmapCli, InfoReportsSizeAndAlpha) {
  // Both files go into one call, so the output must list them in argument order. 96 dpi is 96 /
  // 0.0254 = 3779.5 pixels per metre, stated as 3780.
  Outcome r = Zel({"info", kRgba, kRle});
  EXPECT_EQ(r.status, 0) << r.err;
  // Pillow's file states 96 dpi, as pixels per metre.
  EXPECT_EQ(r.out, kRgba +
                       ": Windows bitmap, 7 x 5, alpha depth 8, 32-bit RGBA\n"
                       "  resolution: 3780 x 3780 pixels per metre\n" +
                       kRle +
                       ": Windows bitmap, 7 x 5, alpha depth 0, 8-bit palette, run-length\n");

  const std::string os2 = zeltest::DataPath("bitmap/im_os2.bmp");
  r = Zel({"info", os2});
  EXPECT_EQ(r.out, os2 + ": Windows bitmap, 7 x 5, alpha depth 0, 4-bit palette\n") << r.err;

  // Kinds the reader refuses: named in words, nothing on standard output.
  for (auto [name, words] :
       {std::pair<const char*, const char*>{"refused_64bit", "64 bits per pixel"},
        {"refused_array", "an OS/2 bitmap array"}}) {
    Outcome refused = Zel({"info", zeltest::DataPath(std::string("bitmap/") + name + ".bmp")});
    EXPECT_NE(refused.status, 0);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find(std::string("the file holds ") + words), std::string::npos)
        << refused.err;
  }
}

// Bitmap to bitmap at each type, .dib included, and through Targa and back.
TEST(BitmapCli, ConvertTakesTheTypeAndKeepsPixels) {
  std::string dir = EmptyFolder("bmp-convert");
  const auto source = Read(kRgba);
  ASSERT_EQ(source.hr, S_OK);

  // Without --set, this source with alpha is written at 32 bits and keeps its pixels exactly.
  ASSERT_EQ(Zel({"convert", kRgba, dir + "/default.bmp"}).status, 0);
  EXPECT_EQ(BitCount(dir + "/default.bmp"), 32);
  EXPECT_EQ(Read(dir + "/default.bmp").pixels, source.pixels);

  for (const char* type : {"16", "24", "32"}) {
    SCOPED_TRACE(type);
    const std::string out = dir + "/t" + type + ".dib";
    Outcome r = Zel({"convert", kRgba, out, "--set", std::string("type=") + type});
    ASSERT_EQ(r.status, 0) << r.err;
    // The bit count comes from the written file itself, so a type that was accepted but ignored
    // would show here.
    EXPECT_EQ(BitCount(out), std::stoi(type));
    auto back = Read(out);
    ASSERT_EQ(back.hr, S_OK);
    EXPECT_EQ(back.width, 7);
    EXPECT_EQ(back.height, 5);
  }
  // At 24 bits the alpha is not stored: each fourth byte must read back as 255, while the colour
  // bytes stay as in the source. For 16 bits only the bit count and size are checked.
  auto t24 = Read(dir + "/t24.dib").pixels;
  for (std::size_t i = 0; i < t24.size(); ++i)
    EXPECT_EQ(t24[i], i % 4 == 3 ? 255 : source.pixels[i]) << i;

  ASSERT_EQ(Zel({"convert", kRle, dir + "/rle.tga"}).status, 0);
  ASSERT_EQ(Zel({"convert", dir + "/rle.tga", dir + "/back.bmp", "--set", "type=24"}).status, 0);
  // The source has alpha depth 0, so the trip through Targa and a 24-bit bitmap can be compared
  // whole, alpha bytes included.
  EXPECT_EQ(Read(dir + "/back.bmp").pixels, Read(kRle).pixels);
}

TEST(BitmapCli, RefusedValuesAndFilesWriteNothing) {
  std::string dir = EmptyFolder("bmp-refused");
  // Status 2 is for settings refused as usage errors, status 1 for a source file that the reader
  // refuses.
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"convert", kRgba, dir + "/x.bmp", "--set", "type=8"}, 2},
      {{"convert", kRgba, dir + "/x.bmp", "--set", "type=15"}, 2},
      {{"convert", kRgba, dir + "/x.bmp", "--set", "rle=1"}, 2},
      {{"convert", zeltest::DataPath("bitmap/refused_64bit.bmp"), dir + "/x.bmp"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    Outcome r = Zel(c.args);
    EXPECT_EQ(r.status, c.status);
    // A failure is one line; a usage error one line and the hint.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.status == 2 ? 2 : 1) << r.err;
    if (c.status == 2) {
      EXPECT_NE(r.err.find("\nRun 'zelimg convert --help'.\n"), std::string::npos);
    }
    // The cases share one folder, so it has to be empty after each of them, not just after the
    // last.
    EXPECT_TRUE(fs::is_empty(dir));
  }
}

}  // namespace
