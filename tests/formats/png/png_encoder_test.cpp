// The encoder's image data against libpng's own writer: byte for byte on one
// thread, the same filtered bytes in a stream cut by flush points on several
// (its blocks ending with Adam7's passes), and every file accepted by libpng
// and pngcheck.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "formats/png/png_encoder.h"
#include "framework/errors.h"
#include "png_test_util.h"
#include "support/test_support.h"

namespace {

using Pixels = std::vector<std::uint8_t>;

// kFlat: large areas of a few colours, like a drawing; kGradient: smooth
// ramps without noise; kMixed: a flat third between two of noise, so some
// strips stand alone and others are joined; kSmooth: png_bench's smooth
// image to encode, ramps with noise that repeats from row to row (rows Up);
// kPaeth: its smooth image to decode, ramps bent by x × y (rows Up or Paeth).
enum Content { kPhoto, kNoise, kFlat, kGradient, kMixed, kSmooth, kPaeth };

Pixels Make(Content content, std::int32_t w, std::int32_t h) {
  if (content == kPhoto) return pngtest::PhotoPixels(w, h, true, 7);
  Pixels p(std::size_t(w) * std::size_t(h) * 4);
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < p.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    const std::size_t x = (i / 4) % std::size_t(w), y = (i / 4) / std::size_t(w);
    const std::uint8_t noise = std::uint8_t(state >> 24);
    switch (content) {
      case kNoise: p[i] = noise; break;
      case kFlat: p[i] = std::uint8_t((x / 37 + y / 23) * 40 + i % 4 * 60); break;
      case kGradient:
        p[i] = std::uint8_t(i % 4 == 0   ? x * 255 / std::size_t(w)
                            : i % 4 == 1 ? y * 255 / std::size_t(h)
                            : i % 4 == 2 ? (x + y) * 255 / std::size_t(w + h)
                                         : 255);
        break;
      case kSmooth: {
        const std::size_t c = i % 4;
        const unsigned hash = unsigned(x) * 2654435761u ^ unsigned(y) * 40503u ^ unsigned(c) * 97u;
        p[i] = std::uint8_t(x / 16 + y / 24 + c * 40 + (hash >> 29));
        break;
      }
      case kPaeth: p[i] = std::uint8_t(x / 9 + y / 13 + i % 4 * 50 + (x * y >> 16)); break;
      default:
        p[i] = y >= std::size_t(h) / 3 && y < std::size_t(h) * 2 / 3 ? std::uint8_t(i % 4 * 50)
                                                                     : noise;
        break;
    }
  }
  return p;
}

// libpng writing the rows as the exporter handed them to it before.
Pixels LibpngFile(const Pixels& pixels, std::int32_t w, std::int32_t h, int level,
                  bool interlaced) {
  Pixels out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng failed";
    return {};
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, size_t size) {
        auto* v = static_cast<Pixels*>(png_get_io_ptr(p));
        v->insert(v->end(), data, data + size);
      },
      nullptr);
  png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGB_ALPHA,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, 0, 0);
  png_set_compression_level(png, level);
  png_write_info(png, info);
  png_set_bgr(png);
  const int passes = interlaced ? png_set_interlace_handling(png) : 1;
  for (int pass = 0; pass < passes; ++pass)
    for (std::int32_t i = 0; i < h; ++i)
      png_write_row(png, pixels.data() + std::size_t(h - 1 - i) * std::size_t(w) * 4);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

Pixels Idat(const Pixels& file) {
  Pixels idat;
  for (const auto& c : pngtest::Chunks(file))
    if (c.type == "IDAT") idat.insert(idat.end(), c.body.begin(), c.body.end());
  return idat;
}

Pixels Inflated(const Pixels& stream) {
  Pixels out;
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = uInt(stream.size());
  int result = Z_OK;
  std::uint8_t buffer[65536];
  while (result == Z_OK) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    result = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
  }
  EXPECT_EQ(result, Z_STREAM_END) << "the stream does not end, or its check fails";
  EXPECT_EQ(z.avail_in, 0u) << "data after the stream";
  inflateEnd(&z);
  return out;
}

struct Encoded {
  Pixels idat;  // the chunks' data joined
  std::size_t chunkBytes = 0;
  std::int64_t filled = 0;
  zel::Errors error{};
  bool failed = false;
};

