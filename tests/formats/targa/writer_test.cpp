// The writing side of the Targa rider and run-length channel, over a channel
// that records what reaches it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "formats/targa/targa_rider.h"

namespace zel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Keeps every byte written to it; the write numbered `shortAt` takes one byte less.
class Sink : public TLChannel {
 public:
  // The count is lowered before the copy, so the recorded bytes and the returned number agree. A
  // short write is only reported through the return value; the caller has to compare it. Writes
  // are numbered from 1, so the default -1 never matches.
  std::int32_t Write(const void* buffer, std::int32_t count) override {
    ++writes;
    const auto* b = static_cast<const std::uint8_t*>(buffer);
    if (writes == shortAt) --count;
    bytes.insert(bytes.end(), b, b + count);
    return count;
  }
  Bytes bytes;
  int writes = 0;
  int shortAt = -1;
};

// A run-length channel on top of a Sink. The channel owns the Sink; the plain pointer is taken
// before ownership moves and is good only as long as the Sink stays attached.
struct Coder {
  TLTargaRLEChannel rle;
  Sink* sink;
  explicit Coder(int pixelSize) {
    auto s = std::make_unique<Sink>();
    sink = s.get();
    (void)rle.Attach(std::move(s));
    rle.SetPixelSize(pixelSize);
  }
};

// Pixel k of a given size: every byte fixed except the one at `where`.
Bytes PixelBytes(int k, int size, int where) {
  // Two pixels made with different k differ in a single byte, at `where`. Trying every position
  // catches a comparison that leaves out one of the bytes.
  Bytes p(static_cast<std::size_t>(size));
  for (int j = 0; j < size; ++j) p[std::size_t(j)] = std::uint8_t(0x40 + j);
  p[std::size_t(where)] = std::uint8_t(k);
  return p;
}

Bytes Row(const std::vector<int>& ids, int size, int where) {
  Bytes row;
  for (int k : ids) {
    Bytes p = PixelBytes(k, size, where);
    row.insert(row.end(), p.begin(), p.end());
  }
  return row;
}

// The expected form of one packet. A raw packet lists every pixel and takes its length from that
// list, so `count` matters for runs only.
struct Packet {
  bool run;
  std::vector<int> ids;  // a run names its pixel once, with `count`
  int count = 0;
};

Bytes Packets(const std::vector<Packet>& packets, int size, int where) {
  Bytes out;
  for (const Packet& p : packets) {
    int n = p.run ? p.count : int(p.ids.size());
    // The count is stored less one, with the top bit set for a run: a run of 5 gives 0x84, 3 raw
    // pixels give 0x02. This holds for 1 to 128 pixels.
    out.push_back(std::uint8_t((p.run ? 0x80 : 0) | (n - 1)));
    Bytes px = Row(p.ids, size, where);
    out.insert(out.end(), px.begin(), px.end());
  }
  return out;
}

std::vector<int> Same(int k, int n) { return std::vector<int>(std::size_t(n), k); }
std::vector<int> Distinct(int from, int n) {
  std::vector<int> v;
  // Only one byte carries the identity, so numbers wrap after 255. Neighbours still differ, also
  // where 255 is followed by 0.
  for (int i = 0; i < n; ++i) v.push_back((from + i) % 256);
  return v;
}
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<int> Cat(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(TargaRleWriteTest, PacketBoundaries) {
  // A raw packet ends only when it meets an equal pair, and it keeps the first pixel of that pair.
  // So A B B B becomes raw A B and a run of 2, and in A B C C the last C is left alone and needs a
  // raw packet of its own. At the limit of 128 a run of 129 leaves one pixel, which is stored raw
  // because a run needs two.
  const struct {
    const char* name;
    std::vector<int> row;
    std::vector<Packet> packets;
  } cases[] = {
      {"one pixel", {7}, {{false, {7}}}},
      {"equal pair", {7, 7}, {{true, {7}, 2}}},
      {"run of 5", Same(3, 5), {{true, {3}, 5}}},
      {"A B B B", {1, 2, 2, 2}, {{false, {1, 2}}, {true, {2}, 2}}},
      {"A B C C: the pair is split", {1, 2, 3, 3}, {{false, {1, 2, 3}}, {false, {3}}}},
      {"A A B", {1, 1, 2}, {{true, {1}, 2}, {false, {2}}}},
      {"A B A B", {1, 2, 1, 2}, {{false, {1, 2, 1, 2}}}},
      {"run of 128", Same(9, 128), {{true, {9}, 128}}},
      {"run of 129", Same(9, 129), {{true, {9}, 128}, {false, {9}}}},
      {"run of 130", Same(9, 130), {{true, {9}, 128}, {true, {9}, 2}}},
      {"raw of 128", Distinct(0, 128), {{false, Distinct(0, 128)}}},
      {"raw of 129", Distinct(0, 129), {{false, Distinct(0, 128)}, {false, {128}}}},
      {"raw of 200", Distinct(0, 200), {{false, Distinct(0, 128)}, {false, Distinct(128, 72)}}},
      // The first of the equal pair closes the raw packet.
      {"raw then run",
       Cat(Distinct(10, 3), Same(50, 4)),
       {{false, {10, 11, 12, 50}}, {true, {50}, 3}}},
      {"run then raw", Cat(Same(50, 3), Distinct(10, 3)), {{true, {50}, 3}, {false, {10, 11, 12}}}},
  };
  for (int size = 1; size <= 4; ++size) {
    for (int where = 0; where < size; ++where) {
      for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << ", pixel size " << size << ", byte " << where);
        Coder coder(size);
        Bytes row = Row(c.row, size, where);
        // Write returns how many bytes it took from the caller, not how many coded bytes it passed
        // down.
        EXPECT_EQ(coder.rle.Write(row.data(), std::int32_t(row.size())), std::int32_t(row.size()));
        EXPECT_EQ(coder.sink->bytes, Packets(c.packets, size, where));
      }
    }
  }
}

