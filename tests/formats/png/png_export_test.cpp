#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <filesystem>

#include "formats/png/png_export.h"
#include "formats/png/png_import.h"
#include "platform/test_hooks.h"
#include "png_test_util.h"
#include "support/test_support.h"

namespace {

using pngtest::Chunks;
using pngtest::NewExporter;

// The exporter itself answers for its settings interface, so pointers from separate calls on one
// exporter see the same values. Tests rely on this when they set through one pointer and export or
// read back through another.
ComPtr<IPngExportCtrl> Settings(IZelImageExport* exporter) {
  ComPtr<IPngExportCtrl> ctrl;
  exporter->QueryInterface(IidOf<IPngExportCtrl>(), ctrl.put_void());
  return ctrl;
}

// Exports with a fresh exporter, so no setting carries over between calls. The checks here are
// EXPECTs: a failed export is reported, but the caller still gets whatever the file holds and must
// check its size before indexing.
std::vector<std::uint8_t> ExportFile(const std::string& name, std::vector<std::uint8_t>& pixels,
                                     std::int32_t width, std::int32_t height, LONG level,
                                     LONG interlaced) {
  auto exporter = NewExporter();
  auto ctrl = Settings(exporter.get());
  EXPECT_EQ(ctrl->put_Compression(level), S_OK);
  EXPECT_EQ(ctrl->put_Interlaced(interlaced), S_OK);
  std::string path = zeltest::TempPath(name);
  auto r = pngtest::Export(exporter.get(), path, pixels, width, height);
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.state, stateDone);
  return zeltest::ReadFile(path);
}

// The buffer has one byte more than expected, so a stream one byte too long shows up in the
// returned size. With expected = 10, a stream of 11 bytes returns 11 bytes and fails the caller's
// size check; a longer one makes uncompress itself fail.
std::vector<std::uint8_t> Inflate(const std::vector<std::uint8_t>& data, std::size_t expected) {
  std::vector<std::uint8_t> out(expected + 1);
  uLongf size = uLongf(out.size());
  EXPECT_EQ(uncompress(out.data(), &size, data.data(), uLong(data.size())), Z_OK);
  out.resize(size);
  return out;
}

// A written file holds the signature, IHDR, IDAT chunks and IEND only, always
// RGBA at 8 bits, Adam7 when asked; its pixels come back exactly.
TEST(PngExport, WrittenFilesAreRgba8AndReadBackExactly) {
  struct Case {
    std::int32_t width, height;
    LONG level, interlaced;
  };
  // The small interlaced sizes leave Adam7 passes empty: 1x1 has a pixel in the first pass only,
  // and 5x3 has no row for the third pass, which starts at row 4.
  const Case cases[] = {{61, 37, 6, 0}, {61, 37, 6, 1}, {1, 1, 0, 1}, {5, 3, 9, 1}, {300, 2, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " level " << c.level
                                    << " interlaced " << c.interlaced);
    auto pixels = pngtest::PhotoPixels(c.width, c.height, true);
    auto file = ExportFile("roundtrip.png", pixels, c.width, c.height, c.level, c.interlaced);
    auto chunks = Chunks(file);
    // IHDR, at least one IDAT and IEND; without this minimum the loop below could pass without
    // having seen any image data.
    ASSERT_GE(chunks.size(), 3u);
    EXPECT_EQ(chunks.front().type, "IHDR");
    EXPECT_EQ(chunks.back().type, "IEND");
    for (std::size_t i = 1; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i].type, "IDAT");
    const auto& ihdr = chunks.front().body;
    ASSERT_EQ(ihdr.size(), 13u);
    EXPECT_EQ(pngtest::Be32(&ihdr[0]), std::uint32_t(c.width));
    EXPECT_EQ(pngtest::Be32(&ihdr[4]), std::uint32_t(c.height));
    EXPECT_EQ(ihdr[8], 8);   // bit depth
    EXPECT_EQ(ihdr[9], 6);   // RGBA
    EXPECT_EQ(ihdr[10], 0);  // compression method
    EXPECT_EQ(ihdr[11], 0);  // filter method
    // The setting's 0 and 1 are also PNG's own numbers for no interlacing and Adam7, so the byte
    // compares directly.
    EXPECT_EQ(ihdr[12], c.interlaced);

    // The importer fills its buffer in the exporter's layout, so the pixels compare without
    // flipping rows or swapping colours.
    auto back = zeltest::Import(pngtest::NewImporter().get(), zeltest::TempPath("roundtrip.png"));
    ASSERT_EQ(back.hr, S_OK);
    EXPECT_EQ(back.alpha, 8);
    EXPECT_EQ(back.pixels, pixels);
  }
}

