// zelimg info and convert on JPEG files, run as a user runs them.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/jpeg/jpeg_import.h"
#include "formats/targa/targa_import.h"
#include "support/test_support.h"
#include "tools/cli_support.h"

namespace {

namespace fs = std::filesystem;

using zeltest::EmptyFolder;
using zeltest::Outcome;
using zeltest::Text;
using zeltest::Zel;

// Runs zelimg info and convert on JPEG files and checks the results in two ways. FrameOf walks the
// raw markers of a written file, which shows how it was coded, while Read decodes it through the
// importer whose factory is given as the template argument, which shows the pixels. Zel supplies
// exit status and output, and each test works in its own emptied folder, so a file that should not
// exist is noticed.
template <auto Create>
zeltest::ImportResult Read(const std::string& path) {
  ComPtr<IZelImageImport> p;
  Create(nullptr, IidOf<IZelImageImport>(), p.put_void());
  return zeltest::Import(p.get(), path);
}

// What the frame header says: its marker (0xC0 baseline, 0xC1 extended,
// 0xC2 progressive) and the component count; and whether a quantisation
// table has 16-bit entries, and the first table's first entry.
struct Frame {
  // Marker 0 means that none of the three frame headers was found, and luma0 -1 that no
  // quantisation table has been seen yet.
  int marker = 0, components = 0, luma0 = -1;
  bool wideTables = false;
};
// Starts behind the two-byte start marker and steps from segment to segment up to the frame
// header. Tables that come after that header are not seen.
Frame FrameOf(const std::string& path) {
  const auto b = zeltest::ReadFile(path);
  Frame f;
  // The furthest read below is b[i + 9], so this bound covers them all. A byte other than 0xFF
  // where a marker should be ends the walk.
  for (std::size_t i = 2; i + 9 < b.size() && b[i] == 0xFF;) {
    const int m = b[i + 1];
    const std::size_t length = std::size_t(b[i + 2]) << 8 | b[i + 3];
    if (m == 0xDB) {
      // The high four bits give the entry size, 0 for 8 bits and 1 for 16. Only the first table of
      // each segment is looked at.
      const bool wide = b[i + 4] >> 4;
      f.wideTables |= wide;
      if (f.luma0 < 0) f.luma0 = wide ? b[i + 5] << 8 | b[i + 6] : b[i + 5];
    }
    if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
      f.marker = m;
      // Marker, length, precision, height and width take 2 + 2 + 1 + 2 + 2 bytes, which puts the
      // component count at offset 9.
      f.components = b[i + 9];
      break;
    }
    // The length counts its own two bytes but not the marker: a length of 67 moves on by 69.
    i += 2 + length;
  }
  return f;
}

const std::string kColour = zeltest::DataPath("jpeg/cj_420.jpg");