Encoded Encode(const Pixels& pixels, std::int32_t w, std::int32_t h, int level, bool interlaced,
               int threads) {
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* f = open_memstream(&data, &size);
  Encoded r;
  std::atomic<std::int64_t> filled{0};
  zel::png::EncodeHooks hooks{[] {}, [&](std::int32_t n) { filled += n; }};
  try {
    zel::png::WriteImageData(f, {pixels.data(), w, h, interlaced, level}, threads, hooks);
  } catch (zel::Errors e) {
    r.failed = true;
    r.error = e;
  }
  std::fclose(f);
  static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Pixels file(8 + size);
  std::memcpy(file.data(), kSignature, 8);
  if (size) std::memcpy(file.data() + 8, data, size);
  std::free(data);
  r.idat = Idat(file);
  r.chunkBytes = size;
  r.filled = filled.load();
  return r;
}

// One thread: the zlib stream is libpng's, byte for byte, at every level,
// for every content, with libpng's restricted filters for one row or one
// column and its smaller window for small images.
TEST(PngEncoder, OneThreadIsLibpngByteForByte) {
  const std::pair<std::int32_t, std::int32_t> sizes[] = {{1, 1},   {1, 7},   {7, 1},    {2, 2},
                                                         {3, 5},   {5, 3},   {6, 4},    {9, 9},
                                                         {61, 37}, {300, 2}, {17, 200}, {129, 67}};
  for (auto [w, h] : sizes) {
    for (Content content : {kPhoto, kNoise, kFlat}) {
      const Pixels pixels = Make(content, w, h);
      for (bool interlaced : {false, true}) {
        for (int level : {0, 1, 6, 9}) {
          SCOPED_TRACE(testing::Message() << w << "x" << h << " content " << content
                                          << " interlaced " << interlaced << " level " << level);
          Encoded ours = Encode(pixels, w, h, level, interlaced, 1);
          ASSERT_FALSE(ours.failed);
          ASSERT_EQ(ours.idat, Idat(LibpngFile(pixels, w, h, level, interlaced)));
          const std::int64_t step = interlaced ? w / 7 : w;
          EXPECT_EQ(ours.filled, step * h * (interlaced ? 7 : 1));
        }
      }
    }
  }
  // Large enough for several chunks and the full window, and wide rows.
  for (auto [w, h] : {std::pair{700, 300}, std::pair{20000, 3}}) {
    const Pixels pixels = Make(kPhoto, w, h);
    for (int level : {0, 6}) {
      SCOPED_TRACE(testing::Message() << w << "x" << h << " level " << level);
      EXPECT_EQ(Encode(pixels, w, h, level, false, 1).idat,
                Idat(LibpngFile(pixels, w, h, level, false)));
    }
  }
}

// Several threads: the bands are the image's, so every thread count writes
// the same stream; it holds exactly libpng's filtered bytes (also with the
// filters of a one-pixel column), its header is libpng's, and the flush
// points cost at most 0.5 % of libpng's stream, however well the image
// deflates: strips whose output is small are joined into longer bands, and an
// image that joins into one band is written as libpng writes it.
TEST(PngEncoder, BandsGiveOneStreamForAnyThreadCount) {
  struct Case {
    std::int32_t w, h;
    bool interlaced;
    int level;
    Content content;
    bool cut;  // into more than one band
  };
  const Case cases[] = {
      {1024, 600, false, 6, kPhoto, true},    {1024, 600, true, 6, kPhoto, true},
      {1024, 600, false, 1, kPhoto, true},    {1024, 600, false, 9, kNoise, true},
      {1024, 600, false, 0, kFlat, true},     {64, 4000, true, 6, kPhoto, true},
      {70000, 2, false, 6, kPhoto, true},     {1, 40000, false, 6, kNoise, true},
      {1024, 600, false, 6, kFlat, false},    {3000, 3000, false, 6, kFlat, true},
      {2000, 2000, true, 9, kGradient, true}, {1500, 1500, false, 2, kMixed, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " interlaced " << c.interlaced
                                    << " level " << c.level << " content " << c.content);
    const Pixels pixels = Make(c.content, c.w, c.h);
    const Pixels reference = Idat(LibpngFile(pixels, c.w, c.h, c.level, c.interlaced));
    const Encoded two = Encode(pixels, c.w, c.h, c.level, c.interlaced, 2);
    ASSERT_FALSE(two.failed);
    if (c.cut)
      EXPECT_NE(two.idat, reference) << "not cut into bands";
    else
      EXPECT_EQ(two.idat, reference) << "one band, not libpng's stream";
    for (int threads : {3, 8}) {
      const Encoded more = Encode(pixels, c.w, c.h, c.level, c.interlaced, threads);
      EXPECT_EQ(more.idat, two.idat) << threads << " threads";
      EXPECT_EQ(more.filled, two.filled);
    }
    EXPECT_EQ(Inflated(two.idat), Inflated(reference));
    ASSERT_GE(two.idat.size(), 2u);
    EXPECT_EQ(two.idat[0], reference[0]);
    EXPECT_EQ(two.idat[1], reference[1]);
    EXPECT_LE(double(two.idat.size()), double(reference.size()) * 1.005);
    const std::int64_t step = c.interlaced ? c.w / 7 : c.w;
    EXPECT_EQ(two.filled, step * c.h * (c.interlaced ? 7 : 1));
  }
}

