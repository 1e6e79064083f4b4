// The JPEG importer: pixels as djpeg shows them for every kind of file the
// library reads, files refused at opening, and the channel's own checks.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "formats/jpeg/jpeg_channel.h"
#include "formats/jpeg/jpeg_import.h"
#include "formats/jpeg/jpeg_test_util.h"
#include "support/test_support.h"

namespace zel {
namespace {

using zeltest::jpeg::Bytes;

const HRESULT kOpenFailed = HResultFromError(errOpen);
const HRESULT kBadFormat = HResultFromError(errBadFormat);

ComPtr<IZelImageImport> NewImporter() {
  ComPtr<IZelImageImport> p;
  EXPECT_EQ(CreateJpegImport(nullptr, IidOf<IZelImageImport>(), p.put_void()), S_OK);
  return p;
}

std::string Data(const std::string& name) { return zeltest::DataPath("jpeg/" + name); }

int OpenFileCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// Every file's expected pixels are djpeg's (written by make_fixtures.sh), turned
// to blue, green, red, 255 with the bottom row first: so this checks colour
// conversion, row order and the fourth byte at once.
TEST(JpegImportTest, PixelsEqualDjpegs) {
  const char* files[] = {
      "cj_420",     "cj_422",         "cj_444",       "cj_440",  // sequential, each sampling
      "cj_grey",    "cj_prog",        "cj_prog_grey", "pil_prog",
      "cj_restart", "cj_arith",       "im_420",
      "cj_rgb",                 // stored as RGB (Adobe transform 0)
      "pil_cmyk",   "im_ycck",  // Adobe CMYK and YCCK: inverted inks
      "cmyk_plain",             // CMYK without the Adobe marker
      "truncated",  "truncated_prog", "corrupt_data", "corrupt_restart",  // warnings only
  };
  for (const char* name : files) {
    SCOPED_TRACE(name);
    auto expected = zeltest::jpeg::ReadPnm(Data(std::string(name) + ".pnm"));
    auto r = zeltest::Import(NewImporter().get(), Data(std::string(name) + ".jpg"));
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.state, stateDone);
    EXPECT_EQ(r.width, expected.width);
    EXPECT_EQ(r.height, expected.height);
    EXPECT_EQ(r.alpha, 0);
    EXPECT_EQ(r.filled, expected.width * expected.height);
    EXPECT_TRUE(r.pixels == zeltest::jpeg::ToBuffer(expected));
  }
}

// The library warns about damaged data and fails on bad files; neither may
// reach the process's output.
TEST(JpegImportTest, NothingIsPrinted) {
  const std::string capture = zeltest::TempPath("stderr.txt");
  std::fflush(stdout);
  std::fflush(stderr);
  const int out = ::dup(1), err = ::dup(2);
  const int file = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, 1);
  ::dup2(file, 2);
  std::vector<HRESULT> results;
  for (const char* name : {"truncated.jpg", "truncated_prog.jpg", "corrupt_restart.jpg",
                           "many_scans.jpg", "not_jpeg.jpg", "huge_prog.jpg"})
    results.push_back(zeltest::Import(NewImporter().get(), Data(name)).hr);
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::close(out);
  ::close(err);
  ::close(file);
  EXPECT_EQ(results,
            (std::vector<HRESULT>{S_OK, S_OK, S_OK, kOpenFailed, kOpenFailed, kBadFormat}));
  EXPECT_TRUE(zeltest::ReadFile(capture).empty());
}

