// The PNG reader's stages on their own, against zlib: the block finder, a
// stretch walked from a block start in the middle of a stream, and the
// resolution of its window marks.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "formats/png/read/bit_reader.h"
#include "formats/png/read/block_finder.h"
#include "formats/png/read/inflate_fast.h"
#include "formats/png/read/walker.h"
#include "support/test_support.h"

namespace {

using zel::png::Inflated;

// A raw deflate stream of rows with noise (many dynamic blocks), the data it
// holds, and where each block begins: its stream bit and output offset, as
// zlib reports them when it stops at every block.
struct Stream {
  std::vector<std::uint8_t> data, bytes;
  struct Block {
    std::int64_t bit, out;
    int type;
  };
  std::vector<Block> blocks;
};

Stream MakeStream(std::size_t size, int level) {
  Stream s;
  s.data.resize(size);
  std::uint32_t seed = 9;
  for (std::size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    s.data[i] = std::uint8_t(i / 97 + (i % 4096) / 7 + ((seed >> 16) & 15));
  }
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  s.bytes.resize(deflateBound(&zs, uLong(size)));
  zs.next_in = s.data.data();
  zs.avail_in = uInt(size);
  zs.next_out = s.bytes.data();
  zs.avail_out = uInt(s.bytes.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  s.bytes.resize(zs.total_out);
  deflateEnd(&zs);

  z_stream in{};
  EXPECT_EQ(inflateInit2(&in, -15), Z_OK);
  std::vector<std::uint8_t> out(size);
  in.next_in = s.bytes.data();
  in.avail_in = uInt(s.bytes.size());
  in.next_out = out.data();
  in.avail_out = uInt(out.size());
  const auto bitOf = [&] { return std::int64_t(in.total_in) * 8 - (in.data_type & 7); };
  const auto typeAt = [&](std::int64_t bit) {
    std::uint32_t v = 0;
    for (int k = 0; k < 3; ++k)
      v |= std::uint32_t((s.bytes[std::size_t((bit + k) >> 3)] >> ((bit + k) & 7)) & 1) << k;
    return int(v >> 1);
  };
  s.blocks.push_back({0, 0, typeAt(0)});
  for (;;) {
    const int ret = inflate(&in, Z_BLOCK);
    if (ret == Z_STREAM_END) break;
    EXPECT_EQ(ret, Z_OK);
    if (ret != Z_OK) break;
    // At the end of a block that is not the last: the next one begins here.
    if ((in.data_type & 128) && !(in.data_type & 64)) {
      const std::int64_t bit = bitOf();
      s.blocks.push_back({bit, std::int64_t(in.total_out), typeAt(bit)});
    }
  }
  EXPECT_TRUE(out == s.data);
  inflateEnd(&in);
  return s;
}

// Every dynamic block's start is found from the byte it begins in, at its
// very bit; and a search from anywhere finds the next block start first.
TEST(PngStages, BlockFinderFindsEveryDynamicBlockStart) {
  for (const int level : {1, 6, 9}) {
    SCOPED_TRACE(level);
    const Stream s = MakeStream(std::size_t(3) << 20, level);
    ASSERT_GT(s.blocks.size(), std::size_t(20));
    std::vector<std::uint8_t> padded = s.bytes;
    padded.resize(padded.size() + zel::png::kFinderPadding, 0);
    std::size_t dynamic = 0;
    for (std::size_t i = 0; i < s.blocks.size(); ++i) {
      const Stream::Block& b = s.blocks[i];
      if (b.type != 2) continue;
      ++dynamic;
      const std::size_t at = std::size_t(b.bit >> 3);
      EXPECT_EQ(zel::png::FindDynamicBlock(padded.data() + at, s.bytes.size() - at, 8), b.bit & 7);
      // From a few KiB before it: this block, not a false start before it.
      if (i == 0) continue;
      const std::size_t from = std::size_t(s.blocks[i - 1].bit >> 3) + 1;
      if (from >= at) continue;
      EXPECT_EQ(zel::png::FindDynamicBlock(padded.data() + from, s.bytes.size() - from,
                                           std::int64_t(at - from + 1) * 8),
                b.bit - std::int64_t(from) * 8)
          << "block " << i;
    }
    EXPECT_GT(dynamic, s.blocks.size() / 2);
  }
}

// A stretch walked from a block start in the middle, as a helper walks it:
// it ends at a later block start, and its values, with the 32 KiB of output
// before the start as their window, are zlib's output byte for byte.
TEST(PngStages, StretchFromABlockStartResolvesToZlibsOutput) {
  const Stream s = MakeStream(std::size_t(2) << 20, 6);
  const std::string path = zeltest::TempPath("stretch.deflate");
  zeltest::WriteFile(path, s.bytes);
  zel::png::Source source;
  ASSERT_TRUE(source.Open(path.c_str()));
  zel::png::FileBytes file;
  ASSERT_TRUE(file.Open(source));
  const zel::png::IdatChunk whole{0, 0, std::int64_t(s.bytes.size())};

  std::size_t walked = 0;
  for (std::size_t i = 1; i + 2 < s.blocks.size(); i += 3) {
    const Stream::Block& b = s.blocks[i];
    if (b.out < std::int64_t(Inflated::kWindow)) continue;
    SCOPED_TRACE(b.bit);
    ++walked;
    std::int64_t out = std::int64_t(1) << 40;
    zel::png::Bits bits(file, &out);
    ASSERT_TRUE(bits.JumpTo(whole, b.bit));
    zel::png::StreamCheck own;
    zel::png::Walker walker(bits, own, &out);
    const std::int64_t cap = std::int64_t(4) << 20;
    std::vector<std::uint16_t> values(Inflated::kWindow + std::size_t(cap) +
                                      zel::png::Walker::kEmitSlack);
    for (std::size_t j = 0; j < Inflated::kWindow; ++j)
      values[j] = std::uint16_t(Inflated::kWindowMark | j);
    zel::png::Emit emit{values.data() + Inflated::kWindow, 0, cap};
    std::int64_t last = 0, made = 0;
    bool final = false;
    // To the start of the block two on.
    walker.Stretch(s.blocks[i + 1].bit + 1, &last, &made, &final, &emit);
    ASSERT_NE(emit.at, nullptr);
    EXPECT_EQ(last, s.blocks[i + 2].bit);
    EXPECT_EQ(made, s.blocks[i + 2].out - b.out);
    EXPECT_FALSE(final);

    zel::png::WindowTable table;
    std::memcpy(table.Window(), s.data.data() + b.out - Inflated::kWindow, Inflated::kWindow);
    std::vector<std::uint8_t> resolved(static_cast<std::size_t>(made));
    table.Resolve(resolved.data(), values.data() + Inflated::kWindow, resolved.size());
    EXPECT_TRUE(std::equal(resolved.begin(), resolved.end(), s.data.begin() + b.out));
  }
  EXPECT_GT(walked, std::size_t(3));
}

// Literals stay as they are and marks take their window byte, in runs of
// every length around the vector width, all literals or mixed.
TEST(PngStages, WindowMarksResolveToTheirBytes) {
  zel::png::WindowTable table;
  for (std::size_t j = 0; j < Inflated::kWindow; ++j) table.Window()[j] = std::uint8_t(j * 7 + 3);
  for (const std::size_t n : {std::size_t(1), std::size_t(15), std::size_t(16), std::size_t(17),
                              std::size_t(40), std::size_t(1000)}) {
    for (const int every : {0, 1, 5}) {  // a mark every `every` values; 0: none
      SCOPED_TRACE(std::to_string(n) + " values, mark every " + std::to_string(every));
      std::vector<std::uint16_t> values(n);
      std::vector<std::uint8_t> expected(n), got(n, 0xEE);
      for (std::size_t i = 0; i < n; ++i) {
        if (every && i % std::size_t(every) == 0) {
          const std::size_t at = (i * 4099) % Inflated::kWindow;
          values[i] = std::uint16_t(Inflated::kWindowMark | at);
          expected[i] = std::uint8_t(at * 7 + 3);
        } else {
          values[i] = std::uint16_t((i * 31) & 0xFF);
          expected[i] = std::uint8_t(values[i]);
        }
      }
      table.Resolve(got.data(), values.data(), n);
      EXPECT_TRUE(got == expected);
    }
  }
}

}  // namespace
