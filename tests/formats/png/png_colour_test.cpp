// The PNG exporter's colour type: RGBA unless a host asks, else the smallest
// type that holds the picture; every such file reads back byte for byte
// through our importer and libpng, and pngcheck accepts it.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "formats/png/png_choice.h"
#include "formats/png/png_export.h"
#include "formats/png/png_import.h"
#include "png_test_util.h"
#include "support/test_support.h"

namespace {

using pngtest::Chunks;
using Pixels = std::vector<std::uint8_t>;

ComPtr<IPngExportColour> Colour(IUnknown* exporter) {
  ComPtr<IPngExportColour> c;
  exporter->QueryInterface(IidOf<IPngExportColour>(), c.put_void());
  return c;
}

struct Written {
  std::vector<std::uint8_t> file;
  int colorType = -1, bitDepth = -1;
  bool plte = false, trns = false;
};

Written Write(Pixels pixels, std::int32_t w, std::int32_t h, LONG colour, LONG interlaced = 0,
              const char* name = "colour.png") {
  auto exporter = pngtest::NewExporter();
  if (colour) {
    EXPECT_EQ(Colour(exporter.get())->put_ColourType(colour), S_OK);
  }
  ComPtr<IPngExportCtrl> ctrl;
  exporter->QueryInterface(IidOf<IPngExportCtrl>(), ctrl.put_void());
  ctrl->put_Interlaced(interlaced);
  const std::string path = zeltest::TempPath(name);
  auto r = pngtest::Export(exporter.get(), path, pixels, w, h);
  EXPECT_EQ(r.state, stateDone);
  Written out;
  out.file = zeltest::ReadFile(path);
  for (const auto& c : Chunks(out.file)) {
    if (c.type == "IHDR") {
      out.bitDepth = c.body[8];
      out.colorType = c.body[9];
    }
    out.plte |= c.type == "PLTE";
    out.trns |= c.type == "tRNS";
  }
  return out;
}

// libpng's reading of a file as BGRA, top row first.
Pixels LibpngBgra(const std::vector<std::uint8_t>& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return {};
  image.format = PNG_FORMAT_BGRA;
  Pixels out(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) return {};
  return out;
}

// The caller's buffer is bottom row first; files and libpng are top first.
Pixels TopFirst(const Pixels& p, std::int32_t w, std::int32_t h) {
  Pixels out(p.size());
  const std::size_t row = std::size_t(w) * 4;
  for (std::int32_t y = 0; y < h; ++y)
    std::memcpy(out.data() + std::size_t(y) * row, p.data() + std::size_t(h - 1 - y) * row, row);
  return out;
}

Pixels Make(std::int32_t w, std::int32_t h,
            const std::function<std::uint32_t(std::int32_t, std::int32_t)>& bgra) {
  Pixels p(std::size_t(w) * std::size_t(h) * 4);
  for (std::int32_t y = 0; y < h; ++y)
    for (std::int32_t x = 0; x < w; ++x) {
      const std::uint32_t v = bgra(x, y);
      std::uint8_t* q = &p[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * 4];
      q[0] = std::uint8_t(v >> 24);  // written as 0xBBGGRRAA
      q[1] = std::uint8_t(v >> 16);
      q[2] = std::uint8_t(v >> 8);
      q[3] = std::uint8_t(v);
    }
  return p;
}

std::uint32_t Grey(unsigned g, unsigned a = 255) { return g << 24 | g << 16 | g << 8 | a; }
std::uint32_t Noise(std::int32_t x, std::int32_t y) {
  return std::uint32_t(x) * 2654435761u ^ std::uint32_t(y) * 40503u ^ std::uint32_t(x * y) * 97u;
}

TEST(PngColour, EachChoiceReadsBackExactly) {
  const bool pngcheck = std::system("pngcheck -h >/dev/null 2>&1") != 127 * 256;
  struct Case {
    const char* name;
    std::int32_t w, h;
    std::function<std::uint32_t(std::int32_t, std::int32_t)> pixel;
    int colorType, bitDepth;
    bool trns;
  };
  const Case cases[] = {
      {"grey photo", 97, 61,
       [](auto x, auto y) { return Grey((x * 3 + y + (Noise(x, y) & 7)) & 255); }, 0, 8, false},
      {"grey in 16 levels", 97, 61, [](auto x, auto y) { return Grey(17 * ((x + y) % 16)); }, 0, 4,
       false},
      {"grey in 4 levels", 33, 7, [](auto x, auto y) { return Grey(85 * ((x ^ y) & 3)); }, 0, 2,
       false},
      {"1-bit scan", 203, 45, [](auto x, auto y) { return Grey((Noise(x, y) >> 13 & 1) * 255); }, 0,
       1, false},
      {"grey and alpha", 64, 40,
       [](auto x, auto y) { return Grey(unsigned(x * 4 + (Noise(x, y) & 3)), unsigned(y * 6)); }, 4,
       8, false},
      {"grey with one transparent level", 90, 50,
       [](auto x, auto y) {
         return (x + y) % 7 == 0 ? Grey(0, 0)
                                 : Grey(1 + unsigned(x + y * 2 + (Noise(x, y) & 3)) % 255);
       },
       0, 8, true},
      {"RGB photo", 97, 61,
       [](auto x, auto y) { return (Noise(x, y) & 0x0F0F0F00u) | std::uint32_t(x) << 25 | 255u; },
       2, 8, false},
      {"RGB with one transparent colour", 80, 60,
       [](auto x, auto y) {
         return x % 9 == 4 ? 0x11223300u : (Noise(x, y) & 0xFFFFFF00u) | 0x01000000u | 255u;
       },
       2, 8, true},
      {"RGBA photo", 97, 61, [](auto x, auto y) { return Noise(x, y) | 0x80u; }, 6, 8, false},
      {"transparent pixels of many colours", 80, 60,
       [](auto x, auto y) { return Noise(x, y) & 0xFFFFFF01u; }, 6, 8, false},
      // The key's colour is also opaque, first of all: no key can stand for the alpha.
      {"transparent colour also opaque", 80, 60,
       [](auto x, auto y) {
         return x == 0 && y == 0       ? 0x112233FFu
                : y > 30 && x % 5 == 0 ? 0x11223300u
                                       : (Noise(x, y) & 0xFFFFFF00u) | 255u;
       },
       6, 8, false},
      {"two colours", 77, 20, [](auto x, auto) { return x % 3 ? 0xFF0000FFu : 0x00FF00FFu; }, 3, 1,
       false},
      {"three colours, one translucent", 77, 20,
       [](auto x, auto y) {
         return (x + y) % 3 == 0 ? 0x0000FF80u : x % 2 ? 0xFF0000FFu : 0x00FF00FFu;
       },
       3, 2, true},
      {"sixteen colours with alpha", 64, 64,
       [](auto x, auto y) {
         return std::uint32_t((x / 16) * 60) << 24 | std::uint32_t((y / 16) * 60) << 8 |
                (x < 16 ? 0u : 255u);
       },
       3, 4, true},
      {"two hundred colours", 200, 30,
       [](auto x, auto y) {
         const std::uint32_t i = (std::uint32_t(x * 7 + y * 13) + Noise(x, y) % 5) % 200;
         return i << 24 | (i * 37 & 255) << 16 | 0x4000u | 255u;
       },
       3, 8, false},
  };
  for (const Case& c : cases) {
    for (LONG interlaced : {0, 1}) {
      SCOPED_TRACE(testing::Message() << c.name << (interlaced ? ", Adam7" : ""));
      const Pixels pixels = Make(c.w, c.h, c.pixel);
      const Written out = Write(pixels, c.w, c.h, pngColourFromPicture, interlaced);
      EXPECT_EQ(out.colorType, c.colorType);
      EXPECT_EQ(out.bitDepth, c.bitDepth);
      EXPECT_EQ(out.plte, c.colorType == 3);
      EXPECT_EQ(out.trns, c.trns);
      EXPECT_EQ(LibpngBgra(out.file), TopFirst(pixels, c.w, c.h));
      auto back = zeltest::Import(pngtest::NewImporter().get(), zeltest::TempPath("colour.png"));
      EXPECT_EQ(back.pixels, pixels);
      EXPECT_EQ(back.alpha, c.colorType == 4 || c.colorType == 6 || c.trns ? 8 : 0);
      if (pngcheck) {
        EXPECT_EQ(
            std::system(("pngcheck -q " + zeltest::TempPath("colour.png") + " >/dev/null").c_str()),
            0);
      }
      // Fewer channels of the same samples: never larger than RGBA. (A
      // palette is chosen by the size of the data before deflate, which a
      // tiny or smooth picture may not bear out.)
      if (c.colorType != 3) {
        EXPECT_LE(out.file.size(), Write(pixels, c.w, c.h, 0, interlaced, "rgba.png").file.size());
      }
    }
  }
  if (!pngcheck) GTEST_SKIP() << "pngcheck is not installed (scripts/setup installs it)";
}

// A host that sets nothing writes RGBA, the same file as one that asks for it.
TEST(PngColour, HostDefaultIsRgba) {
  auto exporter = pngtest::NewExporter();
  LONG colour = 0;
  EXPECT_EQ(Colour(exporter.get())->get_ColourType(&colour), S_OK);
  EXPECT_EQ(colour, pngColourRgba);
  const Pixels grey = Make(40, 30, [](auto x, auto) { return Grey(x % 2 ? 255 : 0); });
  const Written plain = Write(grey, 40, 30, 0);
  EXPECT_EQ(plain.colorType, 6);
  EXPECT_EQ(plain.bitDepth, 8);
  EXPECT_EQ(plain.file, Write(grey, 40, 30, pngColourRgba, 0, "asked.png").file);

  EXPECT_EQ(Colour(exporter.get())->put_ColourType(2), E_INVALIDARG);
  EXPECT_EQ(Colour(exporter.get())->get_ColourType(nullptr), E_POINTER);
}

// The palette's lookup finds every entry, and nothing else, however the
// colours fall into its slots.
TEST(PngColour, PaletteHoldsEveryColourOnce) {
  Pixels p(256 * 4 * 64);
  for (std::size_t i = 0; i < 256 * 64; ++i) {
    const auto k = std::uint32_t(i % 256) * 0x01000000u;  // differ in the top byte only
    std::memcpy(&p[i * 4], &k, 4);
  }
  const auto c = zel::png::ChooseColours(p.data(), 256 * 64, 256, 64);
  ASSERT_EQ(c.colorType, 3);
  EXPECT_EQ(c.entries, 256);
  for (std::uint32_t k = 0; k < 256; ++k) EXPECT_GE(c.IndexOf(k * 0x01000000u), 0);
  EXPECT_LT(c.IndexOf(0x12345678u), 0);
  p[0] = 1;  // a 257th colour
  EXPECT_NE(zel::png::ChooseColours(p.data(), 256 * 64, 256, 64).colorType, 3);
}

ComPtr<IStream> MemoryStream(const std::vector<std::uint8_t>& bytes = {}) {
  ComPtr<IStream> s;
  ZelCreateMemoryStream(bytes.data(), bytes.size(), s.put());
  return s;
}

std::vector<std::uint8_t> Saved(IUnknown* exporter) {
  ComPtr<IPersistStream> persist;
  exporter->QueryInterface(IidOf<IPersistStream>(), persist.put_void());
  auto stream = MemoryStream();
  EXPECT_EQ(persist->Save(stream.get(), 1), S_OK);
  std::uint64_t end = 0;
  stream->Seek(0, STREAM_SEEK_END, &end);
  stream->Seek(0, STREAM_SEEK_SET, nullptr);
  std::vector<std::uint8_t> bytes(end);
  ULONG read = 0;
  stream->Read(bytes.data(), ULONG(bytes.size()), &read);
  return bytes;
}

HRESULT Load(IUnknown* exporter, const std::vector<std::uint8_t>& record) {
  ComPtr<IPersistStream> persist;
  exporter->QueryInterface(IidOf<IPersistStream>(), persist.put_void());
  return persist->Load(MemoryStream(record).get());
}

// Records without the colour type (saved before it, or by a host that never
// set it) keep their 24 bytes and load as they did; one set is saved after
// them and read back; a JPEG record's fields there are no colour type.
TEST(PngColour, SettingsRecord) {
  auto host = pngtest::NewExporter();
  const auto old = Saved(host.get());
  ASSERT_EQ(old.size(), 24u);

  auto chosen = pngtest::NewExporter();
  ASSERT_EQ(Colour(chosen.get())->put_ColourType(pngColourFromPicture), S_OK);
  const auto record = Saved(chosen.get());
  ASSERT_EQ(record.size(), 28u);
  EXPECT_TRUE(std::equal(old.begin(), old.end(), record.begin()));

  LONG colour = 0;
  auto fresh = pngtest::NewExporter();
  EXPECT_EQ(Load(fresh.get(), record), S_OK);
  Colour(fresh.get())->get_ColourType(&colour);
  EXPECT_EQ(colour, pngColourFromPicture);
  EXPECT_EQ(Saved(fresh.get()), record);
  // An old record leaves the colour type as it is.
  EXPECT_EQ(Load(fresh.get(), old), S_OK);
  Colour(fresh.get())->get_ColourType(&colour);
  EXPECT_EQ(colour, pngColourFromPicture);
  auto plain = pngtest::NewExporter();
  EXPECT_EQ(Load(plain.get(), old), S_OK);
  Colour(plain.get())->get_ColourType(&colour);
  EXPECT_EQ(colour, pngColourRgba);
  EXPECT_EQ(Saved(plain.get()), old);

  // A JPEG exporter's record of 32 bytes: DCT method 2 and grayscale 1 where
  // the colour type would be; an unknown value under the mark.
  std::vector<std::uint8_t> jpeg = old;
  for (std::uint8_t b : {2, 0, 1, 0, 0, 0, 0, 0}) jpeg.push_back(b);
  std::vector<std::uint8_t> unknown = old;
  for (std::uint8_t b : {2, 0, 0x54, 0x43}) unknown.push_back(b);
  for (const auto& r : {jpeg, unknown}) {
    auto e = pngtest::NewExporter();
    EXPECT_EQ(Load(e.get(), r), S_OK);
    Colour(e.get())->get_ColourType(&colour);
    EXPECT_EQ(colour, pngColourRgba);
  }
}

}  // namespace
