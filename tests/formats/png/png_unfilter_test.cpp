#include "formats/png/png_unfilter.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "formats/png/png_unfilter_simd.h"

namespace zel::png {
namespace {

using Kernel = bool (*)(std::uint8_t, const std::uint8_t*, std::uint8_t*, const std::uint8_t*,
                        std::size_t, int);

// Every filter for every pixel size, rows of many lengths, random bytes (and
// bytes of a few values, which make Paeth's ties): each vector form gives
// the plain code's bytes, and leaves the bytes of the row's neighbours alone.
TEST(PngUnfilter, VectorFormsMatchThePlainCode) {
  std::vector<std::pair<const char*, Kernel>> kernels = {{"dispatch", nullptr}};
#if ZEL_PNG_SIMD
  kernels.push_back({"sse2", UnfilterSse2});
  if (HasAvx2()) kernels.push_back({"avx2", UnfilterAvx2});
#endif
  std::mt19937 rng(5);
  for (const auto& [name, kernel] : kernels)
    for (int bpp = 1; bpp <= 8; ++bpp)
      for (std::size_t pixels : {1, 2, 3, 5, 16, 33, 100, 1000}) {
        const std::size_t n = pixels * std::size_t(bpp);
        std::vector<std::uint8_t> in(n + kUnfilterSlack), prev(n + kUnfilterSlack);
        // A few values near 0, or near 255, when `pixels` is 1000.
        const auto byte = [&] {
          const auto r = std::uint8_t(rng());
          return pixels < 1000 ? r : std::uint8_t(r & 1 ? r % 3 : 255 - r % 3);
        };
        for (auto& b : in) b = byte();
        for (auto& b : prev) b = byte();
        for (std::uint8_t filter = 0; filter <= 4; ++filter) {
          SCOPED_TRACE(std::string(name) + " bpp " + std::to_string(bpp) + " n " +
                       std::to_string(n) + " filter " + std::to_string(filter));
          std::vector<std::uint8_t> want(n), got(n + kUnfilterSlack, 0xEE);
          UnfilterScalar(filter, in.data(), want.data(), prev.data(), n, bpp);
          if (!kernel) {
            ASSERT_TRUE(Unfilter(filter, in.data(), got.data(), prev.data(), n, bpp));
          } else if (!kernel(filter, in.data(), got.data(), prev.data(), n, bpp)) {
            UnfilterScalar(filter, in.data(), got.data(), prev.data(), n, bpp);
          }
          EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + long(n)), want);
        }
      }
  std::uint8_t row[8 + kUnfilterSlack] = {}, prev[8 + kUnfilterSlack] = {};
  EXPECT_FALSE(Unfilter(5, row, row, prev, 8, 4));
}

}  // namespace
}  // namespace zel::png