// The caller's top row (buffer row height - 1) is the file's first row, its
// blue, green, red bytes the file's red, green, blue samples.
TEST(PngExport, FileRowsAreTopFirstInRgbOrder) {
  std::vector<std::uint8_t> pixels = {
      10, 20, 30, 40,  // buffer row 0: the bottom row
      50, 60, 70, 80,  // buffer row 1: the top row
  };
  auto file = ExportFile("order.png", pixels, 1, 2, 0, 0);
  std::vector<std::uint8_t> idat;
  // The zlib stream may be split over IDAT chunks at any byte, so it is joined before it is
  // inflated.
  for (const auto& c : Chunks(file))
    if (c.type == "IDAT") idat.insert(idat.end(), c.body.begin(), c.body.end());
  // Two rows of one filter byte and one 4-byte pixel: 2 * (1 + 4) = 10.
  auto raw = Inflate(idat, 10);
  // Each row: filter byte, then R, G, B, A.
  ASSERT_EQ(raw.size(), 10u);
  // The first pixel of the first row has no left or upper neighbour, so every PNG filter type
  // leaves its bytes as they are and the filter byte can be skipped. Buffer row 1, 50 60 70 80 as
  // B G R A, must appear as 70 60 50 80. The second row may be filtered and is not compared.
  EXPECT_EQ(std::vector<std::uint8_t>(raw.begin() + 1, raw.begin() + 5),
            (std::vector<std::uint8_t>{70, 60, 50, 80}));
}

// Level 0 stores the data in uncompressed blocks; level 9 gives the smallest
// file of all levels.
TEST(PngExport, CompressionLevelReachesZlib) {
  const std::int32_t w = 128, h = 96;
  auto pixels = pngtest::PhotoPixels(w, h, false);
  std::vector<std::size_t> sizes;
  for (LONG level = 0; level <= 9; ++level) {
    auto file = ExportFile("level.png", pixels, w, h, level, 0);
    sizes.push_back(file.size());
    if (level == 0) {
      std::vector<std::uint8_t> idat;
      for (const auto& c : Chunks(file))
        if (c.type == "IDAT") idat.insert(idat.end(), c.body.begin(), c.body.end());
      ASSERT_GT(idat.size(), 3u);
      // Bytes 0 and 1 are the zlib header, so byte 2 starts the first deflate block: bit 0 marks
      // the last block, bits 1 and 2 hold the type, and type 0 is stored.
      EXPECT_EQ((idat[2] >> 1) & 3, 0) << "first deflate block is not stored";
      // The filtered rows take (128 * 4 + 1) * 96 = 49248 bytes; stored blocks add headers, so the
      // stream must be larger than that.
      EXPECT_GT(idat.size(), std::size_t(w * 4 + 1) * h);
    }
  }
  for (LONG level = 0; level < 9; ++level) EXPECT_LE(sizes[9], sizes[std::size_t(level)]) << level;
}

TEST(PngExport, SettingsDefaultsAndRanges) {
  auto exporter = NewExporter();
  auto ctrl = Settings(exporter.get());
  ComPtr<IPersistStream> persist;
  ASSERT_EQ(exporter->QueryInterface(IidOf<IPersistStream>(), persist.put_void()), S_OK);
  // Starts at a value no getter should return, so a getter that succeeds without writing is
  // noticed.
  LONG value = -1;
  EXPECT_EQ(ctrl->get_Compression(&value), S_OK);
  EXPECT_EQ(value, 6);
  EXPECT_EQ(ctrl->get_Interlaced(&value), S_OK);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(persist->IsDirty(), S_FALSE);
  EXPECT_EQ(ctrl->get_Compression(nullptr), E_POINTER);
  EXPECT_EQ(ctrl->get_Interlaced(nullptr), E_POINTER);

  // The setter clamps to 0..9 and still returns S_OK: 12 becomes 9 and -3 becomes 0. The order
  // matters, since the last pair leaves the level at 4, which the checks after InitExport expect.
  const std::pair<LONG, LONG> levels[] = {{12, 9}, {-3, 0}, {0, 0}, {9, 9}, {4, 4}};
  for (auto [in, out] : levels) {
    EXPECT_EQ(ctrl->put_Compression(in), S_OK);
    ctrl->get_Compression(&value);
    EXPECT_EQ(value, out) << in;
  }
  EXPECT_EQ(persist->IsDirty(), S_OK);
  EXPECT_EQ(ctrl->put_Interlaced(2), S_OK);
  ctrl->get_Interlaced(&value);
  EXPECT_EQ(value, 1);

  // After InitExport, successful or not, the setters refuse and change nothing.
  EXPECT_EQ(exporter->InitExport(zeltest::TempPath("settings.png").c_str()), S_OK);
  // Both values are in range and differ from the stored 4 and 1, so a setter that refused but
  // still stored its value would be caught below.
  EXPECT_EQ(ctrl->put_Compression(1), E_FAIL);
  EXPECT_EQ(ctrl->put_Interlaced(0), E_FAIL);
  ctrl->get_Compression(&value);
  EXPECT_EQ(value, 4);
  ctrl->get_Interlaced(&value);
  EXPECT_EQ(value, 1);
}

