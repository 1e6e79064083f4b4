// The JPEG exporter's writing: what reaches the file for each setting, sizes
// refused when writing starts, progress, cancel, and a disk that refuses data.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "formats/jpeg/jpeg_channel.h"
#include "formats/jpeg/jpeg_export.h"
#include "formats/jpeg/jpeg_import.h"
#include "formats/jpeg/jpeg_test_util.h"
#include "support/test_support.h"

namespace zel {
namespace {

using zeltest::jpeg::Bytes;
using zeltest::jpeg::Decoded;

// Win32 error 1223 (0x4C7, ERROR_CANCELLED) wrapped as a failing HRESULT; the cast is needed
// because the value does not fit a signed 32-bit literal.
constexpr HRESULT kCancelled = static_cast<HRESULT>(0x800704C7u);

// Uses EXPECT because ASSERT cannot stand in a function that returns a value: a failed creation is
// recorded and the pointer still goes back to the caller.
ComPtr<IZelImageExport> NewExporter() {
  ComPtr<IZelImageExport> p;
  EXPECT_EQ(CreateJpegExport(nullptr, IidOf<IZelImageExport>(), p.put_void()), S_OK);
  return p;
}

// The start values differ from what the tests expect, so a field that GetExportState leaves
// unwritten shows up as a mismatch instead of passing by luck.
struct Outcome {
  HRESULT hr = E_FAIL;
  std::int32_t state = -1, filled = -1;
  double percent = -1;
};

// Blocks until the export has ended, then takes one snapshot of it. `hr` is GetExportState's own
// return value, which carries the export's result: S_OK when done, otherwise the error that ended
// it.
Outcome Finish(IZelImageExport* e) {
  Outcome o;
  ULONG waitRes = 1;
  EXPECT_EQ(e->WaitWriting(INFINITE, &waitRes), S_OK);
  EXPECT_EQ(waitRes, 0u);
  o.hr = e->GetExportState(&o.state, &o.filled, &o.percent);
  return o;
}

using Configure = std::function<void(IJpegExportCtrl*)>;

// Exports `pixels` (w × h) to `path` with the settings `configure` makes.
Outcome Export(const std::string& path, const Bytes& pixels, int w, int h,
               const Configure& configure = {}) {
  // Settings come before InitExport because the setters answer E_FAIL after it. Finish waits
  // before this function returns, so `pixels` outlives the writing, and the exporter is released
  // on return, before a caller reads the file.
  auto e = NewExporter();
  // An empty std::function throws when called, hence the test. The queried pointer is a temporary
  // that lives to the end of the statement, so `configure` must not keep it.
  if (configure) configure(e.try_query<IJpegExportCtrl>().get());
  EXPECT_EQ(e->InitExport(path.c_str()), S_OK);
  EXPECT_EQ(e->StartWriting(const_cast<BYTE*>(pixels.data()), w, h), S_OK);
  return Finish(e.get());
}

// Returns the file's bytes by value, so two exports can be compared in one expression although
// both use the same file name.
Bytes ExportBytes(const Bytes& pixels, int w, int h, const Configure& configure = {}) {
  const std::string path = zeltest::TempPath("bytes.jpg");
  Outcome o = Export(path, pixels, w, h, configure);
  EXPECT_EQ(o.state, stateDone);
  return zeltest::ReadFile(path);
}

// FF D9 is the JPEG end-of-image marker. The size test must come first: on fewer than two bytes,
// `b.size() - 2` would wrap around to a huge index.
bool EndsWithEoi(const Bytes& b) {
  return b.size() >= 2 && b[b.size() - 2] == 0xFF && b.back() == 0xD9;
}

TEST(JpegExportTest, DefaultFileReadsBackCloseToThePicture) {
  const int w = 301, h = 77;  // wide enough for the library's vector paths
  const Bytes pixels = zeltest::jpeg::PhotoLike(w, h, 0x5A);
  const std::string path = zeltest::TempPath("default.jpg");
  Outcome o = Export(path, pixels, w, h);
  EXPECT_EQ(o.hr, S_OK);
  EXPECT_EQ(o.state, stateDone);
  // Progress is given in pixels, not rows or bytes: 301 * 77 = 23177.
  EXPECT_EQ(o.filled, w * h);
  EXPECT_EQ(o.percent, 100.0);

  Decoded d = zeltest::jpeg::Decode(path);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.width, w);
  EXPECT_EQ(d.height, h);
  EXPECT_EQ(d.components, 3);
  EXPECT_EQ(d.sofMarker, 0xC0);
  EXPECT_FALSE(d.progressive);
  EXPECT_FALSE(d.arithmetic);
  EXPECT_TRUE(d.jfif);
  EXPECT_FALSE(d.adobe);
  EXPECT_EQ(d.restartInterval, 0);
  // Luma sampled 2 x 2 against the chroma is 4:2:0, the library's default for colour.
  EXPECT_EQ(d.lumaH, 2);
  EXPECT_EQ(d.lumaV, 2);
  EXPECT_EQ(d.luma0, 8);  // quality 75: half the standard table's 16
  // The buffer's last row is the picture's top: a turned file would not come close.
  EXPECT_GT(zeltest::jpeg::Psnr(d.pixels, pixels), 30.0);