// The packet rules, one pixel at a time: the model the coder must match
// byte for byte, whatever it compares many pixels at once with.
Bytes ModelPackets(const Bytes& row, int size) {
  const int pixels = int(row.size()) / size;
  auto same = [&](int a, int b) {
    return std::memcmp(&row[std::size_t(a * size)], &row[std::size_t(b * size)],
                       std::size_t(size)) == 0;
  };
  Bytes out;
  for (int i = 0; i < pixels;) {
    // No packet may exceed 128 pixels or reach past the row. With one pixel left the limit is 1,
    // neither comparison is made, and n stays 1 for a raw packet.
    const int limit = std::min(128, pixels - i);
    int n = 1;
    // The first two pixels decide the kind of packet: equal ones start a run, which grows as long
    // as pixels match the first.
    if (limit >= 2 && same(i, i + 1)) {
      n = 2;
      while (n < limit && same(i, i + n)) ++n;
      out.push_back(std::uint8_t(0x80 | (n - 1)));
      out.insert(out.end(), row.begin() + i * size, row.begin() + (i + 1) * size);
    } else {
      if (limit >= 2) {
        // The first two are known to differ, so the search starts at 2 and stops where the
        // packet's last pixel equals the next one. For 1 2 2 2 it stops at once with n = 2, giving
        // raw 1 2, and the next turn finds the run of the remaining two.
        n = 2;
        while (n < limit && !same(i + n - 1, i + n)) ++n;
      }
      out.push_back(std::uint8_t(n - 1));
      out.insert(out.end(), row.begin() + i * size, row.begin() + (i + n) * size);
    }
    i += n;
  }
  return out;
}

TEST(TargaRleWriteTest, LongMixedRowsMatchThePacketRules) {
  // A fixed seed makes every run of the test produce the same rows, so a failure can be repeated.
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int size = 1; size <= 4; ++size) {
    for (int where = 0; where < size; ++where) {
      // Few ids make chance pairs common and raw packets short; with 200 ids such pairs are rare
      // and raw packets grow long.
      for (int alphabet : {2, 3, 5, 200}) {
        SCOPED_TRACE(testing::Message()
                     << "size " << size << " byte " << where << " alphabet " << alphabet);
        std::vector<int> ids;
        while (ids.size() < 1500) {  // stretches of one id and of mixed ids, some long
          // Stretches are up to 40 or up to 300 pixels long, so some can pass the packet limit of
          // 128.
          int length = next() % 4 ? int(next() >> 24) % 40 + 1 : int(next() >> 20) % 300 + 1;
          int id = int(next() >> 16) % alphabet;
          const bool mixed = next() % 2;
          for (int k = 0; k < length; ++k)
            ids.push_back(!mixed || next() % 3 ? id : int(next() >> 16) % alphabet);
        }
        Bytes row = Row(ids, size, where);
        Coder coder(size);
        coder.rle.Write(row.data(), std::int32_t(row.size()));
        EXPECT_EQ(coder.sink->bytes, ModelPackets(row, size));
        // Every short length too: the ends of calls are coded apart.
        for (std::size_t n = 1; n <= 200; ++n) {
          Bytes part(row.begin(), row.begin() + std::ptrdiff_t(n) * size);
          Coder c(size);
          c.rle.Write(part.data(), std::int32_t(part.size()));
          ASSERT_EQ(c.sink->bytes, ModelPackets(part, size)) << n << " pixels";
        }
      }
    }
  }
}