ComPtr<IStream> MemoryStream(const std::vector<std::uint8_t>& bytes = {}) {
  ComPtr<IStream> s;
  ZelCreateMemoryStream(bytes.data(), bytes.size(), s.put());
  return s;
}

// Seeking to the end gives the size; the second seek is needed because reading from there would
// return nothing.
std::vector<std::uint8_t> StreamBytes(IStream* s) {
  std::uint64_t end = 0;
  s->Seek(0, STREAM_SEEK_END, &end);
  s->Seek(0, STREAM_SEEK_SET, nullptr);
  std::vector<std::uint8_t> bytes(end);
  ULONG read = 0;
  s->Read(bytes.data(), ULONG(bytes.size()), &read);
  bytes.resize(read);
  return bytes;
}

// Lays out a record as 16 bytes of tag, the level at offset 16 and the interlace value at offset
// 20, both integers in the machine's byte order. Nothing is clamped, so tests can build records
// the setters could not produce.
std::vector<std::uint8_t> Record(const GUID& tag, std::int32_t level, std::int32_t interlace) {
  std::vector<std::uint8_t> r(24);
  std::memcpy(r.data(), &tag, 16);
  std::memcpy(r.data() + 16, &level, 4);
  std::memcpy(r.data() + 20, &interlace, 4);
  return r;
}

// The record is 24 bytes (28 once a colour type is set) and tagged with the JPEG exporter's class
// identifier, which both exporters share.
TEST(PngExport, PersistRecordIsTaggedAsJpegExport) {
  auto exporter = NewExporter();
  auto ctrl = Settings(exporter.get());
  ComPtr<IPersistStream> persist;
  exporter->QueryInterface(IidOf<IPersistStream>(), persist.put_void());
  ctrl->put_Compression(3);
  ctrl->put_Interlaced(1);

  auto saved = MemoryStream();
  EXPECT_EQ(persist->Save(saved.get(), 1), S_OK);
  EXPECT_EQ(StreamBytes(saved.get()), Record(CLSID_JpegExport, 3, 1));
  EXPECT_EQ(persist->IsDirty(), S_FALSE);
  std::uint64_t size = 0;
  EXPECT_EQ(persist->GetSizeMax(&size), S_OK);
  EXPECT_EQ(size, 28u);  // the most: the colour type once set
  CLSID clsid{};
  EXPECT_EQ(persist->GetClassID(&clsid), S_OK);
  EXPECT_TRUE(clsid == CLSID_PngExport);

  auto fresh = NewExporter();
  ComPtr<IPersistStream> loader;
  fresh->QueryInterface(IidOf<IPersistStream>(), loader.put_void());
  Settings(fresh.get())->put_Compression(8);  // dirty, cleared by Load
  EXPECT_EQ(loader->Load(MemoryStream(Record(CLSID_JpegExport, 3, 1)).get()), S_OK);
  EXPECT_EQ(loader->IsDirty(), S_FALSE);
  LONG value = 0;
  Settings(fresh.get())->get_Compression(&value);
  EXPECT_EQ(value, 3);
  Settings(fresh.get())->get_Interlaced(&value);
  EXPECT_EQ(value, 1);

  // Another tag, the PNG exporter's own included, is refused; nothing changes.
  EXPECT_EQ(loader->Load(MemoryStream(Record(CLSID_PngExport, 0, 0)).get()), E_FAIL);
  Settings(fresh.get())->get_Compression(&value);
  EXPECT_EQ(value, 3);
  // A short record: E_FAIL, the values read whole before it kept.
  auto shortRecord = Record(CLSID_JpegExport, 5, 0);
  shortRecord.resize(22);
  EXPECT_EQ(loader->Load(MemoryStream(shortRecord).get()), E_FAIL);
  Settings(fresh.get())->get_Compression(&value);
  EXPECT_EQ(value, 5);
  Settings(fresh.get())->get_Interlaced(&value);
  EXPECT_EQ(value, 1);

  EXPECT_EQ(loader->Load(nullptr), E_POINTER);
  EXPECT_EQ(loader->Save(nullptr, 0), E_POINTER);
  EXPECT_EQ(loader->GetSizeMax(nullptr), E_POINTER);
  EXPECT_EQ(loader->GetClassID(nullptr), E_POINTER);
}

