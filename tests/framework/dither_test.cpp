#include "framework/dither.h"

#include <gtest/gtest.h>

#include <vector>

namespace zel {
namespace {

// The vector path gives the words and the end phase of the pixel-at-a-time rule.
TEST(DitherTest, EveryPhaseAndLengthMatchesThePixelRule) {
  std::uint32_t seed = 99;
  std::vector<std::uint8_t> in(4 * 40);
  for (auto& b : in) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  in[0] = in[1] = in[2] = 255;  // saturating channels
  in[4] = in[5] = in[6] = 250;
  for (std::int32_t phase = 0; phase < 64; ++phase) {
    for (std::int32_t count = 0; count <= 40; ++count) {
      std::vector<std::uint8_t> fast(2 * 40, 0xCD), slow(2 * 40, 0xCD);
      std::int32_t p1 = phase, p2 = phase;
      Dither555(in.data(), fast.data(), count, p1);
      detail::Dither555Scalar(in.data(), slow.data(), count, p2);
      ASSERT_EQ(fast, slow) << "phase " << phase << " count " << count;
      ASSERT_EQ(p1, p2);
    }
  }
}

}  // namespace
}  // namespace zel
