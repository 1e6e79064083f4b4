#include "formats/bitmap/bitmap_rider.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>

#include "framework/dither.h"
#include "framework/pixels.h"

namespace zel {

namespace {

constexpr std::uint32_t kBlack = 0xFF000000u;  // opaque black: an index past the table
constexpr std::uint32_t kOpaque = 0xFF000000u;

inline void Store(std::uint8_t* out, std::uint32_t pixel) { std::memcpy(out, &pixel, 4); }

// A channel value of `mask` (its bits at the bottom) scaled to 0..255, rounded.
inline std::uint32_t Scale(std::uint64_t v, std::uint64_t mask) {
  return std::uint32_t((v * 255 + mask / 2) / mask);
}

}  // namespace

void TLBitmapRider::Reset() {
  header_ = {};
  bitCount_ = 0;
  rowBytes_ = 0;
  row_ = {};
  lut16_ = {};
  identity32_ = opaque32_ = wide_ = false;
}

void TLBitmapRider::Setup(const bitmap::InfoHeader& header, const std::uint8_t* colourTable,
                          const bitmap::BitFields* fields) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() % 1000;
  ditherPhase_ = static_cast<std::int32_t>(ms % 8);
  Reset();
  const std::int32_t bits = header.BitCount();
  if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
    throw errBadParameter;
  header_ = header;
  bitCount_ = bits;
  if (header.Indexed()) {
    if (!colourTable) {
      Reset();
      throw errBadParameter;
    }
    const std::uint32_t limit = 1u << bits;
    const std::uint32_t entries = header.ClrUsed() < limit ? header.ClrUsed() : limit;
    for (std::uint32_t i = 0; i < 256; ++i) palette_[i] = kBlack;
    for (std::uint32_t i = 0; i < entries; ++i) {
      const std::uint8_t* e = colourTable + 4 * i;
      palette_[i] =
          kBlack | std::uint32_t(e[0]) | std::uint32_t(e[1]) << 8 | std::uint32_t(e[2]) << 16;
    }
  } else if (bits == 16 || bits == 32) {
    bitmap::BitFields f = fields ? *fields
                          : bits == 16
                              ? bitmap::kStandard16
                              : bitmap::BitFields{0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    if (!bitmap::MasksUsable(f, bits)) {
      Reset();
      throw errBadParameter;
    }
    try {
      SetupMasks(f);
    } catch (const std::bad_alloc&) {
      Reset();
      throw errOutOfMemory;
    }
  }
  // Negative widths get no row: every read and write refuses them.
  const std::int64_t rowBytes = header.Width() < 0 ? 0 : bitmap::RowBytes(bits, header.Width());
  if (rowBytes > INT32_MAX) {
    Reset();
    throw errBadParameter;
  }
  rowBytes_ = static_cast<std::int32_t>(rowBytes);
}

void TLBitmapRider::SetupMasks(const bitmap::BitFields& f) {
  identity32_ = bitCount_ == 32 && f.red == 0x00FF0000 && f.green == 0x0000FF00 &&
                f.blue == 0x000000FF && f.alpha == 0xFF000000;
  opaque32_ = bitCount_ == 32 && f.red == 0x00FF0000 && f.green == 0x0000FF00 &&
              f.blue == 0x000000FF && f.alpha == 0;
  // Output byte order: blue, green, red, alpha. Every channel spans 0..255
  // (v × 255 / max, rounded); no alpha mask means opaque.
  const std::uint32_t masks[4] = {f.blue, f.green, f.red, f.alpha};
  for (int c = 0; c < 4; ++c) {
    const std::uint32_t m = masks[c];
    Channel& ch = channels_[c];
    ch.shift = m ? std::countr_zero(m) : 0;
    ch.mask = m >> ch.shift;
    if (ch.mask > 255) wide_ = true;
    for (std::uint32_t v = 0; v < 256; ++v) {
      const std::uint32_t value = m == 0 ? (c == 3 ? 255 : 0) : Scale(v & ch.mask, ch.mask);
      lut_[c][v] = value << (8 * c);
    }
  }
  if (bitCount_ != 16) return;
  // 16 bits: one table entry per word.
  lut16_.resize(65536);
  for (std::uint32_t w = 0; w < 65536; ++w) {
    std::uint32_t pixel = 0;
    for (int c = 0; c < 4; ++c) {
      const Channel& ch = channels_[c];
      const std::uint32_t v = (w >> ch.shift) & ch.mask;
      pixel |= masks[c] == 0 ? lut_[c][0] : Scale(v, ch.mask) << (8 * c);
    }
    lut16_[w] = pixel;
  }
}

// Converts `width` file pixels at `in` into 4-byte pixels at `out`; the two
// do not overlap. 1-, 2- and 4-bit input starts on a whole byte.
void TLBitmapRider::Convert(const std::uint8_t* __restrict in, std::uint8_t* __restrict out,
                            std::int32_t width) const {
  switch (bitCount_) {
    case 1:
      for (std::int32_t x = 0; x < width; ++x)
        Store(out + 4 * std::size_t(x), palette_[(in[x >> 3] >> (7 - (x & 7))) & 1]);
      break;
    case 2:
      for (std::int32_t x = 0; x < width; ++x)
        Store(out + 4 * std::size_t(x), palette_[(in[x >> 2] >> (6 - 2 * (x & 3))) & 3]);
      break;
    case 4:
      for (std::int32_t x = 0; x < width; ++x)
        Store(out + 4 * std::size_t(x), palette_[(in[x >> 1] >> ((x & 1) ? 0 : 4)) & 15]);
      break;
    case 8:
      for (std::int32_t x = 0; x < width; ++x) Store(out + 4 * std::size_t(x), palette_[in[x]]);
      break;
    case 24: AddFourthBytes(in, out, width); break;
    case 16: {
      const std::uint32_t* lut = lut16_.data();
      for (std::int32_t x = 0; x < width; ++x, in += 2)
        Store(out + 4 * std::size_t(x), lut[bitmap::Get16(in)]);
      break;
    }
    case 32: {
      if (identity32_) {
        std::memcpy(out, in, 4 * std::size_t(width));
        break;
      }
      if (opaque32_) {
        for (std::int32_t x = 0; x < width; ++x, in += 4)
          Store(out + 4 * std::size_t(x), bitmap::Get32(in) | kOpaque);
        break;
      }
      const Channel b = channels_[0], g = channels_[1], r = channels_[2], a = channels_[3];
      if (wide_) {
        for (std::int32_t x = 0; x < width; ++x, in += 4) {
          const std::uint32_t w = bitmap::Get32(in);
          std::uint32_t pixel = 0;
          for (int c = 0; c < 4; ++c) {
            const Channel& ch = channels_[c];
            pixel |=
                ch.mask == 0 ? lut_[c][0] : Scale((w >> ch.shift) & ch.mask, ch.mask) << (8 * c);
          }
          Store(out + 4 * std::size_t(x), pixel);
        }
        break;
      }
      for (std::int32_t x = 0; x < width; ++x, in += 4) {
        const std::uint32_t w = bitmap::Get32(in);
        Store(out + 4 * std::size_t(x),
              lut_[0][(w >> b.shift) & b.mask] | lut_[1][(w >> g.shift) & g.mask] |
                  lut_[2][(w >> r.shift) & r.mask] | lut_[3][(w >> a.shift) & a.mask]);
      }
      break;
    }
  }
}

// Converts a file row read into the start of the caller's row, in place:
// blocks go from the last to the first, each copied aside before its pixels
// are written. A block's pixels never reach back over the input of the blocks
// before it, since no file pixel is longer than 4 bytes.
void TLBitmapRider::ConvertInPlace(std::uint8_t* row, std::int32_t width) const {
  constexpr std::int32_t kBlock = 256;  // a multiple of 8: blocks start on whole bytes
  alignas(64) std::uint8_t block[kBlock * 4];
  if (width <= 0 || identity32_) return;
  if (opaque32_) {
    for (std::int32_t x = 0; x < width; ++x) row[4 * std::size_t(x) + 3] = 0xFF;
    return;
  }
  for (std::int32_t x0 = (width - 1) / kBlock * kBlock; x0 >= 0; x0 -= kBlock) {
    const std::int32_t n = std::min(kBlock, width - x0);
    const std::size_t first = std::size_t(x0) * std::size_t(bitCount_) / 8;
    std::memcpy(block, row + first, (std::size_t(n) * std::size_t(bitCount_) + 7) / 8);
    if (bitCount_ == 24)  // the common case, kept out of the switch
      AddFourthBytes(block, row + 4 * std::size_t(x0), n);
    else
      Convert(block, row + 4 * std::size_t(x0), n);
  }
}

std::int32_t TLBitmapRider::Read(void* buffer, std::int32_t count) {
  if (!channel_) throw errRead;
  if (!buffer || count < 0 || count % 4 != 0 || count / 4 != header_.Width() || bitCount_ == 0)
    throw errBadParameter;
  if (rowBytes_ == 0) return count;  // an empty row: nothing in the file
  const std::int32_t width = count / 4;
  auto* out = static_cast<std::uint8_t*>(buffer);
  if (header_.RunLength()) {
    // One index byte per pixel, then the pixels the data passed over cleared.
    auto* rle = dynamic_cast<TLBitmapRLEChannel*>(channel_);
    if (!rle) throw errBadParameter;
    if (row_.size() < std::size_t(width)) {
      try {
        row_.resize(std::size_t(width));
      } catch (const std::bad_alloc&) {
        throw errOutOfMemory;
      }
    }
    if (rle->Read(row_.data(), width) != width) throw errRead;
    const std::uint8_t* in = row_.data();
    for (std::int32_t x = 0; x < width; ++x) Store(out + 4 * std::size_t(x), palette_[in[x]]);
    for (const auto& [from, to] : rle->Skipped())
      std::memset(out + 4 * std::size_t(from), 0, 4 * std::size_t(to - from));
    return count;
  }
  // The file row (pad included) is never longer than the caller's row.
  if (channel_->Read(out, rowBytes_) != rowBytes_) throw errRead;
  ConvertInPlace(out, width);
  return count;
}

// Takes one or more whole rows; converted rows go to the channel in one write.
std::int32_t TLBitmapRider::Write(const void* buffer, std::int32_t count) {
  if (!channel_) throw errWrite;
  const std::int32_t width = header_.Width();
  const std::int32_t rowIn = width * 4;
  if (!buffer || count < 0 || (rowIn == 0 ? count != 0 : count == 0 || count % rowIn != 0))
    throw errBadParameter;
  if (header_.Indexed()) throw errNotImplemented;
  if (bitCount_ != 16 && bitCount_ != 24 && bitCount_ != 32) throw errBadParameter;
  if (rowBytes_ == 0) return count;  // an empty row has no bytes, and no row buffer
  const std::int32_t rows = count / rowIn;
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  const std::int32_t bytes = rowBytes_ * rows;  // never more than count
  if (bitCount_ == 32) {
    // Row by row: the file's buffer takes rows from the caller's (cold)
    // memory faster than the kernel does in one large write.
    for (std::int32_t r = 0; r < rows; ++r, in += rowIn) {
      if (channel_->Write(in, rowIn) != rowIn) throw errWrite;
      RowDone();
    }
    return count;
  }
  if (row_.size() < std::size_t(bytes)) {
    try {
      row_.resize(std::size_t(bytes));  // pad bytes stay zero
    } catch (const std::bad_alloc&) {
      throw errOutOfMemory;
    }
  }
  std::uint8_t* row = row_.data();
  for (std::int32_t r = 0; r < rows; ++r, row += rowBytes_) {
    if (bitCount_ == 16)
      Dither555(in, row, width, ditherPhase_);
    else
      DropFourthBytes(in, row, width);
    in += rowIn;
    RowDone();
  }
  if (channel_->Write(row_.data(), bytes) != bytes) throw errWrite;
  return count;
}

std::int32_t TLBitmapRider::ReadLong(void*) { throw errRead; }
std::int32_t TLBitmapRider::ReadByte(void*) { throw errRead; }
std::int32_t TLBitmapRider::WriteLong(std::uint32_t) { throw errWrite; }
std::int32_t TLBitmapRider::WriteByte(std::uint32_t) { throw errWrite; }

// The next code: one held back after a full row, or two bytes of the data.
bool TLBitmapRLEChannel::NextCode(std::uint8_t code[2]) {
  if (held_) {
    held_ = false;
    code[0] = heldCode_[0], code[1] = heldCode_[1];
    return true;
  }
  return lower_->Read(code, 2) == 2;
}

std::int32_t TLBitmapRLEChannel::Read(void* buffer, std::int32_t count) {
  if (!buffer || !lower_ || count < 0 || (bits_ != 4 && bits_ != 8)) throw errBadParameter;
  skipped_.clear();
  if (count == 0) return 0;
  auto* out = static_cast<std::uint8_t*>(buffer);
  const std::int32_t width = count;
  // Encoders may code a row to its padded length: pixels up to `full` belong
  // to the row, those past `width` are dropped.
  const std::int32_t full = bits_ == 8 ? (width + 3) & ~3 : (width + 7) & ~7;
  auto skip = [&](std::int32_t from, std::int32_t to) {
    to = std::min(to, width);
    if (from >= to) return;
    std::memset(out + from, 0, std::size_t(to - from));
    skipped_.push_back({from, to});
  };
  if (ended_ || skipRows_ > 0) {
    if (skipRows_ > 0) --skipRows_;
    skip(0, width);
    return count;
  }
  std::int32_t x = std::min(resumeX_, full);
  skip(0, x);
  resumeX_ = 0;
  for (;;) {
    std::uint8_t code[2];
    if (!NextCode(code)) throw errRead;
    if (x >= full && !(code[0] == 0 && code[1] <= 1)) {
      // A full row without an end of line: the code begins the next row.
      held_ = true;
      heldCode_[0] = code[0], heldCode_[1] = code[1];
      return count;
    }
    if (code[0] > 0) {  // a run of code[0] pixels; at 4 bits the two nibbles alternate
      const std::int32_t end = std::min(full, x + code[0]);
      const std::int32_t stop = std::min(end, width);
      if (bits_ == 8) {
        if (x < stop) std::memset(out + x, code[1], std::size_t(stop - x));
      } else {
        const std::uint8_t pair[2] = {std::uint8_t(code[1] >> 4), std::uint8_t(code[1] & 15)};
        for (std::int32_t i = 0; x + i < stop; ++i) out[x + i] = pair[i & 1];
      }
      x = end;
      continue;
    }
    switch (code[1]) {
      case 0:  // end of line: the rest of the row is skipped
        skip(x, width);
        return count;
      case 1:  // end of bitmap: so is every later pixel
        skip(x, width);
        ended_ = true;
        return count;
      case 2: {  // delta: right and up by the next two bytes, the pixels between skipped
        std::uint8_t d[2];
        if (lower_->Read(d, 2) != 2) throw errRead;
        const std::int32_t to = std::min(full, x + d[0]);
        skip(x, to);
        x = to;
        if (d[1] == 0) break;
        skip(x, width);
        skipRows_ = d[1] - 1u;
        resumeX_ = x;
        return count;
      }
      default: {  // code[1] literal pixels, their bytes padded to an even count
        const std::int32_t n = code[1];
        const std::int32_t bytes = bits_ == 8 ? n : (n + 1) / 2;
        const std::int32_t stored = (bytes + 1) & ~1;
        const std::int32_t end = std::min(full, x + n);
        const std::int32_t stop = std::min(end, width);
        if (bits_ == 8 && x + stored <= width) {
          // Straight into the row; the pad byte lands on a pixel read after it.
          if (lower_->Read(out + x, stored) != stored) throw errRead;
        } else {
          std::uint8_t literal[256];
          if (lower_->Read(literal, stored) != stored) throw errRead;
          for (std::int32_t i = 0; x + i < stop; ++i)
            out[x + i] = bits_ == 8 ? literal[i] : (literal[i >> 1] >> ((i & 1) ? 0 : 4)) & 15;
        }
        x = end;
        break;
      }
    }
  }
}

std::int32_t TLBitmapRLEChannel::Write(const void*, std::int32_t) { throw errNotImplemented; }

}  // namespace zel
