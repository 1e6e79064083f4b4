// The rider and the run-length channel on their own, over bytes in memory.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "formats/bitmap/bitmap_rider.h"
#include "framework/dither.h"

namespace zel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A bottom channel over bytes in memory: reads hand them out, writes collect.
class BytesChannel : public TLChannel {
 public:
  explicit BytesChannel(Bytes data = {}) : data_(std::move(data)) {}
  std::int32_t Read(void* buffer, std::int32_t count) override {
    // The count is cut to what is left, so a read past the end returns fewer bytes, down to 0, and
    // never fails. The channel above has to notice the short count itself.
    std::int32_t n = std::min<std::int32_t>(count, std::int32_t(data_.size() - at_));
    std::memcpy(buffer, data_.data() + at_, std::size_t(n));
    at_ += std::size_t(n);
    return n;
  }
  std::int32_t Write(const void* buffer, std::int32_t count) override {
    auto* p = static_cast<const std::uint8_t*>(buffer);
    written_.insert(written_.end(), p, p + count);
    return count;
  }
  std::size_t Consumed() const { return at_; }
  const Bytes& Written() const { return written_; }

 private:
  Bytes data_;
  std::size_t at_ = 0;
  Bytes written_;
};

// 0x100 lies above every byte value, so a skipped pixel stays distinct from a stored index 0,
// though both read as 0 in the row.
constexpr std::uint16_t S = 0x100;  // a skipped pixel
using Words = std::vector<std::uint16_t>;

struct Rle {
  explicit Rle(Bytes data, std::int32_t bits = 8) {
    auto lower = std::make_unique<BytesChannel>(std::move(data));
    // The raw pointer is taken before Attach receives the owner. It serves only to ask how many
    // bytes were consumed, and must not outlive the attached channel.
    bytes = lower.get();
    (void)channel.Attach(std::move(lower));
    channel.SetBits(bits);
  }
  // One row of `width` pixels: their indices, S where skipped.
  std::vector<std::uint16_t> Row(std::int32_t width) {
    // No test expects 0xCD, so a pixel the channel neither writes nor skips shows up in the
    // comparison.
    std::vector<std::uint8_t> row(std::size_t(width), 0xCD);
    EXPECT_EQ(channel.Read(row.data(), width), width);
    std::vector<std::uint16_t> words(row.begin(), row.end());
    // Each range is half open and belongs to the row just read. Skipped pixels must also have been
    // zeroed in the buffer before they are replaced by S.
    for (auto [from, to] : channel.Skipped())
      for (std::int32_t x = from; x < to; ++x) {
        EXPECT_EQ(row[std::size_t(x)], 0);
        words[std::size_t(x)] = S;
      }
    return words;
  }
  TLBitmapRLEChannel channel;
  BytesChannel* bytes;
};


// The run 8, 7 offers eight pixels to a row of six, and the two left over must not spill into the
// next row. With its end of line that makes 4 bytes. The literal of five then gives three pixels,
// but all its bytes are consumed: 2 + 5 + 1 pad + 2 for the end of line = 10, up to 14.
TEST(BitmapRleChannelTest, RunsAndLiteralsPastTheRowAreCut) {
  Rle rle({8, 7, 0, 0, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0});
  EXPECT_EQ(rle.Row(6), (Words{7, 7, 7, 7, 7, 7}));
  EXPECT_EQ(rle.bytes->Consumed(), 4u);
  EXPECT_EQ(rle.Row(3), (Words{1, 2, 3}));
  EXPECT_EQ(rle.bytes->Consumed(), 14u);  // the odd literal's pad byte and the end of line
}

TEST(BitmapRleChannelTest, EndsOfLineAndBitmapSkipTheRest) {
  Rle rle({2, 1, 0, 0, 1, 9, 0, 1, 0xAB});
  EXPECT_EQ(rle.Row(4), (Words{1, 1, S, S}));
  EXPECT_EQ(rle.Row(4), (Words{9, S, S, S}));
  // The end of bitmap was met in the second row and is remembered, so this call skips the whole
  // row without touching 0xAB.
  EXPECT_EQ(rle.Row(4), (Words{S, S, S, S}));
  EXPECT_EQ(rle.bytes->Consumed(), 8u);  // nothing after the end of bitmap is read
}

TEST(BitmapRleChannelTest, FullRowWithoutEndOfLineLeavesTheCodeToTheNextRow) {
  // Rows are full at their padded length: 4 pixels at 8 bits.
  Rle rle({4, 5, 4, 6, 0, 1});
  // The first run fills its row and no end of line follows, so the pair 4, 6 counts for the second
  // row. The codes 0, 1 then leave the third row skipped.
  EXPECT_EQ(rle.Row(3), (Words{5, 5, 5}));
  EXPECT_EQ(rle.Row(3), (Words{6, 6, 6}));
  EXPECT_EQ(rle.Row(3), (Words{S, S, S}));
}