// Six equal pixels given in two calls become two runs of 3 and not one of 6. Each call must finish
// its own packets, so nothing waits for a later call or a flush.
TEST(TargaRleWriteTest, NoPacketCrossesACall) {
  Coder coder(4);
  Bytes row = Row(Same(5, 3), 4, 0);
  coder.rle.Write(row.data(), 12);
  coder.rle.Write(row.data(), 12);
  EXPECT_EQ(coder.sink->bytes, Packets({{true, {5}, 3}, {true, {5}, 3}}, 4, 0));
}

TEST(TargaRleWriteTest, RefusedCallsAndShortWrites) {
  Coder coder(3);
  Bytes row = Row(Distinct(0, 4), 3, 0);
  EXPECT_EQ(coder.rle.Write(row.data(), 0), 0);
  // A count of zero or less is handed back as it is, without an error and without a write.
  EXPECT_EQ(coder.rle.Write(row.data(), -3), -3);
  EXPECT_TRUE(coder.sink->bytes.empty());
  // 4 bytes are not a whole number of 3-byte pixels.
  EXPECT_THROW(coder.rle.Write(row.data(), 4), Errors);
  try {
    coder.rle.Write(nullptr, 3);
    ADD_FAILURE();
  } catch (Errors e) {
    EXPECT_EQ(e, errBadParameter);
  }

  // With a pixel size but no channel attached below, a write must throw, as there is nowhere for
  // the packets to go.
  TLTargaRLEChannel alone;
  alone.SetPixelSize(3);
  try {
    alone.Write(row.data(), 3);
    ADD_FAILURE();
  } catch (Errors e) {
    EXPECT_EQ(e, errBadParameter);
  }

  // One call's packets go down in one write: a short write fails the call.
  Bytes wide;
  // 4096 pixels in which no two neighbours are equal, also where the pieces join. They code to 32
  // raw packets of 385 bytes, 12320 bytes in all, which still have to go down in one write.
  for (int k = 0; k < 16; ++k) wide = Cat(wide, Row(Distinct(0, 256), 3, 0));
  Coder c(3);
  c.sink->shortAt = 1;
  try {
    c.rle.Write(wide.data(), std::int32_t(wide.size()));
    ADD_FAILURE();
  } catch (Errors e) {
    EXPECT_EQ(e, errWrite);
  }
  Coder whole(3);
  EXPECT_EQ(whole.rle.Write(wide.data(), std::int32_t(wide.size())), std::int32_t(wide.size()));
  EXPECT_EQ(whole.sink->writes, 1);
  // The same check for a tiny output: four equal pixels code to one run packet of 5 bytes, of
  // which the sink takes 4.
  Coder run(4);
  run.sink->shortAt = 1;
  Bytes same = Row(Same(1, 4), 4, 0);
  EXPECT_THROW(run.rle.Write(same.data(), 16), Errors);
}

// A rider set up for a given width and depth that writes to its own Sink. The rider is given the
// address of the `sink` member, so a Rider must not be copied or moved afterwards; tests that need
// to replace one hold it by unique_ptr.
struct Rider {
  TLTargaRider rider;
  Sink sink;
  Rider(std::uint16_t width, std::uint8_t depth, bool rle = false) {
    targa::Header h;
    // Only marks the header as run-length coded. No coder is put in between; a test that wants one
    // attaches it and calls SetChannel again.
    h.bytes[targa::kImageType] = rle ? 10 : 2;
    h.SetWord(targa::kWidth, width);
    // The height does not limit Write: tests below send five rows through a header of height 1.
    h.SetWord(targa::kHeight, 1);
    h.bytes[targa::kPixelDepth] = depth;
    rider.Setup(h, nullptr);
    rider.SetChannel(&sink);
  }
};

// Turns the exception into a value that EXPECT_EQ can compare, and returns Errors(0) if Write
// finishes normally.
Errors ThrownBy(TLTargaRider& r, const Bytes& row, std::int32_t count) {
  try {
    r.Write(row.data(), count);
  } catch (Errors e) {
    return e;
  }
  return Errors(0);
}

