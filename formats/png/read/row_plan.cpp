/*
 * Lays out the filtered rows pass by pass under one running number, from which a row's size can be
 * found again.
 */
#include "formats/png/read/row_plan.h"

#include "formats/png/png_format.h"

namespace zel::png {

RowPlan RowPlan::For(std::uint32_t width, std::uint32_t height, int bitsPerPixel, bool interlaced) {
  RowPlan plan;
  const int passes = interlaced ? 7 : 1;
  plan.passFirst.assign(std::size_t(passes), 0);
  plan.passRows.assign(std::size_t(passes), 0);
  plan.passBytes.assign(std::size_t(passes), 0);
  std::int64_t rows = 0;
  for (int p = 0; p < passes; ++p) {
    const Adam7Pass pass = interlaced ? kAdam7[p] : kWholeImage;
    const std::uint32_t w = pass.Columns(width), h = pass.Rows(height);
    plan.passFirst[std::size_t(p)] = rows;
    if (w == 0 || h == 0) continue;
    plan.passRows[std::size_t(p)] = std::int32_t(h);
    // Bits round up to whole bytes, then the filter byte is added: 10 pixels of 1 bit take 2 + 1 =
    // 3 bytes.
    plan.passBytes[std::size_t(p)] = (std::size_t(w) * std::size_t(bitsPerPixel) + 7) / 8 + 1;
    rows += h;
  }
  plan.rows = rows;
  return plan;
}

std::size_t RowPlan::RowSize(std::int64_t g) const {
  // An empty pass has the same first row as the pass after it, so the search runs from the last
  // pass and steps over those without rows.
  for (std::size_t p = passFirst.size(); p-- > 0;)
    if (passRows[p] > 0 && g >= passFirst[p]) return passBytes[p];
  return 0;
}

std::int64_t RowPlan::Bytes() const {
  std::int64_t total = 0;
  for (std::size_t p = 0; p < passBytes.size(); ++p)
    total += std::int64_t(passBytes[p]) * passRows[p];
  return total;
}

}  // namespace zel::png