TEST(BitmapRleChannelTest, DeltaSkipsPixelsAcrossRows) {
  // Right 2 and up 1 from x = 1; then right 1 on the same row.
  Rle rle({1, 3, 0, 2, 2, 1, 1, 4, 0, 2, 1, 0, 1, 5, 0, 1});
  EXPECT_EQ(rle.Row(6), (Words{3, S, S, S, S, S}));
  // The pixel 4 lands at x = 1 + 2 = 3 and moves on to x = 4. The second delta steps over that
  // one, so 5 lands at x = 5.
  EXPECT_EQ(rle.Row(6), (Words{S, S, S, 4, S, 5}));
  EXPECT_EQ(rle.Row(6), (Words{S, S, S, S, S, S}));
  // Up 2: one row skipped whole.
  Rle twice({0, 2, 1, 2, 1, 7, 0, 1});
  EXPECT_EQ(twice.Row(2), (Words{S, S}));
  EXPECT_EQ(twice.Row(2), (Words{S, S}));
  // The delta's x offset has to survive two whole calls before the 7 is placed at x = 1.
  EXPECT_EQ(twice.Row(2), (Words{S, 7}));
}

// The run of three from 0x12 gives 1, 2, 1. The literal of three takes 4, 5, 6 from two bytes,
// leaving the last low nibble unused; two bytes are already even, so no pad byte follows.
TEST(BitmapRleChannelTest, FourBitRunsAlternateTheirNibbles) {
  Rle rle({3, 0x12, 0, 3, 0x45, 0x60, 0, 0}, 4);
  EXPECT_EQ(rle.Row(6), (Words{1, 2, 1, 4, 5, 6}));
  EXPECT_EQ(rle.bytes->Consumed(), 8u);
}

TEST(BitmapRleChannelTest, ArgumentsTruncationAndWriting) {
  Rle rle({1, 1});
  std::uint8_t row[8];
  EXPECT_EQ(rle.channel.Read(row, 0), 0);
  EXPECT_THROW(rle.channel.Read(nullptr, 4), Errors);
  EXPECT_THROW(rle.channel.Read(row, 8), Errors);  // the data ends inside the row
  TLBitmapRLEChannel alone;
  EXPECT_THROW(alone.Read(row, 4), Errors);
  // The literal promises four indices and the data ends after two.
  Rle cut({0, 4, 1, 2});
  EXPECT_THROW(cut.channel.Read(row, 8), Errors);
  try {
    rle.channel.Write(row, 4);
    ADD_FAILURE();
  } catch (Errors e) {
    EXPECT_EQ(e, errNotImplemented);
  }
}

// The height is fixed at 1, yet tests below write two or three rows with such a header, so the
// rider does not hold writes to it.
bitmap::InfoHeader Header(std::uint16_t bits, std::int32_t width, std::uint32_t clrUsed = 0) {
  bitmap::InfoHeader h;
  bitmap::Put32(h.bytes + bitmap::kSize, 40);
  bitmap::Put32(h.bytes + bitmap::kWidth, std::uint32_t(width));
  bitmap::Put32(h.bytes + bitmap::kHeight, 1);
  bitmap::Put16(h.bytes + bitmap::kBitCount, bits);
  bitmap::Put32(h.bytes + bitmap::kClrUsed, clrUsed);
  return h;
}

// Errors(0) stands for a call that returned normally. An exception of another type passes through
// and fails the test.
Errors Thrown(auto&& f) {
  try {
    f();
  } catch (Errors e) {
    return e;
  }
  return Errors(0);
}

TEST(BitmapRiderTest, SetupRefusals) {
  TLBitmapRider rider;
  EXPECT_EQ(Thrown([&] { rider.Setup(Header(8, 4, 256), nullptr); }), errBadParameter);
  EXPECT_EQ(Thrown([&] { rider.Setup(Header(2, 4), nullptr); }), errBadParameter);
  // The last mask, 0x80, shares a bit with the third, 0xFF, and masks must not overlap.
  const bitmap::BitFields overlapping{0xFF0000, 0xFF00, 0xFF, 0x80};
  EXPECT_EQ(Thrown([&] { rider.Setup(Header(32, 4), nullptr, &overlapping); }), errBadParameter);
  // The rider that refused three setups accepts a valid one. Five pixels take 15 bytes, padded to
  // a multiple of four: 16.
  rider.Setup(Header(24, 5), nullptr);
  EXPECT_EQ(rider.RowBytes(), 16);
  EXPECT_GE(rider.DitherPhase(), 0);
  EXPECT_LT(rider.DitherPhase(), 8);
}

