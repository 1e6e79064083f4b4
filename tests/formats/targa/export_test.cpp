// Files written by the Targa exporter: header bytes, pixel data at every depth
// with and without run-length coding, round trips through the importer, size
// limits and file failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/targa/targa_export.h"
#include "formats/targa/targa_import.h"
#include "support/test_support.h"

namespace zel {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr HRESULT kOpenFailed = static_cast<HRESULT>(0x8007006Eu);

ComPtr<IZelImageExport> NewExporter(std::uint8_t type = 32, LONG rle = 0) {
  ComPtr<IZelImageExport> p;
  EXPECT_EQ(CreateTargaExport(nullptr, IidOf<IZelImageExport>(), p.put_void()), S_OK);
  auto ctrl = p.try_query<ITargaExportCtrl>();
  EXPECT_EQ(ctrl->put_Type(type), S_OK);
  EXPECT_EQ(ctrl->put_RLE(rle), S_OK);
  return p;
}

struct Outcome {
  HRESULT init = E_FAIL, start = E_FAIL, result = E_FAIL;
  std::int32_t state = -1, filled = -1;
};

Outcome Export(IZelImageExport* p, const std::string& path, Bytes& pixels, std::int32_t w,
               std::int32_t h) {
  Outcome o;
  o.init = p->InitExport(path.c_str());
  if (FAILED(o.init)) return o;
  o.start = p->StartWriting(pixels.data(), w, h);
  if (FAILED(o.start)) return o;
  p->WaitWriting(INFINITE, nullptr);
  o.result = p->GetExportState(&o.state, &o.filled, nullptr);
  return o;
}

// Writes and reads back the file's bytes.
Bytes ExportBytes(Bytes pixels, std::int32_t w, std::int32_t h, std::uint8_t type, LONG rle) {
  std::string path = zeltest::TempPath("export.tga");
  auto p = NewExporter(type, rle);
  Outcome o = Export(p.get(), path, pixels, w, h);
  EXPECT_EQ(o.result, S_OK);
  EXPECT_EQ(o.state, stateDone);
  return zeltest::ReadFile(path);
}

Bytes Header(std::uint8_t imageType, std::uint16_t w, std::uint16_t h, std::uint8_t depth,
             std::uint8_t descriptor) {
  return {0,
          0,
          imageType,
          0,
          0,
          0,
          0,
          0,
          0,
          0,
          0,
          0,
          std::uint8_t(w),
          std::uint8_t(w >> 8),
          std::uint8_t(h),
          std::uint8_t(h >> 8),
          depth,
          descriptor};
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(TargaExportTest, SmallFilesByteForByte) {
  // Buffer row 0 (the bottom row) first, as the file stores it.
  const Bytes pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(ExportBytes(pixels, 2, 2, 32, 0), Cat(Header(2, 2, 2, 32, 8), pixels));
  EXPECT_EQ(ExportBytes(pixels, 2, 2, 24, 0),
            Cat(Header(2, 2, 2, 24, 0), {1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15}));
  Bytes f16 = ExportBytes(pixels, 2, 2, 16, 0);
  EXPECT_EQ(f16.size(), 18u + 8u);
  EXPECT_EQ(Bytes(f16.begin(), f16.begin() + 18), Header(2, 2, 2, 16, 0));

  // Run-length: five equal pixels are one run packet; any non-zero value turns it on.
  Bytes five;
  for (int i = 0; i < 5; ++i) five.insert(five.end(), {9, 8, 7, 6});
  EXPECT_EQ(ExportBytes(five, 5, 1, 32, 5), Cat(Header(10, 5, 1, 32, 8), {0x84, 9, 8, 7, 6}));
  EXPECT_EQ(ExportBytes(five, 5, 1, 24, -1), Cat(Header(10, 5, 1, 24, 0), {0x84, 9, 8, 7}));
  // At 16 bits the dither makes most equal pixels differ, but not white ones.
  Bytes white(5 * 4, 0xFF);
  EXPECT_EQ(ExportBytes(white, 5, 1, 16, 1), Cat(Header(10, 5, 1, 16, 0), {0x84, 0xFF, 0x7F}));

  // A B B B, twice: no packet crosses the row end.
  Bytes abbb = {1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
  Bytes row = {0x01, 1, 1, 1, 1, 2, 2, 2, 2, 0x81, 2, 2, 2, 2};
  EXPECT_EQ(ExportBytes(Cat(abbb, abbb), 4, 2, 32, 1), Cat(Cat(Header(10, 4, 2, 32, 8), row), row));
}

TEST(TargaExportTest, EmptyImageIsHeaderOnly) {
  Bytes none(4);
  EXPECT_EQ(ExportBytes(none, 0, 0, 32, 0), Header(2, 0, 0, 32, 8));
  EXPECT_EQ(ExportBytes(none, 0, 3, 24, 1), Header(10, 0, 3, 24, 0));
}

// A picture with runs, noise and every byte value, w × h.
Bytes Picture(std::int32_t w, std::int32_t h) {
  Bytes p(std::size_t(w) * std::size_t(h) * 4);
  std::uint32_t seed = 12345;
  for (std::int32_t y = 0; y < h; ++y)
    for (std::int32_t x = 0; x < w; ++x) {
      std::uint8_t* px = &p[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * 4];
      if ((x / 9 + y) % 3 == 0) {
        px[0] = std::uint8_t(y * 40), px[1] = 0xFF, px[2] = 0x00, px[3] = std::uint8_t(x / 9);
      } else {
        for (int c = 0; c < 4; ++c) {
          seed = seed * 1103515245u + 12345u;
          px[c] = std::uint8_t(seed >> 16);
        }
      }
    }
  return p;
}

zeltest::ImportResult ImportFile(const std::string& path) {
  ComPtr<IZelImageImport> p;
  EXPECT_EQ(CreateTargaImport(nullptr, IidOf<IZelImageImport>(), p.put_void()), S_OK);
  return zeltest::Import(p.get(), path);
}

// Whether the 16-bit file's pixels are the 5-bit values of `in` dithered from
// some start phase that the clock may have given (0 to 7).
bool MatchesDithered(const Bytes& in, const Bytes& out) {
  static const unsigned kSequence[64] = {7, 1, 6, 0, 5, 3, 4, 0, 3, 3, 2, 4, 3, 2, 2, 4,
                                         1, 5, 7, 0, 6, 1, 7, 1, 2, 4, 2, 5, 2, 3, 5, 5,
                                         7, 1, 7, 3, 7, 1, 6, 0, 3, 4, 2, 4, 2, 5, 1, 3,
                                         6, 3, 7, 0, 6, 2, 7, 1, 1, 4, 3, 5, 2, 4, 3, 5};
  for (unsigned start = 0; start < 8; ++start) {
    bool all = true;
    for (std::size_t i = 0; all && i < in.size() / 4; ++i) {
      unsigned d = kSequence[(start + i) % 64];
      for (int c = 0; c < 3; ++c) {
        unsigned c5 = std::min(31u, (in[i * 4 + c] + d) >> 3);
        if (out[i * 4 + c] != c5 * 8) all = false;
      }
      if (out[i * 4 + 3] != 255) all = false;
    }
    if (all) return true;
  }
  return false;
}

TEST(TargaExportTest, RoundTripsThroughTheImporter) {
  const struct {
    std::int32_t w, h;
  } sizes[] = {{1, 1}, {7, 5}, {300, 4}, {129, 3}, {300, 250}};  // the last in several bands
  for (auto [w, h] : sizes) {
    const Bytes in = Picture(w, h);
    for (std::uint8_t type : {32, 24, 16}) {
      std::vector<Bytes> decoded;
      for (LONG rle : {0, 1}) {
        SCOPED_TRACE(testing::Message()
                     << w << " x " << h << ", " << int(type) << " bits, rle " << rle);
        std::string path = zeltest::TempPath("round.tga");
        auto p = NewExporter(type, rle);
        Bytes buffer = in;
        Outcome o = Export(p.get(), path, buffer, w, h);
        ASSERT_EQ(o.result, S_OK);
        EXPECT_EQ(buffer, in);  // the caller's pixels stay as they were
        auto r = ImportFile(path);
        ASSERT_EQ(r.hr, S_OK);
        ASSERT_EQ(r.width, w);
        ASSERT_EQ(r.height, h);
        EXPECT_EQ(r.alpha, type == 32 ? 8 : 0);
        if (type == 32) {
          EXPECT_EQ(r.pixels, in);
        } else if (type == 24) {
          Bytes opaque = in;
          for (std::size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
          EXPECT_EQ(r.pixels, opaque);
        } else {
          EXPECT_TRUE(MatchesDithered(in, r.pixels));
        }
        decoded.push_back(r.pixels);
      }
      if (type != 16) {
        EXPECT_EQ(decoded[0], decoded[1]);  // run-length changes nothing
      }
    }
  }
}

TEST(TargaExportTest, RunLengthShrinksRuns) {
  Bytes flat(std::size_t(256) * 16 * 4, 0x42);
  const std::size_t plain = ExportBytes(flat, 256, 16, 32, 0).size();
  const std::size_t coded = ExportBytes(flat, 256, 16, 32, 1).size();
  EXPECT_EQ(plain, 18u + 256u * 16u * 4u);
  EXPECT_EQ(coded, 18u + 16u * 2u * 5u);  // two runs of 128 per row
}

TEST(TargaExportTest, SizesBeyondSixteenBitsAreRefused) {
  const struct {
    std::int32_t w, h;
  } refused[] = {{-1, 1}, {1, -1}, {65536, 1}, {1, 65536}, {INT32_MIN, INT32_MAX}};
  Bytes buffer(std::size_t(65535) * 4);
  for (auto [w, h] : refused) {
    SCOPED_TRACE(testing::Message() << w << " x " << h);
    auto p = NewExporter();
    ASSERT_EQ(p->InitExport(zeltest::TempPath("big.tga").c_str()), S_OK);
    EXPECT_EQ(p->StartWriting(buffer.data(), w, h), E_INVALIDARG);
    std::int32_t state = -1;
    EXPECT_EQ(p->GetExportState(&state, nullptr, nullptr), S_OK);
    EXPECT_EQ(state, stateReady);
    // The object is still usable after the refusal.
    ASSERT_EQ(p->StartWriting(buffer.data(), 2, 1), S_OK);
    EXPECT_EQ(p->WaitWriting(INFINITE, nullptr), S_OK);
    EXPECT_EQ(p->GetExportState(&state, nullptr, nullptr), S_OK);
    EXPECT_EQ(state, stateDone);
  }
  // The largest width fits.
  Bytes wide = ExportBytes(buffer, 65535, 1, 32, 0);
  EXPECT_EQ(wide.size(), 18u + 65535u * 4u);
  EXPECT_EQ(Bytes(wide.begin(), wide.begin() + 18), Header(2, 65535, 1, 32, 8));
}

TEST(TargaExportTest, FileFailures) {
  // A path that cannot be created.
  auto p = NewExporter();
  std::string missing = zeltest::TempPath("no-such-folder/x.tga");
  EXPECT_EQ(p->InitExport(missing.c_str()), kOpenFailed);
  std::int32_t state = -1;
  EXPECT_EQ(p->GetExportState(&state, nullptr, nullptr), kOpenFailed);
  EXPECT_EQ(state, stateFailed);
  Bytes small(16);
  EXPECT_EQ(p->StartWriting(small.data(), 2, 2), E_FAIL);

  // A full disk: a small image fails when the file is closed, a large one in a row.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (std::int32_t side : {2, 300}) {
    SCOPED_TRACE(side);
    auto full = NewExporter(24, 1);
    Bytes pixels = Picture(side, side);
    Outcome o = Export(full.get(), "/dev/full", pixels, side, side);
    EXPECT_EQ(o.init, S_OK);
    EXPECT_EQ(o.result, E_FAIL);
    EXPECT_EQ(o.state, stateFailed);
  }
}

TEST(TargaExportTest, ExistingFileIsCutAtInitExport) {
  std::string path = zeltest::TempPath("cut.tga");
  zeltest::WriteFile(path, Bytes(1000, 7));
  auto p = NewExporter();
  ASSERT_EQ(p->InitExport(path.c_str()), S_OK);
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

}  // namespace
}  // namespace zel