// Values only Load can bring: any interlace value but 0 is written as Adam7;
// a level zlib refuses fails the export instead of writing a broken file.
TEST(PngExport, LoadedOutOfRangeValues) {
  auto pixels = pngtest::PhotoPixels(9, 9, true);
  {
    auto exporter = NewExporter();
    ComPtr<IPersistStream> persist;
    exporter->QueryInterface(IidOf<IPersistStream>(), persist.put_void());
    // Load accepts the 5, and the getter then reports it as 1.
    ASSERT_EQ(persist->Load(MemoryStream(Record(CLSID_JpegExport, 6, 5)).get()), S_OK);
    LONG value = 0;
    Settings(exporter.get())->get_Interlaced(&value);
    EXPECT_EQ(value, 1);
    auto r = pngtest::Export(exporter.get(), zeltest::TempPath("adam7.png"), pixels, 9, 9);
    EXPECT_EQ(r.state, stateDone);
    auto chunks = Chunks(zeltest::ReadFile(zeltest::TempPath("adam7.png")));
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.front().body[12], 1);
  }
  {
    auto exporter = NewExporter();
    ComPtr<IPersistStream> persist;
    exporter->QueryInterface(IidOf<IPersistStream>(), persist.put_void());
    // Load does not clamp as put_Compression does, so level 12 is accepted here and the failure
    // appears only when the export runs.
    ASSERT_EQ(persist->Load(MemoryStream(Record(CLSID_JpegExport, 12, 0)).get()), S_OK);
    auto r = pngtest::Export(exporter.get(), zeltest::TempPath("level12.png"), pixels, 9, 9);
    EXPECT_EQ(r.state, stateFailed);
    EXPECT_EQ(r.hr, zel::HResultFromError(zel::errWrite));
  }
}

TEST(PngExport, PropertyPageAndInterfaces) {
  auto exporter = NewExporter();
  ComPtr<ISpecifyPropertyPages> pages;
  ASSERT_EQ(exporter->QueryInterface(IidOf<ISpecifyPropertyPages>(), pages.put_void()), S_OK);
  // The count starts wrong on purpose, so the 1 checked below must have been written by GetPages.
  CAUUID list{99, nullptr};
  EXPECT_EQ(pages->GetPages(&list), S_OK);
  ASSERT_EQ(list.cElems, 1u);
  EXPECT_TRUE(list.pElems[0] == CLSID_PngProp);
  // The caller owns the returned array and frees it with the COM task allocator.
  CoTaskMemFree(list.pElems);
  EXPECT_EQ(pages->GetPages(nullptr), E_POINTER);

  // Both fields start with recognisable values: on a failed allocation GetPages must null the
  // pointer, so that no caller frees a stale one, and leave the count at 7.
  CAUUID failed{7, reinterpret_cast<GUID*>(&list)};
  ZelTaskMemFailNext(1);
  EXPECT_EQ(pages->GetPages(&failed), E_OUTOFMEMORY);
  EXPECT_EQ(failed.pElems, nullptr);
  EXPECT_EQ(failed.cElems, 7u);

  EXPECT_TRUE(exporter.try_query<IMarshal>());
  EXPECT_FALSE(exporter.try_query<IPersist>());  // only as part of IPersistStream
}

// Progress of an interlaced export grows by width / 7 per row: an image 6
// pixels wide stays at 0 and still ends done; a plain 30 × 10 one ends at 300.
TEST(PngExport, FilledCountPerInterlaceMethod) {
  auto narrow = pngtest::PhotoPixels(6, 4, true);
  auto exporter = NewExporter();
  // Each of the 4 rows adds 6 / 7 = 0 in integer division, however many passes run, so done must
  // come from the state and not from the count.
  Settings(exporter.get())->put_Interlaced(1);
  auto r = pngtest::Export(exporter.get(), zeltest::TempPath("narrow.png"), narrow, 6, 4);
  EXPECT_EQ(r.state, stateDone);
  EXPECT_EQ(r.filled, 0);
  auto back = zeltest::Import(pngtest::NewImporter().get(), zeltest::TempPath("narrow.png"));
  EXPECT_EQ(back.pixels, narrow);

  auto plain = pngtest::PhotoPixels(30, 10, false);
  auto second = NewExporter();
  r = pngtest::Export(second.get(), zeltest::TempPath("plain.png"), plain, 30, 10);
  EXPECT_EQ(r.state, stateDone);
  EXPECT_EQ(r.filled, 300);
  double percent = 0;
  second->GetExportState(nullptr, nullptr, &percent);
  EXPECT_EQ(percent, 100.0);
}