TEST(TargaRiderWriteTest, ThirtyTwoAndTwentyFourBits) {
  Bytes row = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  Rider r32(3, 32);
  EXPECT_EQ(r32.rider.Write(row.data(), 12), 12);
  EXPECT_EQ(r32.sink.bytes, row);
  Rider r24(3, 24);
  // Callers always pass 4 bytes per pixel, and the returned count refers to those. At 24 bits each
  // fourth byte is dropped, so 12 bytes in give 9 bytes out.
  EXPECT_EQ(r24.rider.Write(row.data(), 12), 12);
  EXPECT_EQ(r24.sink.bytes, (Bytes{1, 2, 3, 5, 6, 7, 9, 10, 11}));
}

// The 5-5-5 word that one pixel becomes at dither offset d.
std::uint16_t Expected555(const std::uint8_t* bgra, unsigned d) {
  // The offset is added before the low three bits are cut off, so 100 becomes 12 with offset 3 and
  // 13 with offset 4. The cap is needed at the top: 255 + 7 = 262 would give 32, which no longer
  // fits in five bits.
  auto q = [d](unsigned c) { return std::min(31u, (c + d) >> 3); };
  // Red takes bits 10 to 14, green 5 to 9 and blue 0 to 4. Bit 15 stays clear, and the fourth
  // input byte is not used.
  return std::uint16_t(q(bgra[2]) << 10 | q(bgra[1]) << 5 | q(bgra[0]));
}

std::uint16_t WordAt(const Bytes& b, std::size_t i) {
  return std::uint16_t(b[2 * i] | b[2 * i + 1] << 8);
}

TEST(TargaRiderWriteTest, SixteenBitsWhiteAndBlackAtEveryPhase) {
  // Dithering must not disturb the two ends: 255 gives 31 at every offset because of the cap, and
  // 0 + 7 still shifts down to 0.
  for (auto [value, word] : {std::pair<int, int>{255, 0x7FFF}, {0, 0}}) {
    Rider r(64, 16);  // 64 pixels pass through every offset of the sequence
    Bytes row(64 * 4, std::uint8_t(value));
    r.rider.Write(row.data(), std::int32_t(row.size()));
    ASSERT_EQ(r.sink.bytes.size(), 128u);
    for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(WordAt(r.sink.bytes, i), word) << i;
  }
}

TEST(TargaRiderWriteTest, SixteenBitsDitherRunsOnAcrossRows) {
  const unsigned kSequence[64] = {7, 1, 6, 0, 5, 3, 4, 0, 3, 3, 2, 4, 3, 2, 2, 4, 1, 5, 7, 0, 6, 1,
                                  7, 1, 2, 4, 2, 5, 2, 3, 5, 5, 7, 1, 7, 3, 7, 1, 6, 0, 3, 4, 2, 4,
                                  2, 5, 1, 3, 6, 3, 7, 0, 6, 2, 7, 1, 1, 4, 3, 5, 2, 4, 3, 5};
  const std::uint16_t width = 37;  // rows end at different points of the sequence
  Rider r(width, 16);
  // The starting point depends on the clock, so it has to be read before the first write; every
  // expected word is worked out from it.
  const std::int32_t start = r.rider.DitherPhase();
  EXPECT_GE(start, 0);
  EXPECT_LT(start, 8);  // seeded from the clock's milliseconds
  Bytes row(std::size_t(width) * 4);
  std::vector<Bytes> rows;
  for (int n = 0; n < 5; ++n) {
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = std::uint8_t(i * 37 + n * 101 + 3);
    rows.push_back(row);
    r.rider.Write(row.data(), std::int32_t(row.size()));
  }
  ASSERT_EQ(r.sink.bytes.size(), 5u * width * 2);
  // Counts pixels over all rows and is not reset at a row's start. With a start of 5, row 2 begins
  // at offset (5 + 74) % 64 = 15.
  std::size_t k = 0;
  for (const Bytes& in : rows)
    for (std::size_t x = 0; x < width; ++x, ++k)
      ASSERT_EQ(WordAt(r.sink.bytes, k), Expected555(&in[x * 4], kSequence[(start + k) % 64]))
          << "pixel " << k;
  // 185 pixels have passed by now, so the rider must stand where the next row would continue: from
  // a start of 5 that is 190 % 64 = 62.
  EXPECT_EQ(r.rider.DitherPhase(), std::int32_t((start + k) % 64));
}

