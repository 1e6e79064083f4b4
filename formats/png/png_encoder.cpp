#include "formats/png/png_encoder.h"

#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "formats/png/png_choice.h"
#include "formats/png/png_format.h"
#include "framework/errors.h"

namespace zel::png {
namespace {


enum : unsigned { kNone = 1, kSub = 2, kUp = 4, kAvg = 8, kPaeth = 16 };

// deflate's window, and so the most of the preceding data a band can use.
constexpr std::size_t kWindow = 32768;
// Strips, the units of work: about 128 to an image, each at least kMinStrip
// and at most kMaxStrip of filtered data (whole rows), so a strip's start-up
// stays small beside its work and the strips in flight stay a few MiB each.
constexpr std::uint64_t kStripsPerImage = 128;
constexpr std::uint64_t kMinStrip = 128 * 1024;
constexpr std::uint64_t kMaxStrip = 4 * 1024 * 1024;
// A band after the first costs its stream a sync flush and a new block, and
// the blocks after it end elsewhere than the single stream's: typically 5 to
// 75 bytes more, or fewer. Bands but the last deflate to at least this much,
// and so does the first, which costs nothing and pays for the last, so the
// bands add less than 0.25 % to the stream.
constexpr std::size_t kMinBandOutput = 32 * 1024;
// zlib's fast levels, 1 to 3, leave the strings inside a long match out of
// the hash, so a band's start, which has every string of its window, matches
// unlike the single stream, and on data of long matches its parse can keep a
// worse course to the band's end (one cut made a smooth 512 × 4096 image
// 4.5 % larger at level 3). There a band starts only at a strip that
// deflates to at least 1 / kMaxCutRatio of its size: data of literals and
// short matches, whose strings both streams hash, so that their parses meet
// again within a few bytes. An image smooth throughout is then one band.
constexpr std::uint64_t kMaxCutRatio = 8;
// zlib is fed at most this much at once, so a cancel is seen soon.
constexpr std::size_t kPiece = 64 * 1024;
// The single stream's data is kept until this much is ready for one chunk.
constexpr std::size_t kChunkBytes = 256 * 1024;
// libpng's compression buffer: zlib is called with this much output room.
constexpr std::size_t kZlibBuffer = 8192;

void Be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}

// A byte buffer that grows without clearing what it adds.
class Bytes {
 public:
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::uint8_t* end() { return data_.get() + size_; }
  std::size_t room() const { return capacity_ - size_; }
  void Clear() { size_ = 0; }
  void Grow(std::size_t added) { size_ += added; }
  void Reserve(std::size_t room) {
    if (capacity_ - size_ >= room) return;
    const std::size_t capacity = std::max(size_ + room, capacity_ * 2);
    std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[capacity]);
    if (size_) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
  }
  void Append(const std::uint8_t* p, std::size_t n) {
    Reserve(n);
    std::memcpy(end(), p, n);
    size_ += n;
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// One pass of the image (the whole image when not interlaced) as rows of the
// filtered stream. Empty passes have no rows and are left out.
struct Pass {
  int index = 0;           // Adam7 pass, 0 when not interlaced
  std::int32_t width = 0;  // pixels in a row of the pass
  std::int32_t rows = 0;
  std::int64_t firstRow = 0;  // index of its first row among all rows
  std::size_t rowBytes = 0;   // without the filter byte
};

int Channels(int colorType) {
  static const int channels[7] = {1, 0, 3, 1, 2, 0, 4};
  return channels[colorType];
}

struct Layout {
  explicit Layout(const EncodeImage& source)
      : image(source),
        channels(Channels(source.colorType)),
        bits(channels * source.bitDepth),
        pixelBytes(std::max(1, bits / 8)) {
    const int count = image.interlaced ? 7 : 1;
    // The filled count grows by width ÷ passes for every image row of every
    // pass, as when the rows went to libpng one at a time.
    step = image.width / count;
    for (int p = 0; p < count; ++p) {
      const Adam7Pass a = image.interlaced ? kAdam7[p] : kWholeImage;
      Pass pass;
      pass.index = p;
      pass.width = std::int32_t(a.Columns(std::uint32_t(image.width)));
      pass.rows = std::int32_t(a.Rows(std::uint32_t(image.height)));
      if (pass.width == 0 || pass.rows == 0) {
        residual += std::int64_t(image.height) * step;
        continue;
      }
      pass.firstRow = rows;
      pass.rowBytes = (std::size_t(pass.width) * std::size_t(bits) + 7) / 8;
      rows += pass.rows;
      maxRowBytes = std::max(maxRowBytes, pass.rowBytes);
      bytes += std::uint64_t(pass.rows) * (pass.rowBytes + 1);
      passes.push_back(pass);
    }
    // libpng tries fewer filters on an image of one row or one column.
    filters = kNone | kSub | kUp | kAvg | kPaeth;
    if (image.height == 1) filters &= ~unsigned(kUp | kAvg | kPaeth);
    if (image.width == 1) filters &= ~unsigned(kSub | kAvg | kPaeth);
    // and none but None on palette and low-depth images.
    if (image.colorType == 3 || image.bitDepth < 8) filters = kNone;
  }

  const Pass& PassOf(std::int64_t row) const {
    std::size_t p = 0;
    while (p + 1 < passes.size() && passes[p + 1].firstRow <= row) ++p;
    return passes[p];
  }

  // The filled count for row j of a pass: its share of the image rows.
  std::int32_t Weight(const Pass& pass, std::int32_t j) const {
    if (!image.interlaced) return step;
    const auto y0 = std::int32_t(kAdam7[pass.index].y0), dy = std::int32_t(kAdam7[pass.index].dy);
    const std::int32_t low = j == 0 ? 0 : y0 + j * dy;
    const std::int32_t high = j == pass.rows - 1 ? image.height : y0 + (j + 1) * dy;
    return (high - low) * step;
  }

  // The raw bytes of row j of a pass, in the file's order (red, green,
  // blue, alpha for RGBA).
  void RawRow(const Pass& pass, std::int32_t j, std::uint8_t* out) const {
    const Adam7Pass& a = image.interlaced ? kAdam7[pass.index] : kWholeImage;
    const std::int32_t y = std::int32_t(a.y0) + j * std::int32_t(a.dy);
    const auto x0 = std::int32_t(a.x0), dx = std::int32_t(a.dx);
    if (image.samples) {
      const std::size_t c = std::size_t(channels), from = std::size_t(image.sampleChannels);
      const std::uint16_t* src = image.samples + std::size_t(y) * std::size_t(image.width) * from;
      for (std::int32_t k = 0; k < pass.width; ++k) {
        const std::uint16_t* s = src + std::size_t(x0 + k * dx) * from;
        for (std::size_t i = 0; i < c; ++i) {
          out[2 * (std::size_t(k) * c + i)] = std::uint8_t(s[i] >> 8);
          out[2 * (std::size_t(k) * c + i) + 1] = std::uint8_t(s[i]);
        }
      }
      return;
    }
    const std::uint8_t* src =
        image.pixels + std::size_t(image.height - 1 - y) * std::size_t(image.width) * 4;
    if (image.colorType != 6) {
      OtherRow(src + std::size_t(x0) * 4, std::size_t(dx) * 4, pass, out);
      return;
    }
    if (!image.interlaced) {
      SwapRedBlue(src, out, pass.width);
      return;
    }
    for (std::int32_t k = 0; k < pass.width; ++k) {
      const std::uint8_t* s = src + std::size_t(x0 + k * dx) * 4;
      out[4 * k] = s[2];
      out[4 * k + 1] = s[1];
      out[4 * k + 2] = s[0];
      out[4 * k + 3] = s[3];
    }
  }

  // A row of a colour type but RGBA from every `step` bytes of BGRA pixels.
  void OtherRow(const std::uint8_t* s, std::size_t step, const Pass& pass,
                std::uint8_t* out) const {
    const std::int32_t w = pass.width;
    switch (image.colorType) {
      case 2:
        for (std::int32_t k = 0; k < w; ++k, s += step, out += 3) {
          out[0] = s[2];
          out[1] = s[1];
          out[2] = s[0];
        }
        return;
      case 4:
        for (std::int32_t k = 0; k < w; ++k, s += step, out += 2) {
          out[0] = s[0];
          out[1] = s[3];
        }
        return;
      default: break;
    }
    const int depth = image.bitDepth;
    const bool palette = image.colorType == 3;
    if (depth == 8) {
      for (std::int32_t k = 0; k < w; ++k, s += step) {
        std::uint32_t v;
        std::memcpy(&v, s, 4);
        out[k] = palette ? std::uint8_t(image.colours->IndexOf(v)) : s[0];
      }
      return;
    }
    // Samples packed from the high bits of each byte down.
    const int scale = 255 / ((1 << depth) - 1);
    std::memset(out, 0, pass.rowBytes);
    for (std::int32_t k = 0; k < w; ++k, s += step) {
      std::uint32_t v;
      std::memcpy(&v, s, 4);
      const unsigned sample =
          palette ? unsigned(image.colours->IndexOf(v)) : unsigned(s[0] / scale);
      const std::size_t bit = std::size_t(k) * std::size_t(depth);
      out[bit / 8] |= std::uint8_t(sample << (8 - depth - int(bit % 8)));
    }
  }

  static void SwapRedBlue(const std::uint8_t* src, std::uint8_t* out, std::int32_t pixels) {
    if constexpr (std::endian::native == std::endian::little) {
      for (std::int32_t k = 0; k < pixels; ++k) {
        std::uint32_t v;
        std::memcpy(&v, src + 4 * k, 4);
        v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
        std::memcpy(out + 4 * k, &v, 4);
      }
    } else {
      for (std::int32_t k = 0; k < pixels; ++k) {
        out[4 * k] = src[4 * k + 2];
        out[4 * k + 1] = src[4 * k + 1];
        out[4 * k + 2] = src[4 * k];
        out[4 * k + 3] = src[4 * k + 3];
      }
    }
  }

  EncodeImage image;
  int channels = 4;
  int bits = 32;       // a pixel's
  int pixelBytes = 4;  // the filters' distance to the left neighbour: at least 1
  std::vector<Pass> passes;
  std::int64_t rows = 0;
  std::uint64_t bytes = 0;  // the whole filtered stream
  std::size_t maxRowBytes = 0;
  unsigned filters = 0;
  std::int32_t step = 0;
  std::int64_t residual = 0;  // the filled count of the empty passes
};

// libpng's adaptive filter: of the filters allowed, the one whose bytes, read
// as signed, have the smallest sum of absolute values; a tie goes to the
// earlier of None, Sub, Up, Average, Paeth; the left neighbour is
// `pixelBytes` back (1 to 8).
class RowFilter {
 public:
  RowFilter(std::size_t maxBytes, unsigned filters, int pixelBytes = 4)
      : filters_(filters), bpp_(std::size_t(pixelBytes)) {
    for (auto& raw : raw_) {
      raw.reset(new std::uint8_t[kPad + maxBytes]);
      std::memset(raw.get(), 0, kPad);  // the left neighbours of the first pixel, and None's byte
    }
    const std::uint8_t types[4] = {1, 2, 3, 4};
    for (int f = 0; f < 4; ++f) {
      out_[f].reset(new std::uint8_t[1 + maxBytes]);
      out_[f][0] = types[f];
    }
  }

  // Where the next raw row goes, and the one before it.
  std::uint8_t* Current() { return raw_[current_].get() + kPad; }
  std::uint8_t* Previous() { return raw_[current_ ^ 1].get() + kPad; }

  // Filters the row in Current() against Previous(), or against zeros for
  // the first row of a pass; returns the filter byte and the filtered bytes,
  // valid until the next row is put in place. The row then becomes Previous().
  const std::uint8_t* Filter(std::size_t n, bool firstOfPass) {
    if (firstOfPass) std::memset(Previous(), 0, n);
    const std::uint8_t* chosen = raw_[current_].get() + kPad - 1;
    if (filters_ != kNone) chosen = Choose(n);
    current_ ^= 1;
    return chosen;
  }

 private:
  static constexpr std::size_t kPad = 16;

  static unsigned Cost(std::uint8_t v) { return v < 128 ? v : 256 - v; }

  const std::uint8_t* Choose(std::size_t n) {
    const std::uint8_t* x = Current();
    const std::uint8_t* b = Previous();
    std::uint8_t* sub = out_[0].get() + 1;
    std::uint8_t* up = out_[1].get() + 1;
    std::uint8_t* avg = out_[2].get() + 1;
    std::uint8_t* paeth = out_[3].get() + 1;
    std::uint64_t sums[5] = {};
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    __m128i acc[5] = {zero, zero, zero, zero, zero};
    auto cost = [&](__m128i d) {
      return _mm_sad_epu8(_mm_min_epu8(d, _mm_sub_epi8(zero, d)), zero);
    };
    auto abs16 = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
    auto predict = [&](__m128i a, __m128i bb, __m128i c) {
      __m128i pa = _mm_sub_epi16(bb, c), pb = _mm_sub_epi16(a, c);
      __m128i pc = abs16(_mm_add_epi16(pa, pb));
      pa = abs16(pa);
      pb = abs16(pb);
      const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
      const __m128i notB = _mm_cmpgt_epi16(pb, pc);
      const __m128i bOrC = _mm_or_si128(_mm_and_si128(notB, c), _mm_andnot_si128(notB, bb));
      return _mm_or_si128(_mm_and_si128(notA, bOrC), _mm_andnot_si128(notA, a));
    };
    for (; i + 16 <= n; i += 16) {
      const __m128i vx = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
      const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i - bpp_));
      const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
      const __m128i vc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i - bpp_));
      const __m128i ds = _mm_sub_epi8(vx, va);
      const __m128i du = _mm_sub_epi8(vx, vb);
      const __m128i mean =
          _mm_sub_epi8(_mm_avg_epu8(va, vb), _mm_and_si128(_mm_xor_si128(va, vb), one));
      const __m128i dv = _mm_sub_epi8(vx, mean);
      const __m128i lo = predict(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero),
                                 _mm_unpacklo_epi8(vc, zero));
      const __m128i hi = predict(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero),
                                 _mm_unpackhi_epi8(vc, zero));
      const __m128i dp = _mm_sub_epi8(vx, _mm_packus_epi16(lo, hi));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(sub + i), ds);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(up + i), du);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(avg + i), dv);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(paeth + i), dp);
      acc[0] = _mm_add_epi64(acc[0], cost(vx));
      acc[1] = _mm_add_epi64(acc[1], cost(ds));
      acc[2] = _mm_add_epi64(acc[2], cost(du));
      acc[3] = _mm_add_epi64(acc[3], cost(dv));
      acc[4] = _mm_add_epi64(acc[4], cost(dp));
    }
    for (int f = 0; f < 5; ++f) {
      std::uint64_t lanes[2];
      _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), acc[f]);
      sums[f] = lanes[0] + lanes[1];
    }
