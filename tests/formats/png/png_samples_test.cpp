// 16-bit samples from the PNG importer to the PNG exporter: the importer's
// samples are libpng's, and a file written from them reads back with every
// sample the same, tRNS colours included.
#include <gtest/gtest.h>
#include <png.h>
#include <zelimgio/samples.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "formats/png/png_export.h"
#include "formats/png/png_import.h"
#include "png_test_util.h"
#include "support/test_support.h"

namespace {

using pngtest::Chunks;

// One import's outcome, both buffers filled by the same read: `samples` holds `channels` 16-bit
// values per pixel, interleaved, and `bgra` holds four bytes per pixel.
struct Read {
  std::vector<std::uint16_t> samples;
  std::vector<std::uint8_t> bgra;
  std::int32_t channels = 0, width = 0, height = 0, state = 0;
};

// Asks for the format first, since the channel count sizes the sample buffer, and sets that buffer
// before StartReading. A file that fails InitImport comes back with both vectors empty.
Read ReadSamples(const std::string& path) {
  Read r;
  auto importer = pngtest::NewImporter();
  ComPtr<IZelImageSamplesSource> source;
  EXPECT_EQ(importer->QueryInterface(IidOf<IZelImageSamplesSource>(), source.put_void()), S_OK);
  if (!source || importer->InitImport(path.c_str()) != S_OK) return r;
  std::int32_t bits = 0;
  EXPECT_EQ(source->GetSampleFormat(&bits, &r.channels), S_OK);
  EXPECT_EQ(bits, 16);
  importer->GetImageDimensions(&r.width, &r.height);
  const std::size_t count = std::size_t(r.width) * std::size_t(r.height);
  // The filler makes a sample the importer never wrote show up when the caller compares with
  // libpng's.
  r.samples.assign(count * std::size_t(r.channels), 0xABCD);
  // The size is in bytes and must cover the whole picture: 32 by 32 RGB is 3072 samples, so 6143
  // bytes are refused and 6144 accepted.
  EXPECT_EQ(source->SetSampleBuffer(r.samples.data(), r.samples.size() * 2 - 1), E_INVALIDARG);
  EXPECT_EQ(source->SetSampleBuffer(r.samples.data(), r.samples.size() * 2), S_OK);
  r.bgra.assign(count * 4, 0);
  EXPECT_EQ(importer->StartReading(r.bgra.data()), S_OK);
  ULONG res = 0;
  // The import writes into the vectors of `r`, so it has to end before they are returned.
  importer->WaitReading(INFINITE, &res);
  importer->GetImportState(&r.state, nullptr, nullptr);
  // Once reading has started the buffer can no longer be set, even to the same one.
  EXPECT_EQ(source->SetSampleBuffer(r.samples.data(), r.samples.size() * 2), E_FAIL);
  return r;
}

// libpng's samples, untransformed, with the tRNS colour as an alpha channel.
std::vector<std::uint16_t> LibpngSamples(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // Constructed ahead of setjmp, so that an error jump lands where they already exist and the
  // return there destroys them.
  std::vector<std::uint16_t> out;
  std::vector<png_byte> data;
  std::vector<png_bytep> rows;
  // Without an error callback, libpng reports a failure by jumping back here; the caller then gets
  // an empty vector, which matches no picture.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return {};
  }
  png_init_io(png, f);
  png_read_info(png, info);
  // Has to come before png_read_update_info; png_read_image then merges the passes of an
  // interlaced file into full rows.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  const int channels = png_get_channels(png, info);
  png_color_16p key = nullptr;
  const bool keyed = png_get_tRNS(png, info, nullptr, nullptr, &key) != 0;
  // `key` points into storage owned by `info`, which is destroyed before the samples are compared,
  // so the values are copied out.
  std::uint16_t keys[3] = {};
  if (keyed && channels == 1) keys[0] = key->gray;
  if (keyed && channels == 3) {
    keys[0] = key->red;
    keys[1] = key->green;
    keys[2] = key->blue;
  }
  const std::size_t rowBytes = png_get_rowbytes(png, info);
  data.resize(rowBytes * h);
  for (png_uint_32 y = 0; y < h; ++y) rows.push_back(data.data() + y * rowBytes);
  png_read_image(png, rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  for (std::size_t i = 0; i < std::size_t(w) * h; ++i) {
    // Starts true only with a tRNS colour and stays true while every channel equals it. With four
    // channels `c` reaches 3, past `keys`, but PNG allows no tRNS beside an alpha channel, so the
    // && stops before indexing.
    bool clear = keyed;
    for (int c = 0; c < channels; ++c) {
      const png_byte* p = data.data() + (i * std::size_t(channels) + std::size_t(c)) * 2;
      // PNG stores the high byte first: 0x12, 0x34 becomes 0x1234.
      out.push_back(std::uint16_t(p[0] << 8 | p[1]));
      clear = clear && out.back() == keys[c];
    }
    if (keyed) out.push_back(clear ? 0 : 65535);
  }
  return out;
}

// -1 remains when the file has no IHDR.
struct Written {
  int colorType = -1, bitDepth = -1;
  bool trns = false;
};

// Hands over the samples before the export starts, then judges the result from the chunks in the
// file, not from what the exporter reports.
Written WriteSamples(const std::string& path, Read& source, LONG colour, LONG interlaced) {
  auto exporter = pngtest::NewExporter();
  ComPtr<IZelImageSamplesTarget> target;
  EXPECT_EQ(exporter->QueryInterface(IidOf<IZelImageSamplesTarget>(), target.put_void()), S_OK);
  EXPECT_EQ(target->SetSamples(source.samples.data(), 16, source.channels), S_OK);
  ComPtr<IPngExportColour> c;
  exporter->QueryInterface(IidOf<IPngExportColour>(), c.put_void());
  c->put_ColourType(colour);
  ComPtr<IPngExportCtrl> ctrl;
  exporter->QueryInterface(IidOf<IPngExportCtrl>(), ctrl.put_void());
  ctrl->put_Interlaced(interlaced);
  auto r = pngtest::Export(exporter.get(), path, source.bgra, source.width, source.height);
  EXPECT_EQ(r.state, stateDone);
  EXPECT_EQ(target->SetSamples(nullptr, 0, 0), E_FAIL);  // writing has begun
  Written w;
  for (const auto& chunk : Chunks(zeltest::ReadFile(path))) {
    if (chunk.type == "IHDR") {
      // Width and height take the first eight bytes of IHDR; depth and colour type follow.
      w.bitDepth = chunk.body[8];
      w.colorType = chunk.body[9];
    }
    w.trns |= chunk.type == "tRNS";
  }
  return w;
}

TEST(PngSamples, SixteenBitFilesRoundTripEverySample) {
  // system returns a wait status with the exit code in its high byte, and the shell exits with 127
  // for a command it cannot find.
  const bool pngcheck = std::system("pngcheck -h >/dev/null 2>&1") != 127 * 256;
  struct Case {
    const char* file;
    // Counts the alpha made from tRNS: the grey tbwn0g16 gives 2.
    int channels;
    int asGiven;  // the colour type written from the samples as they are
    int chosen;   // and with the colour type chosen from the picture
  };
  const Case cases[] =
      {
          {"basn0g16", 1, 0, 0}, {"basn2c16", 3, 2, 2}, {"basn4a16", 2, 4, 4},
          {"basn6a16", 4, 6, 6}, {"basi0g16", 1, 0, 0}, {"basi6a16", 4, 6, 6},
          {"tbbn2c16", 4, 6, 2},  // RGB with a tRNS colour
          {"tbwn0g16", 2, 4, 0},  // grey with a tRNS level
      };
  for (const Case& c : cases) {
    const std::string path = zeltest::DataPath(std::string("png/pngsuite/") + c.file + ".png");
    SCOPED_TRACE(c.file);
    Read source = ReadSamples(path);
    // The comparisons below need a finished read.
    ASSERT_EQ(source.state, stateDone);
    EXPECT_EQ(source.channels, c.channels);
    EXPECT_EQ(source.samples, LibpngSamples(path));
    // The 8-bit pixels are as without the samples.
    EXPECT_EQ(source.bgra, zeltest::Import(pngtest::NewImporter().get(), path).pixels);
    for (LONG colour : {pngColourRgba, pngColourFromPicture}) {
      for (LONG interlaced : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "colour " << colour << " interlaced " << interlaced);
        const std::string out = zeltest::TempPath("deep.png");
        const Written w = WriteSamples(out, source, colour, interlaced);
        EXPECT_EQ(w.bitDepth, 16);
        // pngColourRgba keeps the layout of the samples, so one-channel grey is still written as
        // type 0.
        const int type = colour == pngColourRgba ? c.asGiven : c.chosen;
        EXPECT_EQ(w.colorType, type);
        // A tRNS chunk is expected just where the chosen type drops the alpha channel: tbbn2c16
        // goes from 6 to 2 and needs one, basn6a16 stays 6.
        EXPECT_EQ(w.trns, type != c.asGiven);
        Read back = ReadSamples(out);
        // A tRNS colour reads back as alpha, so channel count and values match whichever type was
        // written.
        EXPECT_EQ(back.samples, source.samples);
        EXPECT_EQ(back.bgra, source.bgra);
        if (pngcheck) {
          EXPECT_EQ(std::system(("pngcheck -q " + out + " >/dev/null").c_str()), 0);
        }
      }
    }
  }
  // Skips only at the end, after every comparison that does not need pngcheck has run.
  if (!pngcheck) GTEST_SKIP() << "pngcheck is not installed (scripts/setup installs it)";
}