// The bands of a zlib stream: one more than its sync flushes, the empty
// stored blocks that end a band.
int Bands(const Pixels& stream) {
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = uInt(stream.size());
  std::uint8_t buffer[65536];
  int bands = 1, boundaries = 0;
  uLong blockStart = 0;
  for (int result = Z_OK; result == Z_OK;) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    result = inflate(&z, Z_BLOCK);
    // Stopped at the end of a block, or of the stream's header (the first time).
    if (result == Z_OK && (z.data_type & 128)) {
      if (boundaries++ && z.total_out == blockStart) ++bands;
      blockStart = z.total_out;
    }
    EXPECT_TRUE(result == Z_OK || result == Z_STREAM_END) << result;
  }
  inflateEnd(&z);
  return bands;
}

// Smooth images deflate so well that what a cut costs counts most: the
// flush, the new block, and the match search and the parse starting afresh,
// which at zlib's fast levels (1 to 3) can keep a worse course for a whole
// band. With and without Adam7, every file written on several threads stays
// within 0.5 % of libpng's, and its bands, which cost less than 0.25 % of
// their output each, add less than 0.25 %; an image left in one band is
// libpng's stream. The small images deflate to a few KB (one band) or mix
// noise with flat rows (cut at every level).
TEST(PngEncoder, BandsCostLittleOnSmoothImages) {
  struct Case {
    std::int32_t w, h;
    Content content;
  };
  const Case cases[] = {{512, 4096, kGradient}, {512, 4096, kSmooth}, {512, 4096, kPaeth},
                        {256, 300, kGradient},  {256, 300, kPaeth},   {300, 300, kMixed},
                        {90, 1500, kMixed}};
  int cut[10] = {};
  for (const auto& c : cases) {
    const Pixels pixels = Make(c.content, c.w, c.h);
    for (bool interlaced : {false, true}) {
      for (int level : {1, 2, 3, 9}) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " content " << c.content
                                        << " interlaced " << interlaced << " level " << level);
        const Pixels reference = Idat(LibpngFile(pixels, c.w, c.h, level, interlaced));
        const Encoded ours = Encode(pixels, c.w, c.h, level, interlaced, 4);
        ASSERT_FALSE(ours.failed);
        const double ratio = double(ours.idat.size()) / double(reference.size());
        EXPECT_LE(ratio, 1.005);
        EXPECT_LE(ratio, 1.0025) << "the bands cost more than 0.25 %";
        const int bands = Bands(ours.idat);
        if (bands == 1) {
          EXPECT_EQ(ours.idat, reference) << "one band, not libpng's stream";
        }
        cut[level] += bands > 1;
      }
    }
  }
  for (int level : {1, 2, 3, 9}) EXPECT_GT(cut[level], 0) << "nothing cut at level " << level;
}