TEST(JpegCli, InfoReportsSize) {
  const std::string dir = EmptyFolder("jpeg-info");
  fs::copy_file(zeltest::DataPath("jpeg/cj_prog.jpg"), dir + "/photo.JPEG");
  Outcome r = Zel({"info", kColour, dir + "/photo.JPEG"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kColour + ": JPEG, 61 x 27, alpha depth 0, 8-bit YCbCr 4:2:0, quality 85\n" +
                       dir + "/photo.JPEG: JPEG, 61 x 27, alpha depth 0, 8-bit YCbCr 4:2:0, " +
                       "progressive, quality 85\n");
  // From the header alone: a progressive file damaged after it (600 scans,
  // which its reader refuses) and one of 16384 x 16384 pixels in 206 bytes.
  r = Zel({"info", zeltest::DataPath("jpeg/many_scans.jpg"),
           zeltest::DataPath("jpeg/flat_arith_16k.jpg")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, zeltest::DataPath("jpeg/many_scans.jpg") +
                       ": JPEG, 61 x 27, alpha depth 0, 8-bit YCbCr 4:2:0, progressive, quality "
                       "85\n" +
                       zeltest::DataPath("jpeg/flat_arith_16k.jpg") +
                       ": JPEG, 16384 x 16384, alpha depth 0, 8-bit grey, progressive, "
                       "arithmetic-coded, quality 75\n");
  // What the header shows the reader refuses still fails, in the reader's words.
  for (const char* name : {"bad_precision.jpg", "header_only.jpg", "huge_prog.jpg"}) {
    Outcome refused = Zel({"info", zeltest::DataPath(std::string("jpeg/") + name)});
    EXPECT_EQ(refused.status, 1) << name;
    EXPECT_NE(refused.err.find("cannot read as JPEG"), std::string::npos) << refused.err;
  }
  Outcome bad = Zel({"info", zeltest::DataPath("jpeg/not_jpeg.jpg")});
  EXPECT_NE(bad.status, 0);
  EXPECT_EQ(bad.out, "");
}

// Every --set name reaches the file; defaults give a baseline colour file.
TEST(JpegCli, ConvertTakesEverySetting) {
  const std::string dir = EmptyFolder("jpeg-settings");
  ASSERT_EQ(Zel({"convert", kColour, dir + "/default.jpg"}).status, 0);
  Frame f = FrameOf(dir + "/default.jpg");
  EXPECT_EQ(f.marker, 0xC0);
  EXPECT_EQ(f.components, 3);
  // The standard luminance table starts with 16, and quality 75 scales it by 50%, giving 8.
  EXPECT_EQ(f.luma0, 8);  // quality 75

  // Quality 3 scales the tables by about 1666%, so the leading 16 becomes about 267. That no
  // longer fits 8 bits, and baseline=0 lets it stay, hence the wide tables expected below.
  Outcome r = Zel({"convert", kColour, dir + "/all.jpeg", "--set", "quality=3", "--set",
                   "baseline=0", "--set", "grayscale=1", "--set", "progressive=1", "--set",
                   "optimized=1", "--set", "dctmethod=2", "--set", "smoothing=40"});
  ASSERT_EQ(r.status, 0) << r.err;
  f = FrameOf(dir + "/all.jpeg");
  EXPECT_EQ(f.marker, 0xC2);
  EXPECT_EQ(f.components, 1);
  EXPECT_TRUE(f.wideTables);
  const auto back = Read<zel::CreateJpegImport>(dir + "/all.jpeg");
  ASSERT_EQ(back.hr, S_OK);
  EXPECT_EQ(back.width, 61);

  // The remaining settings change the coded bytes.
  const auto plain = zeltest::ReadFile(dir + "/default.jpg");
  // Each setting is tried alone against the default file, so one that is accepted but has no
  // effect fails here.
  for (const char* setting : {"optimized=1", "dctmethod=1", "smoothing=50"}) {
    SCOPED_TRACE(setting);
    ASSERT_EQ(Zel({"convert", "--set", setting, kColour, dir + "/one.jpg"}).status, 0);
    EXPECT_NE(zeltest::ReadFile(dir + "/one.jpg"), plain);
  }
}

// A grey JPEG written as JPEG stays one component, unless --set says
// otherwise; a colour source and a grey one of another format are as before.
TEST(JpegCli, GreySourceStaysGrey) {
  const std::string dir = EmptyFolder("jpeg-grey");
  const std::string grey = zeltest::DataPath("jpeg/cj_grey.jpg");
  const struct {
    std::string source;
    std::vector<std::string> sets;
    int components;
  } cases[] = {
      {grey, {}, 1},
      {zeltest::DataPath("jpeg/cj_prog_grey.jpg"), {}, 1},
      {grey, {"--set", "grayscale=0"}, 3},
      {grey, {"--set", "grayscale=1"}, 1},
      {kColour, {}, 3},
      {zeltest::DataPath("png/pngsuite/basn0g08.png"), {}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + (c.sets.empty() ? "" : " " + c.sets[1]));
    std::vector<std::string> args = {"convert", c.source, dir + "/out.jpg"};
    args.insert(args.end(), c.sets.begin(), c.sets.end());
    Outcome r = Zel(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(FrameOf(dir + "/out.jpg").components, c.components);
  }
  // The grey pixels come through unchanged in number: the same picture.
  ASSERT_EQ(Zel({"convert", grey, dir + "/a.jpg"}).status, 0);
  const auto back = Read<zel::CreateJpegImport>(dir + "/a.jpg");
  EXPECT_EQ(back.width, Read<zel::CreateJpegImport>(grey).width);
}

// JPEG to Targa keeps the decoded pixels; Targa to JPEG and back stays close.
TEST(JpegCli, ConvertThroughTarga) {
  const std::string dir = EmptyFolder("jpeg-targa");
  const auto source = Read<zel::CreateJpegImport>(kColour);
  ASSERT_EQ(source.hr, S_OK);
  ASSERT_EQ(Zel({"convert", kColour, dir + "/a.tga"}).status, 0);
  // Targa stores the pixels without loss, so they must match exactly.
  EXPECT_EQ(Read<zel::CreateTargaImport>(dir + "/a.tga").pixels, source.pixels);
  ASSERT_EQ(Zel({"convert", dir + "/a.tga", dir + "/b.jpg", "--set", "quality=100"}).status, 0);
  const auto again = Read<zel::CreateJpegImport>(dir + "/b.jpg");
  ASSERT_EQ(again.hr, S_OK);
  // The loop below indexes both buffers by the source size, so the sizes must agree first.
  ASSERT_EQ(again.pixels.size(), source.pixels.size());
  int worst = 0;
  for (std::size_t i = 0; i < source.pixels.size(); ++i)
    worst = std::max(worst, std::abs(int(again.pixels[i]) - int(source.pixels[i])));
  EXPECT_LT(worst, 40);  // chroma is subsampled again
}

// Values just outside a range, and a setting that belongs to Targa, are usage errors with status
// 2. Unusable input files give status 1.
TEST(JpegCli, RefusedValuesAndBrokenFilesWriteNothing) {
  const std::string dir = EmptyFolder("jpeg-refused");
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"convert", kColour, dir + "/x.jpg", "--set", "quality=101"}, 2},
      {{"convert", kColour, dir + "/x.jpg", "--set", "quality=-1"}, 2},
      {{"convert", kColour, dir + "/x.jpg", "--set", "dctmethod=3"}, 2},
      {{"convert", kColour, dir + "/x.jpg", "--set", "smoothing=101"}, 2},
      {{"convert", kColour, dir + "/x.jpg", "--set", "progressive=2"}, 2},
      {{"convert", kColour, dir + "/x.jpg", "--set", "rle=1"}, 2},
      {{"convert", zeltest::DataPath("jpeg/header_only.jpg"), dir + "/x.tga"}, 1},
      {{"convert", zeltest::DataPath("jpeg/huge_prog.jpg"), dir + "/x.jpg"}, 1},
  };
  for (const auto& c : cases) {
    // The last argument labels the case: the setting for usage errors, the output path for broken
    // files.
    SCOPED_TRACE(c.args[c.args.size() - 1]);
    Outcome r = Zel(c.args);
    EXPECT_EQ(r.status, c.status);
    // A failure is one line; a usage error one line and the hint.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.status == 2 ? 2 : 1) << r.err;
    if (c.status == 2) {
      EXPECT_NE(r.err.find("\nRun 'zelimg convert --help'.\n"), std::string::npos);
    }
    // The folder is not emptied between cases, so a file left by one also fails the cases after
    // it.
    EXPECT_TRUE(fs::is_empty(dir));
  }
}

}  // namespace