  // And our importer reads it exactly as the library does, fourth bytes 255.
  auto r = zeltest::Import(
      [] {
        // The temporary pointer made by this lambda lives until the whole Import statement ends,
        // so the raw pointer taken from it stays valid during the import.
        ComPtr<IZelImageImport> p;
        EXPECT_EQ(CreateJpegImport(nullptr, IidOf<IZelImageImport>(), p.put_void()), S_OK);
        return p;
      }()
          .get(),
      path);
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_TRUE(r.pixels == d.pixels);
}

TEST(JpegExportTest, FourthByteNeverReachesTheFile) {
  const int w = 67, h = 35;
  // The fill byte is the only difference between the two pictures. An exporter that treated it as
  // alpha and blended with it would give two different files.
  EXPECT_EQ(ExportBytes(zeltest::jpeg::PhotoLike(w, h, 0x00), w, h),
            ExportBytes(zeltest::jpeg::PhotoLike(w, h, 0xFF), w, h));
  Bytes mixed = zeltest::jpeg::PhotoLike(w, h, 0x00);
  // Gives neighbouring pixels different fourth bytes, cut to eight bits: 21 at index 3, 49 at 7,
  // 77 at 11. This catches an influence that a constant fill would hide.
  for (std::size_t i = 3; i < mixed.size(); i += 4) mixed[i] = std::uint8_t(i * 7);
  EXPECT_EQ(ExportBytes(mixed, w, h), ExportBytes(zeltest::jpeg::PhotoLike(w, h, 0x11), w, h));
}

TEST(JpegExportTest, SettingsShowInTheFile) {
  const int w = 120, h = 64;
  const Bytes pixels = zeltest::jpeg::PhotoLike(w, h);
  const std::string path = zeltest::TempPath("settings.jpg");
  // Exports with one setting changed, decodes the file and hands the result to `expect`. An ASSERT
  // in here leaves only this lambda, so the later checks still run after a failure.
  auto check = [&](const char* what, const Configure& configure,
                   const std::function<void(const Decoded&)>& expect) {
    SCOPED_TRACE(what);
    Outcome o = Export(path, pixels, w, h, configure);
    ASSERT_EQ(o.state, stateDone);
    Decoded d = zeltest::jpeg::Decode(path);
    ASSERT_TRUE(d.ok);
    expect(d);
  };
  check(
      "grayscale", [](IJpegExportCtrl* c) { c->put_Grayscale(1); },
      [](const Decoded& d) {
        EXPECT_EQ(d.components, 1);
        EXPECT_EQ(d.sofMarker, 0xC0);
        // Steps by whole pixels. A file with one component decodes to equal blue, green and red,
        // and the ASSERTs stop at the first pixel that differs.
        for (std::size_t i = 0; i < d.pixels.size(); i += 4) {
          ASSERT_EQ(d.pixels[i], d.pixels[i + 1]);
          ASSERT_EQ(d.pixels[i], d.pixels[i + 2]);
        }
      });
  check(
      "progressive", [](IJpegExportCtrl* c) { c->put_Progressive(1); },
      [](const Decoded& d) {
        EXPECT_TRUE(d.progressive);
        // 0xC2 is the progressive frame marker, where 0xC0 is baseline and 0xC1 extended
        // sequential.
        EXPECT_EQ(d.sofMarker, 0xC2);
        EXPECT_EQ(d.components, 3);
      });
  check(
      "progressive grayscale",
      [](IJpegExportCtrl* c) {
        c->put_Progressive(1);
        c->put_Grayscale(1);
      },
      [](const Decoded& d) {
        EXPECT_TRUE(d.progressive);
        EXPECT_EQ(d.components, 1);
      });
  check(
      "quality 50", [](IJpegExportCtrl* c) { c->put_Quality(50); },
      [](const Decoded& d) { EXPECT_EQ(d.luma0, 16); });
  // Filled by the "quality 75" check and read by the "quality 100" one, so these two must keep
  // their order.
  double psnr75 = 0;
  check("quality 75", {},
        [&](const Decoded& d) { psnr75 = zeltest::jpeg::Psnr(d.pixels, pixels); });
  check(
      "quality 100", [](IJpegExportCtrl* c) { c->put_Quality(100); },
      [&](const Decoded& d) {
        // Quality 100 scales the table by 0 percent: (16 * 0 + 50) / 100 is 0, which the library
        // raises to 1, the smallest divisor allowed.
        EXPECT_EQ(d.luma0, 1);
        EXPECT_GT(zeltest::jpeg::Psnr(d.pixels, pixels), psnr75 + 3);
      });
  // Without forced baseline, low qualities need 16-bit tables and so the
  // extended sequential marker; with it, every entry is held to 255.
  check(
      "quality 5, not baseline",
      [](IJpegExportCtrl* c) {
        // Quality 5 scales by 5000 / 5 = 1000 percent, so a standard entry of 26 already becomes
        // 260 and no longer fits a byte.
        c->put_Quality(5);
        c->put_Baseline(0);
      },
      [](const Decoded& d) {
        EXPECT_TRUE(d.wideTables);
        EXPECT_EQ(d.sofMarker, 0xC1);
      });
  check(
      "quality 5, baseline", [](IJpegExportCtrl* c) { c->put_Quality(5); },
      [](const Decoded& d) {
        EXPECT_FALSE(d.wideTables);
        EXPECT_EQ(d.sofMarker, 0xC0);
      });
}

// Each setting means what the library's own parameter of that name means: the
// exporter's file equals the library's direct encoding byte for byte.
TEST(JpegExportTest, FilesEqualTheLibrarysOwnEncoding) {
  // Neither side is a multiple of 16 (83 = 5 * 16 + 3, 51 = 3 * 16 + 3), so the filling of partial
  // blocks at the right and bottom edges is compared too.
  const int w = 83, h = 51;
  const Bytes pixels = zeltest::jpeg::PhotoLike(w, h, 0x77);
  using E = zeltest::jpeg::Encoding;
  const struct {
    const char* what;
    Configure configure;
    // Read by position: quality, forced baseline, DCT method, grayscale, optimize, progressive,
    // smoothing. Grayscale, optimize and progressive are neighbouring bools, so swapping two of
    // them still compiles.
    E direct;
  } cases[] = {
      {"defaults", {}, E{}},
      {"quality 90, optimized",
       [](IJpegExportCtrl* c) {
         c->put_Quality(90);
         c->put_Optimized(1);
       },
       E{90, true, JDCT_ISLOW, false, true, false, 0}},
      {"grayscale progressive",
       [](IJpegExportCtrl* c) {
         c->put_Grayscale(1);
         c->put_Progressive(1);
       },
       E{75, true, JDCT_ISLOW, true, false, true, 0}},
      {"fast integer, smoothing, not baseline",
       [](IJpegExportCtrl* c) {
         c->put_Quality(20);
         c->put_Baseline(0);
         // The setting's numbers follow the library's methods: 0 is the slow integer one, 1 the
         // fast integer one, 2 floating point.
         c->put_DCTMethod(1);
         c->put_Smoothing(30);
       },
       E{20, false, JDCT_IFAST, false, false, false, 30}},
      {"float, progressive colour",
       [](IJpegExportCtrl* c) {
         c->put_DCTMethod(2);
         c->put_Progressive(1);
       },
       E{75, true, JDCT_FLOAT, false, false, true, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string direct = zeltest::TempPath("direct.jpg");
    ASSERT_TRUE(zeltest::jpeg::EncodeDirect(direct, pixels, w, h, c.direct));
    EXPECT_TRUE(ExportBytes(pixels, w, h, c.configure) == zeltest::ReadFile(direct));
  }
}

TEST(JpegExportTest, CodingSettingsChangeTheBytes) {
  const int w = 96, h = 80;
  const Bytes pixels = zeltest::jpeg::PhotoLike(w, h);
  const Bytes plain = ExportBytes(pixels, w, h);
  const Bytes optimized =
      ExportBytes(pixels, w, h, [](IJpegExportCtrl* c) { c->put_Optimized(1); });
  EXPECT_LT(optimized.size(), plain.size());  // tables fitted to the picture
  // Method 0 is missing because it is the default and so already gives `plain`.
  for (LONG method : {1, 2}) {
    SCOPED_TRACE(method);
    EXPECT_NE(ExportBytes(pixels, w, h, [&](IJpegExportCtrl* c) { c->put_DCTMethod(method); }),
              plain);
  }
  EXPECT_NE(ExportBytes(pixels, w, h, [](IJpegExportCtrl* c) { c->put_Smoothing(60); }), plain);
  // Quality 0 reaches the library, which takes it as 1.
  EXPECT_EQ(ExportBytes(pixels, w, h, [](IJpegExportCtrl* c) { c->put_Quality(0); }),
            ExportBytes(pixels, w, h, [](IJpegExportCtrl* c) { c->put_Quality(1); }));
}

// A host's bound on the library's memory: a progressive or optimized encode
// holds every coefficient (256 x 256: 192 KiB) and fails to start under a
// smaller bound; a baseline one holds rows only.
TEST(JpegExportTest, TheMemoryBoundHoldsMultiPassEncodes) {
  // At 4:2:0 the picture has 65536 luma and 2 * 16384 chroma coefficients, 98304 in all, of two
  // bytes each: 196608 bytes, or 192 KiB. The bounds below lie on both sides of that.
  const Bytes pixels = zeltest::jpeg::PhotoLike(256, 256);
  const struct {
    const char* what;
    std::uint64_t bound;
    bool progressive, optimized, ok;
  } cases[] = {
      {"progressive, no bound", 0, true, false, true},
      {"progressive, 64 KiB", 64 << 10, true, false, false},
      {"optimized, 64 KiB", 64 << 10, false, true, false},
      {"progressive, 1 MiB", 1 << 20, true, false, true},
      {"baseline, 64 KiB", 64 << 10, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = NewExporter();
    auto ctrl = e.try_query<IJpegExportCtrl>();
    ctrl->put_Progressive(c.progressive);
    ctrl->put_Optimized(c.optimized);
    ASSERT_EQ(e.try_query<zel::IJpegMemoryBound>()->SetMemoryBound(c.bound), S_OK);
    const std::string path = zeltest::TempPath("bound.jpg");
    ASSERT_EQ(e->InitExport(path.c_str()), S_OK);
    // Starting succeeds even where the bound is too small; the failure appears only in the state
    // once the writing has ended.
    ASSERT_EQ(e->StartWriting(const_cast<BYTE*>(pixels.data()), 256, 256), S_OK);
    Outcome o = Finish(e.get());
    EXPECT_EQ(o.state, c.ok ? stateDone : stateFailed);
  }
}

TEST(JpegExportTest, SizesOutsideTheFormatFailWhenWritingStarts) {
  // Holds 65500 pixels, enough for both accepted sizes, 65500 x 1 and 1 x 65500. The size 65501 x
  // 1 would need one pixel more, so it has to be refused before the rows are read.
  const Bytes pixels = zeltest::jpeg::PhotoLike(65500, 1);
  const struct {
    int w, h;
    bool ok;
  } cases[] = {{0, 10, false},  {10, 0, false},  {65501, 1, false}, {1, 65501, false},
               {-5, 10, false}, {10, -5, false}, {65500, 1, true},  {1, 65500, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    const std::string path = zeltest::TempPath("size.jpg");
    Outcome o = Export(path, pixels, c.w, c.h);
    if (c.ok) {
      EXPECT_EQ(o.state, stateDone);
      EXPECT_EQ(o.hr, S_OK);
    } else {
      EXPECT_EQ(o.state, stateFailed);
      // A refused size is reported with the same code as a file that cannot be opened, and not by
      // StartWriting, which Export expects to return S_OK.
      EXPECT_EQ(o.hr, HResultFromError(errOpen));
      EXPECT_EQ(o.filled, 0);
    }
  }
}

TEST(JpegExportTest, ProgressCountsRows) {
  const Bytes pixels = zeltest::jpeg::PhotoLike(30, 10);
  Outcome o = Export(zeltest::TempPath("progress.jpg"), pixels, 30, 10);
  EXPECT_EQ(o.state, stateDone);
  EXPECT_EQ(o.filled, 300);
  EXPECT_EQ(o.percent, 100.0);
}

TEST(JpegExportTest, CancelBeforeStartWritesNothing) {
  const Bytes pixels = zeltest::jpeg::PhotoLike(30, 10);
  const std::string path = zeltest::TempPath("cancel_ready.jpg");
  {
    // The inner block releases the exporter before the last check, which thereby also shows that
    // closing adds nothing to the file.
    auto e = NewExporter();
    ASSERT_EQ(e->InitExport(path.c_str()), S_OK);
    EXPECT_TRUE(zeltest::ReadFile(path).empty());  // created, empty
    // A cancel before the start is remembered: StartWriting still returns S_OK, and the export
    // then ends as cancelled without taking a row.
    EXPECT_EQ(e->CancelWriting(), S_OK);
    ASSERT_EQ(e->StartWriting(const_cast<BYTE*>(pixels.data()), 30, 10), S_OK);
    Outcome o = Finish(e.get());
    EXPECT_EQ(o.state, stateCancelled);
    EXPECT_EQ(o.hr, kCancelled);
    EXPECT_EQ(o.filled, 0);
  }
  EXPECT_TRUE(zeltest::ReadFile(path).empty());
}

TEST(JpegExportTest, CancelWhileWritingLeavesAnUnfinishedFile) {
  // About 8.4 million pixels, to keep the export running long enough for the cancel to reach it.
  const int w = 4096, h = 2048;
  const Bytes pixels = zeltest::jpeg::PhotoLike(w, h);
  const std::string path = zeltest::TempPath("cancel_running.jpg");
  {
    auto e = NewExporter();
    ASSERT_EQ(e->InitExport(path.c_str()), S_OK);
    ASSERT_EQ(e->StartWriting(const_cast<BYTE*>(pixels.data()), w, h), S_OK);
    std::int32_t state = stateRunning, filled = 0;
    // Waits until 64 of the 2048 rows are in, so that the cancel falls in the middle of the
    // writing. The loop also ends if the export stops running first.
    while (state == stateRunning && filled < w * 64) {
      e->GetExportState(&state, &filled, nullptr);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_EQ(e->CancelWriting(), state == stateRunning ? S_OK : E_FAIL);
    Outcome o = Finish(e.get());
    if (o.state == stateDone) GTEST_SKIP() << "the export ended before the cancel";
    EXPECT_EQ(o.state, stateCancelled);
    EXPECT_EQ(o.hr, kCancelled);
    EXPECT_LT(o.filled, w * h);
  }
  // Closed at destruction without its end.
  const Bytes file = zeltest::ReadFile(path);
  ASSERT_GE(file.size(), 2u);
  // FF D8 is the start-of-image marker: the file has its beginning, though not its end.
  EXPECT_EQ(file[0], 0xFF);
  EXPECT_EQ(file[1], 0xD8);
  EXPECT_FALSE(EndsWithEoi(file));
}

// A disk that refuses data fails the export, whether the refusal comes while
// rows are written or only when the last bytes are flushed at the end.
TEST(JpegExportTest, RefusedDataFailsTheExport) {
  // /dev/full can be opened, but writes to it fail as on a full disk. The tiny picture covers a
  // refusal at the final flush, the larger ones a file with far more data.
  const struct {
    int w, h;
    bool progressive;
  } cases[] = {{8, 8, false}, {600, 400, false}, {600, 400, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + (c.progressive ? " progressive" : ""));
    const Bytes pixels = zeltest::jpeg::PhotoLike(c.w, c.h);
    Outcome o = Export("/dev/full", pixels, c.w, c.h,
                       [&](IJpegExportCtrl* ctrl) { ctrl->put_Progressive(c.progressive); });
    EXPECT_EQ(o.state, stateFailed);
    EXPECT_EQ(o.hr, HResultFromError(errWrite));
  }
}

TEST(JpegExportTest, FileThatCannotBeCreatedFailsInitExport) {
  auto e = NewExporter();
  EXPECT_EQ(e->InitExport(zeltest::TempPath("no/such/folder.jpg").c_str()),
            HResultFromError(errOpen));
  std::int32_t state = -1;
  // The failure stays with the object: a later state query returns the same error that InitExport
  // gave.
  EXPECT_EQ(e->GetExportState(&state, nullptr, nullptr), HResultFromError(errOpen));
  EXPECT_EQ(state, stateFailed);
  BYTE pixel[4] = {};
  // Buffer and size are valid here, so the refusal comes from the failed state alone. Unlike a bad
  // size, it is returned at once.
  EXPECT_EQ(e->StartWriting(pixel, 1, 1), E_FAIL);
}

}  // namespace
}  // namespace zel