// What the library used to only count reaches the host through
// IZelImageWarnings; whole files raise nothing.
TEST(JpegImportTest, WarningsOfDamagedFiles) {
  struct Case {
    const char* name;
    std::uint32_t warnings;
  };
  const Case cases[] = {
      {"cj_420.jpg", 0},
      {"cj_prog.jpg", 0},
      {"truncated.jpg", warnDataEndsEarly},
      {"truncated_prog.jpg", warnDataEndsEarly},
      {"corrupt_restart.jpg", warnDataCorrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto importer = NewImporter();
    ComPtr<IZelImageWarnings> warnings;
    ASSERT_EQ(importer.query(warnings), S_OK);
    ASSERT_EQ(zeltest::Import(importer.get(), Data(c.name)).hr, S_OK);
    std::uint32_t bits = 0xFFFFFFFF;
    ASSERT_EQ(warnings->GetWarnings(&bits), S_OK);
    if (c.warnings)
      EXPECT_EQ(bits & c.warnings, c.warnings);
    else
      EXPECT_EQ(bits, 0u);
  }
  auto importer = NewImporter();
  ComPtr<IZelImageWarnings> warnings;
  ASSERT_EQ(importer.query(warnings), S_OK);
  EXPECT_EQ(warnings->GetWarnings(nullptr), E_POINTER);
}

TEST(JpegImportTest, RowsGoBottomUpIntoTheBuffer) {
  // The fixture's top right corner is pure red: it must land in the last row.
  auto r = zeltest::Import(NewImporter().get(), Data("cj_444.jpg"));
  ASSERT_EQ(r.hr, S_OK);
  const std::uint8_t* topRight = &r.pixels[(std::size_t(r.height - 1) * r.width + r.width - 2) * 4];
  EXPECT_GT(topRight[2], 200);
  EXPECT_LT(topRight[1], 60);
  const std::uint8_t* bottomRight = &r.pixels[(std::size_t(r.width) - 2) * 4];
  EXPECT_FALSE(bottomRight[2] > 200 && bottomRight[1] < 60);
}

// Not a JPEG, empty, no picture, unsupported coding, a declared size beyond
// what the file could carry (huge_prog) or the pixel count (huge_pixels),
// endless scans: refused at opening, with the file closed again.
TEST(JpegImportTest, BadFilesFailAtOpeningAndAreClosed) {
  const struct {
    const char* name;
    HRESULT result;
  } files[] = {{"empty.jpg", kOpenFailed},       {"not_jpeg.jpg", kOpenFailed},
               {"header_only.jpg", kOpenFailed}, {"bad_precision.jpg", kOpenFailed},
               {"zero_width.jpg", kOpenFailed},  {"huge_prog.jpg", kBadFormat},
               {"huge_pixels.jpg", kOpenFailed}, {"many_scans.jpg", kOpenFailed},
               {"no_such_file.jpg", kOpenFailed}};
  for (const auto& [name, result] : files) {
    SCOPED_TRACE(name);
    const int before = OpenFileCount();
    auto importer = NewImporter();
    EXPECT_EQ(importer->InitImport(Data(name).c_str()), result);
    EXPECT_EQ(OpenFileCount(), before);
    std::int32_t state = -1;
    EXPECT_EQ(importer->GetImportState(&state, nullptr, nullptr), result);
    EXPECT_EQ(state, stateFailed);
    EXPECT_EQ(importer->InitImport(Data("cj_420.jpg").c_str()),
              HRESULT_FROM_WIN32(ERROR_ALREADY_INITIALIZED));
  }
}

// The width and height fields of a file's frame header.
void SetDeclaredSize(Bytes& file, std::uint16_t w, std::uint16_t h) {
  for (std::size_t i = 2; i + 9 <= file.size() && file[i] == 0xFF;) {
    const int marker = file[i + 1];
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      file[i + 5] = std::uint8_t(h >> 8);
      file[i + 6] = std::uint8_t(h);
      file[i + 7] = std::uint8_t(w >> 8);
      file[i + 8] = std::uint8_t(w);
      return;
    }
    i += 2 + (std::size_t(file[i + 2]) << 8 | file[i + 3]);
  }
  ADD_FAILURE() << "no frame header";
}

HRESULT InitImportOf(const Bytes& file) {
  const std::string path = zeltest::TempPath("declared.jpg");
  zeltest::WriteFile(path, file);
  return NewImporter()->InitImport(path.c_str());
}

// A file declaring more pixels than any complete file of its size could carry
// is refused at opening, before the library sizes anything by the picture.
TEST(JpegImportTest, DeclaredPixelsMustFitTheFileSize) {
  for (bool progressive : {false, true}) {
    SCOPED_TRACE(progressive ? "progressive" : "sequential");
    zeltest::jpeg::Encoding e;
    e.grayscale = true;
    e.optimize = true;
    e.progressive = progressive;
    e.forceBaseline = !progressive;
    const std::string path = zeltest::TempPath("small.jpg");
    ASSERT_TRUE(zeltest::jpeg::EncodeDirect(path, zeltest::jpeg::PhotoLike(8, 8), 8, 8, e));
    Bytes file = zeltest::ReadFile(path);
    ASSERT_LT(file.size(), 400u);
    const auto size = static_cast<std::uint16_t>(file.size());

    SetDeclaredSize(file, 16384, 16384);
    EXPECT_EQ(InitImportOf(file), kBadFormat);
    // Both sides of the bound: 4096 pixels per byte of file.
    SetDeclaredSize(file, 4096, size + 1);
    EXPECT_EQ(InitImportOf(file), kBadFormat);
    SetDeclaredSize(file, 4096, size);
    EXPECT_EQ(InitImportOf(file), S_OK);
  }
}

