// Our reader against libpng's, file by file: every PNG the tests hold, the
// conformance suite, and the damaged files of make_damaged.py and
// make_broken.py.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>

#include "formats/png/read/check.h"
#include "formats/png/read/inflate.h"
#include "png_test_util.h"
#include "support/test_support.h"
#include "tests/formats/png/png_oracle.h"

namespace {

void CompareFolder(const std::string& folder, std::size_t atLeast) {
  std::size_t files = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(zeltest::DataPath("png/" + folder))) {
    if (entry.path().extension() != ".png") continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++files;
    const std::string path = entry.path().string();
    EXPECT_EQ(pngtest::Differences(pngtest::ReadWithLibpng(path), pngtest::ReadWithOurs(path)), "");
  }
  EXPECT_GE(files, atLeast);
}

TEST(PngOracle, ConformanceSuiteReadsAsWithLibpng) { CompareFolder("pngsuite", 175); }
TEST(PngOracle, ToolFilesReadAsWithLibpng) { CompareFolder("tools", 25); }
TEST(PngOracle, BrokenFilesFailAsWithLibpng) { CompareFolder("broken", 18); }
TEST(PngOracle, DamagedFilesReadOrFailAsWithLibpng) { CompareFolder("damaged", 46); }

}  // namespace

namespace {

// A PNG written by libpng: smooth samples with some noise, any colour type
// and depth; 8 KiB IDAT chunks unless `chunkBytes` says otherwise.
std::vector<std::uint8_t> WritePng(std::uint32_t w, std::uint32_t h, int type, int depth,
                                   bool interlaced, std::size_t chunkBytes = 8192, int level = 6) {
  const std::string path = zeltest::TempPath("oracle-src.png");
  FILE* f = std::fopen(path.c_str(), "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return {};
  }
  png_init_io(png, f);
  png_set_compression_buffer_size(png, chunkBytes);
  png_set_compression_level(png, level);
  png_set_IHDR(png, info, w, h, depth, type, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               0, 0);
  if (type == PNG_COLOR_TYPE_PALETTE) {
    png_color palette[256];
    png_byte alpha[256];
    for (int i = 0; i < 256; ++i) {
      palette[i] = {png_byte(i), png_byte(255 - i), png_byte(i * 7)};
      alpha[i] = png_byte(i * 3);
    }
    png_set_PLTE(png, info, palette, 1 << depth);
    png_set_tRNS(png, info, alpha, 1 << (depth - 1), nullptr);
  }
  png_write_info(png, info);
  const std::size_t rowBytes = png_get_rowbytes(png, info);
  std::vector<png_byte> row(rowBytes);
  std::uint32_t seed = 7;
  const int passes = interlaced ? png_set_interlace_handling(png) : 1;
  for (int pass = 0; pass < passes; ++pass) {
    seed = 7;
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::size_t i = 0; i < rowBytes; ++i) {
        seed = seed * 1103515245u + 12345u;
        row[i] = png_byte((i / 5 + y / 3) + ((seed >> 16) & 7));
      }
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
  return zeltest::ReadFile(path);
}

// Offsets of the IDAT chunks (their length fields) in a file.
std::vector<std::size_t> IdatOffsets(const std::vector<std::uint8_t>& file) {
  std::vector<std::size_t> out;
  for (std::size_t pos = 8; pos + 12 <= file.size();) {
    const std::uint32_t n = pngtest::Be32(&file[pos]);
    if (std::memcmp(&file[pos + 4], "IDAT", 4) == 0) out.push_back(pos);
    pos += 12 + n;
  }
  return out;
}

void MendCrc(std::vector<std::uint8_t>& file, std::size_t chunk) {
  const std::uint32_t n = pngtest::Be32(&file[chunk]);
  const std::uint32_t crc = std::uint32_t(::crc32(0, &file[chunk + 4], n + 4));
  for (int i = 0; i < 4; ++i)
    file[chunk + 8 + n + std::size_t(i)] = std::uint8_t(crc >> (24 - 8 * i));
}

// Large images go through the second thread and its ring: every colour type,
// Adam7, and the same damage as the small files, in the middle of the data.
TEST(PngOracle, LargeImagesAndTheirDamageReadAsWithLibpng) {
  struct Kind {
    int type, depth;
    bool interlaced;
  };
  const Kind kinds[] = {{6, 8, false}, {2, 8, false}, {6, 16, false}, {3, 8, false},
                        {0, 4, false}, {4, 8, true},  {2, 16, true},  {6, 8, true}};
  for (const auto& k : kinds) {
    const auto good = WritePng(700, 520, k.type, k.depth, k.interlaced);
    ASSERT_FALSE(good.empty());
    const auto idats = IdatOffsets(good);
    ASSERT_GT(idats.size(), 4u);
    const std::size_t mid = idats[idats.size() / 2] + 8 + 100;
    const std::size_t last = idats.back();
    const std::uint32_t lastLength = pngtest::Be32(&good[last]);
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases;
    cases.emplace_back("intact", good);
    auto flipped = good;
    flipped[mid] ^= 0x40;
    cases.emplace_back("bad crc in the middle", flipped);
    MendCrc(flipped, idats[idats.size() / 2]);
    cases.emplace_back("damaged data in the middle", flipped);
    auto adler = good;
    adler[last + 8 + lastLength - 1] ^= 1;
    MendCrc(adler, last);
    cases.emplace_back("bad adler", adler);
    auto crcLast = good;
    crcLast[last + 8 + lastLength] ^= 1;
    cases.emplace_back("bad crc of the last IDAT", crcLast);
    cases.emplace_back("cut at 60 %", std::vector<std::uint8_t>(
                                          good.begin(), good.begin() + long(good.size() * 6 / 10)));
    for (const auto& [what, bytes] : cases) {
      SCOPED_TRACE(std::to_string(k.type) + "/" + std::to_string(k.depth) +
                   (k.interlaced ? " adam7 " : " ") + what);
      const std::string path = zeltest::TempPath("oracle-case.png");
      zeltest::WriteFile(path, bytes);
      EXPECT_EQ(pngtest::Differences(pngtest::ReadWithLibpng(path), pngtest::ReadWithOurs(path)),
                "");
    }
  }
}

// A stream of several MiB is checked by more threads, each from a block it
// finds on its own: damage anywhere in it, a cut anywhere, and streams
// whose stored blocks hold bits that look like block headers, or in chunks
// so small that the readers gather many into one piece.
TEST(PngOracle, LongStreamsCheckedByMoreThreadsReadAsWithLibpng) {
  struct Source {
    const char* what;
    int level;
    std::size_t chunkBytes;
  };
  for (const Source& source :
       {Source{"level 6", 6, 8192}, Source{"level 1, 1 MiB chunks", 1, 1 << 20},
        Source{"stored", 0, 65536}, Source{"level 6, 16-byte chunks", 6, 16}}) {
    const auto good = WritePng(1400, 1000, 6, 8, false, source.chunkBytes, source.level);
    ASSERT_GT(good.size(), std::size_t(2) << 20);
    const auto idats = IdatOffsets(good);
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases;
    cases.emplace_back("intact", good);
    // Damage at twelve places through the data, each chunk's CRC mended.
    for (int i = 1; i <= 12; ++i) {
      const std::size_t at = good.size() * std::size_t(i) / 13;
      const auto chunk = *std::prev(std::upper_bound(idats.begin(), idats.end(), at));
      if (at < chunk + 8 || at >= chunk + 8 + pngtest::Be32(&good[chunk])) continue;
      auto bytes = good;
      bytes[at] ^= std::uint8_t(0x11 << (i % 4));
      MendCrc(bytes, chunk);
      cases.emplace_back("damage at " + std::to_string(at), bytes);
    }
    for (int percent : {20, 55, 90, 99})
      cases.emplace_back(
          "cut at " + std::to_string(percent) + " %",
          std::vector<std::uint8_t>(good.begin(),
                                    good.begin() + long(good.size() * std::size_t(percent) / 100)));
    for (const auto& [what, bytes] : cases) {
      SCOPED_TRACE(std::string(source.what) + ": " + what);
      const std::string path = zeltest::TempPath("oracle-long.png");
      zeltest::WriteFile(path, bytes);
      EXPECT_EQ(pngtest::Differences(pngtest::ReadWithLibpng(path), pngtest::ReadWithOurs(path)),
                "");
    }
  }
}

void JoinStretches(std::size_t chunkBytes) {
  SCOPED_TRACE(std::to_string(chunkBytes) + " byte chunks");
  const std::uint32_t width = 1400, height = 1000;
  const auto good = WritePng(width, height, 6, 8, false, chunkBytes);
  const auto idats = IdatOffsets(good);
  std::vector<std::uint8_t> stream;
  for (const std::size_t c : idats)
    stream.insert(stream.end(), good.begin() + long(c + 8),
                  good.begin() + long(c + 8 + pngtest::Be32(&good[c])));
  const std::size_t rowBytes = 1 + std::size_t(width) * 4;
  std::vector<std::uint8_t> expected(rowBytes * height);
  uLongf size = uLongf(expected.size());
  ASSERT_EQ(::uncompress(expected.data(), &size, stream.data(), uLong(stream.size())), Z_OK);
  ASSERT_EQ(size, expected.size());

  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases;
  cases.emplace_back("intact", good);
  auto spoiled = good;
  for (std::size_t i = idats.size() > 60 ? 60 : 1; i < idats.size(); i += 60)
    spoiled[idats[i] + 8 + pngtest::Be32(&good[idats[i]])] ^= 1;
  cases.emplace_back("spoiled CRCs", spoiled);
  for (int percent : {30, 62, 85}) {
    const std::size_t chunk = idats[idats.size() * std::size_t(percent) / 100];
    auto damaged = good;
    damaged[chunk + 8 + 1000] ^= 0x24;
    MendCrc(damaged, chunk);
    cases.emplace_back("damage at " + std::to_string(percent) + " %", damaged);
  }
  const zel::png::IdatStart start{std::int64_t(idats[0] + 8), pngtest::Be32(&good[idats[0]])};
  zel::png::RowPlan plan;
  plan.passFirst = {0};
  plan.passRows = {std::int32_t(height)};
  plan.passBytes = {rowBytes};
  plan.rows = height;
  struct Run {
    std::int64_t result, joined;
    std::vector<std::uint8_t> rows;  // as far as the consumer may read them
  };
  // The rows inflated with the check and its helpers, or by the exact
  // inflater alone, which reads as libpng reads.
  const auto inflate = [&](const std::string& path, bool exact) {
    Run run{-2, 0, std::vector<std::uint8_t>(expected.size(), 0)};
    zel::png::RowRing ring;
    ring.data = run.rows.data();
    ring.stride = rowBytes;
    ring.slots = height;
    zel::png::Source source;
    if (!source.Open(path.c_str())) return run;
    zel::png::StreamCheck check;
    if (exact) {
      check.checked = zel::png::StreamCheck::kDone;  // nothing vouched for
    } else {
      // The check first, so that every stretch it confirms waits for the
      // inflater, whatever the threads' timing.
      zel::png::CheckStream(source, start, std::int64_t(expected.size()), check, 4);
    }
    zel::png::FileBytes file;
    if (!file.Open(source)) return run;
    zel::png::InflateRows(file, start, plan, ring, check, false);
    run.result = ring.result.load();
    run.joined = check.relay.joined.load();
    if (run.result >= 0) run.rows.resize(std::size_t(run.result) * rowBytes);
    return run;
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    const std::string path = zeltest::TempPath("oracle-join.png");
    zeltest::WriteFile(path, bytes);
    const Run fast = inflate(path, false);
    if (what == "intact") {
      EXPECT_EQ(fast.result, -1);
      EXPECT_TRUE(fast.rows == expected);
      EXPECT_GT(fast.joined, std::int64_t(expected.size() / 2));
      continue;
    }
    const Run exact = inflate(path, true);
    EXPECT_EQ(fast.result, exact.result);
    EXPECT_TRUE(fast.rows == exact.rows);
    if (what == "spoiled CRCs") {
      EXPECT_GE(fast.result, 0);
      EXPECT_TRUE(std::equal(fast.rows.begin(), fast.rows.end(), expected.begin()));
    }
  }
}

// Stretches the check's helpers inflate as they walk them join the output
// where the walk from the start confirms them: the filtered rows are zlib's,
// byte for byte, with most of them taken from the helpers. Damaged files
// give the rows and the end that the exact inflater gives, which reads as
// libpng reads: every 60th chunk's CRC spoiled, which the inflater must find
// on the way, or the data damaged inside a stretch. With libpng's 8 KiB
// chunks, and with 1 MiB ones, larger than the file buffer.
TEST(PngOracle, StretchesInflatedByHelperThreadsJoinTheOutput) {
  for (const std::size_t chunkBytes : {std::size_t(8192), std::size_t(1) << 20})
    JoinStretches(chunkBytes);
}

}  // namespace
