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
  // Reading past the data is no error here: the count is cut to what is left, so a short result,
  // and then 0, is how the channel above sees the end.
  std::int32_t Read(void* buffer, std::int32_t count) override {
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
  // Tells how far the channel above has read, which also shows bytes it took without using them.
  std::size_t Consumed() const { return at_; }
  const Bytes& Written() const { return written_; }

 private:
  Bytes data_;
  std::size_t at_ = 0;
  Bytes written_;
};

// A run-length channel on top of a BytesChannel. The lower channel is handed over to the upper
// one, so the raw pointer is taken before the move and stays usable as long as this struct lives.
struct Rle {
  explicit Rle(Bytes data) {
    auto lower = std::make_unique<BytesChannel>(std::move(data));
    bytes = lower.get();
    (void)channel.Attach(std::move(lower));
  }
  TLBitmapRLE8Channel channel;
  BytesChannel* bytes;
};

TEST(BitmapRleChannelTest, RunPastTheRowStoresWhatFitsFirst) {
  // A run of two 7s, then a run of ten 9s with only 4 bytes of the row left. The 9s that fit are
  // stored before the error is thrown.
  Rle rle({2, 7, 10, 9});
  std::uint8_t row[6];
  std::memset(row, 0xCD, sizeof row);
  EXPECT_THROW(rle.channel.Read(row, 6), Errors);
  try {
    // The first channel has used up its codes, so checking the error's value needs a fresh one.
    // The catch alone would pass if nothing were thrown; the EXPECT_THROW above rules that out.
    Rle again({2, 7, 10, 9});
    again.channel.Read(row, 6);
  } catch (Errors e) {
    EXPECT_EQ(e, errBadParameter);
  }
  EXPECT_EQ(Bytes(row, row + 6), (Bytes{7, 7, 9, 9, 9, 9}));
}

TEST(BitmapRleChannelTest, EarlyEndOfLineLeavesTheRestUnwritten) {
  // Six 1s, then an end of line with 2 bytes left. Read still returns the full 8, and the last two
  // bytes keep the 0xCD filler. 0xAB belongs to the next row and must stay unread.
  Rle rle({6, 1, 0, 0, 0xAB});
  std::uint8_t row[8];
  std::memset(row, 0xCD, sizeof row);
  EXPECT_EQ(rle.channel.Read(row, 8), 8);
  EXPECT_EQ(Bytes(row, row + 8), (Bytes{1, 1, 1, 1, 1, 1, 0xCD, 0xCD}));
  EXPECT_EQ(rle.bytes->Consumed(), 4u);
}

TEST(BitmapRleChannelTest, ExactRowTakesTheNextTwoBytesUnexamined) {
  // A literal of three bytes with its pad 0xEE, then a run of five 4s, fills the 8 bytes exactly.
  // Consumed are 2 + 3 + 1 for the literal, 2 for the run and 2 more, which makes 10.
  Rle rle({0, 3, 1, 2, 3, 0xEE, 5, 4, 0x55, 0x66, 0xAB});
  std::uint8_t row[8];
  EXPECT_EQ(rle.channel.Read(row, 8), 8);
  EXPECT_EQ(Bytes(row, row + 8), (Bytes{1, 2, 3, 4, 4, 4, 4, 4}));
  EXPECT_EQ(rle.bytes->Consumed(), 10u);  // the odd literal's pad byte and 0x55 0x66
}

TEST(BitmapRleChannelTest, ArgumentsAndWriting) {
  Rle rle({1, 1});
  std::uint8_t row[4];
  EXPECT_EQ(rle.channel.Read(row, 0), 0);
  EXPECT_THROW(rle.channel.Read(nullptr, 4), Errors);
  // With no lower channel attached, a read throws instead of returning 0.
  TLBitmapRLE8Channel alone;
  EXPECT_THROW(alone.Read(row, 4), Errors);
  try {
    rle.channel.Write(row, 4);
    // Reached only if Write returns normally; without it a missing throw would go unnoticed.
    ADD_FAILURE();
  } catch (Errors e) {
    EXPECT_EQ(e, errNotImplemented);
  }
}

// The height stays 1 even where a test writes two or three rows: Write checks its count against
// the row size, not against the height.
bitmap::InfoHeader Header(std::uint16_t bits, std::int32_t width, std::uint32_t clrUsed = 0) {
  bitmap::InfoHeader h;
  bitmap::Put32(h.bytes + bitmap::kSize, 40);
  bitmap::Put32(h.bytes + bitmap::kWidth, std::uint32_t(width));
  bitmap::Put32(h.bytes + bitmap::kHeight, 1);
  bitmap::Put16(h.bytes + bitmap::kBitCount, bits);
  bitmap::Put32(h.bytes + bitmap::kClrUsed, clrUsed);
  return h;
}

// Returns the error that f throws, or 0 if it throws none, so a comparison with a named error
// fails when the call succeeds.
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
  // The alpha bit 0x80 lies inside the blue mask 0xFF.
  const bitmap::BitFields overlapping{0xFF0000, 0xFF00, 0xFF, 0x80};
  EXPECT_EQ(Thrown([&] { rider.Setup(Header(32, 4), nullptr, &overlapping); }), errBadParameter);
  rider.Setup(Header(24, 5), nullptr);
  // 5 pixels of 3 bytes are 15, rounded up to a multiple of 4.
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
  // Counts are in 4-byte pixels on the caller's side: a row of width 2 is 8 bytes. 7 and 12 are
  // not whole rows, and neither is the 4 given to Write.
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
  indexed.Setup(Header(8, 2, 2), table);
  indexed.SetChannel(&channel);
  // Two pixels of 4 bytes make 8 a valid count, so the refusal comes from the depth alone.
  EXPECT_EQ(Thrown([&] { indexed.Write(row, 8); }), errNotImplemented);
}

TEST(BitmapRiderTest, WritesRowsWithZeroPads) {
  BytesChannel channel;
  TLBitmapRider rider;
  rider.Setup(Header(24, 1), nullptr);
  rider.SetChannel(&channel);
  // The fourth byte must not reach a 24-bit file: the 0 expected after 1, 2, 3 is the row's pad,
  // not this 4.
  const std::uint8_t pixel[4] = {1, 2, 3, 4};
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
  // Read before the first Write, so it is the phase of pixel 0, and pixel i is then expected at
  // phase + i.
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
      // Counts pixels through all rows without a restart: row 1 begins at 37. The two pad bytes do
      // not advance the phase.
      const int i = y * kWidth + x;
      const unsigned d = kDither16[(phase + i) % 64];
      const unsigned w = out[y * 76 + 2 * x] | out[y * 76 + 2 * x + 1] << 8;
      // 124 is 15 × 8 + 4, halfway between two 5-bit levels. Adding an offset of 4 or more reaches
      // 128 and gives 16; a smaller one leaves 15.
      EXPECT_EQ(w & 31, d < 4 ? 15u : 16u) << i;  // blue 124
      EXPECT_EQ((w >> 5) & 31, 31u);              // green 255
      EXPECT_EQ(w >> 10, 0u);                     // red 0, bit 15 clear
    }
  }
}

}  // namespace
}  // namespace zel