// A level zlib refuses fails before anything is written, on any path; a
// file that refuses the data fails the encode on every thread, which all end.
TEST(PngEncoder, FailuresEndEveryThread) {
  const Pixels pixels = Make(kPhoto, 512, 512);
  for (int threads : {1, 4}) {
    Encoded r = Encode(pixels, 512, 512, 12, false, threads);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.error, zel::errWrite);
    EXPECT_EQ(r.chunkBytes, 0u);
  }
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (int threads : {1, 4}) {
    std::FILE* f = std::fopen("/dev/full", "wb");
    ASSERT_NE(f, nullptr);
    std::setvbuf(f, nullptr, _IONBF, 0);
    zel::png::EncodeHooks hooks{[] {}, [](std::int32_t) {}};
    try {
      zel::png::WriteImageData(f, {pixels.data(), 512, 512, false, 6}, threads, hooks);
      ADD_FAILURE() << "a full disk took the data";
    } catch (zel::Errors e) {
      EXPECT_EQ(e, zel::errWrite);
    }
    std::fclose(f);
  }
}

// A cancel seen by any thread stops them all at the next piece.
TEST(PngEncoder, CancelStopsEveryThread) {
  const Pixels pixels = Make(kPhoto, 1024, 1024);
  for (int threads : {1, 4}) {
    std::atomic<std::int64_t> filled{0};
    zel::png::EncodeHooks hooks{[&] {
                                  if (filled.load() > 1024 * 100) throw zel::errCancelled;
                                },
                                [&](std::int32_t n) { filled += n; }};
    std::FILE* f = std::tmpfile();
    try {
      zel::png::WriteImageData(f, {pixels.data(), 1024, 1024, false, 6}, threads, hooks);
      ADD_FAILURE() << "not cancelled";
    } catch (zel::Errors e) {
      EXPECT_EQ(e, zel::errCancelled);
    }
    std::fclose(f);
    EXPECT_LT(filled.load(), 1024 * 1024) << threads << " threads";
  }
  // Joined bands are deflated after their strips have counted every row, and
  // still see a cancel: here one that comes after all rows are counted and the
  // strips have looked for it once more.
  const std::int32_t w = 2000, h = 2000;
  const Pixels smooth = Make(kGradient, w, h);
  for (int threads : {2, 4}) {
    std::atomic<std::int64_t> filled{0};
    std::atomic<int> after{0};
    zel::png::EncodeHooks hooks{[&] {
                                  if (filled.load() == std::int64_t(w) * h && ++after > threads)
                                    throw zel::errCancelled;
                                },
                                [&](std::int32_t n) { filled += n; }};
    std::FILE* f = std::tmpfile();
    try {
      zel::png::WriteImageData(f, {smooth.data(), w, h, false, 6}, threads, hooks);
      ADD_FAILURE() << "not cancelled, " << threads << " threads";
    } catch (zel::Errors e) {
      EXPECT_EQ(e, zel::errCancelled);
    }
    std::fclose(f);
  }
}

TEST(PngEncoder, ThreadsComeFromTheCpusAndTheVariable) {
  const char* saved = std::getenv(zel::png::kThreadsVariable);
  const std::string keep = saved ? saved : "";
  unsetenv(zel::png::kThreadsVariable);
  const int cpus = zel::png::EncodeThreads();
  EXPECT_GE(cpus, 1);
  setenv(zel::png::kThreadsVariable, "1", 1);
  EXPECT_EQ(zel::png::EncodeThreads(), 1);
  for (const char* ignored : {"0", "-2", "x", "", "3x"}) {
    setenv(zel::png::kThreadsVariable, ignored, 1);
    EXPECT_EQ(zel::png::EncodeThreads(), cpus) << ignored;
  }
  setenv(zel::png::kThreadsVariable, "100000", 1);
  EXPECT_EQ(zel::png::EncodeThreads(), cpus) << "only lowered";
  if (saved)
    setenv(zel::png::kThreadsVariable, keep.c_str(), 1);
  else
    unsetenv(zel::png::kThreadsVariable);
}