// The files that come nearest the bound: flat pictures, the least data per
// block an encoder writes. They stay under the unmargined limit of 512
// pixels per byte, and so far under the bound.
TEST(JpegImportTest, FlatPicturesAreFarUnderTheFileSizeBound) {
  const int w = 2048, h = 2048;
  const Bytes flat(std::size_t(w) * h * 4, 0x80);
  const struct {
    const char* name;
    bool grayscale, progressive;
  } cases[] = {{"grey sequential", true, false},
               {"grey progressive", true, true},
               {"colour progressive", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zeltest::jpeg::Encoding e;
    e.grayscale = c.grayscale;
    e.optimize = true;
    e.progressive = c.progressive;
    e.forceBaseline = !c.progressive;
    const std::string path = zeltest::TempPath("flat.jpg");
    ASSERT_TRUE(zeltest::jpeg::EncodeDirect(path, flat, w, h, e));
    const auto bytes = std::int64_t(zeltest::ReadFile(path).size());
    EXPECT_LE(std::int64_t(w) * h, 512 * bytes);
    auto r = zeltest::Import(NewImporter().get(), path);
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.filled, w * h);
  }
}

// A photo cut to an eighth is under the bound: it decodes as far as its data
// goes, the rest filled in as the library does.
TEST(JpegImportTest, TruncatedPhotoUnderTheBoundStillDecodes) {
  for (bool progressive : {false, true}) {
    SCOPED_TRACE(progressive ? "progressive" : "sequential");
    zeltest::jpeg::Encoding e;
    e.progressive = progressive;
    e.forceBaseline = !progressive;
    const std::string path = zeltest::TempPath("photo.jpg");
    ASSERT_TRUE(zeltest::jpeg::EncodeDirect(path, zeltest::jpeg::PhotoLike(256, 256), 256, 256, e));
    Bytes file = zeltest::ReadFile(path);
    file.resize(file.size() / 8);
    const std::string cut = zeltest::TempPath("cut.jpg");
    zeltest::WriteFile(cut, file);
    auto importer = NewImporter();
    auto r = zeltest::Import(importer.get(), cut);
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.filled, 256 * 256);
    ComPtr<IZelImageWarnings> warnings;
    ASSERT_EQ(importer.query(warnings), S_OK);
    std::uint32_t bits = 0;
    EXPECT_EQ(warnings->GetWarnings(&bits), S_OK);
    EXPECT_NE(bits & warnDataEndsEarly, 0u);
  }
}

TEST(JpegImportTest, OnlyMultiScanFilesNeedTheMemoryBound) {
  // A 256 × 256 progressive file keeps about 192 KiB of coefficients; the
  // sequential one needs only row buffers, which the bound does not count.
  jpeg::SetMemoryLimit(64 * 1024);
  auto progressive = NewImporter();
  auto sequential = NewImporter();
  const HRESULT progressiveResult = progressive->InitImport(Data("prog_256.jpg").c_str());
  const HRESULT sequentialResult = sequential->InitImport(Data("seq_256.jpg").c_str());
  jpeg::SetMemoryLimit(jpeg::kDefaultMemoryLimit);
  EXPECT_EQ(progressiveResult, kOpenFailed);
  EXPECT_EQ(sequentialResult, S_OK);
  EXPECT_EQ(NewImporter()->InitImport(Data("prog_256.jpg").c_str()), S_OK);
}

// A host bounds one importer below the process-wide bound; 0 leaves that.
TEST(JpegImportTest, EachImporterTakesItsOwnMemoryBound) {
  const struct {
    const char* name;
    std::uint64_t bound;
    HRESULT result;
  } cases[] = {{"prog_256.jpg", 64 << 10, kOpenFailed},
               {"prog_256.jpg", 1 << 20, S_OK},
               {"prog_256.jpg", 0, S_OK},
               {"seq_256.jpg", 64 << 10, S_OK}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.bound));
    auto importer = NewImporter();
    ASSERT_EQ(importer.try_query<IJpegMemoryBound>()->SetMemoryBound(c.bound), S_OK);
    EXPECT_EQ(importer->InitImport(Data(c.name).c_str()), c.result);
  }
}