TEST(TargaRiderWriteTest, RefusedRows) {
  Bytes row(16, 0);
  TLTargaRider lone;
  targa::Header h;
  h.SetWord(targa::kWidth, 4);
  h.bytes[targa::kPixelDepth] = 32;
  lone.Setup(h, nullptr);
  EXPECT_EQ(ThrownBy(lone, row, 16), errWrite);  // no channel

  Rider r(4, 32);
  // 15 bytes are not even whole pixels; the 12 bytes below are whole pixels, but one short of the
  // row.
  EXPECT_EQ(ThrownBy(r.rider, row, 15), errBadParameter);
  EXPECT_EQ(ThrownBy(r.rider, row, 12), errBadParameter);  // not whole rows of the header's width
  EXPECT_EQ(ThrownBy(r.rider, row, 0), errBadParameter);
  EXPECT_EQ(ThrownBy(r.rider, row, -4), errBadParameter);
  // The byte count is right for the width, so it is the depth of 8 that is refused, with an error
  // of its own.
  Rider grey(4, 8);
  EXPECT_EQ(ThrownBy(grey.rider, row, 16), errNotImplemented);
  for (std::uint8_t depth : {32, 24, 16}) {
    Rider s(4, depth);
    // Each depth must compare the channel's return value with what it sent and throw when they
    // differ.
    s.sink.shortAt = 1;
    EXPECT_EQ(ThrownBy(s.rider, row, 16), errWrite) << int(depth);
  }
}

// Several rows in one call: the same bytes as one call per row, the dither
// phase running on; converted rows reach the channel in one write, caller's
// rows (32 bits) and run-length rows one by one.
TEST(TargaRiderWriteTest, SeveralRowsInOneCall) {
  const std::uint16_t width = 37;
  const int rows = 5;
  Bytes picture(std::size_t(width) * 4 * rows);
  for (std::size_t i = 0; i < picture.size(); ++i)
    picture[i] = std::uint8_t(i % 29 < 9 ? 7 : i * 37 + 3);  // runs and raw stretches
  const std::int32_t rowBytes = width * 4;
  for (std::uint8_t depth : {32, 24, 16}) {
    for (bool rle : {false, true}) {
      SCOPED_TRACE(testing::Message() << int(depth) << " bits, rle " << rle);
      // Both start at the clock's phase; set up again if a millisecond passed between.
      auto oneRider = std::make_unique<Rider>(width, depth, rle);
      auto allRider = std::make_unique<Rider>(width, depth, rle);
      // Setup takes the dither phase from the clock, and two riders with different phases would
      // write different 16-bit words. A hundred tries bound the loop, and the ASSERT after it
      // stops the test if they never agreed.
      for (int i = 0; i < 100 && oneRider->rider.DitherPhase() != allRider->rider.DitherPhase();
           ++i) {
        oneRider = std::make_unique<Rider>(width, depth, rle);
        allRider = std::make_unique<Rider>(width, depth, rle);
      }
      ASSERT_EQ(oneRider->rider.DitherPhase(), allRider->rider.DitherPhase());
      Rider& one = *oneRider;
      Rider& all = *allRider;
      TLTargaRLEChannel oneCoder, allCoder;
      TLChannel* oneTop = &one.sink;
      TLChannel* allTop = &all.sink;
      if (rle) {
        // The coders sit on the sinks as the exporter stacks them.
        oneCoder.SetPixelSize(depth / 8);
        // The coder sees pixels after conversion, so its pixel size is 4, 3 or 2 bytes and not the
        // 4 of the caller's rows.
        allCoder.SetPixelSize(depth / 8);
        (void)oneCoder.Attach(std::make_unique<Sink>());
        (void)allCoder.Attach(std::make_unique<Sink>());
        oneTop = &oneCoder;
        allTop = &allCoder;
        // Replaces the Sink set by the constructor. From here on that Sink receives nothing, and
        // the output has to be read from the one below the coder.
        one.rider.SetChannel(oneTop);
        all.rider.SetChannel(allTop);
      }
      for (int r = 0; r < rows; ++r)
        ASSERT_EQ(one.rider.Write(&picture[std::size_t(r) * rowBytes], rowBytes), rowBytes);
      ASSERT_EQ(all.rider.Write(picture.data(), rowBytes * rows), rowBytes * rows);
      // The cast holds because the channel attached below each coder is a Sink made in this test.
      const Sink& oneSink = rle ? static_cast<const Sink&>(*oneCoder.Lower()) : one.sink;
      const Sink& allSink = rle ? static_cast<const Sink&>(*allCoder.Lower()) : all.sink;
      EXPECT_EQ(allSink.bytes, oneSink.bytes);
      // At 32 bits, or with run-length coding, five rows mean five writes. Rows converted to 24 or
      // 16 bits without coding are gathered into one.
      EXPECT_EQ(allSink.writes, rle || depth == 32 ? rows : 1);
      EXPECT_EQ(all.rider.DitherPhase(), one.rider.DitherPhase());
    }
  }
}

}  // namespace
}  // namespace zel