// Sizes PNG cannot hold fail in the worker; sizes beyond what the importer
// reads are refused at once.
TEST(PngExport, BadSizes) {
  // 64 bytes are enough for 4 x 4 pixels only; the huge sizes below must be refused before any
  // pixel is read.
  std::vector<std::uint8_t> pixels(64, 0);
  for (auto [w, h] : {std::pair{0, 4}, std::pair{4, 0}, std::pair{-4, 4}}) {
    auto r = pngtest::Export(NewExporter().get(), zeltest::TempPath("bad.png"), pixels, w, h);
    EXPECT_EQ(r.state, stateFailed) << w << "x" << h;
    EXPECT_EQ(r.hr, zel::HResultFromError(zel::errWrite));
  }
  // Shift binds tighter than |, so 1 << 20 | 1 is 1048577, one more than the longest side allowed.
  // Both sides of 100000 x 100000 are within that limit; it is the area of 10^10 pixels that is
  // refused.
  for (auto [w, h] :
       {std::pair{100000, 100000}, std::pair{1 << 20 | 1, 1}, std::pair{1, 1 << 20 | 1}}) {
    auto r = pngtest::Export(NewExporter().get(), zeltest::TempPath("bad.png"), pixels, w, h);
    EXPECT_EQ(r.hr, E_INVALIDARG) << w << "x" << h;
  }
  // The widest image written is read back.
  auto wide = pngtest::PhotoPixels(1 << 20, 1, true);
  auto r = pngtest::Export(NewExporter().get(), zeltest::TempPath("wide.png"), wide, 1 << 20, 1);
  EXPECT_EQ(r.state, stateDone);
  auto back = zeltest::Import(pngtest::NewImporter().get(), zeltest::TempPath("wide.png"));
  EXPECT_EQ(back.hr, S_OK);
  EXPECT_EQ(back.pixels, wide);
}

// A file that cannot be completed is a failed export: nothing reports done
// for data the disk did not take.
TEST(PngExport, FullDiskFailsTheExport) {
  // /dev/full can be opened, but writes to it fail as on a full disk; systems without it skip the
  // test.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto pixels = pngtest::PhotoPixels(64, 64, true);
  auto r = pngtest::Export(NewExporter().get(), "/dev/full", pixels, 64, 64);
  EXPECT_EQ(r.state, stateFailed);
  EXPECT_TRUE(FAILED(r.hr));
}

// A cancel between InitExport and StartWriting is remembered: StartWriting still returns S_OK, and
// the export then ends cancelled with nothing counted. 0x800704C7 is the HRESULT form of the
// Windows error for a cancelled operation.
TEST(PngExport, CancelBeforeStartWritesNothing) {
  auto pixels = pngtest::PhotoPixels(16, 16, true);
  auto exporter = NewExporter();
  std::string path = zeltest::TempPath("cancelled.png");
  ASSERT_EQ(exporter->InitExport(path.c_str()), S_OK);
  EXPECT_EQ(exporter->CancelWriting(), S_OK);
  ASSERT_EQ(exporter->StartWriting(pixels.data(), 16, 16), S_OK);
  exporter->WaitWriting(INFINITE, nullptr);
  std::int32_t state = 0, filled = -1;
  EXPECT_EQ(exporter->GetExportState(&state, &filled, nullptr), HRESULT(0x800704C7));
  EXPECT_EQ(state, stateCancelled);
  EXPECT_EQ(filled, 0);
  // The exporter is released before the file is measured, so data it wrote out on closing would be
  // counted too.
  exporter = {};
  EXPECT_EQ(std::filesystem::file_size(path), 0u);

  auto unused = NewExporter();
  std::string empty = zeltest::TempPath("unused.png");
  ASSERT_EQ(unused->InitExport(empty.c_str()), S_OK);
  unused = {};
  // InitExport alone creates the file: file_size throws for a missing one, so this check needs it
  // to exist and be empty.
  EXPECT_EQ(std::filesystem::file_size(empty), 0u);
}

}  // namespace