#endif
    // The bytes before the row's start are zeros: the first pixel's left
    // and upper-left neighbours.
    const std::uint8_t* left = x - bpp_;
    const std::uint8_t* upperLeft = b - bpp_;
    for (; i < n; ++i) {
      const int a = left[i], above = b[i], c = upperLeft[i];
      const int pa = std::abs(above - c), pb = std::abs(a - c), pc = std::abs(a + above - 2 * c);
      const int predicted = pa <= pb && pa <= pc ? a : pb <= pc ? above : c;
      sub[i] = std::uint8_t(x[i] - a);
      up[i] = std::uint8_t(x[i] - above);
      avg[i] = std::uint8_t(x[i] - ((a + above) >> 1));
      paeth[i] = std::uint8_t(x[i] - predicted);
      sums[0] += Cost(x[i]);
      sums[1] += Cost(sub[i]);
      sums[2] += Cost(up[i]);
      sums[3] += Cost(avg[i]);
      sums[4] += Cost(paeth[i]);
    }
    const std::uint8_t* best = Current() - 1;
    std::uint64_t least = sums[0];
    for (int f = 1; f < 5; ++f) {
      if ((filters_ & (1u << f)) && sums[f] < least) {
        least = sums[f];
        best = out_[f - 1].get();
      }
    }
    return best;
  }

  unsigned filters_;
  std::size_t bpp_;
  std::unique_ptr<std::uint8_t[]> raw_[2];
  std::unique_ptr<std::uint8_t[]> out_[4];  // Sub, Up, Average, Paeth
  int current_ = 0;
};

