/*
 * Decodes the filtered rows one after another with zlib, fed at most one piece of one chunk at a
 * time and given output room for the current row only. A row is published once it is full, and a
 * failure returns the row it happened in. After the last row the stream is read on, so that a
 * broken chunk there still fails the image.
 */
#include "formats/png/read/inflate_exact.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

namespace zel::png {

std::int64_t InflateExact(IdatCursor& in, const RowPlan& plan, RowRing& ring, bool wait,
                          std::int64_t from, bool* stopped) {
  z_stream zs{};
  if (inflateInit2(&zs, 0) != Z_OK) return from;
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};
  std::vector<std::uint8_t> piece(kPiece), scratch;
  bool started = false, ended = false;

  const auto read = [&]() -> bool {
    if (!in.NextChunk()) return false;
    const std::uint32_t n = std::min(kPiece, in.Left());
    if (!in.Read(piece.data(), n)) return false;
    zs.next_in = piece.data();
    zs.avail_in = n;
    return true;
  };
  // Rows below `from` are already with the consumer, so a failure while decoding them again never
  // reports less: with `from` 5, a failure in row 2 returns 5.
  const auto failAt = [&](std::int64_t g) { return std::max(g, from); };

  for (std::int64_t g = 0; g < plan.rows; ++g) {
    const std::size_t rowSize = plan.RowSize(g);
    std::uint8_t* out;
    if (g < from) {
      scratch.resize(rowSize);
      out = scratch.data();
    } else {
      if (wait && !WaitForSlot(ring, g)) {
        *stopped = true;
        return g;
      }
      out = ring.Slot(g);
    }
    zs.next_out = out;
    std::size_t outLeft = rowSize;
    do {
      if (zs.avail_in == 0 && !read()) return failAt(g);
      if (!started && zs.avail_in > 0) {
        // The high four bits of the first zlib byte are log2 of the window size less 8: 0x78 gives
        // 7, which is 32 KiB, the largest allowed.
        if ((zs.next_in[0] >> 4) > 7) return failAt(g);
        started = true;
      }
      zs.avail_out = uInt(outLeft);
      const int ret = inflate(&zs, Z_NO_FLUSH);
      outLeft = zs.avail_out;
      zs.avail_out = 0;
      if (ret == Z_STREAM_END) {
        ended = true;
        break;
      }
      if (ret != Z_OK) return failAt(g);
    } while (outLeft > 0);
    if (outLeft > 0) return failAt(g);
    if (g >= from) Publish(ring, g + 1);
  }

  // After the last row libpng reads on until the stream ends, but only a
  // missing or damaged chunk stops it; a zlib error here is a warning.
  if (!ended) {
    std::uint8_t tmp[1024];
    std::size_t made = 0;
    do {
      if (zs.avail_in == 0 && !read()) return failAt(plan.rows);
      zs.next_out = tmp;
      zs.avail_out = sizeof tmp;
      const int ret = inflate(&zs, Z_NO_FLUSH);
      made += sizeof tmp - zs.avail_out;
      if (ret != Z_OK) break;
    } while (made > 0);
  }
  if (!in.EndChunk()) return failAt(plan.rows);
  return RowRing::kReadable;
}

}  // namespace zel::png