TEST(BitmapRiderTest, ReadAndWriteArguments) {
  TLBitmapRider rider;
  rider.Setup(Header(24, 2), nullptr);
  std::uint8_t row[8] = {};
  EXPECT_EQ(Thrown([&] { rider.Read(row, 8); }), errRead);  // no channel
  BytesChannel channel(Bytes(64, 0));
  rider.SetChannel(&channel);
  // Callers hand over 4 bytes per pixel, so a row here is 8. Counts of 7, 12 and 4 are not whole
  // rows.
  EXPECT_EQ(Thrown([&] { rider.Read(row, 7); }), errBadParameter);
  EXPECT_EQ(Thrown([&] { rider.Read(row, 12); }), errBadParameter);
  EXPECT_EQ(Thrown([&] { rider.Write(row, 4); }), errBadParameter);
  EXPECT_EQ(Thrown([&] { rider.ReadLong(row); }), errRead);
  EXPECT_EQ(Thrown([&] { rider.ReadByte(row); }), errRead);
  EXPECT_EQ(Thrown([&] { rider.WriteLong(1); }), errWrite);
  EXPECT_EQ(Thrown([&] { rider.WriteByte(1); }), errWrite);
  EXPECT_EQ(Thrown([&] { rider.Seek(0, seekBegin); }), errNotSupported);

  // Indexed depths are read, never written.
  std::uint8_t table[8] = {};
  TLBitmapRider indexed;
  // Two colours of 4 bytes fill the table, and 8 bytes make a whole row, so only the depth is left
  // as a reason to refuse the write.
  indexed.Setup(Header(8, 2, 2), table);
  indexed.SetChannel(&channel);
  EXPECT_EQ(Thrown([&] { indexed.Write(row, 8); }), errNotImplemented);
}

TEST(BitmapRiderTest, WritesRowsWithZeroPads) {
  BytesChannel channel;
  TLBitmapRider rider;
  rider.Setup(Header(24, 1), nullptr);
  rider.SetChannel(&channel);
  const std::uint8_t pixel[4] = {1, 2, 3, 4};
  // The fourth byte of the pixel is dropped. The 0 in the output is the pad that brings 3 bytes up
  // to 4.
  EXPECT_EQ(rider.Write(pixel, 4), 4);
  EXPECT_EQ(rider.Write(pixel, 4), 4);
  EXPECT_EQ(channel.Written(), (Bytes{1, 2, 3, 0, 1, 2, 3, 0}));

  // Several rows in one call come out padded row by row.
  BytesChannel band;
  TLBitmapRider banded;
  banded.Setup(Header(24, 1), nullptr);
  banded.SetChannel(&band);
  const std::uint8_t rows[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(banded.Write(rows, 12), 12);
  EXPECT_EQ(band.Written(), (Bytes{1, 2, 3, 0, 5, 6, 7, 0, 9, 10, 11, 0}));
  EXPECT_EQ(Thrown([&] { banded.Write(rows, 0); }), errBadParameter);

  BytesChannel channel32;
  TLBitmapRider rider32;
  rider32.Setup(Header(32, 1), nullptr);
  rider32.SetChannel(&channel32);
  // At 32 bits the fourth byte is stored and no pad is needed.
  EXPECT_EQ(rider32.Write(pixel, 4), 4);
  EXPECT_EQ(channel32.Written(), (Bytes{1, 2, 3, 4}));
}

// 16 bits: one dither offset per pixel for all three channels, the phase
// running on across rows; white stays 0x7FFF and black 0 at every phase.
TEST(BitmapRiderTest, SixteenBitDither) {
  constexpr int kWidth = 37;  // rows end at different phases
  BytesChannel channel;
  TLBitmapRider rider;
  rider.Setup(Header(16, kWidth), nullptr);
  rider.SetChannel(&channel);
  const std::int32_t phase = rider.DitherPhase();
  Bytes row;
  for (int x = 0; x < kWidth; ++x) row.insert(row.end(), {124, 255, 0, 0});
  for (int y = 0; y < 3; ++y) EXPECT_EQ(rider.Write(row.data(), kWidth * 4), kWidth * 4);
  const Bytes& out = channel.Written();
  ASSERT_EQ(out.size(), 3u * 76);  // 74 bytes padded to 76
  for (int y = 0; y < 3; ++y) {
    EXPECT_EQ(out[y * 76 + 74], 0);
    EXPECT_EQ(out[y * 76 + 75], 0);
    for (int x = 0; x < kWidth; ++x) {
      const int i = y * kWidth + x;
      // The index runs on over row ends and ignores pad bytes; it wraps after 64 pixels.
      const unsigned d = kDither16[(phase + i) % 64];
      const unsigned w = out[y * 76 + 2 * x] | out[y * 76 + 2 * x + 1] << 8;
      // One step of a 5-bit channel is 8: 124 + 3 = 127 still gives 15, while 124 + 4 = 128 gives
      // 16.
      EXPECT_EQ(w & 31, d < 4 ? 15u : 16u) << i;  // blue 124
      EXPECT_EQ((w >> 5) & 31, 31u);              // green 255
      EXPECT_EQ(w >> 10, 0u);                     // red 0, bit 15 clear
    }
  }
}

}  // namespace
}  // namespace zel