TEST(JpegImportTest, ProgressiveFileIsDecodedAtOpeningAndReadsByRows) {
  auto importer = NewImporter();
  ASSERT_EQ(importer->InitImport(Data("cj_prog.jpg").c_str()), S_OK);
  std::int32_t w = 0, h = 0, alpha = -1, state = -1, filled = -1;
  double percent = -1;
  EXPECT_EQ(importer->GetImageDimensions(&w, &h), S_OK);
  EXPECT_EQ(importer->GetAlphaDeep(&alpha), S_OK);
  EXPECT_EQ(importer->GetImportState(&state, &filled, &percent), S_OK);
  EXPECT_EQ(w, 61);
  EXPECT_EQ(h, 27);
  EXPECT_EQ(alpha, 0);
  EXPECT_EQ(state, stateReady);
  EXPECT_EQ(filled, 0);
  EXPECT_EQ(percent, 0.0);
  std::vector<BYTE> buffer(std::size_t(w) * h * 4);
  ASSERT_EQ(importer->StartReading(buffer.data()), S_OK);
  ULONG waitRes = 1;
  EXPECT_EQ(importer->WaitReading(INFINITE, &waitRes), S_OK);
  EXPECT_EQ(importer->GetImportState(&state, &filled, &percent), S_OK);
  EXPECT_EQ(state, stateDone);
  EXPECT_EQ(filled, w * h);
  EXPECT_EQ(percent, 100.0);
}

TEST(JpegImportTest, GetAlphaDeepNeedsAFile) {
  std::int32_t alpha = -1;
  EXPECT_EQ(NewImporter()->GetAlphaDeep(&alpha), E_FAIL);
  EXPECT_EQ(alpha, -1);
}

// Each channel keeps its own library state and recovery point: importers on
// many threads at once decode as one alone does, bad files among them.
TEST(JpegImportTest, ConcurrentImportsAreIndependent) {
  const char* names[] = {"cj_420", "cj_prog", "pil_cmyk", "im_ycck", "truncated", "cj_grey"};
  std::vector<Bytes> expected;
  for (const char* n : names)
    expected.push_back(
        zeltest::jpeg::ToBuffer(zeltest::jpeg::ReadPnm(Data(std::string(n) + ".pnm"))));
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        const int k = (t + i) % 6;
        auto r = zeltest::Import(NewImporter().get(), Data(std::string(names[k]) + ".jpg"));
        if (r.hr != S_OK || r.pixels != expected[k]) ++mismatches;
        if (NewImporter()->InitImport(Data("many_scans.jpg").c_str()) != kOpenFailed) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

template <class F>
Errors Thrown(F&& f) {
  try {
    f();
  } catch (Errors e) {
    return e;
  }
  return Errors(0);
}

TEST(JpegChannelTest, RefusesWrongUse) {
  std::vector<std::uint8_t> row(61 * 4);
  jpeg::Header header;
  jpeg::Settings settings;
  {
    TLJpegChannel c;
    EXPECT_EQ(Thrown([&] { c.OpenRead(nullptr, &header); }), errBadParameter);
    EXPECT_EQ(Thrown([&] { c.OpenRead(Data("cj_420.jpg").c_str(), nullptr); }), errBadParameter);
    c.OpenRead(Data("cj_420.jpg").c_str(), &header);
    EXPECT_EQ(header.width, 61);
    EXPECT_EQ(Thrown([&] { c.Read(row.data(), 61 * 4 - 1); }), errBadParameter);
    EXPECT_EQ(Thrown([&] { c.Read(nullptr, 61 * 4); }), errBadParameter);
    EXPECT_EQ(Thrown([&] { c.Write(row.data(), 61 * 4); }), errWrongMode);
    EXPECT_EQ(Thrown([&] { c.BeginWrite(&settings); }), errWrongMode);
    for (int y = 0; y < 27; ++y) ASSERT_EQ(c.Read(row.data(), 61 * 4 + 8), 61 * 4 + 8);
    EXPECT_EQ(c.Read(row.data(), 61 * 4), 0);  // every row delivered
    EXPECT_EQ(c.Close(), 0);
    EXPECT_EQ(c.Close(), 0);  // nothing open
  }
  {
    TLJpegChannel c;
    EXPECT_EQ(Thrown([&] { c.OpenWrite(nullptr); }), errBadParameter);
    c.OpenWrite(zeltest::TempPath("channel.jpg").c_str());
    EXPECT_EQ(Thrown([&] { c.Read(row.data(), 61 * 4); }), errWrongMode);
    EXPECT_EQ(Thrown([&] { c.BeginWrite(nullptr); }), errBadParameter);
    settings.width = 61;
    settings.height = 1;
    c.BeginWrite(&settings);
    EXPECT_EQ(Thrown([&] { c.Write(row.data(), 61 * 4 - 1); }), errBadParameter);
    EXPECT_EQ(c.Write(row.data(), 61 * 4), 61 * 4);
    EXPECT_EQ(c.Write(row.data(), 61 * 4), 0);  // every row written
    EXPECT_EQ(c.Close(), 0);
  }
  // Read before the library's image starts, or after it gave up: no file.
  TLJpegChannel c;
  EXPECT_EQ(Thrown([&] { c.Read(row.data(), 4); }), errRead);
}

}  // namespace
}  // namespace zel