// Through the exporter: with ZELIMGIO_PNG_THREADS=1 the file's IHDR and image
// data are libpng's; with the default threads the file is at most 0.5 %
// larger than libpng's, however well the image deflates; libpng and pngcheck
// accept every file and read back the pixels.
TEST(PngEncoder, ExportedFilesAreAcceptedByLibpngAndPngcheck) {
  struct Case {
    std::int32_t w, h;
    LONG interlaced, level;
    Content content;
  };
  const Case cases[] = {
      {1, 1, 0, 6, kPhoto},          {5, 3, 1, 9, kPhoto},      {333, 211, 0, 6, kPhoto},
      {1024, 700, 0, 6, kPhoto},     {1024, 700, 1, 1, kPhoto}, {900, 900, 0, 0, kPhoto},
      {2500, 2500, 0, 6, kFlat},     {2500, 2500, 1, 1, kFlat}, {2500, 1500, 0, 9, kGradient},
      {2500, 1500, 1, 6, kGradient}, {1200, 1200, 0, 6, kMixed}};
  const bool pngcheck = std::system("pngcheck -h >/dev/null 2>&1") != 127 * 256;
  for (bool oneThread : {true, false}) {
    if (oneThread)
      setenv(zel::png::kThreadsVariable, "1", 1);
    else
      unsetenv(zel::png::kThreadsVariable);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << c.w << "x" << c.h << " interlaced " << c.interlaced << " level " << c.level
                   << " content " << c.content << " one thread " << oneThread);
      Pixels pixels = Make(c.content, c.w, c.h);
      auto exporter = pngtest::NewExporter();
      ComPtr<IPngExportCtrl> ctrl;
      exporter->QueryInterface(IidOf<IPngExportCtrl>(), ctrl.put_void());
      ctrl->put_Compression(c.level);
      ctrl->put_Interlaced(c.interlaced);
      const std::string path = zeltest::TempPath("encoded.png");
      auto r = pngtest::Export(exporter.get(), path, pixels, c.w, c.h);
      ASSERT_EQ(r.state, stateDone);
      const Pixels file = zeltest::ReadFile(path);
      const Pixels reference = LibpngFile(pixels, c.w, c.h, int(c.level), c.interlaced != 0);
      auto chunks = pngtest::Chunks(file);
      ASSERT_GE(chunks.size(), 3u);
      EXPECT_EQ(chunks.front().body, pngtest::Chunks(reference).front().body);
      EXPECT_EQ(chunks.back().type, "IEND");
      if (oneThread) {
        EXPECT_EQ(Idat(file), Idat(reference));
      }
      EXPECT_LE(double(file.size()), double(reference.size()) * 1.005);

      png_image image{};
      image.version = PNG_IMAGE_VERSION;
      ASSERT_TRUE(png_image_begin_read_from_memory(&image, file.data(), file.size()))
          << image.message;
      image.format = PNG_FORMAT_BGRA;
      Pixels back(PNG_IMAGE_SIZE(image));
      // Bottom row first, as the caller's buffer.
      const png_int_32 stride = -png_int_32(PNG_IMAGE_ROW_STRIDE(image));
      ASSERT_TRUE(png_image_finish_read(&image, nullptr, back.data(), stride, nullptr))
          << image.message;
      EXPECT_EQ(back, pixels);
      if (pngcheck) {
        EXPECT_EQ(std::system(("pngcheck -q " + path + " >/dev/null").c_str()), 0)
            << "pngcheck refuses";
      }
    }
  }
  unsetenv(zel::png::kThreadsVariable);
  if (!pngcheck) GTEST_SKIP() << "pngcheck is not installed (scripts/setup installs it)";
}

// A cancel during a long export ends it cancelled, with the file left as
// written so far, and nothing else changed.
TEST(PngEncoder, ExportCancelledWhileEncoding) {
  const std::int32_t w = 2048, h = 2048;
  Pixels pixels = Make(kNoise, w, h);
  const Pixels copy = pixels;
  auto exporter = pngtest::NewExporter();
  ComPtr<IPngExportCtrl> ctrl;
  exporter->QueryInterface(IidOf<IPngExportCtrl>(), ctrl.put_void());
  ctrl->put_Compression(9);
  const std::string path = zeltest::TempPath("cancel-encode.png");
  ASSERT_EQ(exporter->InitExport(path.c_str()), S_OK);
  ASSERT_EQ(exporter->StartWriting(pixels.data(), w, h), S_OK);
  std::int32_t state = 0, filled = 0;
  while (exporter->GetExportState(&state, &filled, nullptr) == S_OK && state == stateRunning &&
         filled == 0) {
    std::this_thread::yield();
  }
  EXPECT_EQ(exporter->CancelWriting(), S_OK);
  EXPECT_EQ(exporter->GetExportState(&state, &filled, nullptr),
            zel::HResultFromError(zel::errCancelled));
  EXPECT_EQ(state, stateCancelled);
  EXPECT_LT(filled, w * h);
  EXPECT_EQ(exporter->StartWriting(pixels.data(), w, h), E_FAIL);
  exporter = {};
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(pixels, copy);
}

}  // namespace