// Files of 8 bits or fewer have no samples to give; the calls keep to their order.
TEST(PngSamples, CallsAndFilesWithoutDeepSamples) {
  auto importer = pngtest::NewImporter();
  ComPtr<IZelImageSamplesSource> source;
  importer->QueryInterface(IidOf<IZelImageSamplesSource>(), source.put_void());
  std::int32_t bits = 0, channels = 0;
  std::uint16_t one = 0;
  EXPECT_EQ(source->GetSampleFormat(&bits, &channels), E_FAIL);  // before InitImport
  EXPECT_EQ(source->SetSampleBuffer(&one, 2), E_FAIL);
  ASSERT_EQ(importer->InitImport(zeltest::DataPath("png/pngsuite/basn2c08.png").c_str()), S_OK);
  EXPECT_EQ(source->GetSampleFormat(nullptr, &channels), E_POINTER);
  // S_FALSE is a success code, so a caller must compare with S_OK before relying on samples; the
  // depth is still reported, with zero channels.
  EXPECT_EQ(source->GetSampleFormat(&bits, &channels), S_FALSE);
  EXPECT_EQ(bits, 8);
  EXPECT_EQ(channels, 0);
  EXPECT_EQ(source->SetSampleBuffer(&one, 2), S_FALSE);

  auto exporter = pngtest::NewExporter();
  ComPtr<IZelImageSamplesTarget> target;
  exporter->QueryInterface(IidOf<IZelImageSamplesTarget>(), target.put_void());
  // No export has begun, so these are refused for their arguments: a depth of 8, then channel
  // counts on either side of 1 to 4.
  EXPECT_EQ(target->SetSamples(&one, 8, 1), E_INVALIDARG);
  EXPECT_EQ(target->SetSamples(&one, 16, 5), E_INVALIDARG);
  EXPECT_EQ(target->SetSamples(&one, 16, 0), E_INVALIDARG);
}

}  // namespace