// A deflate stream, ended with the object.
class Deflater {
 public:
  Deflater(int level, int windowBits, int strategy) {
    if (deflateInit2(&z_, level, Z_DEFLATED, windowBits, 8, strategy) != Z_OK) throw errWrite;
  }
  ~Deflater() { deflateEnd(&z_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  z_stream* operator->() { return &z_; }
  z_stream* get() { return &z_; }

 private:
  z_stream z_{};
};

// libpng keeps the stream's header honest about small images: the window it
// declares shrinks to the smallest that holds all the data.
void ShrinkDeclaredWindow(std::uint8_t* data, std::uint64_t dataSize) {
  if (dataSize > 16384) return;
  unsigned cmf = data[0];
  if ((cmf & 0x0F) != 8 || (cmf & 0xF0) > 0x70) return;
  unsigned info = cmf >> 4;
  unsigned half = 1u << (info + 7);
  if (dataSize > half) return;
  do {
    half >>= 1;
    --info;
  } while (info > 0 && dataSize <= half);
  cmf = (cmf & 0x0F) | (info << 4);
  data[0] = std::uint8_t(cmf);
  unsigned flags = data[1] & 0xE0;
  flags += 0x1F - ((cmf << 8) + flags) % 0x1F;
  data[1] = std::uint8_t(flags);
}

// The zlib header deflate writes for a 32 KiB window without a dictionary.
void StreamHeader(int level, int strategy, std::uint8_t* out) {
  if (level == Z_DEFAULT_COMPRESSION) level = 6;
  const unsigned flags = strategy >= Z_HUFFMAN_ONLY || level < 2 ? 0
                         : level < 6                             ? 1
                         : level == 6                            ? 2
                                                                 : 3;
  unsigned header = (Z_DEFLATED + (7u << 4)) << 8 | flags << 6;
  header += 31 - header % 31;
  out[0] = std::uint8_t(header >> 8);
  out[1] = std::uint8_t(header);
}

int Strategy(const Layout& layout) {
  // libpng's choice: filtered data, unless no filter can be used at all.
  return layout.filters == kNone ? Z_DEFAULT_STRATEGY : Z_FILTERED;
}

// The whole image as one stream, deflated as libpng does it: a row at a time,
// into kZlibBuffer bytes of room at a time (which the stored blocks of level
// 0 depend on), with libpng's window for small images.
void WriteOneStream(std::FILE* file, const Layout& layout, const EncodeHooks& hooks) {
  int windowBits = 15;
  if (layout.bytes <= 16384) {
    for (std::uint64_t half = 1u << 14; layout.bytes + 262 <= half; half >>= 1) --windowBits;
  }
  Deflater z(layout.image.level, windowBits, Strategy(layout));
  Bytes pending;
  bool first = true;
  auto writeChunk = [&] {
    if (pending.size() == 0) return;
    if (first) ShrinkDeclaredWindow(pending.data(), layout.bytes);
    first = false;
    WriteChunk(file, "IDAT", pending.data(), pending.size());
    pending.Clear();
  };
  auto room = [&] {
    if (pending.size() >= kChunkBytes) writeChunk();
    pending.Reserve(kZlibBuffer);
    z->next_out = pending.end();
    z->avail_out = uInt(kZlibBuffer);
  };
  room();
  auto compress = [&](const std::uint8_t* data, std::size_t size, int flush) {
    z->next_in = const_cast<Bytef*>(data);
    z->avail_in = uInt(size);
    for (;;) {
      const int result = deflate(z.get(), flush);
      if (z->avail_out == 0) {
        pending.Grow(kZlibBuffer);
        room();
        if (result == Z_OK && flush != Z_NO_FLUSH) continue;
      }
      if (result == Z_OK) {
        if (z->avail_in == 0 && flush == Z_NO_FLUSH) return;
      } else if (result == Z_STREAM_END && flush == Z_FINISH) {
        pending.Grow(kZlibBuffer - z->avail_out);
        return;
      } else {
        throw errWrite;
      }
    }
  };
  RowFilter filter(layout.maxRowBytes, layout.filters, layout.pixelBytes);
  for (const Pass& pass : layout.passes) {
    for (std::int32_t j = 0; j < pass.rows; ++j) {
      layout.RawRow(pass, j, filter.Current());
      compress(filter.Filter(pass.rowBytes, j == 0), pass.rowBytes + 1, Z_NO_FLUSH);
      hooks.addFilled(layout.Weight(pass, j));
      hooks.checkCancel();
    }
  }
  compress(nullptr, 0, Z_FINISH);
  writeChunk();
}

struct Band {
  std::int64_t firstRow = 0, endRow = 0;
};

// Strips of whole rows, fixed by the image alone. A last strip of less than
// half the size joins the one before.
std::vector<Band> Strips(const Layout& layout) {
  const std::uint64_t target = std::clamp(layout.bytes / kStripsPerImage, kMinStrip, kMaxStrip);
  std::vector<Band> strips;
  std::uint64_t size = 0;
  std::int64_t start = 0;
  for (const Pass& pass : layout.passes) {
    for (std::int32_t j = 0; j < pass.rows; ++j) {
      size += pass.rowBytes + 1;
      if (size >= target) {
        strips.push_back({start, pass.firstRow + j + 1});
        start = pass.firstRow + j + 1;
        size = 0;
      }
    }
  }
  if (start < layout.rows) {
    if (!strips.empty() && size < target / 2)
      strips.back().endRow = layout.rows;
    else
      strips.push_back({start, layout.rows});
  }
  return strips;
}

// The stream in bands deflated on several threads, each primed with the 32
// KiB of filtered data before it as a dictionary and ended with a sync flush
// (the last one finishes the stream), so their outputs join into one stream;
// the Adler-32 is combined. Every strip is deflated on its own first, and the
// calling thread takes their outputs in order to gather bands: a band ends
// before a strip once its strips' outputs add up to kMinBandOutput and a band
// may start at that strip (always, but at the fast levels only where the
// strip deflates to at least 1 / kMaxCutRatio of its size). A later band of
// one strip is written as that strip's output, one of several is deflated
// again as one. The first band the calling thread deflates itself, as one
// stream from the first row as far as the strips taken show it to reach, and
// writes as it goes: it is libpng's stream up to the first cut, and all of
// it for an image that gathers into one band, done about when one thread
// would be. So the bands depend on the image alone. At most kInFlight strips
// and bands per thread are held at once.
class BandEncoder {
 public:
  BandEncoder(std::FILE* file, const Layout& layout, std::vector<Band> strips, int threads,
              const EncodeHooks& hooks)
      : file_(file),
        layout_(layout),
        strips_(std::move(strips)),
        hooks_(hooks),
        threads_(threads),
        slots_(std::size_t(threads) * kInFlight),
        released_(strips_.size()) {}

  void Run() {
    Worker own(layout_);  // refuses a level zlib refuses before anything is written
    Worker lead(layout_);
    std::vector<std::thread> helpers;
    for (int t = 0; t < threads_; ++t) {
      try {
        helpers.emplace_back([this] { Help(); });
      } catch (const std::system_error&) {
        break;  // the threads there are do the work
      }
    }
    try {
      // The writer deflates strips and joined bands only when no helper could be started.
      WriteBands(helpers.empty() ? &own : nullptr, lead);
    } catch (...) {
      Fail();
    }
    {
      std::lock_guard guard(mutex_);
      stop_ = true;
    }
    ready_.notify_all();
    for (auto& t : helpers) t.join();
    if (error_) throw *error_;
  }

 private:
  static constexpr int kInFlight = 4;

  struct Output {
    Bytes out;
    uLong adler = 0;
    std::uint64_t length = 0;
    bool ready = false;
  };

  // Strips [first, end) deflated again as one band.
  struct Joined {
    std::size_t first = 0, end = 0;
    Output output;
  };

  // The next data to write: strip `last`'s own output, or `joined`'s, whose
  // last strip it is.
  struct Entry {
    std::size_t last = 0;
    Joined* joined = nullptr;
  };

  // The first band, which the calling thread deflates itself.
  struct Lead {
    std::size_t next = 0;  // its next strip
    std::size_t end = 0;   // it is strips [0, end), once that is known
    bool done = false;
    Bytes out;
  };

  struct Worker {
    explicit Worker(const Layout& layout)
        : z(layout.image.level, -15, Strategy(layout)),
          filter(layout.maxRowBytes, layout.filters, layout.pixelBytes) {}
    Deflater z;
    RowFilter filter;
    Bytes window;  // the filtered rows before a band
  };

  void Fail() {
    Errors e = errWrite;
    try {
      throw;
    } catch (Errors thrown) {
      e = thrown;
    } catch (const std::bad_alloc&) {
      e = errOutOfMemory;
    } catch (...) {
    }
    {
      std::lock_guard guard(mutex_);
      if (!error_) error_ = e;
      stop_ = true;
    }
    ready_.notify_all();
  }

  // All under mutex_.
  Output& SlotOf(std::size_t strip) { return slots_[strip % slots_.size()]; }
  bool CanClaim() const { return next_ < strips_.size() && next_ < free_ + slots_.size(); }
  bool HasWork() const { return claimedJoined_ < joined_.size() || CanClaim(); }
  // Hands strip's slot back; slots come free in the strips' order.
  void Release(std::size_t strip) {
    released_[strip] = true;
    SlotOf(strip).ready = false;
    while (free_ < strips_.size() && released_[free_]) ++free_;
  }

  // Joined bands first, as the writer waits for them; then the next strip.
  void Work(Worker& w, std::unique_lock<std::mutex>& lock) {
    if (claimedJoined_ < joined_.size()) {
      Joined& j = joined_[claimedJoined_++];
      lock.unlock();
      Compress(w, {strips_[j.first].firstRow, strips_[j.end - 1].endRow}, j.first == 0,
               j.end == strips_.size(), false, j.output);
    } else {
      const std::size_t strip = next_++;
      lock.unlock();
      Compress(w, strips_[strip], strip == 0, strip + 1 == strips_.size(), true, SlotOf(strip));
    }
  }

  void Help() {
    try {
      Worker worker(layout_);
      for (;;) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stop_ || HasWork(); });
        if (stop_) return;
        Work(worker, lock);
      }
    } catch (...) {
      Fail();
    }
  }

  // Whether a band may begin at strip s (not the first): see the class comment.
  bool CanStartBand(const Output& s) const {
    const int level = layout_.image.level;
    if (level < 1 || level > 3) return true;
    return s.out.size() * kMaxCutRatio >= s.length;
  }

  // Whether the first band has a strip to deflate, or is complete and is to end.
  bool LeadCanGo() const {
    return !lead_.done && (lead_.end || lead_.next < std::max<std::size_t>(taken_, 1));
  }

  void WriteBands(Worker* own, Worker& lead) {
    uLong adler = 1;
    // The band being gathered: strips [open, taken_), whose own outputs add
    // up to openOutput. The slot of its first strip (but strip 0's) is kept
    // while the band is that strip alone, which is then written as it is.
    std::size_t open = 0, openOutput = 0;
    for (;;) {
      std::unique_lock lock(mutex_);
      if (taken_ == strips_.size() && order_.empty() && lead_.done) return;
      // The bands after the first wait for it.
      const auto headReady = [&] {
        if (!lead_.done || order_.empty()) return false;
        const Entry& e = order_.front();
        return e.joined ? e.joined->output.ready : true;
      };
      // A claimed strip's slot is its own; a kept strip may still hold the slot before.
      const auto canTake = [&] {
        return taken_ < next_ && order_.size() < slots_.size() && SlotOf(taken_).ready;
      };
      ready_.wait(lock, [&] {
        return stop_ || headReady() || canTake() || LeadCanGo() || (own && HasWork());
      });
      if (stop_) return;
      if (headReady()) {
        const Entry e = order_.front();
        lock.unlock();
        Write(e.joined ? e.joined->output.out : SlotOf(e.last).out, e.last + 1 == strips_.size(),
              adler);
        lock.lock();
        order_.pop_front();
        if (e.joined) {
          joined_.pop_front();
          --claimedJoined_;
        } else {
          Release(e.last);
        }
        lock.unlock();
        ready_.notify_all();
        continue;
      }
      if (!canTake()) {
        if (LeadCanGo()) {
          lock.unlock();
          LeadStep(lead, adler);
        } else {
          Work(*own, lock);
        }
        continue;
      }
      // A ready slot is the writer's alone until it is handed back.
      const std::size_t strip = taken_;
      lock.unlock();
      const Output& s = SlotOf(strip);
      adler = strip == 0 ? s.adler : adler32_combine(adler, s.adler, z_off_t(s.length));
      const bool last = strip + 1 == strips_.size();
      const bool newBand = strip > open && openOutput >= kMinBandOutput && CanStartBand(s);
      lock.lock();
      ++taken_;
      if (newBand) {
        EndBand(open, strip);
        open = strip;
        openOutput = 0;
      } else if (strip > open) {
        // Joins the band, which is deflated again as a whole.
        if (strip == open + 1 && open > 0) Release(open);
        Release(strip);
      } else {
        Release(strip);  // strip 0: the lead deflates the first band
      }
      openOutput += s.out.size();
      if (last) EndBand(open, strip + 1);
      lock.unlock();
      ready_.notify_all();
    }
  }

  // Band [first, end) is complete: the first band is the lead's to end;
  // another is queued for writing, as a single strip's own output or as the
  // strips deflated again as one. Under mutex_.
  void EndBand(std::size_t first, std::size_t end) {
    if (first == 0) {
      lead_.end = end;
      return;
    }
    Entry entry{end - 1, nullptr};
    if (end - first > 1) {
      joined_.push_back({first, end, {}});
      entry.joined = &joined_.back();
    }
    order_.push_back(entry);
  }

  // Deflates the first band's next strip, continuing its stream, or ends the
  // band once it has all of its strips; hands what it has to the file.
  void LeadStep(Worker& w, uLong adler) {
    Lead& l = lead_;
    if (l.end && l.next == l.end) {
      const bool last = l.end == strips_.size();
      Deflate(w, l.out, nullptr, 0, last ? Z_FINISH : Z_SYNC_FLUSH);
      l.done = true;
      Write(l.out, last, adler);
      l.out.Clear();
      return;
    }
    const Band& strip = strips_[l.next];
    if (l.next == 0) {
      if (deflateReset(w.z.get()) != Z_OK) throw errWrite;
      std::uint8_t header[2];
      StreamHeader(layout_.image.level, Strategy(layout_), header);
      l.out.Append(header, 2);
    }
    FilterRows(
        w, strip.firstRow, strip.endRow, l.next > 0,
        [&](const std::uint8_t* filtered, std::size_t n, const Pass&, std::int32_t, std::int64_t) {
          Deflate(w, l.out, filtered, n, Z_NO_FLUSH);
          hooks_.checkCancel();
        });
    ++l.next;
    Write(l.out, false, adler);
    l.out.Clear();
  }

  // Adds a band's output to the chunk being gathered, so small outputs share
  // a chunk; the last one brings the Adler-32 and ends the chunk.
  void Write(const Bytes& band, bool last, uLong adler) {
    pending_.Append(band.data(), band.size());
    if (last) {
      std::uint8_t check[4];
      Be32(check, std::uint32_t(adler));
      pending_.Append(check, 4);
    }
    if (last || pending_.size() >= kChunkBytes) {
      WriteChunk(file_, "IDAT", pending_.data(), pending_.size());
      pending_.Clear();
    }
  }

  // Feeds zlib a piece at a time; the band's last piece carries the flush.
  void Deflate(Worker& w, Bytes& out, const std::uint8_t* data, std::size_t size, int flush) {
    z_stream* z = w.z.get();
    do {
      const std::size_t piece = std::min(size, kPiece);
      const int mode = piece == size ? flush : Z_NO_FLUSH;
      z->next_in = const_cast<Bytef*>(data);
      z->avail_in = uInt(piece);
      for (;;) {
        out.Reserve(kPiece);
        z->next_out = out.end();
        z->avail_out = uInt(out.room());
        const int result = deflate(z, mode);
        out.Grow(out.room() - z->avail_out);
        if (result == Z_STREAM_END) break;
        if (result != Z_OK && result != Z_BUF_ERROR) throw errWrite;
        // Done when zlib took everything and left room; the end must come with Z_FINISH.
        if (z->avail_in == 0 && z->avail_out != 0) {
          if (mode == Z_FINISH) throw errWrite;
          break;
        }
      }
      data += piece;
      size -= piece;
      if (size) hooks_.checkCancel();
    } while (size);
  }

  // Gives the band the last kWindow bytes of w.window as history. A
  // dictionary hashes every string, as levels 4 to 9 do, so there the band
  // starts as the single stream would go on; for 1 to 3 see kMaxCutRatio.
  void Prime(Worker& w) {
    const std::size_t keep = std::min(w.window.size(), kWindow);
    const std::uint8_t* history = w.window.data() + w.window.size() - keep;
    if (deflateSetDictionary(w.z.get(), history, uInt(keep)) != Z_OK) throw errWrite;
  }

  // Filters rows [from, to) in order and hands each to `use` with its pass
  // and index in the pass. `resume`: the row before `from` was filtered last.
  template <typename Use>
  void FilterRows(Worker& w, std::int64_t from, std::int64_t to, bool resume, Use use) {
    for (std::int64_t row = from; row < to; ++row) {
      const Pass& pass = layout_.PassOf(row);
      const std::int32_t j = std::int32_t(row - pass.firstRow);
      if (row == from && !resume && j > 0) layout_.RawRow(pass, j - 1, w.filter.Previous());
      layout_.RawRow(pass, j, w.filter.Current());
      use(w.filter.Filter(pass.rowBytes, j == 0), pass.rowBytes + 1, pass, j, row);
    }
  }

  // Deflates the rows of `band` into `output`: after the stream's header when
  // it begins the image, ending the stream when it ends the image. A strip
  // also counts its rows and their Adler-32, which a joined band repeats.
  void Compress(Worker& w, Band band, bool first, bool last, bool strip, Output& output) {
    output.out.Clear();
    output.adler = adler32(0, nullptr, 0);
    output.length = 0;
    if (deflateReset(w.z.get()) != Z_OK) throw errWrite;
    if (first) {
      std::uint8_t header[2];
      StreamHeader(layout_.image.level, Strategy(layout_), header);
      output.out.Append(header, 2);
    }
    // Filtering starts far enough back for a window of filtered data.
    std::int64_t start = band.firstRow;
    for (std::uint64_t size = 0; start > 0 && size < kWindow;)
      size += layout_.PassOf(--start).rowBytes + 1;
    w.window.Clear();
    FilterRows(w, start, band.endRow, false,
               [&](const std::uint8_t* filtered, std::size_t n, const Pass& pass, std::int32_t j,
                   std::int64_t row) {
                 if (row < band.firstRow) {
                   w.window.Append(filtered, n);
                   return;
                 }
                 if (row == band.firstRow && w.window.size()) Prime(w);
                 if (strip) {
                   output.adler = adler32_z(output.adler, filtered, n);
                   output.length += n;
                 }
                 // Adam7's passes are images of their own, each with its
                 // statistics, so inside a band a block ends where a pass
                 // does. The single stream's blocks end wherever zlib's symbol
                 // buffer fills, and one that holds the end of a pass and the
                 // start of the next costs it up to 1.5 KB, which a band,
                 // starting elsewhere, would win or lose by chance. With blocks
                 // that end with the passes, interlaced files come out smaller
                 // (but for the first band, which is libpng's stream).
                 int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
                 if (row + 1 < band.endRow) flush = j + 1 == pass.rows ? Z_BLOCK : Z_NO_FLUSH;
                 Deflate(w, output.out, filtered, n, flush);
                 if (strip) hooks_.addFilled(layout_.Weight(pass, j));
                 hooks_.checkCancel();
               });
    {
      std::lock_guard guard(mutex_);
      output.ready = true;
    }
    ready_.notify_all();
  }

  std::FILE* file_;
  const Layout& layout_;
  const std::vector<Band> strips_;
  const EncodeHooks& hooks_;
  const int threads_;

  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<Output> slots_;      // the strips' outputs
  std::vector<bool> released_;     // strips whose slot is handed back
  std::deque<Joined> joined_;      // joined bands not yet written, in order
  std::deque<Entry> order_;        // what to write next, in order
  std::size_t claimedJoined_ = 0;  // the first of joined_ that are being or were deflated
  std::size_t next_ = 0;           // the next strip to deflate
  std::size_t free_ = 0;           // strips before this have handed back their slot
  std::size_t taken_ = 0;          // strips the writer has taken
  Lead lead_;                      // the writer's
  Bytes pending_;                  // the writer's: data for the next chunk
  bool stop_ = false;
  std::optional<Errors> error_;
};

}  // namespace

