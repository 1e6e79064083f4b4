// The BMP Suite's files (tests/data/bitmap/suite: g good, q questionable, b
// bad) against the suite's renderings, decoded by our PNG reader. A file
// decodes as one of its renderings, or is refused as the table says; bad
// files end either way, never otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "formats/bitmap/bitmap_import.h"
#include "formats/png/png_descriptor.h"
#include "support/test_support.h"

namespace zel {
namespace {

enum Outcome {
  kRendered,  // decodes as one of the renderings
  kRefused,   // InitImport answers E_NOTIMPL: a kind left unread
  kEither,    // a bad file: refused, failed or decoded, cleanly
  kUnmanaged,  // decodes whole; its rendering applies the embedded profile, which no reader here does
};

struct Case {
  const char* file;
  std::vector<const char*> renderings;  // under reference/
  Outcome outcome = kRendered;
  // Channels of fewer or more than 8 bits: the renderings may scale them
  // another way than v × 255 / max rounded, by one step at most.
  int tolerance = 0;
};

const Case kCases[] = {
    {"g/pal1.bmp", {"pal1.png"}},
    {"g/pal1bg.bmp", {"pal1bg.png"}},
    {"g/pal1wb.bmp", {"pal1.png"}},
    {"g/pal4.bmp", {"pal4.png"}},
    {"g/pal4gs.bmp", {"pal4gs.png"}},
    {"g/pal4rle.bmp", {"pal4.png"}},
    {"g/pal8-0.bmp", {"pal8.png"}},
    {"g/pal8.bmp", {"pal8.png"}},
    {"g/pal8gs.bmp", {"pal8gs.png"}},
    {"g/pal8nonsquare.bmp", {"pal8nonsquare-e.png"}},
    {"g/pal8os2.bmp", {"pal8.png"}},
    {"g/pal8rle.bmp", {"pal8.png"}},
    {"g/pal8topdown.bmp", {"pal8.png"}},
    {"g/pal8v4.bmp", {"pal8.png"}},
    {"g/pal8v5.bmp", {"pal8.png"}},
    {"g/pal8w124.bmp", {"pal8w124.png"}},
    {"g/pal8w125.bmp", {"pal8w125.png"}},
    {"g/pal8w126.bmp", {"pal8w126.png"}},
    {"g/rgb16-565.bmp", {"rgb16-565.png"}, kRendered, 1},
    {"g/rgb16-565pal.bmp", {"rgb16-565.png"}, kRendered, 1},
    {"g/rgb16.bmp", {"rgb16.png"}, kRendered, 1},
    {"g/rgb16bfdef.bmp", {"rgb16.png"}, kRendered, 1},
    {"g/rgb24.bmp", {"rgb24.png"}},
    {"g/rgb24pal.bmp", {"rgb24.png"}},
    {"g/rgb32.bmp", {"rgb24.png"}},
    {"g/rgb32bf.bmp", {"rgb24.png"}},
    {"g/rgb32bfdef.bmp", {"rgb24.png"}},

    {"q/pal1huffmsb.bmp", {}, kRefused},
    {"q/pal1p1.bmp", {"pal1p1.png"}},
    {"q/pal2.bmp", {"pal2.png"}},
    {"q/pal2color.bmp", {"pal2color.png"}},
    {"q/pal4rlecut.bmp", {"pal4rlecut.png", "pal4rlecut-0.png", "pal4rlecut-b.png"}},
    {"q/pal4rletrns.bmp", {"pal4rletrns.png", "pal4rletrns-0.png", "pal4rletrns-b.png"}},
    {"q/pal8offs.bmp", {"pal8.png"}},
    {"q/pal8os2-hs.bmp", {"pal8.png"}},
    {"q/pal8os2-sz.bmp", {"pal8.png"}},
    {"q/pal8os2sp.bmp", {"pal8.png"}},
    {"q/pal8os2v2-16.bmp", {"pal8.png"}},
    {"q/pal8os2v2-40sz.bmp", {"pal8.png"}},
    {"q/pal8os2v2-sz.bmp", {"pal8.png"}},
    {"q/pal8os2v2.bmp", {"pal8.png"}},
    {"q/pal8oversizepal.bmp", {"pal8.png"}},
    {"q/pal8rlecut.bmp", {"pal8rlecut.png", "pal8rlecut-0.png", "pal8rlecut-b.png"}},
    {"q/pal8rletrns.bmp", {"pal8rletrns.png", "pal8rletrns-0.png", "pal8rletrns-b.png"}},
    {"q/rgb16-231.bmp", {"rgb16-231.png"}, kRendered, 1},
    {"q/rgb16-3103.bmp", {"rgb16-3103.png"}, kRendered, 1},
    {"q/rgb16faketrns.bmp", {"rgb16.png", "rgb16faketrns.png"}, kRendered, 1},
    // The stored JPEG against djpeg's decoding of it.
    {"q/rgb24jpeg.bmp", {"rgb24-djpeg.png"}},
    {"q/rgb24largepal.bmp", {"rgb24.png"}},
    {"q/rgb24lprof.bmp", {"rgb24.png"}},
    {"q/rgb24png.bmp", {"rgb24.png"}},
    {"q/rgb24prof.bmp", {"rgb24.png"}},
    {"q/rgb24prof2.bmp", {"rgb24.png"}, kUnmanaged},
    {"q/rgb24rle24.bmp", {}, kRefused},
    {"q/rgb32-111110.bmp", {"rgb24.png"}, kRendered, 1},
    {"q/rgb32-7187.bmp", {"rgb32-7187.png"}, kRendered, 1},
    {"q/rgb32-xbgr.bmp", {"rgb24.png"}},
    {"q/rgb32fakealpha.bmp", {"rgb24.png", "fakealpha.png"}},
    {"q/rgb32h52.bmp", {"rgb24.png"}},
    {"q/rgba16-1924.bmp", {"rgba16-1924.png"}, kRendered, 1},
    {"q/rgba16-4444.bmp", {"rgba16-4444.png"}, kRendered, 1},
    {"q/rgba16-5551.bmp", {"rgba16-5551.png"}, kRendered, 1},
    {"q/rgba32-1.bmp", {"rgba32.png"}},
    {"q/rgba32-1010102.bmp", {"rgba32-1010102.png"}, kRendered, 1},
    {"q/rgba32-2.bmp", {"rgba32.png"}},
    {"q/rgba32-61754.bmp", {"rgba32-61754.png"}, kRendered, 1},
    {"q/rgba32-81284.bmp", {"rgba32-81284.png"}, kRendered, 1},
    {"q/rgba32abf.bmp", {"rgba32.png"}},
    {"q/rgba32h56.bmp", {"rgba32.png"}},
    {"q/rgba64.bmp", {}, kRefused},

    {"b/badbitcount.bmp", {}, kEither},
    {"b/badbitssize.bmp", {}, kEither},
    {"b/baddens1.bmp", {}, kEither},
    {"b/baddens2.bmp", {}, kEither},
    {"b/badfilesize.bmp", {}, kEither},
    {"b/badheadersize.bmp", {}, kEither},
    {"b/badpalettesize.bmp", {}, kEither},
    {"b/badplanes.bmp", {}, kEither},
    {"b/badrle.bmp", {}, kEither},
    {"b/badrle4.bmp", {}, kEither},
    {"b/badrle4bis.bmp", {}, kEither},
    {"b/badrle4ter.bmp", {}, kEither},
    {"b/badrlebis.bmp", {}, kEither},
    {"b/badrleter.bmp", {}, kEither},
    {"b/badwidth.bmp", {}, kEither},
    {"b/pal8badindex.bmp", {}, kEither},
    {"b/reallybig.bmp", {}, kEither},
    {"b/rgb16-880.bmp", {}, kEither},
    {"b/rletopdown.bmp", {}, kEither},
    {"b/shortfile.bmp", {}, kEither},
};

std::string SuitePath(const std::string& name) { return zeltest::DataPath("bitmap/suite/" + name); }

zeltest::ImportResult Rendering(const std::string& name) {
  ComPtr<IZelImageImport> png;
  EXPECT_EQ(png::kClasses.createImport(nullptr, IidOf<IZelImageImport>(), png.put_void()), S_OK);
  return zeltest::Import(png.get(), SuitePath("reference/" + name));
}

// Where the pixels differ beyond `tolerance`; empty when they match.
// Transparent pixels match whatever colour they carry.
std::string Difference(const zeltest::ImportResult& got, const zeltest::ImportResult& want,
                       int tolerance) {
  if (got.width != want.width || got.height != want.height ||
      got.pixels.size() != want.pixels.size())
    return "size " + std::to_string(got.width) + " x " + std::to_string(got.height);
  for (std::size_t i = 0; i < got.pixels.size(); i += 4) {
    if (got.pixels[i + 3] == 0 && want.pixels[i + 3] == 0) continue;
    for (std::size_t c = 0; c < 4; ++c)
      if (std::abs(int(got.pixels[i + c]) - int(want.pixels[i + c])) > tolerance)
        return "pixel " + std::to_string(i / 4) + " channel " + std::to_string(c) + ": " +
               std::to_string(got.pixels[i + c]) + " against " + std::to_string(want.pixels[i + c]);
  }
  return {};
}

// As zeltest::Import, but a size that no buffer should be made for (a
// negative width, billions of pixels) gets 16 bytes, which the read must not
// pass.
zeltest::ImportResult ImportBounded(IZelImageImport* importer, const std::string& path) {
  std::int32_t width = 0, height = 0;
  const HRESULT hr = importer->InitImport(path.c_str());
  if (SUCCEEDED(hr) && SUCCEEDED(importer->GetImageDimensions(&width, &height)) &&
      (width < 0 || height < 0 || std::int64_t(width) * height > (std::int64_t(1) << 24))) {
    zeltest::ImportResult r;
    r.width = width, r.height = height;
    std::vector<BYTE> small(16, 0xCD);
    r.hr = importer->StartReading(small.data());
    if (SUCCEEDED(r.hr)) {
      ULONG waitRes = 0;
      importer->WaitReading(INFINITE, &waitRes);
      importer->GetImportState(&r.state, &r.filled, nullptr);
      EXPECT_EQ(r.state, stateFailed);
    }
    return r;
  }
  ComPtr<IZelImageImport> again;
  EXPECT_EQ(CreateBitmapImport(nullptr, IidOf<IZelImageImport>(), again.put_void()), S_OK);
  return zeltest::Import(again.get(), path);
}

TEST(BitmapSuiteTest, EveryFileAsOneOfItsRenderings) {
  int rendered = 0, refused = 0, failed = 0, unmanaged = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    ComPtr<IZelImageImport> importer;
    ASSERT_EQ(CreateBitmapImport(nullptr, IidOf<IZelImageImport>(), importer.put_void()), S_OK);
    const auto r = ImportBounded(importer.get(), SuitePath(c.file));
    EXPECT_FALSE(r.overrun);
    if (c.outcome == kRefused) {
      EXPECT_EQ(r.hr, E_NOTIMPL);
      ++refused;
      continue;
    }
    if (c.outcome == kUnmanaged) {
      EXPECT_EQ(r.hr, S_OK);
      EXPECT_EQ(r.state, stateDone);
      ++unmanaged;
      continue;
    }
    if (c.outcome == kEither) {
      // Ended one way or the other; a decoded file filled every pixel.
      if (r.hr == S_OK && r.state == stateDone) {
        EXPECT_EQ(std::int64_t(r.filled), std::int64_t(r.width) * r.height);
        ++rendered;
      } else {
        EXPECT_TRUE(FAILED(r.hr) || r.state == stateFailed);
        ++failed;
      }
      continue;
    }
    ASSERT_EQ(r.hr, S_OK);
    ASSERT_EQ(r.state, stateDone);
    std::string why;
    bool matched = false;
    for (const char* name : c.renderings) {
      const auto want = Rendering(name);
      ASSERT_EQ(want.hr, S_OK) << name;
      const std::string d = Difference(r, want, c.tolerance);
      if (d.empty()) {
        matched = true;
        break;
      }
      why += std::string(name) + ": " + d + "; ";
    }
    EXPECT_TRUE(matched) << why;
    rendered += matched;
  }
  EXPECT_EQ(refused, 3);
  std::printf("rendered %d, refused %d, bad files failed %d, profile not applied %d\n", rendered,
              refused, failed, unmanaged);
}

}  // namespace
}  // namespace zel