int EncodeThreads() {
  int cpus = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  if (cpus < 1) cpus = int(std::thread::hardware_concurrency());
  if (cpus < 1) cpus = 1;
  if (const char* value = std::getenv(kThreadsVariable)) {
    char* end = nullptr;
    const long wanted = std::strtol(value, &end, 10);
    if (end != value && *end == '\0' && wanted >= 1 && wanted < cpus) cpus = int(wanted);
  }
  return cpus;
}

void WriteChunk(std::FILE* file, const char (&type)[5], const std::uint8_t* data,
                std::size_t size) {
  if (size > 0x7FFFFFFFu) throw errWrite;
  std::uint8_t head[8];
  Be32(head, std::uint32_t(size));
  std::memcpy(head + 4, type, 4);
  uLong crc = crc32(0, head + 4, 4);
  if (size) crc = crc32_z(crc, data, size);
  std::uint8_t tail[4];
  Be32(tail, std::uint32_t(crc));
  if (std::fwrite(head, 1, 8, file) != 8 || (size && std::fwrite(data, 1, size, file) != size) ||
      std::fwrite(tail, 1, 4, file) != 4)
    throw errWrite;
}

void WriteImageData(std::FILE* file, const EncodeImage& image, int threads,
                    const EncodeHooks& hooks) {
  if (!file || (!image.pixels && !image.samples) || image.width <= 0 || image.height <= 0)
    throw errBadParameter;
  const int type = image.colorType, depth = image.bitDepth;
  const bool known =
      image.samples ? depth == 16 && (type == 0 || type == 2 || type == 4 || type == 6) &&
                          (image.sampleChannels == Channels(type) ||
                           image.sampleChannels == Channels(type) + 1)
      : type == 0 ? depth == 1 || depth == 2 || depth == 4 || depth == 8
      : type == 3 ? image.colours && (depth == 1 || depth == 2 || depth == 4 || depth == 8)
                  : (type == 2 || type == 4 || type == 6) && depth == 8;
  if (!known) throw errBadParameter;
  try {
    const Layout layout(image);
    std::vector<Band> strips = Strips(layout);
    const int used = int(std::min<std::size_t>(std::size_t(std::max(threads, 1)), strips.size()));
    if (used <= 1) {
      WriteOneStream(file, layout, hooks);
    } else {
      BandEncoder(file, layout, std::move(strips), used, hooks).Run();
    }
    if (layout.residual) hooks.addFilled(std::int32_t(layout.residual));
  } catch (const std::bad_alloc&) {
    throw errOutOfMemory;
  }
}

}  // namespace zel::png
